"""The real binary against a secured database through PRODUCT_CATALOG_MONGODB_URI: SCRAM
authentication against the fault peer (which checks the client's proof and refuses commands
before it), TLS through a socat front with certificates made here (before jongodb, or before
the peer for credentials and TLS together), a seed list whose first member is absent. Every
start-up failure ends within the start-up deadline with one fatal line, and the password shows
nowhere: console, diagnostic log at debug level, log file, metrics, error answers."""
import json
import re
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

import pymongo
import pytest
from pymongo.errors import OperationFailure

from conftest import SERVICE_PORT, port_open
from fault_peer import FaultPeer, command_error, cursor, ok
from scram_server import SHA1, SHA256
from secured_peers import CertificateAuthority, TlsFront, speaks_plain_text

USER = "catalog-app"
PASSWORD = "S3cr3t-pa55-Z9"
# Needs percent-encoding in the string: the server must get it decoded, and neither form shows.
AWKWARD_PASSWORD = "S3cr3t:pa55@Z9/%+"
URI_VARIABLE = "PRODUCT_CATALOG_MONGODB_URI"
METRICS_PORT = 9464
TLS_PORT = 27018
TLS_FRONT = f"localhost:{TLS_PORT}"
ABSENT_PORT = 27019  # nothing listens here
START_DEADLINE = 10
SLACK = 5  # room for a loaded machine and the sanitizer builds; the upper bound only
STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
FATAL = re.compile(STAMP + r"Could not connect to MongoDB:(.+)")
COLLECTION = "secured_items"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """Two authorities; the first signs a server certificate for localhost and 127.0.0.1, one
    for another host name, and a client certificate whose key is encrypted with PASSWORD."""
    directory = tmp_path_factory.mktemp("pki")
    authority = CertificateAuthority(directory, "catalog-ca")
    return {
        "ca": authority.certificate,
        "other_ca": CertificateAuthority(directory, "stranger-ca").certificate,
        "localhost": authority.issue("localhost", dns=["localhost"], ips=["127.0.0.1"]).pem,
        "elsewhere": authority.issue("db.elsewhere.test", dns=["db.elsewhere.test"]).pem,
        "client": authority.issue("catalog-client", usage="clientAuth",
                                  key_password=PASSWORD).pem,
    }


@pytest.fixture
def databases(database_slot, pki):
    """Starts what a case asks for on 27017 (the SCRAM peer or jongodb) and an optional TLS
    front on TLS_PORT; all of it ends with the test."""
    started = []

    def start(kind, users=None, mechanisms=(SHA1, SHA256), role="standalone", front=None,
              client_ca=False):
        peer = None
        if kind == "peer":
            database_slot.release()
            peer = FaultPeer(role, users=users, mechanisms=mechanisms).start()
            started.append(peer)
        else:
            database_slot.use_jongodb()
        if front:
            started.append(TlsFront(TLS_PORT, pki[front],
                                    client_ca=pki["ca"] if client_ca else None).start())
            # The database answers plain text; through the front only TLS gets anywhere.
            assert speaks_plain_text(27017) and not speaks_plain_text(TLS_PORT)
        return peer

    yield start
    for item in reversed(started):
        item.stop()


def uri(hosts, password=PASSWORD, user=USER, **options):
    quoted = urllib.parse.quote
    userinfo = f"{quoted(user, safe='')}:{quoted(password, safe='')}@" if user else ""
    query = "&".join(f"{k}={v}" for k, v in options.items())
    return f"mongodb://{userinfo}{hosts}/" + (f"?{query}" if query else "")


def http(method, target, body=None, port=SERVICE_PORT):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}", method=method,
                                     data=body.encode() if body is not None else None)
    try:
        with urllib.request.urlopen(request, timeout=15) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def assert_hidden(password, texts):
    """No form of the password in any of `texts` ({where: text})."""
    forms = {password, urllib.parse.quote(password, safe=""), urllib.parse.quote(password)}
    for where, text in texts.items():
        for form in forms:
            assert form not in text, f"the password shows in {where}: {text[-3000:]!r}"


def records(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def console(text):
    return [line for line in text.splitlines() if not line.startswith("{")]


def diagnostic_log(tmp_path, where):
    """The variables that switch every component of the driver's log to debug, to `where`."""
    env = {"MONGODB_LOG_ALL": "debug"}
    if where != "stderr":
        env["MONGODB_LOG_PATH"] = "stdout" if where == "stdout" else str(tmp_path / "driver.log")
    return env


def stored_product(peer):
    """The document of the last insert the peer received, as it would hand it back."""
    insert = peer.received("insert")[-1]
    return (insert.sequences.get("documents") or insert.body["documents"])[0]


# -- the peer itself, through pymongo (which checks the server's signature) ---------------------

def test_the_peer_authenticates_and_refuses_as_mongodb_does(databases):
    peer = databases("peer", users={USER: PASSWORD})

    def client(password=PASSWORD, user=USER, **options):
        return pymongo.MongoClient("127.0.0.1", 27017, username=user, password=password,
                                   directConnection=True, serverSelectionTimeoutMS=5000,
                                   **options)

    for mechanism in (SHA1, SHA256):
        with client(authMechanism=mechanism) as good:
            assert good.shop.items.insert_one({"a": 1}).acknowledged
    for password, user in ((PASSWORD + "x", USER), (PASSWORD, "nobody")):
        with client(password, user) as bad, pytest.raises(OperationFailure) as refused:
            bad.shop.items.find_one()
        assert (refused.value.code, refused.value.details["errmsg"]) == \
            (18, "Authentication failed.")
    with pymongo.MongoClient("127.0.0.1", 27017, directConnection=True) as anonymous:
        assert anonymous.admin.command("ping")["ok"] == 1
        with pytest.raises(OperationFailure) as refused:
            anonymous.shop.items.find_one()
        assert (refused.value.code, refused.value.details["errmsg"]) == \
            (13, "command find requires authentication")
    assert [(c.name, c.user) for c in peer.received() if c.name != "endSessions"] == \
        [("insert", ("admin", USER))] * 2 + [("ping", None), ("find", None)]
    outcomes = [a.outcome for a in peer.auth.attempts]
    assert outcomes.count("succeeded") == 2 and "wrong proof" in outcomes and \
        "unknown user" in outcomes, peer.auth.attempts


# -- credentials --------------------------------------------------------------------------------

BOTH = (SHA1, SHA256)
CREDENTIALS = [
    # peer's users, their mechanisms, the string's options, the password, the mechanism that
    # must be used, the TLS front's certificate (None: no front), where the driver logs
    pytest.param({USER: PASSWORD}, BOTH, {"authMechanism": SHA256}, PASSWORD, SHA256, None,
                 "stderr", id="sha256"),
    pytest.param({USER: PASSWORD}, BOTH, {"authMechanism": SHA1}, PASSWORD, SHA1, None,
                 "stdout", id="sha1"),
    # No mechanism named: the driver asks the server which ones the user has.
    pytest.param({USER: PASSWORD}, BOTH, {}, PASSWORD, SHA256, None, "file",
                 id="negotiated-sha256"),
    pytest.param({USER: PASSWORD}, (SHA1,), {}, PASSWORD, SHA1, None, "stderr",
                 id="negotiated-sha1-only-user"),
    pytest.param({("catalog_users", USER): PASSWORD}, BOTH, {"authSource": "catalog_users"},
                 PASSWORD, SHA256, None, "file", id="auth-source"),
    pytest.param({USER: AWKWARD_PASSWORD}, BOTH, {}, AWKWARD_PASSWORD, SHA256, None, "stderr",
                 id="percent-encoded-password"),
    pytest.param({USER: PASSWORD}, BOTH, {"authMechanism": SHA256, "tls": "true"}, PASSWORD,
                 SHA256, "localhost", "file", id="sha256-over-tls"),
]


@pytest.mark.parametrize("users, mechanisms, options, password, mechanism, front, log",
                         CREDENTIALS)
def test_right_credentials_serve_all_five_endpoints(databases, service_factory, pki, tmp_path,
                                                    users, mechanisms, options, password,
                                                    mechanism, front, log):
    peer = databases("peer", users=users, mechanisms=mechanisms, front=front)
    user = next(iter(users))
    db = user if isinstance(user, tuple) else ("admin", user)
    if front:
        options = dict(options, tlsCAFile=pki["ca"])
    host = f"localhost:{TLS_PORT}" if front else "127.0.0.1:27017"
    env = dict(diagnostic_log(tmp_path, log),
               PRODUCT_CATALOG_METRICS_LISTEN=f"127.0.0.1:{METRICS_PORT}")
    env[URI_VARIABLE] = uri(host, password, **options)
    service = service_factory(env)

    # An error answer on the way: the first insert fails on the server.
    peer.script("insert", command_error(8000, "refused on purpose"), ok(n=1))
    assert http("POST", f"/create?collection={COLLECTION}", '{"name":"x"}') == \
        (500, "Failed to create product\n")
    status, text = http("POST", f"/create?collection={COLLECTION}",
                        '{"name":"Lamp","brand":"Acme","price":19.5,"stock":3}')
    assert status == 201, text
    created = json.loads(text)
    assert created["name"] == "Lamp" and re.fullmatch("[0-9a-f]{24}", created["id"])
    peer.script("find", cursor([stored_product(peer)]))
    assert http("GET", f"/get?id={created['id']}&collection={COLLECTION}") == (200, text)
    assert http("GET", f"/products?collection={COLLECTION}") == (200, f"[{text.strip()}]\n")
    body = '{"name":"Desk","brand":"","price":2,"description":"","stock":1}'
    status, text = http("PUT", f"/update?id={created['id']}&collection={COLLECTION}", body)
    assert status == 200 and json.loads(text)["name"] == "Desk", text
    assert http("DELETE", f"/delete?id={created['id']}&collection={COLLECTION}") == (204, "")
    status, metrics = http("GET", "/metrics", port=METRICS_PORT)
    assert status == 200 and "# TYPE" in metrics, metrics
    assert http("GET", "/readyz", port=METRICS_PORT)[0] == 200
    service.stop()

    # Every command ran on an authenticated connection, as the user of the string.
    ran = peer.received()
    assert [c.name for c in ran] == ["ping", "insert", "insert", "find", "find", "update",
                                     "delete"], ran
    assert {c.user for c in ran} == {db}, ran
    attempts = peer.auth.attempts
    assert {(a.db, a.user, a.mechanism) for a in attempts if a.outcome == "succeeded"} == \
        {(db[0], db[1], mechanism)}, attempts
    # Only a speculation in hello may fail: with no mechanism named the driver speculates
    # with SCRAM-SHA-256, which a user who has only SCRAM-SHA-1 credentials cannot take.
    assert all(a.speculative and a.outcome == "no credential for the mechanism"
               for a in attempts if a.outcome != "succeeded"), attempts
    outputs = {"stdout": service.stdout(), "stderr": service.stderr(), "metrics": metrics}
    if log == "file":
        outputs["log file"] = (tmp_path / "driver.log").read_text()
    logged = records(outputs["log file" if log == "file" else log])
    assert {"Command started", "Command succeeded", "Connection created"} <= \
        {r["message"] for r in logged}, logged[:20]
    assert_hidden(password, outputs)


def test_seed_list_whose_first_member_is_absent_connects_through_the_next(databases,
                                                                          service_factory):
    peer = databases("peer", users={USER: PASSWORD}, role="primary")
    assert not port_open(ABSENT_PORT)
    env = {URI_VARIABLE: uri(f"127.0.0.1:{ABSENT_PORT},127.0.0.1:27017", replicaSet="rs0")}
    service = service_factory(env)
    status, text = http("POST", f"/create?collection={COLLECTION}", '{"name":"Lamp"}')
    assert status == 201, text
    service.stop()
    assert [(c.name, c.user) for c in peer.received()] == \
        [("ping", ("admin", USER)), ("insert", ("admin", USER))]
    assert_hidden(PASSWORD, {"stdout": service.stdout(), "stderr": service.stderr()})


# -- TLS ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("host, client_certificate", [
    ("localhost", False),
    ("127.0.0.1", False),  # the address itself is among the certificate's names
    # A front that asks for a client certificate; the string names it and its key's password.
    ("localhost", True),
], ids=["host-name", "address", "client-certificate"])
def test_tls_front_serves_all_five_endpoints(databases, service_factory, pki, tmp_path, host,
                                             client_certificate):
    databases("jongodb", front="localhost", client_ca=client_certificate)
    options = {"tls": "true", "tlsCAFile": pki["ca"]}
    if client_certificate:
        options.update(tlsCertificateKeyFile=pki["client"],
                       tlsCertificateKeyFilePassword=urllib.parse.quote(PASSWORD, safe=""))
    env = dict(diagnostic_log(tmp_path, "file"),
               **{URI_VARIABLE: uri(f"{host}:{TLS_PORT}", user=None, **options)})
    service = service_factory(env)
    collection = f"tls_{time.monotonic_ns()}"
    status, text = http("POST", f"/create?collection={collection}",
                        '{"name":"Lamp","price":19.5,"stock":3}')
    assert status == 201, text
    product = json.loads(text)
    target = f"?id={product['id']}&collection={collection}"
    assert http("GET", "/get" + target) == (200, text)
    assert http("GET", f"/products?collection={collection}") == (200, f"[{text.strip()}]\n")
    status, updated = http("PUT", "/update" + target, '{"name":"Desk","stock":4}')
    assert status == 200 and json.loads(updated)["stock"] == 4, updated
    status, got = http("GET", "/get" + target)
    assert status == 200 and json.loads(got)["name"] == "Desk", got
    assert http("DELETE", "/delete" + target) == (204, "")
    assert http("GET", "/get" + target) == (404, "Product not found\n")
    service.stop()
    assert_hidden(PASSWORD, {"stdout": service.stdout(), "stderr": service.stderr(),
                             "log file": (tmp_path / "driver.log").read_text()})


# -- start-up failures ----------------------------------------------------------------------------

AUTHENTICATION_FAILED = r"authentication failed: Authentication failed\."


def server_failed(address, error=".+"):
    """Server selection giving up at the deadline, naming the server and its last error."""
    return (r"server selection error: context deadline exceeded, current topology: \{ Type: "
            r"Unknown, Servers: \[\{ Addr: " + re.escape(address) + ", Type: Unknown, Last error: "
            + error + r" \}, \] \}")


FAILURES = [
    # database, peer's users, TLS front, front wants a client certificate, string's host,
    # the string's options, what the fatal line must say, the peer's record of the attempts
    pytest.param("peer", {USER: "An0ther-pa55"}, None, False, "127.0.0.1:27017", {},
                 AUTHENTICATION_FAILED, "wrong proof", id="wrong-password"),
    pytest.param("peer", {"someone-else": PASSWORD}, None, False, "127.0.0.1:27017",
                 {"authMechanism": SHA256}, AUTHENTICATION_FAILED, "unknown user",
                 id="unknown-user"),
    pytest.param("jongodb", None, "localhost", False, TLS_FRONT,
                 {"tls": "true", "tlsCAFile": "other_ca"},
                 server_failed(TLS_FRONT, r"TLS handshake failed: certificate verify failed "
                                          r"\(20\): unable to get local issuer certificate"),
                 None, id="wrong-ca"),
    pytest.param("jongodb", None, "elsewhere", False, TLS_FRONT,
                 {"tls": "true", "tlsCAFile": "ca"},
                 server_failed(TLS_FRONT, r"TLS handshake failed: certificate verify failed "
                                          r"\(62\): hostname mismatch"),
                 None, id="certificate-for-another-host"),
    pytest.param("peer", {USER: PASSWORD}, None, False, "127.0.0.1:27017",
                 {"tls": "true", "tlsCAFile": "ca"},
                 server_failed("127.0.0.1:27017", "TLS handshake failed: .+"),
                 None, id="plain-text-server"),
    # TLS 1.3: the front refuses the missing certificate after the client's side of the
    # handshake, so the client learns it from the connection's end.
    pytest.param("jongodb", None, "localhost", True, TLS_FRONT,
                 {"tls": "true", "tlsCAFile": "ca"}, server_failed(TLS_FRONT),
                 None, id="no-client-certificate"),
]


@pytest.mark.parametrize("database, users, front, client_ca, host, options, says, outcome",
                         FAILURES)
def test_start_up_failure_ends_clearly_within_the_deadline(databases, service_factory, pki,
                                                           database, users, front, client_ca,
                                                           host, options, says, outcome):
    peer = databases(database, users=users, front=front, client_ca=client_ca)
    options = {k: pki[v] if k == "tlsCAFile" else v for k, v in options.items()}
    env = {URI_VARIABLE: uri(host, **options), "MONGODB_LOG_ALL": "debug"}
    service = service_factory(env, wait_ready=False)
    try:
        status = service.wait_exit(START_DEADLINE + SLACK + 5)
    except subprocess.TimeoutExpired:
        pytest.fail(f"start-up did not end: {service.stderr()[-3000:]!r}")
    elapsed = time.monotonic() - service.started_at
    out, err = service.stdout(), service.stderr()
    assert status == 1, err[-3000:]
    assert elapsed <= START_DEADLINE + SLACK, elapsed
    assert out == ""
    lines = console(err)
    assert len(lines) == 1, lines
    fatal = FATAL.fullmatch(lines[0])
    assert fatal and re.fullmatch(says, fatal.group(1)), lines[0]
    assert records(err), "the diagnostic log was on at debug level"
    assert_hidden(PASSWORD, {"stdout": out, "stderr": err})
    if peer is not None:
        # Nothing ran on the peer, not even the ping (a server runs one before authentication).
        assert peer.received() == [], peer.received()
        if outcome:
            assert peer.auth.attempts and \
                {a.outcome for a in peer.auth.attempts} == {outcome}, peer.auth.attempts
        else:  # the connection failed before any authentication
            assert peer.auth.attempts == [], peer.auth.attempts
