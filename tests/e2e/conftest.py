"""Shared fixtures of the end-to-end tests: the real server binary over real sockets, with a
database peer on 127.0.0.1:27017 (the address the service always uses).

Only one peer can hold port 27017 at a time, so `DatabaseSlot` hands it either to the
in-memory stand-in (jongodb) or to nobody, for tests that bring their own peer.
"""
import os
import resource
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("SERVICE_BINARY", REPO / "build/plain/src/product-catalog-server"))
SERVICE_PORT = 8080
DATABASE_PORT = 27017
# Requests in flight at a stop end within their 5-second database deadline; the rest is room for
# a loaded machine and the sanitizer builds. A service still running after it has hung.
STOP_TIMEOUT = 20


def pytest_addoption(parser, pluginmanager):
    # Debian's random-order plugin reads the cache plugin's --failed-first option even when
    # the order is left alone; runs without the cache (-p no:cacheprovider) lack it.
    if not pluginmanager.has_plugin("cacheprovider"):
        parser.addoption("--no-failed-first", dest="failedfirst", action="store_false",
                         default=False, help="(the cache plugin is off: there are no failures to put first)")


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class DatabaseSlot:
    """Owner of port 27017 for the whole test session."""

    def __init__(self):
        self.process = None

    def use_jongodb(self):
        if self.process and self.process.poll() is None:
            return
        binary = subprocess.run([str(REPO / "scripts/jongodb.sh"), "install"], check=True,
                                capture_output=True, text=True).stdout.strip()
        assert wait_until(lambda: not port_open(DATABASE_PORT), 10), "port 27017 is taken"
        self.process = subprocess.Popen([binary, "--host=127.0.0.1", f"--port={DATABASE_PORT}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_until(lambda: port_open(DATABASE_PORT), 30), "jongodb did not start"

    def release(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
        assert wait_until(lambda: not port_open(DATABASE_PORT), 10), "port 27017 is still taken"


class ServiceProcess:
    """The server binary, started with its real constants (port 8080, 127.0.0.1:27017)."""

    def __init__(self, env=None, preexec_fn=None):
        self.env = dict(os.environ, **(env or {}))
        self.preexec_fn = preexec_fn  # run in the child before the binary (resource limits)
        self.process = None
        self.exit_seen = False
        self.stdout_path = None
        self.stderr_path = None

    def start(self, wait_ready=True, timeout=20):
        assert BINARY.exists(), f"build the server first: {BINARY}"
        assert wait_until(lambda: not port_open(SERVICE_PORT), 10), "port 8080 is taken"
        self.started_at = time.monotonic()
        logs = REPO / "build/e2e-logs"
        logs.mkdir(parents=True, exist_ok=True)
        stamp = f"{os.getpid()}-{time.monotonic_ns()}"
        self.stdout_path = logs / f"service-{stamp}.out"
        self.stderr_path = logs / f"service-{stamp}.err"
        self.process = subprocess.Popen([str(BINARY)], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=open(self.stdout_path, "wb"),
                                        stderr=open(self.stderr_path, "wb"),
                                        preexec_fn=self.preexec_fn)
        if wait_ready:
            ready = wait_until(lambda: port_open(SERVICE_PORT) or self.process.poll() is not None,
                               timeout)
            assert ready and self.process.poll() is None, \
                f"service did not start: {self.stderr()!r}"
        return self

    def wait_exit(self, timeout):
        """Waits for an exit the test brought about itself; gives its status."""
        status = self.process.wait(timeout)
        self.exit_seen = True
        return status

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def stop(self, timeout=STOP_TIMEOUT):
        """Stops the service with SIGTERM: it must exit 0 on its own. A service that is gone
        already (and the test did not wait for that exit), or that does not end within
        `timeout`, fails the test; a hung one is killed first, so the next test can start."""
        if self.process is None or self.exit_seen:
            return
        status = self.process.poll()
        assert status is None, \
            f"the service ended before its stop, status {status}: {self.stderr()[-2000:]!r}"
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            pytest.fail(f"the service did not stop within {timeout} s of SIGTERM: "
                        f"{self.stderr()[-2000:]!r}")
        finally:
            self.exit_seen = True
        assert status == 0, f"SIGTERM ended the service with status {status}: " \
                            f"{self.stderr()[-2000:]!r}"
        assert not port_open(SERVICE_PORT), "port 8080 is still open after the exit"

    def assert_no_sanitizer_report(self):
        text = self.stderr()
        for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"):
            assert marker not in text, text


@pytest.fixture(scope="session")
def database_slot():
    slot = DatabaseSlot()
    yield slot
    slot.release()


@pytest.fixture(scope="module")
def jongodb(database_slot):
    database_slot.use_jongodb()
    return database_slot


@pytest.fixture(scope="module")
def service(jongodb):
    """A running service against jongodb, shared by the tests of one module."""
    process = ServiceProcess().start()
    yield process
    process.stop()
    process.assert_no_sanitizer_report()


@pytest.fixture
def service_factory():
    """Starts services with chosen environments; each is stopped at the end of the test."""
    started = []

    def start(env=None, wait_ready=True, preexec_fn=None):
        process = ServiceProcess(env, preexec_fn).start(wait_ready=wait_ready)
        started.append(process)
        return process

    yield start
    failures = []
    for process in started:  # every one is stopped, even after another's failure
        try:
            process.stop()
            process.assert_no_sanitizer_report()
        except (AssertionError, pytest.fail.Exception) as failure:
            failures.append(str(failure))
    assert not failures, "\n".join(failures)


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


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def exchange(data, read_until_close=False, timeout=10, port=SERVICE_PORT):
    """Sends raw bytes and returns what the server answers: until it closes the connection when
    `read_until_close`, else until one response has arrived (head plus Content-Length body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        return read_response(sock) if not read_until_close else read_all(sock)


def read_all(sock):
    chunks = []
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def read_response(sock, buffered=b""):
    """Reads one response framed by Content-Length (or with no body). Returns its bytes."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as lines:
        for line in lines:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def settled_mb(pid, timeout=20):
    """Resident memory once two readings half a second apart agree within 0.5 MB."""
    deadline = time.monotonic() + timeout
    last = resident_mb(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = resident_mb(pid)
        if abs(now - last) < 0.5:
            return now
        last = now
    return last
