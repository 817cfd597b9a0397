"""The connection layer of the real binary: connections that wait hold no thread, clients that
never read their answer do not stop others, and the graceful stop on SIGTERM and SIGINT."""
import json
import os
import resource
import signal
import socket
import threading
import uuid

import pymongo
import pytest

from conftest import SERVICE_PORT, port_open, read_all, read_response, wait_until

DATABASE = "rozavuvada_vora"
PRODUCT = {"name": "Lamp", "brand": "Lumo", "price": 12.5, "description": "desk", "stock": 3}


@pytest.fixture
def many_descriptors():
    """Room for thousands of sockets in this process and in the service it starts."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 12_000)
    if wanted < 9_000:
        pytest.skip(f"descriptor limit {hard} is too low")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def connect(timeout=10, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", SERVICE_PORT))
    return sock


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def create_request(collection, body, extra=b""):
    return (b"POST /create?collection=" + collection.encode() + b" HTTP/1.1\r\nHost: a\r\n"
            b"Content-Type: application/json\r\n" + extra
            + b"Content-Length: %d\r\n\r\n" % len(body))


def test_waiting_connections_hold_no_thread(jongodb, service_factory, many_descriptors):
    service = service_factory()
    pid = service.process.pid
    baseline = open_descriptors(pid)
    sockets = []
    try:
        for _ in range(2_000):
            sockets.append(connect())
        for _ in range(2_000):
            sock = connect()
            sock.sendall(b"GET /products?collection=c HTTP/1.1\r\nHost: a\r\nX-Part")
            sockets.append(sock)
        # The baseline may still hold the start-up check's connection, closed since: a few
        # descriptors of slack.
        assert wait_until(lambda: open_descriptors(pid) >= baseline + 4_000 - 5, 60), \
            f"{open_descriptors(pid) - baseline} connections accepted"
        assert threads_of(pid) < 100
        with connect() as sock:
            sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: a\r\n\r\n")
            assert read_response(sock).endswith(b"\r\n\r\n404 page not found\n")
    finally:
        for sock in sockets:
            sock.close()


def test_clients_that_never_read_do_not_stop_others(jongodb, service_factory):
    service_factory()
    collection = f"unread_{uuid.uuid4().hex}"
    large = dict(PRODUCT, description="d" * 1_000_000)
    body = json.dumps(large).encode()
    for _ in range(4):
        with connect() as sock:
            sock.sendall(create_request(collection, body) + body)
            assert read_response(sock).startswith(b"HTTP/1.1 201 Created\r\n")
    # A handful of clients ask for the list (about 4 MB) and read nothing of it for now.
    readers = []
    for _ in range(5):
        sock = connect(receive_buffer=4096)
        sock.sendall(b"GET /products?collection=" + collection.encode()
                     + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        readers.append(sock)
    for _ in range(3):
        with connect() as sock:
            sock.sendall(b"GET /products?collection=" + collection.encode() + b"_empty HTTP/1.1\r\nHost: a\r\n\r\n")
            assert read_response(sock).endswith(b"\r\n\r\nnull\n")
    for sock in readers:
        with sock:
            answer = read_all(sock)
        assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(b"\r\n0\r\n\r\n")
        assert answer.count(b"d" * 1_000_000) == 4



def test_a_client_that_pipelines_without_reading_holds_one_answer(jongodb, service_factory):
    """Requests pipelined behind an answer the client has not taken wait for it: the server
    neither serves them nor keeps their answers until the client reads."""
    service_factory()
    collection = f"pipelined_{uuid.uuid4().hex}"
    body = json.dumps(dict(PRODUCT, description="p" * 200_000)).encode()
    requests = 40
    sock = connect(timeout=60, receive_buffer=4096)
    sender = threading.Thread(target=sock.sendall, args=((create_request(collection, body) + body) * requests,))
    sender.start()
    with pymongo.MongoClient("127.0.0.1", 27017, directConnection=True) as client:
        stored = client[DATABASE][collection]
        counts = []

        def settled():
            counts.append(stored.count_documents({}))
            return len(counts) > 20 and counts[-1] == counts[-21] > 0

        assert wait_until(settled, 60, step=0.1)
        assert counts[-1] < requests / 2, counts[-1]
        answers = b""
        with sock:
            while answers.count(b"HTTP/1.1 201 Created\r\n") < requests:
                chunk = sock.recv(1 << 20)
                assert chunk, answers.count(b"HTTP/1.1 201 Created\r\n")
                answers += chunk
        sender.join()
        assert stored.count_documents({}) == requests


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
        assert idle.recv(100) == b""
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    with busy:
        busy.sendall(body)
        answer = read_response(busy)
        assert answer.startswith(b"HTTP/1.1 201 Created\r\n") and b"\r\nConnection: close\r\n" in answer
        assert busy.recv(100) == b""
    created = json.loads(answer.partition(b"\r\n\r\n")[2])
    assert service.wait_exit(10) == 0
    with pymongo.MongoClient("127.0.0.1", 27017, directConnection=True) as client:
        stored = list(client[DATABASE][collection].find())
    assert [str(document["_id"]) for document in stored] == [created["id"]]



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
        assert fresh.recv(100) == b""
    assert service.wait_exit(10) == 0


def test_second_signal_ends_at_once(jongodb, service_factory):
    service = service_factory()
    busy = hold_create_in_flight(f"stop_{uuid.uuid4().hex}", b"{}")
    service.process.send_signal(signal.SIGTERM)
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10)
    # The request in flight would hold the first stop forever; the second signal does not wait.
    service.process.send_signal(signal.SIGTERM)
    assert service.wait_exit(10) == -signal.SIGTERM
    busy.close()
