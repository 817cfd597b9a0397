"""The HTTP layer of the real binary over raw sockets: its own refusals byte for byte, the
pre-flight and asterisk answers, redirects, pipelining and kept-alive connections."""
import re
import socket
import threading
import time

import pytest

from conftest import DATABASE_PORT, SERVICE_PORT, ServiceProcess, port_open, read_all, read_response

CORS = (b"Access-Control-Allow-Origin: *\r\n"
        b"Access-Control-Allow-Methods: GET, POST, PUT, DELETE, OPTIONS\r\n"
        b"Access-Control-Allow-Headers: Content-Type, Authorization\r\n")
REFUSAL_HEADERS = b"\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
HEAD_READ_LIMIT = 1_052_672


@pytest.fixture(scope="module")
def server(request):
    # The service needs a database peer to start; none of these requests reaches it, so a
    # peer already listening will do.
    if not port_open(DATABASE_PORT):
        request.getfixturevalue("database_slot").use_jongodb()
    process = ServiceProcess().start()
    yield process
    process.stop()
    process.assert_no_sanitizer_report()


def connect():
    return socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=10)


def without_date(response):
    """Checks the Date header's form and replaces its value by "D"."""
    assert DATE.search(response), response
    return DATE.sub(b"\r\nDate: D\r\n", response, count=1)


def send_and_read_all(data):
    """Sends from another thread (the server may answer before it has read everything) and
    reads until the server closes."""
    with connect() as sock:
        sender = threading.Thread(target=lambda: _send_ignoring_reset(sock, data))
        sender.start()
        answer = read_all(sock)
        sender.join()
        return answer


def _send_ignoring_reset(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def status_text(code, reason, text):
    line = f"{code} {reason}: {text}".encode()
    return b"HTTP/1.1 " + line + REFUSAL_HEADERS + line


GENERIC_400 = b"HTTP/1.1 400 Bad Request" + REFUSAL_HEADERS + b"400 Bad Request"


@pytest.mark.parametrize("request_bytes, answer", [
    (b"GET /products HTTP/1.1\r\n\r\n", status_text(400, "Bad Request", "missing required Host header")),
    (b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", status_text(400, "Bad Request", "malformed Host header")),
    (b"GET / HTTP/1.1\r\nHost: a\r\nBad Name: 1\r\n\r\n", status_text(400, "Bad Request", "invalid header name")),
    (b"GET / HTTP/1.1\r\nHost: a\r\nX-A: \x01\r\n\r\n", status_text(400, "Bad Request", "invalid header value")),
    (b"GET / HTTP/2.0\r\nHost: a\r\n\r\n", status_text(505, "HTTP Version Not Supported", "unsupported protocol version")),
    (b"GET / HTTP/0.9\r\n\r\n", status_text(505, "HTTP Version Not Supported", "unsupported protocol version")),
    (b"POST /create HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
     b"HTTP/1.1 501 Not Implemented" + REFUSAL_HEADERS + b"Unsupported transfer encoding"),
    (b"hello\r\n\r\n", GENERIC_400),
    (b"GET / HTTP/1.10\r\nHost: a\r\n\r\n", GENERIC_400),
    (b"GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n", GENERIC_400),
    (b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", GENERIC_400),
    (b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", GENERIC_400),
], ids=["no-host", "bad-host", "bad-name", "bad-value", "http2", "http09", "gzip", "garbage",
        "version-1.10", "no-colon", "two-hosts", "length-and-chunked"])
def test_refusals_are_byte_exact_and_close(server, request_bytes, answer):
    # Trailing input is drained after the answer, so the client reads it rather than a reset.
    assert send_and_read_all(request_bytes + b"x" * 200_000) == answer


def fill_head(size):
    start = b"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nX-Fill: "
    head = start + b"f" * (size - len(start) - 4) + b"\r\n\r\n"
    assert len(head) == size
    return head


def test_head_limit_is_one_count_over_line_and_fields(server):
    served = send_and_read_all(fill_head(HEAD_READ_LIMIT))
    assert served.startswith(b"HTTP/1.1 404 Not Found\r\n"), served[:200]
    refused = send_and_read_all(fill_head(HEAD_READ_LIMIT + 1))
    assert refused == (b"HTTP/1.1 431 Request Header Fields Too Large" + REFUSAL_HEADERS
                       + b"431 Request Header Fields Too Large")


def test_head_without_end_is_refused_at_the_limit(server):
    answer = send_and_read_all(b"GET / HTTP/1.1\r\nX: " + b"y" * 2_000_000)
    assert answer.startswith(b"HTTP/1.1 431 Request Header Fields Too Large\r\n")


def test_other_expectation_gets_417_and_close(server):
    answer = send_and_read_all(b"POST /create HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 2\r\n\r\n{}")
    assert without_date(answer) == (b"HTTP/1.1 417 Expectation Failed\r\nDate: D\r\n"
                                    b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def test_continue_expectation_is_served(server):
    with connect() as sock:
        sock.sendall(b"POST /create?collection=http_e2e HTTP/1.1\r\nHost: a\r\n"
                     b"Expect: 100-continue\r\nContent-Length: 3\r\n\r\n")
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"bad")
        answer = read_response(sock)
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n") and answer.endswith(b"\r\n\r\nInvalid input\n")


def test_lower_case_options_reaches_the_route_table(server):
    with connect() as sock:
        sock.sendall(b"options /create HTTP/1.1\r\nHost: a\r\n\r\n")
        answer = without_date(read_response(sock))
    # createProductHandler ran: an empty body is not a product.
    assert answer == (b"HTTP/1.1 400 Bad Request\r\n" + CORS
                      + b"Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      b"Date: D\r\nContent-Length: 14\r\n\r\nInvalid input\n")


def not_found(close=False):
    return (b"HTTP/1.1 404 Not Found\r\n" + CORS + b"Content-Type: text/plain; charset=utf-8\r\n"
            b"X-Content-Type-Options: nosniff\r\nDate: D\r\nContent-Length: 19\r\n"
            + (b"Connection: close\r\n" if close else b"") + b"\r\n404 page not found\n")


def preflight(close=False):
    return (b"HTTP/1.1 200 OK\r\n" + CORS + b"Date: D\r\nContent-Length: 0\r\n"
            + (b"Connection: close\r\n" if close else b"") + b"\r\n")


def redirect(extra=b"", body=b""):
    """The 301 to /create?collection=a; `body` None for a HEAD (its length not sent either)."""
    framing = b"" if body is None else b"Content-Length: %d\r\n" % len(body)
    return (b"HTTP/1.1 301 Moved Permanently\r\n" + CORS + b"Location: /create?collection=a\r\n"
            + extra + b"Date: D\r\n" + framing + b"\r\n" + (body or b""))


PREFLIGHT_ASKED = (b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\nOrigin: http://elsewhere\r\n"
                   b"Access-Control-Request-Method: DELETE\r\n\r\n")
HTML = b"Content-Type: text/html; charset=utf-8\r\n"
# The answers of the route table and the cross-origin layer, whole (Date aside): the request,
# the answer, and whether the connection stays open for the next request.
WHOLE_ANSWERS = {
    "not-found": (b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", not_found(), True),
    "not-found-head": (b"HEAD /nothing HTTP/1.1\r\nHost: a\r\n\r\n",
                       not_found().removesuffix(b"404 page not found\n"), True),
    "not-found-with-body": (b"POST /create/x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}",
                            not_found(), True),
    "not-found-from-elsewhere": (b"DELETE /products/ HTTP/1.1\r\nHost: a\r\n"
                                 b"Origin: http://elsewhere\r\n\r\n", not_found(), True),
    "not-found-close": (b"GET /nothing HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                        not_found(close=True), False),
    "not-found-http10": (b"GET /nothing HTTP/1.0\r\n\r\n", not_found(), False),
    "preflight": (b"OPTIONS /get HTTP/1.1\r\nHost: a\r\n\r\n", preflight(), True),
    **{f"preflight-{path.decode()}": (b"OPTIONS " + path + PREFLIGHT_ASKED, preflight(close=True), False)
       for path in [b"/anything", b"//create", b"/create?collection=a", b"/products/x"]},
    "redirect-get": (b"GET //create?collection=a HTTP/1.1\r\nHost: a\r\n\r\n",
                     redirect(HTML, b"<a href=\"/create?collection=a\">Moved Permanently</a>.\n\n"), True),
    "redirect-head": (b"HEAD //create?collection=a HTTP/1.1\r\nHost: a\r\n\r\n",
                      redirect(HTML, None), True),
    "redirect-post": (b"POST //create?collection=a HTTP/1.1\r\nHost: a\r\n\r\n", redirect(), True),
}
LAST_REQUEST = b"GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize("request_bytes, answer, kept", WHOLE_ANSWERS.values(), ids=WHOLE_ANSWERS)
def test_whole_answers_of_the_route_table_and_the_cross_origin_layer(server, request_bytes, answer,
                                                                     kept):
    """Byte for byte to the end of the connection: a request that closes it is followed by
    nothing, one that keeps it by the answer to the next request."""
    stream = send_and_read_all(request_bytes + LAST_REQUEST)
    answers = 2 if kept else 1
    assert len(DATE.findall(stream)) == answers, stream
    expected = answer + (not_found(close=True) if kept else b"")
    assert DATE.sub(b"\r\nDate: D\r\n", stream) == expected


def test_redirect_of_an_escaped_path_escapes_it_again(server):
    with connect() as sock:
        sock.sendall(b"GET //%63reate HTTP/1.1\r\nHost: a\r\n\r\n")
        assert b"\r\nLocation: /%2563reate\r\n" in read_response(sock)
        sock.sendall(b"GET /%2563reate HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(sock).endswith(b"\r\n\r\n404 page not found\n")


def test_asterisk_target(server):
    answer = send_and_read_all(b"GET * HTTP/1.1\r\nHost: a\r\n\r\n")
    assert without_date(answer) == (b"HTTP/1.1 400 Bad Request\r\n" + CORS
                                    + b"Date: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    with connect() as sock:
        sock.sendall(b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
        answer = without_date(read_response(sock))
        assert answer == b"HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"
        # Answered by the layer itself, and the connection stays open.
        sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(sock).startswith(b"HTTP/1.1 404 Not Found\r\n")


def test_pipelined_requests_are_answered_in_order(server):
    with connect() as sock:
        sock.sendall(b"GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                     b"OPTIONS /two HTTP/1.1\r\nHost: a\r\n\r\n"
                     b"GET //three HTTP/1.1\r\nHost: a\r\n\r\n"
                     b"GET /four HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        answers = read_all(sock)
    statuses = re.findall(rb"HTTP/1.1 (\d{3}) ", answers)
    assert statuses == [b"404", b"200", b"301", b"404"]
    assert answers.index(b"Location: /three") < answers.rindex(b"404 page not found")


def test_idle_connection_stays_open(server):
    with connect() as sock:
        time.sleep(3)
        sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(sock).startswith(b"HTTP/1.1 404 Not Found\r\n")


def test_http10_keep_alive_only_when_asked(server):
    with connect() as sock:
        sock.sendall(b"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        assert b"\r\nConnection: keep-alive\r\n" in read_response(sock)
        sock.sendall(b"GET /x HTTP/1.0\r\n\r\n")
        answer = read_all(sock)
    # Closing is HTTP/1.0's default: the server closes without saying so.
    assert answer.startswith(b"HTTP/1.1 404 Not Found\r\n") and b"\r\nConnection:" not in answer


def test_listens_on_ipv6_too(server):
    try:
        sock = socket.create_connection(("::1", SERVICE_PORT), timeout=10)
    except OSError:
        pytest.skip("no IPv6 loopback")
    with sock:
        sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: [::1]\r\n\r\n")
        assert read_response(sock).startswith(b"HTTP/1.1 404 Not Found\r\n")


def test_start_up_line(server):
    assert re.search(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Server is running on port 8080\n",
                     server.stderr(), re.MULTILINE)
