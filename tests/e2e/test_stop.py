"""The stop of the real binary on SIGTERM and SIGINT: connections between requests close at once,
requests in flight are answered (those waiting on a hung database at their deadline), clients
that may still send a request get a second's grace, the exit status is 0, and a second signal
ends the process at once."""
import json
import signal
import socket
import threading
import time
import uuid

import pymongo
import pytest

from conftest import STOP_TIMEOUT, SERVICE_PORT, port_open, read_response, wait_until
from fault_peer import FaultPeer, hang
from test_endpoints import Response, assert_error, read_framed
from test_endpoints_faults import DEADLINE, DEADLINE_SLACK, WHEN_DATABASE_FAILS

DATABASE = "rozavuvada_vora"
PRODUCT = {"name": "Lamp", "brand": "Lumo", "price": 12.5, "description": "desk", "stock": 3}
STOP_GRACE = 1.0
# A clock read on each side of a signal: the lower bounds allow this much and no more.
CLOCK_SLACK = 0.05
# Upper bounds leave a loaded machine and the sanitizer builds seconds of room, yet end well
# before the next timing of the stop: the grace's closes come long before the 5-second drain.
LOADED_SLACK = 2.5


@pytest.fixture
def jongodb(database_slot):
    """The stand-in database, started again if an earlier test of this module took its port
    for the fault peer."""
    database_slot.use_jongodb()
    return database_slot


def connect(timeout=10):
    return socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=timeout)


def create_request(collection, body, extra=b""):
    return (b"POST /create?collection=" + collection.encode() + b" HTTP/1.1\r\nHost: a\r\n"
            b"Content-Type: application/json\r\n" + extra
            + b"Content-Length: %d\r\n\r\n" % len(body))


def closed_by_server(sock):
    """True once the server has closed `sock` (an end of stream, or a reset)."""
    try:
        return sock.recv(100) == b""
    except ConnectionResetError:
        return True


def stored_ids(collection):
    with pymongo.MongoClient("127.0.0.1", 27017, directConnection=True) as client:
        return [str(document["_id"]) for document in client[DATABASE][collection].find()]


def test_stop_closes_connections_between_requests_and_exits_0(jongodb, service_factory):
    service = service_factory()
    idle = []
    for _ in range(3):
        sock = connect()
        sock.sendall(b"OPTIONS /create HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(sock).startswith(b"HTTP/1.1 200 OK\r\n")
        idle.append(sock)
    service.process.send_signal(signal.SIGTERM)
    for sock in idle:
        with sock:
            assert closed_by_server(sock)
    assert service.wait_exit(STOP_TIMEOUT) == 0
    assert not port_open(SERVICE_PORT)
    assert service.stdout() == "Connected to MongoDB successfully\n"


def hold_create_in_flight(collection, body):
    """Starts a create whose handler waits for its body: the "100 Continue" shows the request
    is being served."""
    sock = connect()
    sock.sendall(create_request(collection, body, b"Expect: 100-continue\r\n"))
    assert sock.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
    return sock


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_answers_the_request_in_flight_and_exits_0(jongodb, service_factory, stop_signal):
    service = service_factory()
    idle = connect()
    idle.sendall(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")
    assert read_response(idle).startswith(b"HTTP/1.1 404 Not Found\r\n")
    collection = f"stop_{uuid.uuid4().hex}"
    body = json.dumps(PRODUCT).encode()
    busy = hold_create_in_flight(collection, body)

    service.process.send_signal(stop_signal)
    # The kept-alive connection between requests is closed at once; no new client is taken.
    with idle:
        assert closed_by_server(idle)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    with busy:
        busy.sendall(body)
        answer = read_response(busy)
        assert answer.startswith(b"HTTP/1.1 201 Created\r\n") and b"\r\nConnection: close\r\n" in answer
        assert closed_by_server(busy)
    created = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert service.wait_exit(STOP_TIMEOUT) == 0
    assert stored_ids(collection) == [created["id"]]


def test_stop_serves_a_client_that_connected_just_before_it(jongodb, service_factory):
    """A client (or a balancer) that connected before the stop and sends its request just after
    it is answered, not cut off: its connection is not one that sits between requests."""
    service = service_factory()
    fresh = connect()
    collection = f"stop_{uuid.uuid4().hex}"
    body = json.dumps(PRODUCT).encode()
    service.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    with fresh:
        fresh.sendall(create_request(collection, body) + body)
        answer = read_response(fresh)
        assert answer.startswith(b"HTTP/1.1 201 Created\r\n") and b"\r\nConnection: close\r\n" in answer
        assert closed_by_server(fresh)
    created = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert service.wait_exit(STOP_TIMEOUT) == 0
    assert stored_ids(collection) == [created["id"]]


def test_clients_that_send_nothing_are_closed_when_the_grace_ends(jongodb, service_factory):
    """Clients that connected and sent nothing are waited for one second, then closed, not
    left to the drain; the service then exits 0 at once. Some were taken by their connection
    loop well before the stop, some may still wait in the listener's queue when it comes."""
    service = service_factory()
    silent = [connect(timeout=STOP_TIMEOUT) for _ in range(2)]
    # Served on its own connection after the first ones connected: they have been accepted.
    with connect() as probe:
        probe.sendall(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")
        assert read_response(probe).startswith(b"HTTP/1.1 404 Not Found\r\n")
    time.sleep(0.2)
    silent += [connect(timeout=STOP_TIMEOUT) for _ in range(2)]
    signalled = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    for sock in silent:
        with sock:
            assert closed_by_server(sock)
            closed = time.monotonic() - signalled
            assert STOP_GRACE - CLOCK_SLACK <= closed <= STOP_GRACE + LOADED_SLACK, closed
    assert service.wait_exit(STOP_TIMEOUT) == 0
    exited = time.monotonic() - signalled
    assert exited <= STOP_GRACE + LOADED_SLACK, exited


@pytest.fixture
def hung_database(database_slot, service_factory):
    """A service whose database takes every command and answers none."""
    database_slot.release()
    with FaultPeer("standalone") as peer:
        service = service_factory()
        for command in ("insert", "find", "update", "delete"):
            peer.script(command, hang())
        yield service, peer


def test_stop_while_requests_wait_on_a_hung_database(hung_database):
    """Each request in flight ends at its deadline with its failure answer and "Connection:
    close"; then the service exits 0."""
    service, peer = hung_database
    answers = [None] * len(WHEN_DATABASE_FAILS)

    def request(i, method, target, body):
        payload = (body or "").encode()
        head = f"{method} {target} HTTP/1.1\r\nHost: a\r\n"
        if body is not None:
            head += f"Content-Length: {len(payload)}\r\n"
        with connect(timeout=STOP_TIMEOUT) as sock:
            sock.sendall(head.encode() + b"\r\n" + payload)
            sent = time.monotonic()
            response = Response(read_framed(sock))
            answers[i] = (response, time.monotonic() - sent, closed_by_server(sock))

    clients = [threading.Thread(target=request, args=(i, *case[:3]))
               for i, case in enumerate(WHEN_DATABASE_FAILS)]
    for client in clients:
        client.start()
    # Four kinds of command, five requests (the get and the list both find).
    assert peer.wait_for("find", 2) and peer.wait_for("insert") and peer.wait_for("update") \
        and peer.wait_for("delete")
    signalled = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    for client in clients:
        client.join()
    for (response, seconds, closed), (*_, status, message) in zip(answers, WHEN_DATABASE_FAILS):
        assert_error(response, status, message)
        assert response.header("connection") == "close", response.raw
        assert closed
        # The deadline runs from the handler's start, after the request was sent.
        assert DEADLINE - CLOCK_SLACK <= seconds <= DEADLINE + DEADLINE_SLACK, (message, seconds)
    assert service.wait_exit(STOP_TIMEOUT) == 0
    # The last answer out, nothing holds the exit.
    exited = time.monotonic() - signalled
    assert exited <= DEADLINE + LOADED_SLACK, exited


def test_second_signal_ends_at_once(jongodb, service_factory):
    service = service_factory()
    busy = hold_create_in_flight(f"stop_{uuid.uuid4().hex}", b"{}")
    service.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    # The request in flight would hold the first stop for its drain; the second does not wait.
    service.process.send_signal(signal.SIGTERM)
    assert service.wait_exit(10) == -signal.SIGTERM
    busy.close()
