"""The metrics listener of the real binary: a real Prometheus (Debian's `prometheus`) scrapes it
while requests of a known mix are served, and its query API must give the counts by endpoint and
status; a stopped database shows in /readyz and in the deadline counter. Also: without the
variable there is no second listener and the console says what it always said; a malformed or
taken address ends start-up with one fatal line and status 2; the listener answers through the
same HTTP layer as the service, refusals included."""
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request
from collections import Counter

import pytest

from conftest import BINARY, SERVICE_PORT, exchange, port_open, wait_until
from fault_peer import FaultPeer, close, command_error, delay, hang

METRICS_PORT = 9464
METRICS_ADDRESS = f"127.0.0.1:{METRICS_PORT}"
PROMETHEUS_PORT = 9090
VARIABLE = "PRODUCT_CATALOG_METRICS_LISTEN"
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


def http(method, port, target, body=None, host="127.0.0.1", timeout=15):
    """One request on its own connection: (status, body text)."""
    url = f"http://{host if ':' not in host else '[' + host + ']'}:{port}{target}"
    request = urllib.request.Request(url, data=body, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class Prometheus:
    """Debian's Prometheus scraping the metrics listener every second."""

    def __init__(self):
        binary = shutil.which("prometheus")
        if binary is None:
            pytest.fail("Debian's prometheus package is not installed (scripts/setup.sh installs it)")
        self.directory = tempfile.mkdtemp(prefix="prometheus-")
        config = os.path.join(self.directory, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                      "scrape_configs:\n  - job_name: catalog\n"
                      f"    static_configs:\n      - targets: ['{METRICS_ADDRESS}']\n")
        self.log = open(os.path.join(self.directory, "prometheus.log"), "wb")
        self.process = subprocess.Popen(
            [binary, f"--config.file={config}", f"--storage.tsdb.path={self.directory}/data",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        ready = wait_until(lambda: self._ready() or self.process.poll() is not None, 60, step=0.2)
        assert ready and self.process.poll() is None, "prometheus did not start"

    def _ready(self):
        try:
            return http("GET", PROMETHEUS_PORT, "/-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def query(self, expression):
        """The instant vector of `expression` as {frozenset(labels): value}."""
        status, text = http("GET", PROMETHEUS_PORT, "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        assert status == 200, text
        answer = json.loads(text)
        return {frozenset(item["metric"].items()): float(item["value"][1]) for item in answer["data"]["result"]}

    def value(self, expression):
        """The value of an expression that gives one series; None when it gives none."""
        result = self.query(expression)
        assert len(result) <= 1, result
        return next(iter(result.values()), None)

    def wait_for(self, expression, expected, timeout=30):
        """Queries until the value equals `expected` (scrapes come each second); returns the
        last value, so that the caller's assertion shows what Prometheus holds."""
        value = None
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = self.value(expression)
            if value == expected:
                break
            time.sleep(0.5)
        return value

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.directory, ignore_errors=True)


@pytest.fixture(scope="module")
def prometheus():
    server = Prometheus()
    yield server
    server.stop()


@pytest.fixture
def jongodb(database_slot):
    """The stand-in database, started again if an earlier test of this module took its port
    for the fault peer or stopped it."""
    database_slot.use_jongodb()
    return database_slot


@pytest.fixture
def metered(jongodb, service_factory):
    return service_factory({VARIABLE: METRICS_ADDRESS})


def by_endpoint_and_status(result):
    return {(dict(labels)["endpoint"], dict(labels)["status"]): value for labels, value in result.items()}


def test_prometheus_sees_the_counts_of_a_known_mix_of_requests(metered, prometheus):
    collection = f"metrics{time.monotonic_ns()}"
    expected = Counter()

    def call(method, target, body=None, endpoint=None, status=None):
        got, _ = http(method, SERVICE_PORT, target, body)
        assert got == status, (method, target)
        expected[(endpoint, str(status))] += 1

    ids = []
    for i in range(3):
        status, text = http("POST", SERVICE_PORT, f"/create?collection={collection}",
                            json.dumps({"name": f"item {i}", "price": i + 0.5}).encode())
        assert status == 201
        ids.append(json.loads(text)["id"])
        expected[("/create", "201")] += 1
    call("POST", f"/create?collection={collection}", b"{not json", "/create", 400)
    call("POST", f"/create?collection={collection}", b"[]", "/create", 400)
    for product in ids + ids[:1]:
        call("GET", f"/get?id={product}&collection={collection}", None, "/get", 200)
    call("GET", f"/get?id=000000000000000000000000&collection={collection}", None, "/get", 404)
    call("GET", f"/get?id=zz&collection={collection}", None, "/get", 400)
    call("GET", f"/products?collection={collection}", None, "/products", 200)
    for product in ids[:2]:
        call("PUT", f"/update?id={product}&collection={collection}", b'{"name":"new","price":2}', "/update", 200)
    call("DELETE", f"/delete?id={ids[2]}&collection={collection}", None, "/delete", 204)
    call("OPTIONS", f"/create?collection={collection}", None, "/create", 200)
    call("GET", "/nothing-here", None, "other", 404)
    call("GET", "/metrics", None, "other", 404)  # the service's port never serves the metrics

    # Scrapes come each second: wait for one that follows the last request.
    series = f'product_catalog_http_requests_total{{instance="{METRICS_ADDRESS}"}}'
    counts = by_endpoint_and_status(prometheus.query(series))
    deadline = time.monotonic() + 30
    while counts != dict(expected) and time.monotonic() < deadline:
        time.sleep(0.5)
        counts = by_endpoint_and_status(prometheus.query(series))
    assert counts == dict(expected)

    # Every request was timed, under the endpoint it was counted by.
    durations = prometheus.query("sum by (endpoint) (product_catalog_http_request_duration_seconds_count)")
    per_endpoint = Counter()
    for (endpoint, _), count in expected.items():
        per_endpoint[endpoint] += count
    got = {dict(labels)["endpoint"]: value for labels, value in durations.items() if value}
    assert got == dict(per_endpoint)
    # The database saw the commands, and the slots were all given back.
    assert prometheus.value('product_catalog_database_commands_total{command="insert",outcome="ok"}') == 3
    assert prometheus.value("product_catalog_database_slots_in_use") == 0
    assert prometheus.value("product_catalog_http_requests_in_progress") == 0
    assert prometheus.value("up") == 1
    assert prometheus.value("process_threads") >= 2
    assert prometheus.value("process_resident_memory_bytes") > 1e6


def strip_date(answer):
    return re.sub(rb"Date: [^\r]*\r\n", b"", answer)


def test_listener_answers_health_and_nothing_else_through_the_same_layer(metered):
    assert http("GET", METRICS_PORT, "/livez") == (200, "ok\n")
    assert http("GET", METRICS_PORT, "/readyz") == (200, "ready\n")
    status, text = http("GET", METRICS_PORT, "/metrics")
    assert status == 200 and "\nproduct_catalog_ready 1\n" in text
    for method, target in [("GET", "/"), ("GET", "/products?collection=a"), ("POST", "/create?collection=a"),
                           ("POST", "/metrics"), ("GET", "/metricsx")]:
        assert http(method, METRICS_PORT, target, b"{}" if method == "POST" else None) \
            == (404, "404 page not found\n"), (method, target)
    # The layer's refusals, byte for byte as on the service's port.
    for raw in [b"GARBAGE\r\n\r\n", b"GET /livez HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                b"GET /livez HTTP/2.0\r\nHost: a\r\n\r\n", b"GET /livez HTTP/1.1\r\nExpect: 200-ok\r\n\r\n"]:
        on_service = exchange(raw, read_until_close=True)
        on_metrics = exchange(raw, read_until_close=True, port=METRICS_PORT)
        assert re.match(rb"HTTP/1\.1 [45]\d\d ", on_service), on_service
        assert strip_date(on_metrics) == strip_date(on_service), raw


def test_listener_takes_an_ipv6_address(jongodb, service_factory):
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    service_factory({VARIABLE: f"[::1]:{METRICS_PORT}"})
    assert http("GET", METRICS_PORT, "/livez", host="::1") == (200, "ok\n")
    assert not port_open(METRICS_PORT)  # on that address only


def test_service_raises_its_open_file_limit_to_the_hard_one(jongodb, service_factory):
    # Started with a shell's usual soft limit: every client connection takes a descriptor.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    assert hard > 1024, "the test needs a hard limit above 1024"
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
    try:
        service_factory({VARIABLE: METRICS_ADDRESS})
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert scraped_value("process_max_fds") == hard


def scraped_value(series):
    """The value of one sample, read from the listener directly."""
    status, text = http("GET", METRICS_PORT, "/metrics")
    assert status == 200
    found = re.search(rf"^{re.escape(series)} (\S+)$", text, re.M)
    assert found, series
    return float(found.group(1))


def test_stopped_database_shows_in_readyz_and_in_the_deadline_counter(metered, prometheus, database_slot):
    collection = f"stop{time.monotonic_ns()}"
    assert http("GET", SERVICE_PORT, f"/products?collection={collection}")[0] == 200
    assert prometheus.wait_for("product_catalog_ready", 1) == 1
    assert scraped_value("product_catalog_database_deadline_expiries_total") == 0

    database_slot.release()
    try:
        # The first failure tells the client the server is gone (at once, or at the deadline when
        # the read is tried again), and readiness follows.
        assert http("GET", SERVICE_PORT, f"/products?collection={collection}") == (500, "Failed to fetch products\n")
        assert wait_until(lambda: http("GET", METRICS_PORT, "/readyz")[0] == 503, 15)
        status, reason = http("GET", METRICS_PORT, "/readyz")
        assert status == 503 and reason.startswith("no usable database server: ") and reason.count("\n") == 1
        assert "127.0.0.1:27017" in reason
        expired_after_first = scraped_value("product_catalog_database_deadline_expiries_total")
        # With no usable server known, a request waits for one until its deadline.
        started = time.monotonic()
        assert http("GET", SERVICE_PORT, f"/products?collection={collection}") == (500, "Failed to fetch products\n")
        assert time.monotonic() - started >= 4.5
        expected = expired_after_first + 1
        assert prometheus.wait_for("product_catalog_database_deadline_expiries_total", expected) == expected
        assert prometheus.wait_for("product_catalog_ready", 0) == 0
        assert http("GET", METRICS_PORT, "/livez") == (200, "ok\n")  # alive all the same
    finally:
        database_slot.use_jongodb()
    # Back once the server is found again.
    assert wait_until(lambda: http("GET", METRICS_PORT, "/readyz") == (200, "ready\n"), 30)


def listening_ports(pid):
    """TCP ports that the process listens on, from the socket table and its descriptors."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}") if os.path.exists(f"/proc/{pid}/fd/{fd}") else ""
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


@pytest.mark.parametrize("value", [None, ""])
def test_without_the_variable_nothing_more_listens_or_prints(jongodb, service_factory, value):
    env = dict(os.environ)
    env.pop(VARIABLE, None)
    if value is not None:
        env[VARIABLE] = value
    service = service_factory(env)
    assert listening_ports(service.process.pid) == {SERVICE_PORT}
    assert http("GET", SERVICE_PORT, "/metrics") == (404, "404 page not found\n")
    service.stop()
    assert service.stdout() == "Connected to MongoDB successfully\n"
    assert re.fullmatch(STAMP + r"Server is running on port 8080\n", service.stderr())


def run_to_exit(value):
    process = subprocess.run([str(BINARY)], env=dict(os.environ, **{VARIABLE: value}), stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
    return process.returncode, process.stdout, process.stderr


@pytest.mark.parametrize("value,reason", [
    ("9464", "no port (expected IPv4:port or [IPv6]:port)"),
    (":9464", "the host is not an IPv4 address or a bracketed IPv6 address"),
    ("localhost:9464", "the host is not an IPv4 address or a bracketed IPv6 address"),
    ("::1:9464", "the host is not an IPv4 address or a bracketed IPv6 address"),
    ("[127.0.0.1]:9464", "the host in brackets is not an IPv6 address"),
    ("127.0.0.1:0", "the port is not a number from 1 to 65535"),
    ("127.0.0.1:65536", "the port is not a number from 1 to 65535"),
    ("127.0.0.1:http", "the port is not a number from 1 to 65535"),
])
def test_malformed_address_ends_start_up_with_one_fatal_line(value, reason):
    status, out, err = run_to_exit(value)
    assert status == 2
    assert out == ""
    assert re.fullmatch(STAMP + re.escape(f'Invalid metrics listener address {VARIABLE}="{value}": {reason}') + "\n", err)


def test_taken_address_ends_start_up_with_one_fatal_line():
    with socket.socket() as taken:
        # Scrapes of earlier tests may leave the port in TIME_WAIT; a listener still takes it.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind(("127.0.0.1", METRICS_PORT))
        taken.listen()
        status, out, err = run_to_exit(METRICS_ADDRESS)
    assert status == 2
    assert out == ""
    assert re.fullmatch(STAMP + re.escape(f"Could not open the metrics listener: listen tcp {METRICS_ADDRESS}: "
                                          "bind: Address already in use") + "\n", err)
    assert not port_open(SERVICE_PORT)


@pytest.mark.parametrize("actions,outcomes,retries,expiries", [
    # The server answers with an error of its own: no retry.
    ([command_error(2, "bad value")], {"server_error": 1}, 0, 0),
    # The connection breaks under the find: the read is tried once more, and succeeds.
    ([close(), delay(0)], {"network_error": 1, "ok": 1}, 1, 0),
    # No answer at all: the find ends at the request's deadline.
    ([hang()], {"deadline": 1}, 0, 1),
], ids=["server-error", "network-error-then-retry", "deadline"])
def test_database_command_outcomes_as_the_driver_reports_them(database_slot, service_factory,
                                                              actions, outcomes, retries, expiries):
    database_slot.release()
    with FaultPeer("standalone") as peer:
        service_factory({VARIABLE: METRICS_ADDRESS})
        peer.script("find", *actions)
        # Found nothing or failed: a get answers "Product not found" either way.
        assert http("GET", SERVICE_PORT, "/get?id=65f0a1b2c3d4e5f60718293a&collection=faults") \
            == (404, "Product not found\n")
        # The database thread counts a command when the driver reports its end, which for a
        # command cut at the deadline is about when the request is answered.
        def counts():
            text = http("GET", METRICS_PORT, "/metrics")[1]
            found = {}
            for outcome in ("ok", "server_error", "network_error", "deadline"):
                value = re.search(rf'^product_catalog_database_commands_total\{{command="find",outcome="{outcome}"\}} (\S+)$',
                                  text, re.M)
                found[outcome] = float(value.group(1)) if value else None
            return found
        expected = {outcome: float(outcomes.get(outcome, 0)) for outcome in ("ok", "server_error", "network_error", "deadline")}
        wait_until(lambda: counts() == expected, 2)
        assert counts() == expected
        assert scraped_value("product_catalog_database_retries_total") == retries
        assert scraped_value("product_catalog_database_deadline_expiries_total") == expiries
