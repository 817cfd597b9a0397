"""Requests whose body stalls after a head of the largest size: what each holds meanwhile is
about what it sent, whether the head is one long field or hundreds of thousands of tiny ones."""
import socket

from conftest import SERVICE_PORT, resident_mb, settled_mb

MIB = 1 << 20
COUNT = 20


def head_of(tiny_fields):
    """A POST head of exactly 1 MiB announcing a body of 100 bytes."""
    prefix = b"POST /create?collection=stalled HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n"
    room = MIB - len(prefix) - 2
    if tiny_fields:
        lines = room // 3
        fields = b"a:\n" * (lines - 1) + b"a:" + b"x" * (room - 3 * lines) + b"\n"
    else:
        fields = b"a:" + b"x" * (room - 3) + b"\n"
    return prefix + fields + b"\r\n"


def held_per_request(service_factory, tiny_fields):
    """MB above the fresh service's memory, per stalled request (none of them answered)."""
    service = service_factory()
    pid = service.process.pid
    idle = resident_mb(pid)
    head = head_of(tiny_fields)
    assert len(head) == MIB
    sockets = []
    try:
        for _ in range(COUNT):
            sock = socket.create_connection(("127.0.0.1", SERVICE_PORT), timeout=30)
            sock.sendall(head)
            sockets.append(sock)
        # Parsed and waiting for the body: read once the service's memory stops growing.
        held = (settled_mb(pid) - idle) / COUNT
        for sock in sockets:
            sock.settimeout(0.5)
            try:
                answer = sock.recv(1)
            except socket.timeout:
                answer = None
            assert answer is None, "answered before its body came"
        return held
    finally:
        for sock in sockets:
            sock.close()
        service.stop()


def test_a_stalled_request_holds_about_what_it_sent(jongodb, service_factory):
    one_field = held_per_request(service_factory, tiny_fields=False)
    tiny_fields = held_per_request(service_factory, tiny_fields=True)
    # Each is measured in a fresh service of the same build (a sanitizer's allocator costs
    # more for both): 350,000 fields cost about what one field of the same bytes does, not 21
    # times as much, as one string pair each did.
    assert tiny_fields <= 1.5 * one_field + 0.5, (tiny_fields, one_field)
    assert tiny_fields <= 5.0, tiny_fields
