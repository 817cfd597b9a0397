"""The five endpoints against the scripted fault peer: what MongoDB does and jongodb does not
(a 101-document first batch with a live cursor, write error 66 on an `_id` change), the exact
commands that reach the server, and the answers when the server fails, hangs or is gone.
"""
import json
import socket
import threading
import time

import bson
import pytest
from bson.int64 import Int64
from bson.son import SON

from conftest import SERVICE_PORT
from fault_peer import FaultPeer, command_error, cursor, delay, hang, ok, write_error
from test_endpoints import assert_error, call, product

DATABASE = "rozavuvada_vora"
# Fields that the driver adds to every command. Everything else is compared exactly, so no
# read or write concern, maxTimeMS, sort, batch size or other option can slip in.
PROTOCOL_FIELDS = {"$db", "lsid", "$clusterTime", "txnNumber"}
FIRST_CURSOR_ID = 7_000_000_001  # the fault peer's first live cursor
DEADLINE = 5.0
# A clock read on each side of a request: lower bounds allow this much and no more. Upper bounds
# leave a loaded machine and the sanitizer builds a second and a half: room enough, yet a
# deadline two seconds late fails them.
CLOCK_SLACK = 0.05
DEADLINE_SLACK = 1.5
OID = "65f0a1b2c3d4e5f60718293a"


@pytest.fixture
def peer(database_slot, service_factory):
    """A fresh standalone fault peer on 27017 and a service connected to it."""
    database_slot.release()
    with FaultPeer("standalone") as fault_peer:
        service_factory()
        yield fault_peer


def fields(command):
    """The handler's own fields of a received command, in the order sent (a document
    sequence, such as the inserted documents, comes after the body)."""
    own = [k for k in command.body if k not in PROTOCOL_FIELDS] + list(command.sequences)
    assert command.body["$db"] == DATABASE
    return own


def own_commands(peer):
    """Every command received but the start-up ping."""
    return [c for c in peer.received() if c.name != "ping"]


def value(command, key):
    return command.sequences[key] if key in command.sequences else command.body[key]


def stored(i, **overrides):
    document = SON([("_id", bson.ObjectId()), ("name", f"p{i}"), ("brand", "b"),
                    ("price", float(i)), ("description", ""), ("stock", i)])
    document.update(overrides)
    return document


def as_product(document):
    return product(id=str(document["_id"]), name=document["name"], brand=document["brand"],
                   price=document["price"], description=document["description"],
                   stock=document["stock"])


def test_each_endpoint_sends_exactly_its_command(peer):
    created = call("POST", "/create?collection=items",
                   '{"id":"%s","name":"n","price":2,"stock":3000000000}' % OID)
    assert created.status == 201
    insert, = peer.received("insert")
    assert fields(insert) == ["insert", "ordered", "documents"]
    assert insert.body["insert"] == "items" and insert.body["ordered"] is True
    document, = value(insert, "documents")
    assert list(document.items()) == [
        ("_id", bson.ObjectId(created.json()["id"])), ("name", "n"), ("brand", ""),
        ("price", 2.0), ("description", ""), ("stock", Int64(3000000000))]
    assert type(document["price"]) is float and type(document["stock"]) is Int64

    assert_error(call("GET", f"/get?id={OID.upper()}&collection=items"), 404,
                 "Product not found")
    find, = peer.received("find")
    assert fields(find) == ["find", "filter", "limit", "singleBatch"]
    assert find.body["find"] == "items" and find.body["filter"] == {"_id": bson.ObjectId(OID)}
    assert type(find.body["limit"]) is Int64 and find.body["limit"] == 1
    assert find.body["singleBatch"] is True

    body = {"name": "u", "stock": 7}
    assert call("PUT", f"/update?id={OID}&collection=items", json.dumps(body)).json() == \
        product(name="u", stock=7)
    update, = peer.received("update")
    assert fields(update) == ["update", "ordered", "updates"]
    assert update.body["update"] == "items" and update.body["ordered"] is True
    statement, = value(update, "updates")
    assert list(statement) == ["q", "u"]  # neither multi nor upsert
    assert statement["q"] == {"_id": bson.ObjectId(OID)}
    assert list(statement["u"]) == ["$set"]
    assert list(statement["u"]["$set"].items()) == [
        ("name", "u"), ("brand", ""), ("price", 0.0), ("description", ""), ("stock", 7)]
    assert type(statement["u"]["$set"]["stock"]) is int  # int32

    assert call("DELETE", f"/delete?id={OID}&collection=items").status == 204
    delete, = peer.received("delete")
    assert fields(delete) == ["delete", "ordered", "deletes"]
    assert delete.body["delete"] == "items" and delete.body["ordered"] is True
    statement, = value(delete, "deletes")
    assert list(statement.items()) == [("q", {"_id": bson.ObjectId(OID)}), ("limit", 1)]
    assert type(statement["limit"]) is int  # int32

    assert call("GET", "/products?collection=items").body == b"null\n"
    _, list_find = peer.received("find")
    assert fields(list_find) == ["find", "filter"] and list_find.body["filter"] == {}

    assert [c.name for c in own_commands(peer)] == ["insert", "find", "update", "delete", "find"]


def test_update_carries_a_non_zero_body_id_under_set(peer):
    assert call("PUT", f"/update?id={OID}&collection=items",
                '{"id":"%s","name":"same"}' % OID).json() == product(id=OID, name="same")
    statement, = value(peer.received("update")[0], "updates")
    assert list(statement["u"]["$set"])[:2] == ["_id", "name"]
    assert statement["u"]["$set"]["_id"] == bson.ObjectId(OID)


def test_list_follows_the_cursor_through_getmore(peer):
    documents = [stored(i) for i in range(250)]
    empty_batch = {"cursor": {"id": Int64(FIRST_CURSOR_ID), "ns": f"{DATABASE}.items",
                              "nextBatch": []}}
    peer.script("find", cursor(documents, first_batch=101, batch=50))
    # 50 documents, then an empty batch while the cursor lives, then the rest in 50s.
    peer.script("getMore", delay(0), ok(**empty_batch), delay(0))
    listed = call("GET", "/products?collection=items")
    assert listed.status == 200 and listed.chunked
    assert listed.json() == [as_product(d) for d in documents]

    get_mores = peer.received("getMore")
    assert len(get_mores) == 4  # 50, an empty batch, 50, and the last 49 (cursor id 0)
    # Each getMore asks for about 2 MiB of documents of the size of the last batch received
    # (the empty batch changes nothing), not for a server's 16 MiB.
    batches = [documents[:101], documents[101:151], documents[101:151], documents[151:201]]
    for command, batch in zip(get_mores, batches):
        assert fields(command) == ["getMore", "collection", "batchSize"]
        assert type(command.body["getMore"]) is Int64
        assert command.body["getMore"] == FIRST_CURSOR_ID and command.body["collection"] == "items"
        average = sum(len(bson.encode(d)) for d in batch) // len(batch)
        assert command.body["batchSize"] == 2 * 1024 * 1024 // (average + 1), command.body
    assert peer.received("killCursors") == []  # the server closed the cursor itself


@pytest.mark.parametrize("bad_place, cursor_left_open", [
    (0, True), (100, True),       # in the first batch: the live cursor is killed
    (101, False), (249, False),   # in the last batch: the server has closed it already
])
def test_an_unreadable_document_anywhere_fails_the_list(peer, bad_place, cursor_left_open):
    documents = [stored(i) for i in range(250)]
    documents[bad_place]["price"] = "12.50"
    peer.script("find", cursor(documents, first_batch=101))
    assert_error(call("GET", "/products?collection=items"), 500, "Failed to decode product")
    kills = peer.received("killCursors")
    if cursor_left_open:
        assert len(kills) == 1 and fields(kills[0]) == ["killCursors", "cursors"]
        assert kills[0].body["killCursors"] == "items"
        assert kills[0].body["cursors"] == [FIRST_CURSOR_ID]
        assert type(kills[0].body["cursors"][0]) is Int64
        assert peer.received("getMore") == []
    else:
        assert kills == [] and len(peer.received("getMore")) == 1


def test_a_getmore_past_the_deadline_is_a_cursor_error(database_slot, service_factory):
    database_slot.release()
    with FaultPeer("standalone") as peer:
        service = service_factory()
        peer.script("find", cursor([stored(i) for i in range(150)], first_batch=101))
        peer.script("getMore", hang())
        started = time.monotonic()
        assert_error(call("GET", "/products?collection=items"), 500, "Cursor error")
        elapsed = time.monotonic() - started
        assert DEADLINE - CLOCK_SLACK <= elapsed <= DEADLINE + DEADLINE_SLACK, elapsed
        # Nothing is sent once the deadline has passed: once the service has exited and the
        # peer has read its connections to their end, every command sent is logged. (Now and
        # then the peer's reader of one connection misses its end; with the service gone, it
        # has nothing left to log.)
        service.stop()
        peer.wait_disconnected()
        assert peer.received("killCursors") == []


def test_a_stored_string_price_reads_as_not_found(peer):
    peer.script("find", cursor([stored(1, price="12.50")]))
    assert_error(call("GET", f"/get?id={OID}&collection=items"), 404, "Product not found")
    peer.script("find", cursor([stored(1)]))
    assert call("GET", f"/get?id={OID}&collection=items").status == 200


UPDATE_BODY = '{"id":"65f0a1b2c3d4e5f607182999","name":"moved"}'
# (method, target, body, command, action, status, message)
SERVER_REFUSALS = [
    ("POST", "/create?collection=c", "{}", "insert", write_error(11000, "duplicate key"),
     500, "Failed to create product"),
    ("POST", "/create?collection=c", "{}", "insert", command_error(73, "invalid namespace"),
     500, "Failed to create product"),
    ("GET", "/products?collection=c", None, "find", command_error(73, "invalid namespace"),
     500, "Failed to fetch products"),
    ("GET", f"/get?id={OID}&collection=c", None, "find", command_error(73, "invalid namespace"),
     404, "Product not found"),
    ("PUT", f"/update?id={OID}&collection=c", UPDATE_BODY, "update", write_error(66),
     500, "Failed to update product"),
    ("PUT", f"/update?id={OID}&collection=c", "{}", "update", command_error(2, "bad value"),
     500, "Failed to update product"),
    ("DELETE", f"/delete?id={OID}&collection=c", None, "delete", write_error(2, "bad value"),
     500, "Failed to delete product"),
    ("DELETE", f"/delete?id={OID}&collection=c", None, "delete", command_error(73, "bad name"),
     500, "Failed to delete product"),
]


@pytest.mark.parametrize("method, target, body, command, action, status, message",
                         SERVER_REFUSALS)
def test_a_refusal_of_the_server_is_the_fixed_answer(peer, method, target, body, command,
                                                      action, status, message):
    peer.script(command, action)
    response = call(method, target, body)
    assert_error(response, status, message)
    assert b"namespace" not in response.body and b"duplicate" not in response.body
    assert len(peer.received(command)) == 1  # a standalone never retries a write


# (method, target, body, status, message) of each endpoint when the database fails it
WHEN_DATABASE_FAILS = [
    ("POST", "/create?collection=c", "{}", 500, "Failed to create product"),
    ("GET", "/products?collection=c", None, 500, "Failed to fetch products"),
    ("GET", f"/get?id={OID}&collection=c", None, 404, "Product not found"),
    ("PUT", f"/update?id={OID}&collection=c", "{}", 500, "Failed to update product"),
    ("DELETE", f"/delete?id={OID}&collection=c", None, 500, "Failed to delete product"),
]


def call_all_at_once(cases):
    """Runs one request per case concurrently; gives (response, seconds) per case."""
    results = [None] * len(cases)

    def run(i, method, target, body):
        started = time.monotonic()
        response = call(method, target, body, timeout=20)
        results[i] = (response, time.monotonic() - started)

    threads = [threading.Thread(target=run, args=(i, *case[:3])) for i, case in enumerate(cases)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


@pytest.mark.parametrize("failure", ["hung", "gone"])
def test_a_hung_or_vanished_server_is_answered_at_the_deadline(peer, failure):
    if failure == "hung":
        for command in ("insert", "find", "update", "delete"):
            peer.script(command, hang())
    else:
        peer.stop()
    for (response, seconds), (*_, status, message) in zip(
            call_all_at_once(WHEN_DATABASE_FAILS), WHEN_DATABASE_FAILS):
        assert_error(response, status, message)
        assert seconds <= DEADLINE + DEADLINE_SLACK, (message, seconds)
        if failure == "hung":
            assert seconds >= DEADLINE - CLOCK_SLACK, (message, seconds)


@pytest.mark.parametrize("name", ["a%00b", "%00", "items%00"])
def test_a_nul_in_the_collection_name_never_reaches_the_server(peer, name):
    cases = [(m, t.replace("collection=c", f"collection={name}"), b, s, msg)
             for m, t, b, s, msg in WHEN_DATABASE_FAILS]
    for method, target, body, status, message in cases:
        assert_error(call(method, target, body), status, message)
    assert own_commands(peer) == []
    assert call("GET", "/products?collection=items").body == b"null\n"  # still serving


def test_a_client_that_goes_away_does_not_cut_the_list_short(peer):
    documents = [stored(i) for i in range(150)]
    peer.script("find", delay(1.0, then=cursor(documents, first_batch=101)))
    with socket.create_connection(("127.0.0.1", SERVICE_PORT)) as sock:
        sock.sendall(b"GET /products?collection=items HTTP/1.1\r\nHost: x\r\n\r\n")
        assert peer.wait_for("find", 1, timeout=5)
    # The client is gone before the first batch arrives; the handler still reads the rest.
    assert peer.wait_for("getMore", 1, timeout=DEADLINE)
    assert peer.received("getMore")[0].body["getMore"] == FIRST_CURSOR_ID
