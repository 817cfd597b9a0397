"""Readiness that an orchestrator can trust: /readyz turns 503 within 10 s of the database
hanging (SIGSTOP) or vanishing (SIGKILL), with requests coming in or none, and back to 200
within a few seconds of its return, with no request to help it (a 503 takes the instance out
of traffic).
"""
import os
from collections import Counter
import signal
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import SERVICE_PORT, port_open, wait_until

METRICS_PORT = 9464
LISTEN = {"PRODUCT_CATALOG_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"}
# The promise, and the room "a few seconds" leaves on a loaded machine.
NOT_READY_WITHIN = 10.0
READY_AGAIN_WITHIN = 6.0


def http(method, port, target, body=None, timeout=15):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=body, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def readyz():
    return http("GET", METRICS_PORT, "/readyz", timeout=5)


def seconds_until(predicate, limit):
    """Seconds until `predicate` held (polled every 0.1 s), or None when it did not by `limit`."""
    started = time.monotonic()
    while time.monotonic() - started <= limit:
        if predicate():
            return time.monotonic() - started
        time.sleep(0.1)
    return None


class Traffic:
    """Gets of one product in a loop on two threads, as a balancer's clients would send them."""

    def __init__(self, collection, product_id):
        self.target = f"/get?id={product_id}&collection={collection}"
        self.stopping = threading.Event()
        self.statuses = []
        self.threads = [threading.Thread(target=self._run, daemon=True) for _ in range(2)]
        for thread in self.threads:
            thread.start()

    def _run(self):
        while not self.stopping.is_set():
            try:
                status, _ = http("GET", SERVICE_PORT, self.target, timeout=15)
            except OSError:
                status = None
            self.statuses.append(status)

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(20)
            assert not thread.is_alive(), "a request outlived its deadline"


@pytest.fixture
def ready_service(database_slot, service_factory):
    """jongodb on 27017 and the service with its metrics listener; one product stored."""
    database_slot.use_jongodb()
    service = service_factory(LISTEN)
    collection = f"ready{time.monotonic_ns()}"
    status, body = http("POST", SERVICE_PORT, f"/create?collection={collection}", b'{"name":"Lamp"}')
    assert status == 201, body
    product_id = body.split('"id":"')[1].split('"')[0]
    assert wait_until(lambda: readyz() == (200, "ready\n"), 10)
    yield service, collection, product_id
    # Whatever the test did to it, the database is running again for the next one.
    if database_slot.process and database_slot.process.poll() is None:
        os.kill(database_slot.process.pid, signal.SIGCONT)
    database_slot.use_jongodb()


@pytest.mark.parametrize("with_traffic", [True, False], ids=["requests", "no-requests"])
def test_a_hung_database_turns_readiness_off_and_back_on(ready_service, database_slot, with_traffic):
    service, collection, product_id = ready_service
    traffic = Traffic(collection, product_id) if with_traffic else None
    try:
        if traffic:
            assert wait_until(lambda: 200 in traffic.statuses, 10)
        os.kill(database_slot.process.pid, signal.SIGSTOP)
        took = seconds_until(lambda: readyz()[0] == 503, NOT_READY_WITHIN)
        assert took is not None, f"/readyz still {readyz()} {NOT_READY_WITHIN} s after the database hung"
        print(f"503 {took:.1f} s after the database hung")
        status, reason = readyz()
        assert status == 503 and reason.count("\n") == 1 and reason.endswith("\n"), reason
        assert reason.startswith(("database server not answering", "no usable database server")), reason
        assert http("GET", METRICS_PORT, "/livez") == (200, "ok\n")
        # Out of traffic, as a balancer would take it; it must come back on its own.
        if traffic:
            traffic.stop()
            # A get that fails at its deadline answers 404, as every failed get does.
            assert 404 in traffic.statuses, Counter(traffic.statuses)
            traffic = None
        time.sleep(3)
        assert readyz()[0] == 503, "ready again while the database is still hung"
    finally:
        if traffic:
            traffic.stop()
        os.kill(database_slot.process.pid, signal.SIGCONT)
    took = seconds_until(lambda: readyz() == (200, "ready\n"), READY_AGAIN_WITHIN)
    assert took is not None, f"/readyz still {readyz()} {READY_AGAIN_WITHIN} s after the database resumed"
    print(f"200 {took:.1f} s after the database resumed")
    status, body = http("GET", SERVICE_PORT, f"/get?id={product_id}&collection={collection}")
    assert status == 200 and '"name":"Lamp"' in body, body
    service.assert_no_sanitizer_report()


@pytest.mark.parametrize("with_traffic", [True, False], ids=["requests", "no-requests"])
def test_a_killed_database_turns_readiness_off_and_back_on(ready_service, database_slot, with_traffic):
    service, collection, product_id = ready_service
    traffic = Traffic(collection, product_id) if with_traffic else None
    try:
        if traffic:
            assert wait_until(lambda: 200 in traffic.statuses, 10)
        database_slot.process.kill()
        database_slot.process.wait()
        took = seconds_until(lambda: readyz()[0] == 503, NOT_READY_WITHIN)
        assert took is not None, f"/readyz still {readyz()} {NOT_READY_WITHIN} s after the database died"
        print(f"503 {took:.1f} s after the database died")
        status, reason = readyz()
        assert status == 503 and reason.startswith("no usable database server: "), reason
        assert "127.0.0.1:27017" in reason and reason.count("\n") == 1, reason
        if traffic:
            traffic.stop()
            traffic = None
        time.sleep(3)
        assert readyz()[0] == 503, "ready again with no database"
    finally:
        if traffic:
            traffic.stop()
    database_slot.process = None
    database_slot.use_jongodb()  # returns once the new one listens
    took = seconds_until(lambda: readyz() == (200, "ready\n"), READY_AGAIN_WITHIN)
    assert took is not None, f"/readyz still {readyz()} {READY_AGAIN_WITHIN} s after the database returned"
    print(f"200 {took:.1f} s after the database returned")
    # A new, empty jongodb: the service works against it.
    assert http("GET", SERVICE_PORT, f"/products?collection={collection}") == (200, "null\n")
    assert port_open(SERVICE_PORT)
    service.assert_no_sanitizer_report()
