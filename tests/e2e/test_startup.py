"""Start-up of the real binary: connect and ping under the 10-second deadline, its failure
texts and exit statuses, the console lines, and the database client's diagnostic log."""
import json
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from conftest import BINARY, SERVICE_PORT, STOP_TIMEOUT, port_open, wait_until
from fault_peer import FaultPeer

STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
CONNECTED = "Connected to MongoDB successfully\n"


@pytest.fixture
def free_database_port(database_slot):
    database_slot.release()


@pytest.fixture
def fault_peer(free_database_port):
    with FaultPeer("standalone") as peer:
        yield peer


class Run:
    """The binary started directly (conftest's launcher insists on a free port 8080)."""

    def __init__(self, env=None):
        assert BINARY.exists(), f"build the server first: {BINARY}"
        self.started = time.monotonic()
        environment = dict(os.environ)
        for name, value in (env or {}).items():  # None removes a variable
            if value is None:
                environment.pop(name, None)
            else:
                environment[name] = value
        self.process = subprocess.Popen([str(BINARY)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environment)
        self.port_seen = False
        self._watch = True
        self._watcher = threading.Thread(target=self._watch_port, daemon=True)
        self._watcher.start()

    def _watch_port(self):
        while self._watch and self.process.poll() is None:
            self.port_seen = self.port_seen or port_open(SERVICE_PORT)
            time.sleep(0.05)

    def finish(self, timeout=30):
        """Waits for the exit; returns (status, stdout, stderr, seconds). A process still
        running after `timeout` has hung: it is killed and the test fails."""
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            pytest.fail(f"the service did not end within {timeout} s: {err.decode()[-2000:]!r}")
        finally:
            self._watch = False
            self._watcher.join()
        elapsed = time.monotonic() - self.started
        return self.process.returncode, out.decode(), err.decode(), elapsed

    def stop(self):
        """Stops a running service with SIGTERM; it must exit 0."""
        running = self.process.poll() is None
        if running:
            self.process.terminate()
        status, out, err, elapsed = self.finish(timeout=STOP_TIMEOUT)
        assert running, f"the service ended before its stop, status {status}: {err!r}"
        assert status == 0, f"SIGTERM ended the service with status {status}: {err!r}"
        return status, out, err, elapsed


def assert_no_sanitizer_report(text):
    for marker in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "ThreadSanitizer"):
        assert marker not in text, text


# The start-up deadline; the upper bound leaves a loaded machine room, the lower one none.
START_DEADLINE = 10
LOADED_SLACK = 5


@pytest.mark.parametrize("role, topology", [
    # No server at all: the wait for one is what the diagnostic log's informational level shows.
    (None, r"Type: Unknown, Servers: \[\{ Addr: 127\.0\.0\.1:27017, Type: Unknown, "
           r"Last error: [^\n]+ \}, \] \}"),
    # A secondary with no primary passes the connect; the ping never goes to it.
    ("secondary", r"Type: ReplicaSetNoPrimary, Servers: \[\{ Addr: 127\.0\.0\.1:27017, "
                  r"Type: RSSecondary, Average RTT: \d+ \}, \] \}"),
], ids=["no_server", "secondary_without_primary"])
def test_ping_fails_at_the_deadline_without_a_usable_server(free_database_port, role, topology):
    peer = FaultPeer(role).start() if role else None
    try:
        # The driver's shared counters on, as where the service is deployed (the test command
        # turns them off for every other process).
        run = Run({"MONGODB_LOG_ALL": "info", "MONGOC_DISABLE_SHM": None})
        status, out, err, elapsed = run.finish()
    finally:
        if peer:
            peer.stop()
    assert status == 1
    assert out == ""
    assert not run.port_seen
    if peer is None:
        assert {r["message"] for r in records(err)} == \
            {"Waiting for suitable server to become available"}
    else:
        assert peer.received() == []
    console = "".join(line + "\n" for line in err.splitlines() if not line.startswith("{"))
    assert re.fullmatch(
        STAMP + r"Could not connect to MongoDB:server selection error: context deadline "
        r"exceeded, current topology: \{ " + topology + r"\n", console), err
    assert START_DEADLINE - 0.05 <= elapsed <= START_DEADLINE + LOADED_SLACK, elapsed
    # The driver's shared-memory counters file does not outlive the process.
    assert not os.path.exists(f"/dev/shm/mongoc-{run.process.pid}")


def test_server_that_comes_up_late_is_found_before_the_deadline(free_database_port):
    # The driver's monitor would look again only after its 10-second interval; a server that
    # comes up two seconds in must still be found within the start-up deadline.
    run = Run()
    time.sleep(2)
    with FaultPeer("standalone") as peer:
        assert wait_until(lambda: port_open(SERVICE_PORT) or run.process.poll() is not None, 15)
        status, out, err, elapsed = run.stop()
        assert out == CONNECTED
        assert [c.name for c in peer.received()] == ["ping"]


def test_taken_port_after_a_good_ping(fault_peer):
    assert wait_until(lambda: not port_open(SERVICE_PORT), 10), "port 8080 is taken"
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("0.0.0.0", SERVICE_PORT))
    blocker.listen(1)
    try:
        status, out, err, _ = Run().finish()
    finally:
        blocker.close()
    assert status == 1
    assert out == CONNECTED
    lines = err.splitlines()
    assert len(lines) == 2, err
    assert re.fullmatch(STAMP + "Server is running on port 8080", lines[0]), err
    assert re.fullmatch(STAMP + "listen tcp :8080: bind: .+", lines[1]), err
    assert [c.name for c in fault_peer.received()] == ["ping"]
    ping = fault_peer.received()[0].body
    assert list(ping.items())[:2] == [("ping", 1), ("$db", "admin")]
    assert type(ping["ping"]) is int  # int32
    assert "$readPreference" not in ping


def records(text):
    """The JSON records among the lines of a stream."""
    found = []
    for line in text.splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            assert isinstance(record["timestamp"], int) and record["timestamp"] > 1.6e18, line
            assert list(record)[:2] == ["timestamp", "message"], line
            found.append(record)
    return found


@pytest.mark.parametrize("variables, where", [
    ({"MONGODB_LOG_ALL": "debug"}, "stderr"),
    ({"MONGODB_LOG_ALL": "TRACE", "MONGODB_LOG_PATH": "StdOut"}, "stdout"),
    ({"MONGODB_LOG_COMMAND": "debug", "MONGODB_LOG_PATH": "{dir}/driver.log"}, "file"),
])
def test_diagnostic_log_records_beside_the_console_lines(fault_peer, tmp_path, variables, where):
    log_file = tmp_path / "driver.log"
    log_file.write_text("kept\n")
    env = {k: v.format(dir=tmp_path) for k, v in variables.items()}
    run = Run(env)
    assert wait_until(lambda: port_open(SERVICE_PORT) or run.process.poll() is not None, 20)
    status, out, err, _ = run.stop()
    assert_no_sanitizer_report(err)
    text = {"stderr": err, "stdout": out, "file": log_file.read_text()}[where]
    logged = records(text)
    started = [r for r in logged if r["message"] == "Command started"]
    assert [r["commandName"] for r in started] == ["ping"], logged
    assert json.loads(started[0]["command"])["ping"] == 1
    assert any(r["message"] == "Command succeeded" for r in logged)
    # The console lines stand as ever beside the records.
    assert CONNECTED in out
    assert re.search("^" + STAMP + "Server is running on port 8080$", err, re.M), err
    if where == "file":
        assert text.startswith("kept\n")
        assert records(err) == [] and records(out) == []
        assert {r["message"] for r in logged} <= {"Command started", "Command succeeded",
                                                  "Command failed"}
    else:
        messages = {r["message"] for r in logged}
        assert {"Starting server monitoring", "Server heartbeat succeeded",
                "Topology description changed", "Server selection started",
                "Connection checked out", "Connection created"} <= messages, messages


def test_log_documents_are_cut_to_the_maximum_length(fault_peer):
    run = Run({"MONGODB_LOG_COMMAND": "debug", "MONGODB_LOG_MAX_DOCUMENT_LENGTH": "10"})
    assert wait_until(lambda: port_open(SERVICE_PORT) or run.process.poll() is not None, 20)
    _, _, err, _ = run.stop()
    started = [r for r in records(err) if r["message"] == "Command started"]
    assert started and started[0]["command"] == '{ "ping" :...', started


@pytest.mark.parametrize("variables, fails", [
    ({"MONGODB_LOG_ALL": "debug"}, True),
    ({"MONGODB_LOG_TOPOLOGY": "info"}, True),
    # The log stays off: the path is never opened.
    ({"MONGODB_LOG_ALL": "off"}, False),
    ({}, False),
])
def test_unopenable_log_file(fault_peer, tmp_path, variables, fails):
    env = dict(variables, MONGODB_LOG_PATH=str(tmp_path / "missing" / "driver.log"))
    run = Run(env)
    if fails:
        status, out, err, elapsed = run.finish()
        assert status == 1 and out == ""
        assert re.fullmatch(STAMP + "Error creating MongoDB client:invalid logger options: "
                            "unable to open log file: [^\n]+\n", err), err
        assert fault_peer.received() == []  # it failed before trying the server
    else:
        assert wait_until(lambda: port_open(SERVICE_PORT) or run.process.poll() is not None, 20)
        status, out, err, _ = run.stop()
        assert out == CONNECTED, err
