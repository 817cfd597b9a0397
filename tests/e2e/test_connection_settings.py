"""The operator's connection string (PRODUCT_CATALOG_MONGODB_URI or _FILE) with the real
binary: it reaches the driver; a string the service cannot take ends start-up before anything
connects with one dated line and status 2; a start-up that cannot connect ends through the
fatal line with status 1 within the 10-second deadline; and the password in the string shows
in no output, the diagnostic log at debug level, the metrics and /readyz included.
"""
import re
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import REPO, SERVICE_PORT, port_open, wait_until

PASSWORD = "Kn0wn-Pa55w0rd"
URI = "PRODUCT_CATALOG_MONGODB_URI"
URI_FILE = "PRODUCT_CATALOG_MONGODB_URI_FILE"
METRICS_PORT = 9464
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
# Every log component at its most talkative, to standard error with the console.
DEBUG_LOG = {"MONGODB_LOG_ALL": "debug", "MONGODB_LOG_PATH": "stderr"}
START_DEADLINE = 10
SLACK = 5
OTHER_PORT = 27018


def http(port, target, body=None, timeout=5):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", data=body,
                                     method="POST" if body is not None else "GET")
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def console_lines(text):
    """The console's own lines (the diagnostic log's are JSON objects)."""
    return [line for line in text.splitlines() if not line.startswith("{")]


def assert_no_password(*outputs):
    for output in outputs:
        assert PASSWORD not in output, output[-3000:]


@pytest.fixture
def other_jongodb(tmp_path):
    """A jongodb of its own on another port than the service's built-in one."""
    binary = subprocess.run([str(REPO / "scripts/jongodb.sh"), "install"], check=True,
                            capture_output=True, text=True).stdout.strip()
    assert wait_until(lambda: not port_open(OTHER_PORT), 10), f"port {OTHER_PORT} is taken"
    process = subprocess.Popen([binary, "--host=127.0.0.1", f"--port={OTHER_PORT}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert wait_until(lambda: port_open(OTHER_PORT), 30), "jongodb did not start"
    yield f"127.0.0.1:{OTHER_PORT}"
    process.terminate()
    process.wait(10)


def configuration_cases(tmp_path):
    """(id, environment, the line after the date) of strings the service refuses."""
    secret = f"mongodb://catalog:{PASSWORD}@127.0.0.1:27017/"
    good_file = tmp_path / "uri"
    good_file.write_text(secret + "\n")
    blank_file = tmp_path / "blank"
    blank_file.write_text("\n")
    conflicting_file = tmp_path / "conflicting"
    conflicting_file.write_text(secret + "?retryWrites=false\n")
    missing = tmp_path / "missing"
    shown = "mongodb://catalog:*****@127.0.0.1:27017/"
    return [
        ("malformed", {URI: f"mongodb://catalog:{PASSWORD}@/"},
         f'Invalid MongoDB connection string {URI}="mongodb://catalog:*****@/": not a valid MongoDB '
         f"connection string: Invalid host string in URI"),
        ("not-mongodb", {URI: f"http://catalog:{PASSWORD}@127.0.0.1:27017/"},
         f'Invalid MongoDB connection string {URI}="http://catalog:*****@127.0.0.1:27017/": not a valid '
         f"MongoDB connection string: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'"),
        ("both-set", {URI: secret, URI_FILE: str(good_file)},
         f"{URI} and {URI_FILE} are both set: set only one of them"),
        ("conflicting-option", {URI: secret + "?maxPoolSize=10&authSource=admin"},
         f'Invalid MongoDB connection string {URI}="{shown}?maxPoolSize=10&authSource=admin": '
         f"maxPoolSize=10: the service sets maxPoolSize itself, to 100; leave it out"),
        ("conflicting-option-in-file", {URI_FILE: str(conflicting_file)},
         f'Invalid MongoDB connection string {URI_FILE}="{conflicting_file}" ("{shown}?retryWrites=false"): '
         f"retryWrites=false: the service sets retryWrites itself, to true; leave it out"),
        ("unknown-option", {URI: secret + f"?tlsCAFiles=/etc/ca.pem&tlsCertificateKeyFilePassword={PASSWORD}"},
         f'Invalid MongoDB connection string {URI}="{shown}?tlsCAFiles=/etc/ca.pem&'
         f'tlsCertificateKeyFilePassword=*****": unknown option "tlsCAFiles"'),
        ("unreadable-file", {URI_FILE: str(missing)},
         f'Cannot read the MongoDB connection string of {URI_FILE}="{missing}": No such file or directory'),
        ("empty-file", {URI_FILE: str(blank_file)},
         f'Invalid MongoDB connection string {URI_FILE}="{blank_file}": the file holds none'),
    ]


CASES = ["malformed", "not-mongodb", "both-set", "conflicting-option", "conflicting-option-in-file",
         "unknown-option", "unreadable-file", "empty-file"]


@pytest.mark.parametrize("case", CASES)
def test_a_string_the_service_cannot_take_ends_start_up_with_one_line(case, tmp_path, service_factory):
    cases = {name: (environment, expected) for name, environment, expected in configuration_cases(tmp_path)}
    assert sorted(cases) == sorted(CASES)
    environment, expected = cases[case]
    listener = {"PRODUCT_CATALOG_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}"}
    service = service_factory(dict(environment, **DEBUG_LOG, **listener), wait_ready=False)
    status = service.wait_exit(10)
    out, err = service.stdout(), service.stderr()
    assert status == 2, err
    assert out == ""
    # One line and nothing else: no client was made, so not one diagnostic record either.
    assert re.fullmatch(STAMP + re.escape(expected) + "\n", err), err
    assert_no_password(out, err)
    assert not port_open(METRICS_PORT) and not port_open(SERVICE_PORT)


@pytest.mark.parametrize("source", ["variable", "file"])
def test_the_string_reaches_the_driver(source, other_jongodb, tmp_path, service_factory):
    uri = f"mongodb://{other_jongodb}/?appname=catalog&w=majority"
    if source == "file":
        path = tmp_path / "uri"
        path.write_text(uri + "\n")
        environment = {URI_FILE: str(path)}
    else:
        environment = {URI: uri}
    service = service_factory(environment)
    collection = f"settings{time.monotonic_ns()}"
    status, body = http(SERVICE_PORT, f"/create?collection={collection}", b'{"name":"Lamp","stock":2}')
    assert status == 201, body
    product_id = re.search(r'"id":"([0-9a-f]{24})"', body).group(1)
    status, body = http(SERVICE_PORT, f"/get?id={product_id}&collection={collection}")
    assert status == 200 and '"name":"Lamp"' in body
    service.stop()
    assert service.stdout() == "Connected to MongoDB successfully\n"
    assert console_lines(service.stderr())[0].endswith("Server is running on port 8080")


class Watcher:
    """Reads /readyz and /metrics while the service starts, until it ends."""

    def __init__(self):
        self.texts = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for target in ("/readyz", "/metrics"):
                try:
                    self.texts.append(http(METRICS_PORT, target, timeout=2)[1])
                except OSError:
                    pass
            time.sleep(0.2)

    def stop(self):
        self.done.set()
        self.thread.join(10)


@pytest.mark.parametrize("host, says", [
    # jongodb knows no authentication: the driver's first step of it is refused.
    ("127.0.0.1:27017", r"authentication failed: "),
    # Nothing listens there.
    ("127.0.0.1:27019", r"server selection error: context deadline exceeded, .*Failed to connect"),
], ids=["authentication-refused", "unreachable"])
def test_start_up_failures_with_a_password_end_through_the_fatal_line(host, says, jongodb, service_factory):
    environment = {URI: f"mongodb://catalog:{PASSWORD}@{host}/?authSource=admin",
                   "PRODUCT_CATALOG_METRICS_LISTEN": f"127.0.0.1:{METRICS_PORT}", **DEBUG_LOG}
    service = service_factory(environment, wait_ready=False)
    watcher = Watcher()
    try:
        status = service.wait_exit(START_DEADLINE + SLACK)
    finally:
        watcher.stop()
    elapsed = time.monotonic() - service.started_at
    out, err = service.stdout(), service.stderr()
    assert status == 1, err[-3000:]
    assert elapsed <= START_DEADLINE + SLACK
    assert out == ""
    lines = console_lines(err)
    assert len(lines) == 1, lines
    assert re.fullmatch(STAMP + "Could not connect to MongoDB:" + says + ".*", lines[0]), lines[0]
    assert_no_password(out, err, *watcher.texts)
