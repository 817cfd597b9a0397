"""The connection share of the real binary started with a small descriptor limit: descriptors
are kept back for the database pool and the metrics listener, and at the share the idle
connections (between requests, or before the first) are closed idle longest first to let new
clients in; connections in the middle of a request are never closed for it, and with none idle
a new client waits until a connection closes. Database work and health checks go on at the
share, and through a stop."""
import json
import re
import resource
import select
import signal
import socket
import time

import pytest

from conftest import SERVICE_PORT, exchange, read_response

LIMIT = 1024
METRICS_PORT = 9464
VARIABLE = "PRODUCT_CATALOG_METRICS_LISTEN"
# What the database needs at least: 100 pooled clients and the pool's 2 monitoring connections
# for a server; the metrics listener keeps 64 of its own.
DATABASE_AT_LEAST = 100 + 2
METRICS_CONNECTIONS = 64
FRESH_CLIENTS = 12
SILENT_CLIENTS = 4  # of the oldest idle connections, those that never sent a byte


def limited_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


@pytest.fixture
def limited(jongodb, service_factory, many_descriptors):
    return service_factory({VARIABLE: f"127.0.0.1:{METRICS_PORT}"},
                           preexec_fn=limited_descriptors)


def scrape():
    answer = exchange(b"GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n",
                      read_until_close=True, port=METRICS_PORT)
    assert answer.startswith(b"HTTP/1.1 200 "), answer[:200]
    return {name: float(value) for name, value in
            re.findall(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", answer.decode(), re.M)}


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def body_of(answer):
    return answer.partition(b"\r\n\r\n")[2]


class Client:
    """One kept-alive connection to the service (or to its metrics listener)."""

    def __init__(self, port=SERVICE_PORT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)

    def request(self, method, target, body=b""):
        self.send_head(method, target, len(body))
        self.sock.sendall(body)
        return self.answer()

    def send_head(self, method, target, length):
        self.sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: t\r\n"
                          f"Content-Length: {length}\r\n\r\n".encode())

    def answer(self):
        """One answer, its body framed by Content-Length or chunked (then given dechunked)."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        if b"\r\ntransfer-encoding: chunked" not in head.lower():
            return read_response(self.sock, data)
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += self.sock.recv(65536)
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest += self.sock.recv(65536)
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return head + b"\r\n\r\n" + body

    def closed_by_server(self):
        """True once the service has closed it (it reads as the end); never waits."""
        if not self.readable(0):
            return False
        try:
            return self.sock.recv(1, socket.MSG_PEEK) == b""
        except ConnectionResetError:
            return True

    def readable(self, seconds):
        poller = select.poll()  # select() cannot take descriptors past 1023
        poller.register(self.sock, select.POLLIN)
        return bool(poller.poll(seconds * 1000))

    def close(self):
        self.sock.close()


def open_idle(count):
    """`count` connections that each had one answer and now wait for their next request."""
    clients = []
    for _ in range(count):
        client = Client()
        assert status_of(client.request("GET", "/missing")) == 404
        clients.append(client)
    return clients


def list_on_all(clients, collection, expected):
    """A list on each connection at once; every one must be answered in full."""
    for client in clients:
        client.send_head("GET", f"/products?collection={collection}", 0)
    for client in clients:
        answer = client.answer()
        assert status_of(answer) == 200, answer[:300]
        assert sorted(p["name"] for p in json.loads(body_of(answer))) == expected


def test_idle_connections_make_room_oldest_first_and_requests_under_way_are_kept(limited):
    before = scrape()
    share = int(before["product_catalog_http_max_connections"])
    assert before["process_max_fds"] == LIMIT
    # The descriptors kept back hold the pool of a three-server deployment and the listener's.
    assert LIMIT - share >= 3 * DATABASE_AT_LEAST + METRICS_CONNECTIONS, share
    assert share >= 100, share

    collection = f"share{time.monotonic_ns()}"
    names = sorted(f"item{i:02}" for i in range(20))
    setup = Client()
    for name in names:
        created = setup.request("POST", f"/create?collection={collection}",
                                json.dumps({"name": name, "price": 1.5, "stock": 2}).encode())
        assert status_of(created) == 201, created
    setup.close()

    # The two oldest connections are in the middle of a request: a body on its way, and the
    # first bytes of a next head after an answer.
    body = json.dumps({"name": "late", "price": 2.0, "stock": 1}).encode()
    body_pending = Client()
    body_pending.send_head("POST", f"/create?collection={collection}", len(body))
    body_pending.sock.sendall(body[:5])
    head_begun = Client()
    assert status_of(head_begun.request("GET", "/missing")) == 404
    head_begun.sock.sendall(b"GET /products?coll")
    time.sleep(0.2)  # both have been read by the service

    # A loop lists a connection as idle just after its answer went out (or, for one that has
    # sent nothing, once it took it): the pause keeps the ones to be closed older than the
    # others, even on a loaded machine. The oldest few never sent a request.
    idle = [Client() for _ in range(SILENT_CLIENTS)]
    time.sleep(0.1)
    idle += open_idle(FRESH_CLIENTS - SILENT_CLIENTS)
    time.sleep(0.3)
    idle += open_idle(share - 2 - FRESH_CLIENTS)
    assert not any(client.closed_by_server() for client in idle + [body_pending, head_begun])

    # Each fresh client is answered, and one idle connection, the oldest, makes room for it.
    fresh = []
    for i in range(FRESH_CLIENTS):
        client = Client()
        answer = client.request("GET", f"/products?collection={collection}")
        assert status_of(answer) == 200, (i, answer[:300])
        fresh.append(client)
    time.sleep(0.5)
    closed = [i for i, client in enumerate(idle) if client.closed_by_server()]
    assert closed == list(range(FRESH_CLIENTS))
    assert not body_pending.closed_by_server() and not head_begun.closed_by_server()
    assert not any(client.closed_by_server() for client in fresh)

    # The requests under way finish on their connections.
    body_pending.sock.sendall(body[5:])
    assert status_of(body_pending.answer()) == 201
    head_begun.sock.sendall(f"ection={collection}&x=1 HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    answer = head_begun.answer()
    assert status_of(answer) == 200 and b'"late"' in body_of(answer), answer[:300]

    # At the share, database work on open connections never lacks a descriptor: 200 lists at
    # once make the pool open all its connections.
    still_open = idle[FRESH_CLIENTS:]
    list_on_all(still_open[:200], collection, sorted(names + ["late"]))
    after = scrape()
    assert after["product_catalog_http_idle_connections_closed_total"] == FRESH_CLIENTS
    failed = {name: value for name, value in after.items()
              if "outcome=\"network_error\"" in name or "outcome=\"deadline\"" in name}
    assert not any(failed.values()), failed
    ready = exchange(b"GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n",
                     read_until_close=True, port=METRICS_PORT)
    assert status_of(ready) == 200 and body_of(ready) == b"ready\n", ready
    for client in idle + fresh + [body_pending, head_begun]:
        client.close()


def test_with_no_idle_connection_a_new_client_waits_until_one_closes(limited):
    share = int(scrape()["product_catalog_http_max_connections"])
    # Every connection of the share waits for the body of its request.
    waiting = []
    for _ in range(share):
        client = Client()
        client.send_head("POST", "/create?collection=waiting", 10)
        waiting.append(client)
    time.sleep(0.5)

    late = Client()  # the kernel completes the connection; the service does not take it yet
    late.send_head("GET", "/missing", 0)
    assert not late.readable(1.0), "a client was served beyond the share"
    # Health and metrics answer meanwhile, on descriptors of their own.
    assert int(scrape()["product_catalog_http_idle_connections_closed_total"]) == 0
    assert not any(client.closed_by_server() for client in waiting)

    waiting.pop(0).close()
    late.sock.settimeout(10)
    assert status_of(late.answer()) == 404
    # The others were left alone: a body still completes its request.
    waiting[0].sock.sendall(b'{"x":"y1"}')
    assert status_of(waiting[0].answer()) == 201
    for client in waiting + [late]:
        client.close()


def test_the_metrics_listener_keeps_to_its_own_limit_and_makes_room_the_same_way(limited):
    scrapers = []
    for _ in range(METRICS_CONNECTIONS):
        client = Client(METRICS_PORT)
        assert status_of(client.request("GET", "/livez")) == 200
        scrapers.append(client)
        if len(scrapers) == 1:
            time.sleep(0.3)  # the first is the oldest, even on a loaded machine
    ready = Client(METRICS_PORT)
    answer = ready.request("GET", "/readyz")
    assert status_of(answer) == 200 and body_of(answer) == b"ready\n", answer
    time.sleep(0.5)
    assert [i for i, client in enumerate(scrapers) if client.closed_by_server()] == [0]
    # The service's own clients are not held to the listener's limit.
    clients = open_idle(METRICS_CONNECTIONS + 1)
    assert not any(client.closed_by_server() for client in clients)
    for client in scrapers + [ready] + clients:
        client.close()
    time.sleep(0.5)  # the scrape below finds room
    assert scrape()["product_catalog_http_idle_connections_closed_total"] == 1


def test_a_stop_at_the_share_leaves_the_requests_in_progress_their_database_descriptors(limited):
    share = int(scrape()["product_catalog_http_max_connections"])
    collection = f"stopping{time.monotonic_ns()}"
    body = json.dumps({"name": "kept", "price": 1.5, "stock": 2}).encode()
    waiting = []
    for _ in range(share):
        client = Client()
        client.send_head("POST", f"/create?collection={collection}", len(body))
        waiting.append(client)
    # More clients wait in the kernel's queue than the descriptors kept back: a stop that took
    # them all would leave the database none.
    queued = [Client() for _ in range(LIMIT - share)]
    time.sleep(0.5)

    limited.process.send_signal(signal.SIGTERM)
    time.sleep(0.5)  # the stop has taken from the queue what it takes
    creates = waiting[:40]
    for client in creates:
        client.sock.sendall(body)
    answers = [client.answer() for client in creates]
    assert [status_of(answer) for answer in answers] == [201] * len(creates), \
        [answer[:200] for answer in answers if status_of(answer) != 201][:3]
    assert limited.wait_exit(20) == 0
    # The clients beyond the share were refused with the listener, never served.
    for client in queued:
        try:
            assert client.sock.recv(1) == b""
        except ConnectionResetError:
            pass
    for client in waiting + queued:
        client.close()
