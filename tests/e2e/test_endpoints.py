"""The five endpoints end to end: the real binary over real sockets against jongodb.

Stored state is looked at directly with pymongo. Every test works on collections of its own
(jongodb has no drop command), named by `fresh_collection`.
"""
import fcntl
import json
import re
import socket
import struct
import termios
import threading
import time
import uuid

import bson
import pymongo
import pytest
from bson.codec_options import CodecOptions
from bson.son import SON

from conftest import SERVICE_PORT

DATABASE = "rozavuvada_vora"
CORS_HEADERS = [
    ("access-control-allow-origin", "*"),
    ("access-control-allow-methods", "GET, POST, PUT, DELETE, OPTIONS"),
    ("access-control-allow-headers", "Content-Type, Authorization"),
]
DATE_FORM = re.compile(rb"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT")
ZERO_ID = "0" * 24
MISSING_ID = "65f0a1b2c3d4e5f60718293a"


class Response:
    def __init__(self, raw):
        self.raw = raw
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        self.status_line = lines[0].decode()
        self.status = int(self.status_line.split(" ")[1])
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            self.headers.append((name.decode().lower(), value.strip().decode("latin-1")))
        self.chunked = self.header("transfer-encoding") == "chunked"
        self.body = _dechunk(rest) if self.chunked else rest

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        assert len(values) <= 1, f"{name} sent {len(values)} times"
        return values[0] if values else None

    def json(self):
        assert self.header("content-type") == "application/json"
        assert self.body.endswith(b"\n") and self.body.count(b"\n") == 1
        return json.loads(self.body)


def _dechunk(data):
    body = b""
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return body
        body += data[:size]
        assert data[size:size + 2] == b"\r\n", "chunk not closed by CRLF"
        data = data[size + 2:]


def call(method, target, body=None, headers=(), timeout=15):
    """One request on a fresh kept-alive connection; reads exactly one framed response."""
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n"
    for name, value in headers:
        head += f"{name}: {value}\r\n"
    payload = b""
    if body is not None:
        payload = body if isinstance(body, bytes) else body.encode()
        head += f"Content-Length: {len(payload)}\r\n"
    with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=timeout) as sock:
        sock.sendall(head.encode() + b"\r\n" + payload)
        return Response(read_framed(sock))


def read_framed(sock):
    """The bytes of one response, framed by Content-Length, chunked coding or its status."""
    data = b""

    def more():
        nonlocal data
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        data += chunk
        return bool(chunk)

    while b"\r\n\r\n" not in data:
        if not more():
            return data
    head, _, _ = data.partition(b"\r\n\r\n")
    body_start = len(head) + 4
    fields = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        fields[name.strip().lower()] = value.strip()
    status = int(head.split(b" ")[1])
    if status == 204 or status == 304 or status < 200:
        return data
    if fields.get(b"transfer-encoding") == b"chunked":
        while not data.endswith(b"\r\n0\r\n\r\n") and not data[body_start:].startswith(
                b"0\r\n\r\n"):
            if not more():
                break
        return data
    if b"content-length" in fields:
        while len(data) < body_start + int(fields[b"content-length"]):
            if not more():
                break
        return data
    while more():
        pass
    return data


def assert_error(response, status, message):
    """The error response, exactly: status, message plus line feed, and its headers."""
    assert response.status == status, response.raw
    assert response.body == message.encode() + b"\n", response.raw
    assert_headers(response, [
        ("content-type", "text/plain; charset=utf-8"),
        ("x-content-type-options", "nosniff"),
        ("content-length", str(len(message) + 1)),
    ])


def assert_headers(response, expected):
    """The whole header set: the cross-origin headers, a Date, and `expected`, in any order.
    A "Connection: close" of the server layer's framing is not the handler's and may be there."""
    assert DATE_FORM.fullmatch(response.header("date").encode()), response.raw
    sent = sorted((n, v) for n, v in response.headers
                  if n != "date" and (n, v) != ("connection", "close"))
    assert sent == sorted(CORS_HEADERS + expected), response.raw


def product(id=ZERO_ID, name="", brand="", price=0, description="", stock=0):
    return {"id": id, "name": name, "brand": brand, "price": price,
            "description": description, "stock": stock}


@pytest.fixture(scope="module")
def mongo(service):
    client = pymongo.MongoClient("mongodb://127.0.0.1:27017", directConnection=True,
                                 serverSelectionTimeoutMS=5000)
    yield client[DATABASE].with_options(codec_options=CodecOptions(document_class=SON))
    client.close()


@pytest.fixture
def fresh_collection():
    return "endpoints_" + uuid.uuid4().hex


def create(collection, body):
    response = call("POST", f"/create?collection={collection}", body)
    assert response.status == 201, response.raw
    return response.json()


# ---- round trips ---------------------------------------------------------------------------

def test_create_get_list_update_delete_round_trip(service, mongo, fresh_collection):
    c = fresh_collection
    created = call("POST", f"/create?collection={c}",
                   '{"name":"Lamp <b>","brand":"Acme & Co","price":19.5,'
                   '"description":"line\\nbreak","stock":3,"id":"' + MISSING_ID + '"}')
    assert created.status_line == "HTTP/1.1 201 Created"
    new_id = json.loads(created.body)["id"]
    assert re.fullmatch("[0-9a-f]{24}", new_id) and new_id != MISSING_ID
    expected_text = ('{"id":"%s","name":"Lamp \\u003cb\\u003e","brand":"Acme \\u0026 Co",'
                     '"price":19.5,"description":"line\\nbreak","stock":3}\n' % new_id).encode()
    assert created.body == expected_text
    assert_headers(created, [("content-type", "application/json"),
                             ("content-length", str(len(expected_text)))])

    # The stored form: field order and BSON types as the record defines them.
    stored = mongo[c].find_one()
    assert list(stored.keys()) == ["_id", "name", "brand", "price", "description", "stock"]
    assert stored["_id"] == bson.ObjectId(new_id)
    assert isinstance(stored["price"], float) and stored["price"] == 19.5
    assert type(stored["stock"]) is int and stored["stock"] == 3  # int32, not bson.Int64

    got = call("GET", f"/get?id={new_id}&collection={c}")
    assert got.status_line == "HTTP/1.1 200 OK" and got.body == expected_text
    assert_headers(got, [("content-type", "application/json"),
                         ("content-length", str(len(expected_text)))])

    listed = call("GET", f"/products?collection={c}")
    assert listed.status == 200 and listed.body == b"[" + expected_text[:-1] + b"]\n"

    updated = call("PUT", f"/update?id={new_id}&collection={c}",
                   '{"name":"Desk","price":1e21,"stock":9223372036854775807}')
    assert updated.status == 200
    assert updated.json() == product(name="Desk", price=1e21, stock=9223372036854775807)
    assert b'"price":1e+21' in updated.body
    stored = mongo[c].find_one()
    assert stored == SON([("_id", bson.ObjectId(new_id)), ("name", "Desk"), ("brand", ""),
                          ("price", 1e21), ("description", ""),
                          ("stock", bson.int64.Int64(9223372036854775807))])
    assert type(stored["stock"]) is bson.int64.Int64

    assert call("GET", f"/get?id={new_id}&collection={c}").json() == product(
        id=new_id, name="Desk", price=1e21, stock=9223372036854775807)

    for _ in range(2):  # deleting twice is 204 both times
        deleted = call("DELETE", f"/delete?id={new_id}&collection={c}")
        assert deleted.status_line == "HTTP/1.1 204 No Content"
        assert deleted.body == b""
        assert_headers(deleted, [])  # no Content-Length, no Transfer-Encoding, no type
    assert mongo[c].count_documents({}) == 0
    assert_error(call("GET", f"/get?id={new_id}&collection={c}"), 404, "Product not found")


def test_list_of_an_empty_or_unknown_collection_is_null(service, fresh_collection):
    response = call("GET", f"/products?collection={fresh_collection}")
    assert response.status == 200 and response.body == b"null\n"
    assert_headers(response, [("content-type", "application/json"), ("content-length", "5")])


def test_list_keeps_cursor_order_and_is_chunked_beyond_2048_bytes(service, fresh_collection):
    c = fresh_collection
    small = create(c, '{"name":"first"}')
    short_list = call("GET", f"/products?collection={c}")
    assert not short_list.chunked and short_list.header("content-length") == str(
        len(short_list.body))

    ids = [small["id"]] + [create(c, json.dumps({"name": "n" * 100, "stock": i}))["id"]
                           for i in range(30)]
    long_list = call("GET", f"/products?collection={c}")
    assert long_list.status == 200 and len(long_list.body) > 2048
    assert long_list.chunked and long_list.header("content-length") is None
    assert [p["id"] for p in long_list.json()] == ids


def test_equal_bodies_make_distinct_products(service, mongo, fresh_collection):
    body = '{"name":"twin","price":2}'
    first, second = create(fresh_collection, body), create(fresh_collection, body)
    assert first["id"] != second["id"]
    assert {d["_id"] for d in mongo[fresh_collection].find()} == {
        bson.ObjectId(first["id"]), bson.ObjectId(second["id"])}


@pytest.mark.parametrize("body, stored_name", [
    ('{"name":"one"} {"name":"two"}', "one"),       # only the first value is read
    ('{"name":"one"}garbage', "one"),
    ("null", ""),                                    # an empty product
    ("{}", ""),
    ("null {", ""),
])
def test_create_stores_the_first_json_value(service, mongo, fresh_collection, body, stored_name):
    created = create(fresh_collection, body)
    assert created == product(id=created["id"], name=stored_name)
    docs = list(mongo[fresh_collection].find())
    assert docs == [SON([("_id", bson.ObjectId(created["id"])), ("name", stored_name),
                         ("brand", ""), ("price", 0.0), ("description", ""), ("stock", 0)])]


def test_plus_and_percent_20_name_the_same_collection(service, mongo):
    suffix = uuid.uuid4().hex
    created = create(f"my+items{suffix}", '{"name":"spaced"}')
    listed = call("GET", f"/products?collection=my%20items{suffix}").json()
    assert listed == [created]
    assert mongo[f"my items{suffix}"].count_documents({}) == 1


def test_any_method_but_options_is_served_alike(service, fresh_collection):
    c = fresh_collection
    created = call("PATCH", f"/create?collection={c}", '{"name":"patched"}').json()
    assert call("DELETE", f"/products?collection={c}").json() == [created]
    assert call("DELETE", f"/get?id={created['id']}&collection={c}").json() == created
    assert call("POST", f"/delete?id={created['id']}&collection={c}").status == 204
    assert call("GET", f"/products?collection={c}").body == b"null\n"


def test_get_reads_upper_case_ids_and_looks_up_the_zero_id(service, fresh_collection):
    c = fresh_collection
    created = create(c, '{"name":"x"}')
    assert call("GET", f"/get?id={created['id'].upper()}&collection={c}").json() == created
    for missing in (ZERO_ID, MISSING_ID):
        assert_error(call("GET", f"/get?id={missing}&collection={c}"), 404, "Product not found")


def test_a_client_that_goes_away_does_not_stop_its_create(service, mongo, fresh_collection):
    body = b'{"name":"orphan"}'
    with socket.create_connection(("127.0.0.1", SERVICE_PORT)) as sock:
        sock.sendall(f"POST /create?collection={fresh_collection} HTTP/1.1\r\nHost: x\r\n"
                     f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    assert _wait_for(lambda: mongo[fresh_collection].count_documents({}) == 1, 10)


def _wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def test_concurrent_creates_store_distinct_products(service, mongo, fresh_collection):
    count = 200
    results = [None] * count
    start = threading.Barrier(count)

    def worker(i):
        start.wait()
        results[i] = call("POST", f"/create?collection={fresh_collection}",
                          json.dumps({"name": f"p{i}", "stock": i}), timeout=30)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.status for r in results] == [201] * count
    answered = {r.json()["id"]: r.json()["stock"] for r in results}
    assert len(answered) == count
    stored = {str(d["_id"]): d["stock"] for d in mongo[fresh_collection].find()}
    assert stored == answered


# ---- update --------------------------------------------------------------------------------

def seed(mongo, collection, **extra):
    """A stored product with one member that the record does not know."""
    document = SON([("_id", bson.ObjectId()), ("name", "old"), ("brand", "b"), ("price", 5.5),
                    ("description", "d"), ("stock", 7), ("legacy", "kept")])
    document.update(extra)
    mongo[collection].insert_one(document)
    return str(document["_id"])


@pytest.mark.parametrize("body_id", [None, "", ZERO_ID, "same", "SAME"])
def test_update_overwrites_the_five_fields_and_keeps_the_rest(service, mongo, fresh_collection,
                                                               body_id):
    c = fresh_collection
    stored_id = seed(mongo, c)
    body = {"brand": "new"}
    if body_id is not None:
        body["id"] = {"same": stored_id, "SAME": stored_id.upper()}.get(body_id, body_id)
    answer = call("POST", f"/update?id={stored_id}&collection={c}", json.dumps(body)).json()
    # The answer is the body's product: its id is the body's, the zero id when it had none.
    answered_id = stored_id if body_id in ("same", "SAME") else ZERO_ID
    assert answer == product(id=answered_id, brand="new")
    assert mongo[c].find_one() == SON([
        ("_id", bson.ObjectId(stored_id)), ("name", ""), ("brand", "new"), ("price", 0.0),
        ("description", ""), ("stock", 0), ("legacy", "kept")])


@pytest.mark.parametrize("body", ["null", "{}"])
def test_update_with_an_empty_body_empties_the_product(service, mongo, fresh_collection, body):
    stored_id = seed(mongo, fresh_collection)
    answer = call("GET", f"/update?id={stored_id}&collection={fresh_collection}", body).json()
    assert answer == product()
    stored = mongo[fresh_collection].find_one()
    assert [stored[k] for k in ("name", "brand", "price", "description", "stock")] == [
        "", "", 0.0, "", 0]


@pytest.mark.parametrize("body_id", [None, "65f0a1b2c3d4e5f607182999"])
def test_update_of_a_missing_id_answers_the_body_and_creates_nothing(service, mongo,
                                                                     fresh_collection, body_id):
    body = {"name": "ghost"} if body_id is None else {"name": "ghost", "id": body_id}
    answer = call("POST", f"/update?id={MISSING_ID}&collection={fresh_collection}",
                  json.dumps(body)).json()
    assert answer == product(id=body_id or ZERO_ID, name="ghost")
    assert mongo[fresh_collection].count_documents({}) == 0


def stored(name):
    return SON([("_id", bson.ObjectId()), ("name", name), ("brand", ""), ("price", 1.0),
                ("description", ""), ("stock", 1)])


# A string price cannot become a Product; a price that is not a finite number can, but has no
# JSON form, so it is refused alike rather than answered with a success and an empty body.
@pytest.mark.parametrize("bad_price", ["12.50", float("nan"), float("-inf")])
@pytest.mark.parametrize("place", [0, 1, 2])
def test_an_unreadable_stored_product_fails_the_list_and_is_not_found(service, mongo,
                                                                       fresh_collection, place,
                                                                       bad_price):
    c = fresh_collection
    documents = [stored("good0"), stored("good1")]
    bad = stored("bad")
    bad["price"] = bad_price
    documents.insert(place, bad)
    for document in documents:
        mongo[c].insert_one(document)
    assert [d["name"] for d in mongo[c].find()].index("bad") == place  # the cursor's order

    assert_error(call("GET", f"/products?collection={c}"), 500, "Failed to decode product")
    assert_error(call("GET", f"/get?id={bad['_id']}&collection={c}"), 404, "Product not found")
    good = documents[1 if place == 0 else 0]
    assert call("GET", f"/get?id={good['_id']}&collection={c}").json()["name"] == good["name"]


# ---- checks, in their fixed order ----------------------------------------------------------

VALID = "0123456789abcdef01234567"
BODY = '{"name":"x"}'

CHECKS = [
    # create: body first, then collection
    ("GET", "/create?collection=c", None, 400, "Invalid input"),
    ("POST", "/create", "", 400, "Invalid input"),
    ("POST", "/create?collection=c", "   ", 400, "Invalid input"),
    ("POST", "/create?collection=c", "[]", 400, "Invalid input"),
    ("POST", "/create?collection=c", '{"id":"123"}', 400, "Invalid input"),
    ("POST", "/create?collection=c", '{"name":"unterminated', 400, "Invalid input"),
    ("POST", "/create", BODY, 400, "Collection name is required"),
    ("POST", "/create?collection=", BODY, 400, "Collection name is required"),
    ("POST", "/create?collection=&collection=b", BODY, 400, "Collection name is required"),
    ("POST", "/create?collection=a;b", BODY, 400, "Collection name is required"),
    ("POST", "/create?collection=%zz", BODY, 400, "Collection name is required"),
    ("POST", "/create?Collection=items", BODY, 400, "Collection name is required"),
    # list
    ("GET", "/products", None, 400, "Collection name is required"),
    ("GET", "/products?id=x&collection=", None, 400, "Collection name is required"),
    # get and delete: id, then collection
    ("GET", "/get", None, 400, "Product ID is required"),
    ("GET", "/get?id=&collection=c", None, 400, "Product ID is required"),
    ("GET", "/get?id=123", None, 400, "Invalid product ID"),
    ("GET", f"/get?id={VALID[:-1]}&collection=c", None, 400, "Invalid product ID"),
    ("GET", f"/get?id={VALID}0&collection=c", None, 400, "Invalid product ID"),
    ("GET", f"/get?id={VALID[:-1]}g&collection=c", None, 400, "Invalid product ID"),
    ("GET", f"/get?id=+{VALID}&collection=c", None, 400, "Invalid product ID"),
    ("GET", f"/get?id={VALID}%20&collection=c", None, 400, "Invalid product ID"),
    ("GET", f"/get?id={VALID}", None, 400, "Collection name is required"),
    ("DELETE", "/delete?collection=c", None, 400, "Product ID is required"),
    ("DELETE", "/delete?id=xyz", None, 400, "Invalid product ID"),
    ("DELETE", f"/delete?id={VALID}&collection=", None, 400, "Collection name is required"),
    # update: id, then body, then collection
    ("PUT", "/update?collection=c", "[", 400, "Product ID is required"),
    ("PUT", "/update?id=nope", "[", 400, "Invalid product ID"),
    ("PUT", f"/update?id={VALID}", "[", 400, "Invalid input"),
    ("GET", f"/update?id={VALID}&collection=c", None, 400, "Invalid input"),
    ("PUT", f"/update?id={VALID}&collection=c", '{"stock":5.0}', 400, "Invalid input"),
    ("PUT", f"/update?id={VALID}", BODY, 400, "Collection name is required"),
]


@pytest.mark.parametrize("method, target, body, status, message", CHECKS)
def test_input_checks_answer_the_first_failure(service, method, target, body, status, message):
    assert_error(call(method, target, body), status, message)


BODY_LIMIT = 16 * 1024 * 1024


@pytest.mark.parametrize("framing, start", [
    (f"Content-Length: {BODY_LIMIT + 1}", b"{" * 65536),
    # The first chunk's size line alone announces more than the limit.
    ("Transfer-Encoding: chunked", b"%x\r\n" % (BODY_LIMIT + 1) + b"{" * 65536),
], ids=["length", "chunked"])
def test_a_body_over_16_mib_is_refused_without_being_read(service, mongo, fresh_collection,
                                                          framing, start):
    with socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=10) as sock:
        sock.sendall(f"POST /create?collection={fresh_collection} HTTP/1.1\r\nHost: x\r\n"
                     f"{framing}\r\n\r\n".encode() + start)
        # The server answers although most of the body never came, then closes.
        answer = Response(read_framed(sock))
        try:
            closed = sock.recv(65536) == b""
        except ConnectionResetError:  # the unread body makes the close a reset
            closed = True
    assert_error(answer, 400, "Invalid input")
    assert answer.header("connection") == "close", answer.raw
    assert closed
    assert mongo[fresh_collection].count_documents({}) == 0


def test_a_body_of_exactly_16_mib_is_read(service, fresh_collection):
    # One empty object followed by white space.
    accepted = call("POST", f"/create?collection={fresh_collection}",
                    b"{}" + b" " * (BODY_LIMIT - 2), timeout=60)
    assert accepted.status == 201, accepted.raw


def _unread_bytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


POOLED_CONNECTIONS = 100


def _wait_until_all_answered(socks, timeout=60):
    """Waits until every socket holds the start of an answer: each client's first request has
    done its database work (which ends before the answer is written) and its writer is stuck
    on the client's full receive buffer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(_unread_bytes(s) for s in socks):
            return True
        time.sleep(0.05)
    return False


def test_clients_that_never_read_their_answers_hold_no_database_connection(service,
                                                                           fresh_collection):
    c = fresh_collection
    big = create(c, json.dumps({"name": "big", "description": "x" * 1_000_000}))
    small = create(c, '{"name":"small"}')
    # As many clients as the pool has connections, each asking for the 1 MB product a few
    # times over and never reading: with a tiny receive buffer, the handlers end up blocked
    # writing their answers.
    request = f"GET /get?id={big['id']}&collection={c} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    stuck = []
    try:
        for _ in range(POOLED_CONNECTIONS):
            sock = socket.socket()
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.connect(("127.0.0.1", SERVICE_PORT))
            sock.sendall(request * 4)
            stuck.append(sock)
        assert _wait_until_all_answered(stuck)
        # The requests the stuck clients pipelined may keep the database busy for a while (the
        # stand-in is slow with large documents): each check is retried until it succeeds, which
        # it never would while the blocked writers held the pooled connections.
        for method, target, body, status in [
            ("GET", f"/get?id={small['id']}&collection={c}", None, 200),
            ("POST", f"/create?collection={c}", '{"name":"another"}', 201),
            ("PUT", f"/update?id={small['id']}&collection={c}", '{"name":"renamed"}', 200),
            ("DELETE", f"/delete?id={small['id']}&collection={c}", None, 204),
        ]:
            # Were the blocked writers holding pooled connections, these would fail at their
            # deadline (404 for the get, 500 for the others).
            responses = []
            _wait_for(lambda: responses.append(call(method, target, body)) or
                      responses[-1].status == status, 60)
            assert responses[-1].status == status, (method, responses[-1].raw[:200])
    finally:
        for sock in stuck:
            sock.close()
