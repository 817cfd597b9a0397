"""Requests that wait without working hold no thread: uploads whose body stalls (by length,
chunked, after "100 Continue") and requests waiting for a database that does not answer. The
service stays bounded in threads and keeps answering others; a stop ends within its drain
period however many uploads stall."""
import json
import signal
import socket
import time
import uuid

import pymongo
import pytest

from conftest import (SERVICE_PORT, open_descriptors, port_open, read_all, read_response, threads_of,
                      wait_until)
from fault_peer import FaultPeer, hang

DATABASE = "rozavuvada_vora"
PRODUCT = {"name": "Lamp", "brand": "Lumo", "price": 12.5, "description": "desk", "stock": 3}
# Database slots (100) plus the layer's own few threads; the driver's monitor among them.
MAX_THREADS = 150
# How long, after SIGTERM, requests in progress may go on receiving their bodies.
DRAIN = 5.0
# A clock read on each side of a signal: the lower bounds allow this much and no more. The
# upper bounds leave a loaded machine and the sanitizer builds seconds of room.
CLOCK_SLACK = 0.05
LOADED_SLACK = 2.5

STALLED_HEADS = {
    "length": b"Content-Length: 100000\r\n\r\n" + b'{"name":"',
    "chunked": b"Transfer-Encoding: chunked\r\n\r\n" + b'10\r\n{"name":"',
    "continue": b"Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
}


@pytest.fixture
def jongodb(database_slot):
    """The stand-in database, started again if an earlier test of this module took its port
    for the fault peer."""
    database_slot.use_jongodb()
    return database_slot


def connect(timeout=30):
    return socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=timeout)


def stalled_upload(collection, kind):
    sock = connect()
    sock.sendall(b"POST /create?collection=" + collection.encode() + b" HTTP/1.1\r\nHost: a\r\n"
                 + STALLED_HEADS[kind])
    return sock


def ask(request):
    with connect() as sock:
        sock.sendall(request)
        return read_response(sock)


def create(collection, product):
    body = json.dumps(product).encode()
    answer = ask(b"POST /create?collection=" + collection.encode() + b" HTTP/1.1\r\nHost: a\r\n"
                 b"Content-Length: %d\r\n\r\n" % len(body) + body)
    assert answer.startswith(b"HTTP/1.1 201 Created\r\n"), answer
    return json.loads(answer.partition(b"\r\n\r\n")[2])


def test_stalled_uploads_hold_no_thread(jongodb, service_factory, many_descriptors):
    service = service_factory()
    pid = service.process.pid
    collection = f"stalled_{uuid.uuid4().hex}"
    stored = create(collection, PRODUCT)
    baseline = open_descriptors(pid)
    sockets = []
    try:
        for kind in STALLED_HEADS:
            sockets += [stalled_upload(collection, kind) for _ in range(2_000)]
        # Every handler has asked for its body: the uploads waiting for "100 Continue" got it.
        for sock in sockets[-2_000:]:
            assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        assert wait_until(lambda: open_descriptors(pid) >= baseline + 6_000 - 5, 60)
        assert threads_of(pid) < MAX_THREADS
        assert ask(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n").endswith(b"\r\n\r\n404 page not found\n")
        got = ask(b"GET /get?id=" + stored["id"].encode() + b"&collection=" + collection.encode()
                  + b" HTTP/1.1\r\nHost: a\r\n\r\n")
        assert json.loads(got.partition(b"\r\n\r\n")[2]) == stored
        assert threads_of(pid) < MAX_THREADS
    finally:
        for sock in sockets:
            sock.close()


@pytest.fixture
def silent_database(database_slot, many_descriptors, service_factory):
    """A fault peer that never answers a find, and a service connected to it (started with room
    for the thousand connections)."""
    database_slot.release()
    with FaultPeer("standalone") as peer:
        peer.script("find", *[hang()] * 1_000)
        yield peer, service_factory()


def test_requests_waiting_on_a_silent_database_hold_no_thread(silent_database):
    peer, service = silent_database
    pid = service.process.pid
    oid = "65f0a1b2c3d4e5f60718293a"
    request = b"GET /get?id=" + oid.encode() + b"&collection=c HTTP/1.1\r\nHost: a\r\n\r\n"
    waiting = []
    try:
        for _ in range(1_000):
            sock = connect()
            sock.sendall(request)
            waiting.append(sock)
        # A hundred finds reach the database (one per slot); the other requests wait for a slot.
        assert peer.wait_for("find", 100, timeout=30)
        assert threads_of(pid) < MAX_THREADS
        assert ask(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n").endswith(b"\r\n\r\n404 page not found\n")
        assert ask(b"OPTIONS /get HTTP/1.1\r\nHost: a\r\n\r\n").startswith(b"HTTP/1.1 200 OK\r\n")
        assert threads_of(pid) < MAX_THREADS
        # Each waiting request is answered at its deadline, whether it held a slot or not.
        for sock in waiting:
            assert read_response(sock).endswith(b"\r\n\r\nProduct not found\n")
    finally:
        for sock in waiting:
            sock.close()


def test_stop_with_stalled_uploads_ends_within_the_drain(jongodb, service_factory):
    service = service_factory()
    collection = f"drain_{uuid.uuid4().hex}"
    stalled = [stalled_upload(collection, kind) for kind in STALLED_HEADS for _ in range(20)]
    for sock in stalled[-20:]:
        assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    body = json.dumps(PRODUCT).encode()
    finishing = connect()
    finishing.sendall(b"POST /create?collection=" + collection.encode() + b" HTTP/1.1\r\nHost: a\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body[:5])
    signalled = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    # An upload completed within the drain is served and stored.
    finishing.sendall(body[5:])
    answer = read_response(finishing)
    assert answer.startswith(b"HTTP/1.1 201 Created\r\n") and b"\r\nConnection: close\r\n" in answer
    created = json.loads(answer.partition(b"\r\n\r\n")[2])
    finishing.close()
    # The stalled ones are closed when the drain ends, with nothing more said, and the process
    # exits 0 at once.
    for sock in stalled:
        with sock:
            sock.settimeout(DRAIN + 10)
            assert read_all(sock) == b""
            closed = time.monotonic() - signalled
            assert DRAIN - CLOCK_SLACK <= closed <= DRAIN + LOADED_SLACK, closed
    assert service.wait_exit(10) == 0
    exited = time.monotonic() - signalled
    assert DRAIN - CLOCK_SLACK <= exited <= DRAIN + LOADED_SLACK, exited
    with pymongo.MongoClient("127.0.0.1", 27017, directConnection=True) as client:
        ids = [str(document["_id"]) for document in client[DATABASE][collection].find()]
    assert ids == [created["id"]]
