"""The connection layer of the real binary: connections that wait hold no thread, clients that
never read their answer do not stop others, and pipelining without reading."""
import json
import socket
import threading
import uuid

import pymongo

from conftest import SERVICE_PORT, open_descriptors, read_all, read_response, threads_of, wait_until

DATABASE = "rozavuvada_vora"
PRODUCT = {"name": "Lamp", "brand": "Lumo", "price": 12.5, "description": "desk", "stock": 3}


def connect(timeout=10, receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.settimeout(timeout)
    sock.connect(("127.0.0.1", SERVICE_PORT))
    return sock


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
