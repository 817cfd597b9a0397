"""A burst of large lists, then no client: the database connections that read the replies give
their memory back, so the service returns to within a few MB of what it held before the burst
(each pooled connection once kept a buffer as large as the largest reply it had read)."""
import http.client
import json
import threading

import pytest

from conftest import BINARY, SERVICE_PORT, settled_mb

PRODUCTS = 1000  # a list of about 1 MiB of JSON
CONCURRENT = 50
ABOVE_IDLE_MB = 20


def connect():
    return http.client.HTTPConnection("127.0.0.1", SERVICE_PORT, timeout=60)


def sanitized_build():
    if not BINARY.exists():
        return False  # the service's start says how to build it
    with open(BINARY, "rb") as binary:
        return any(name in binary.read() for name in (b"__asan_init", b"__tsan_init"))


@pytest.mark.skipif(sanitized_build(), reason="a sanitizer's allocator keeps the memory freed "
                    "to it, whatever the service gives back")
def test_a_burst_of_large_lists_leaves_no_buffers_behind(jongodb, service_factory):
    service = service_factory()
    pid = service.process.pid
    product = json.dumps({"name": "listed", "brand": "b", "price": 1.5,
                          "description": "d" * 950, "stock": 1})
    client = connect()
    for _ in range(PRODUCTS):
        client.request("POST", "/create?collection=burst", product)
        answer = client.getresponse()
        answer.read()
        assert answer.status == 201
    client.request("GET", "/products?collection=burst")
    expected = client.getresponse().read()
    client.close()
    assert len(expected) > PRODUCTS * 1000
    idle = settled_mb(pid)

    results = [None] * CONCURRENT

    def fetch(index):
        one = connect()
        one.request("GET", "/products?collection=burst")
        answer = one.getresponse()
        results[index] = (answer.status, answer.read() == expected)
        one.close()

    threads = [threading.Thread(target=fetch, args=(i,)) for i in range(CONCURRENT)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [(200, True)] * CONCURRENT
    after = settled_mb(pid)
    assert after - idle <= ABOVE_IDLE_MB, (idle, after)
