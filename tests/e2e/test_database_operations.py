"""The database layer against the scripted fault peer, driven by the database probe (a small
program that connects as the service does and runs operations from its command line): the exact
commands that reach the server, the 5-second operation deadline, retries, cursors, the pool's
limit and collection names the driver cannot carry."""
import os
import re
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from bson.int64 import Int64

from conftest import BINARY
from fault_peer import (FaultPeer, close, command_error, cursor, delay, demote, gate, hang, ok,
                        unknown, write_error)

PROBE = Path(os.environ.get("PROBE_BINARY",
                            BINARY.parents[1] / "tests/database/database-probe"))
SUPPRESSIONS = Path(__file__).resolve().parents[1] / "database/tsan.supp"
DEADLINE = 5.0
# Upper bounds only: room for scheduling on a loaded two-core machine and the sanitizer builds.
# The lower bounds, which the deadline itself sets, have none.
SLACK = 3.0


@pytest.fixture
def peer(database_slot):
    database_slot.release()
    started = []

    def start(role="standalone"):
        instance = FaultPeer(role).start()
        started.append(instance)
        return instance

    yield start
    for instance in started:
        instance.stop()


def run_probe(*args, env=None, timeout=60):
    """Runs the probe; returns (result lines after the connect line, started_at)."""
    assert PROBE.exists(), f"build the probe first: {PROBE}"
    environment = dict(os.environ, **(env or {}))
    # For a ThreadSanitizer build of the probe: the driver's libraries are not instrumented.
    environment.setdefault("TSAN_OPTIONS", f"suppressions={SUPPRESSIONS}")
    started = time.monotonic()
    done = subprocess.run([str(PROBE), *args], capture_output=True, text=True, timeout=timeout,
                          env=environment)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Connected to MongoDB successfully", done.stdout
    for marker in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error"):
        assert marker not in done.stderr, done.stderr
    return [parse(line) for line in lines[1:]], started, done.stderr


LINE = re.compile(r"result=(?P<result>\S+)(?: docs=(?P<docs>\d+))?(?: document=(?P<document>.*))?"
                  r" elapsed_ms=(?P<elapsed_ms>\d+)$")


def parse(line):
    match = LINE.match(line)
    assert match, line
    fields = {k: v for k, v in match.groupdict().items() if v is not None}
    fields["elapsed"] = int(fields["elapsed_ms"]) / 1000
    return fields


def shape(document):
    """Keys with the BSON type of each value, in the order sent."""
    def kind(value):
        if isinstance(value, bool):
            return "bool"
        if isinstance(value, Int64):
            return "int64"
        if isinstance(value, int):
            return "int32"
        return type(value).__name__
    return [(key, kind(value)) for key, value in document.items()]


OPERATIONS = {
    # probe arguments, command name, expected body shape before the protocol fields, sequences
    "insert": (["insert", "items", '{"_id": {"$oid": "650000000000000000000001"}, "a": 1}'],
               "insert", [("insert", "str"), ("ordered", "bool")], {"documents": 1}),
    "find-one": (["find-one", "items", '{"_id": 7}'], "find",
                 [("find", "str"), ("filter", "OrderedDict"), ("limit", "int64"),
                  ("singleBatch", "bool")], {}),
    "update": (["update", "items", '{"_id": 7}', '{"$set": {"a": 2}}'], "update",
               [("update", "str"), ("ordered", "bool")], {"updates": 1}),
    "delete": (["delete", "items", '{"_id": 7}'], "delete",
               [("delete", "str"), ("ordered", "bool")], {"deletes": 1}),
    "list": (["list", "items"], "find", [("find", "str"), ("filter", "OrderedDict")], {}),
}
WRITES = {"insert", "update", "delete"}
# To a stand-alone server, which never retries a write, an update goes as one command built
# whole, its statement in the body rather than in a document sequence.
STANDALONE_UPDATE = ([("update", "str"), ("ordered", "bool"), ("updates", "list")], {})
DOCUMENTS = [{"_id": i, "name": f"p{i}"} for i in range(250)]


@pytest.mark.parametrize("role", ["standalone", "primary"])
def test_each_operation_sends_exactly_its_command(peer, role):
    server = peer(role)
    args = []
    for operation in OPERATIONS.values():
        args += [*operation[0], "--"]
    results, _, _ = run_probe(*args[:-1])
    assert [r["result"] for r in results] == ["ok", "fail", "ok", "ok", "ok"], results
    sent = [c for c in server.received() if c.name != "ping"]
    assert [c.name for c in sent] == [operation[1] for operation in OPERATIONS.values()], sent
    for (name, (_, command, body, sequences)), received in zip(OPERATIONS.items(), sent):
        if name == "update" and role == "standalone":
            body, sequences = STANDALONE_UPDATE
        fields = shape(received.body)
        assert fields[:len(body)] == body, (name, fields)
        protocol = {"$db": "str", "lsid": "OrderedDict", "txnNumber": "int64"}
        assert all(key in protocol for key, _ in fields[len(body):]), (name, fields)
        assert received.body["$db"] == "rozavuvada_vora"
        assert "$readPreference" not in received.body and "readConcern" not in received.body
        assert "writeConcern" not in received.body and "maxTimeMS" not in received.body
        # A transaction number only where a write may be retried: never on a standalone.
        assert ("txnNumber" in received.body) == (role == "primary" and name in WRITES), name
        assert {k: len(v) for k, v in received.sequences.items()} == sequences, name

    statements = {c.name: c.sequences for c in server.received() if c.sequences}
    update, = [c for c in sent if c.name == "update"]
    statement = (update.body if role == "standalone" else update.sequences)["updates"][0]
    assert shape(statement) == [("q", "OrderedDict"), ("u", "OrderedDict")]
    assert shape(statements["delete"]["deletes"][0]) == [("q", "OrderedDict"), ("limit", "int32")]
    assert statements["delete"]["deletes"][0]["limit"] == 1


def test_hung_replies_fail_at_the_deadline_and_nothing_is_sent_after_it(peer):
    """One probe per operation, all at once, each on a collection of its own; each lingers
    after its failure to show that nothing more reaches the server."""
    server = peer("primary")  # a primary: writes could be retried, and must not be
    for command in {operation[1] for operation in OPERATIONS.values()}:
        server.script(command, hang())

    def probe(name):
        args = list(OPERATIONS[name][0])
        args[1] = f"hung_{name}"
        return run_probe(*args, env={"PROBE_LINGER_MS": "2500"})

    with ThreadPoolExecutor(len(OPERATIONS)) as pool:
        runs = dict(zip(OPERATIONS, pool.map(probe, OPERATIONS)))
    for name, (results, _, _) in runs.items():
        assert results[0]["result"] == "fail", (name, results)
        assert DEADLINE - 0.05 <= results[0]["elapsed"] <= DEADLINE + SLACK, (name, results)
        sent = [c for c in server.received() if c.body.get(c.name) == f"hung_{name}"]
        assert [c.name for c in sent] == [OPERATIONS[name][1]], (name, sent)
    assert {c.name for c in server.received()} <= {"ping", "insert", "find", "update", "delete"}


@pytest.mark.parametrize("first_batch, result, docs", [
    (250, "ok", "250"),             # the whole list came with the find
    (101, "cursor-error", "101"),   # the rest would need a getMore after the deadline
])
def test_documents_already_received_are_handed_out_after_the_deadline(peer, first_batch,
                                                                       result, docs):
    server = peer("standalone")
    server.script("find", cursor(DOCUMENTS, first_batch=first_batch))
    pause_ms = int((DEADLINE + 0.5) * 1000)
    results, _, _ = run_probe("list", "items", env={"PROBE_PAUSE_MS": str(pause_ms)})
    assert results[0]["result"] == result and results[0]["docs"] == docs, results
    assert results[0]["elapsed"] >= DEADLINE + 0.5
    # Past the deadline nothing more is asked, nor is the cursor closed on the server.
    assert [c.name for c in server.received() if c.name != "ping"] == ["find"]


@pytest.mark.parametrize("role, first, expected_result, expected_inserts", [
    # A connection closed mid-insert is retried once, with the same session and transaction.
    ("primary", close(), "ok", 2),
    ("primary", command_error(91, "shutting down", labels=["RetryableWriteError"]), "ok", 2),
    # Not retried: no retryable label, a write error, or a standalone server.
    ("primary", command_error(91, "shutting down"), "fail", 1),
    ("primary", write_error(11000, "duplicate key"), "fail", 1),
    ("standalone", close(), "fail", 1),
])
def test_insert_retries_only_retryable_failures(peer, role, first, expected_result,
                                                 expected_inserts):
    server = peer(role)
    server.script("insert", first, ok(n=1))
    results, started, _ = run_probe(*OPERATIONS["insert"][0])
    assert results[0]["result"] == expected_result
    inserts = server.received("insert")
    assert len(inserts) == expected_inserts, inserts
    if expected_inserts == 2:
        assert inserts[0].body["lsid"] == inserts[1].body["lsid"]
        assert inserts[0].body["txnNumber"] == inserts[1].body["txnNumber"]
        assert inserts[1].sequences == inserts[0].sequences
    assert all(c.at < started + DEADLINE for c in inserts)


FOUND = ok(cursor={"id": Int64(0), "ns": "x.y", "firstBatch": [{"_id": 1}]})


@pytest.mark.parametrize("role", ["standalone", "primary"])
@pytest.mark.parametrize("first, expected_result, expected_finds", [
    (close(), "ok", 2),  # a network error
    (command_error(91, "shutting down"), "ok", 2),
    (command_error(10107, "not primary"), "ok", 2),
    (command_error(2, "bad value"), "fail", 1),  # not a retryable error
])
@pytest.mark.parametrize("operation", ["find-one", "list"])
def test_read_retries_only_retryable_failures(peer, role, first, expected_result,
                                              expected_finds, operation):
    server = peer(role)
    server.script("find", first, FOUND)
    # The second read runs on the client that the first one used (and start-up's ping before
    # it), whose connection is ready: the same rules hold there.
    args = ["find-one", "items", "{}"] if operation == "find-one" else ["list", "items"]
    results, started, _ = run_probe(*args, "--", *args)
    assert [r["result"] for r in results] == [expected_result, "ok"], results
    finds = server.received("find")
    assert len(finds) == expected_finds + 1, finds
    assert all(c.at < started + DEADLINE for c in finds)


def test_read_retry_waiting_for_a_new_primary_ends_at_the_deadline(peer):
    server = peer("primary")
    # Three seconds in, the primary steps down and none takes its place: the retry waits for
    # a primary until the request's deadline and not a moment longer.
    server.script("find", delay(3.0, then=demote()))
    results, started, _ = run_probe("find-one", "items", "{}", env={"PROBE_LINGER_MS": "2500"})
    assert results[0]["result"] == "fail"
    assert DEADLINE - 0.05 <= results[0]["elapsed"] <= DEADLINE + SLACK, results
    assert len(server.received("find")) == 1


@pytest.mark.parametrize("command", ["insert", "update"])
def test_writes_that_find_the_server_unknown_after_the_check_end_by_their_deadline(peer, command):
    """The server turns Unknown while writes are between our check of it and the driver's
    call: none may then wait for the driver's own 5-second server selection, and none may
    reach the server after its answer."""
    server = peer("standalone")
    # Twenty inserts held until all have arrived leave twenty clients with a ready connection,
    # so that the writes below may run on their callers' threads. The next insert makes the
    # server Unknown for four seconds: the twenty writes after it wait for it in our check.
    # The first of them to arrive makes it Unknown again, for longer than their deadline,
    # while the others are on their way from the check to the server.
    warming = [*[gate(20)] * 20, unknown(4.0)]
    concurrent_script = [unknown(DEADLINE + 3.0), ok(n=1)]
    if command == "insert":
        server.script("insert", *warming, *concurrent_script)
    else:
        server.script("insert", *warming)
        server.script(command, *concurrent_script)
    linger = 2.5
    results, _, _ = run_probe("inserts", "20", "items", "--", "insert", "items", "{}", "--",
                              f"{command}s", "20", "items",
                              env={"PROBE_LINGER_MS": str(int(linger * 1000))})
    ended = time.monotonic()
    warm, first, concurrent = results[:20], results[20], results[21:]
    assert {r["result"] for r in warm} == {"ok"} and first["result"] == "fail", results
    assert len(concurrent) == 20 and {r["result"] for r in concurrent} <= {"ok", "fail"}, results
    elapsed = sorted(r["elapsed"] for r in concurrent)
    assert elapsed[-1] <= DEADLINE + SLACK, elapsed
    writes = server.received(command)
    # The server did turn Unknown after a check: the first of the twenty reached it.
    earlier = 21 if command == "insert" else 0
    assert len(writes) >= earlier + 1, writes
    # The last twenty began no later than this (the probe lingers after its last answer);
    # nothing reached the server after their deadline.
    began = ended - linger - max(r["elapsed"] for r in concurrent)
    assert all(c.at <= began + DEADLINE + 0.05 for c in writes), (writes, began)


@pytest.mark.parametrize("command", ["insert", "update"])
def test_write_retry_waiting_for_the_server_sends_nothing_after_the_deadline(peer, command):
    """The driver's retry of a write selects its server itself, after our check: here the
    server turns Unknown mid-request and comes back after the deadline. The request is answered
    at its deadline, and the retry that then finds the server sends it nothing."""
    server = peer("primary")
    server.script(command, delay(3.0, then=unknown(4.0, labels=["RetryableWriteError"])), ok(n=1))
    server.script("find", FOUND)
    # The find after the failure waits for the server's return and succeeds once the client
    # knows it again, when the retry finds it too; the probe then lingers a second, room for a
    # retry that would send its write.
    args = OPERATIONS[command][0]
    results, started, _ = run_probe(*args, "--", "find-one", "items", "{}",
                                    env={"PROBE_LINGER_MS": "1000"})
    assert [r["result"] for r in results] == ["fail", "ok"], results
    assert DEADLINE - 0.05 <= results[0]["elapsed"] <= DEADLINE + SLACK, results
    writes = server.received(command)
    assert len(writes) == 1, writes
    assert writes[0].at < started + DEADLINE
    # The find reached the server once it was back, after the Unknown's four seconds.
    find, = server.received("find")
    assert find.at >= writes[0].at + 3.0 + 4.0, (find.at - writes[0].at)


def test_update_write_error_fails_the_update(peer):
    server = peer("primary")
    server.script("update", write_error(66))
    results, _, _ = run_probe(*OPERATIONS["update"][0])
    assert results[0]["result"] == "fail"
    assert len(server.received("update")) == 1


def test_list_reads_further_batches_with_getmore(peer):
    server = peer("standalone")
    server.script("find", cursor(DOCUMENTS, first_batch=101, batch=100))
    results, _, _ = run_probe("list", "items")
    assert results[0]["result"] == "ok" and results[0]["docs"] == "250", results
    get_mores = server.received("getMore")
    assert len(get_mores) == 2
    assert shape(get_mores[0].body)[:2] == [("getMore", "int64"), ("collection", "str")]
    assert get_mores[0].body["collection"] == "items"
    assert not server.received("killCursors")  # the server closed the cursor itself


def test_list_stopped_early_closes_the_cursor(peer):
    server = peer("standalone")
    server.script("find", cursor(DOCUMENTS))
    results, _, _ = run_probe("list", "items", "50")
    assert results[0]["docs"] == "50"
    kills = server.received("killCursors")
    assert len(kills) == 1
    assert shape(kills[0].body)[:2] == [("killCursors", "str"), ("cursors", "list")]
    assert kills[0].body["cursors"] == [7_000_000_001]
    assert isinstance(kills[0].body["cursors"][0], Int64)
    assert not server.received("getMore")


def test_getmore_past_the_deadline_is_a_cursor_error_and_the_server_stays_usable(peer):
    server = peer("standalone")
    server.script("find", cursor(DOCUMENTS), ok(cursor={"id": Int64(0), "ns": "x.y",
                                                         "firstBatch": [{"_id": 1}]}))
    server.script("getMore", hang())
    results, started, stderr = run_probe("list", "items", "--", "find-one", "items", "{}",
                                         env={"MONGODB_LOG_TOPOLOGY": "debug"})
    listed, found = results
    assert listed["result"] == "cursor-error" and listed["docs"] == "101", listed
    assert DEADLINE - 0.05 <= listed["elapsed"] <= DEADLINE + SLACK
    # Nothing more for the cut-off cursor: its deadline had passed.
    assert not server.received("killCursors")
    assert found["result"] == "ok"
    # The failed batch left the server known: no change of the topology after start-up.
    changes = [line for line in stderr.splitlines() if "Topology description changed" in line]
    assert "Type: Standalone" in changes[-1] and len(changes) == 2, changes


def test_101st_concurrent_operation_waits_for_a_pooled_client(peer):
    server = peer("standalone")
    # No find is answered before 100 have arrived: while they wait, every client is out.
    server.script("find", gate(100, then=cursor([{"_id": 1}])))
    results, _, _ = run_probe("parallel", "101", "items")
    assert [r["result"] for r in results] == ["ok"] * 101
    arrivals = sorted(c.at for c in server.received("find"))
    assert len(arrivals) == 101
    assert len({c.port for c in server.received("find")}) == 100  # 100 connections at most
    # The 101st find went out only once a client came back, after the first answers.
    assert server.gate_opened is not None
    assert arrivals[99] <= server.gate_opened <= arrivals[100], (server.gate_opened, arrivals)


def test_101st_concurrent_operation_gives_up_at_its_deadline(peer):
    server = peer("standalone")
    server.script("find", hang())
    results, _, _ = run_probe("parallel", "101", "items")
    assert [r["result"] for r in results] == ["fail"] * 101
    assert max(r["elapsed"] for r in results) <= DEADLINE + SLACK
    arrivals = sorted(c.at for c in server.received("find"))
    assert len(arrivals) >= 100
    # No client came back before the deadlines of the first 100 operations: a 101st find, if
    # its own deadline left room for one, went out only after theirs.
    assert all(at - arrivals[0] >= DEADLINE - 0.1 for at in arrivals[100:]), arrivals


def test_collection_name_with_nul_fails_without_reaching_the_server(peer):
    server = peer("standalone")
    results, _, _ = run_probe("insert", "a%00b", "{}", "--", "find-one", "%00", "{}", "--",
                              "list", "x%00", "--", "insert", "kept", "{}")
    assert [r["result"] for r in results] == ["fail", "fail", "fail", "ok"], results
    assert [(c.name, c.body[c.name]) for c in server.received() if c.name != "ping"] == \
        [("insert", "kept")]


def test_driver_work_fits_the_connection_thread_stack(peer):
    server = peer("primary")
    server.script("find", cursor([{"_id": i, "text": "x" * 1000} for i in range(300)],
                                 batch=50))
    results, _, _ = run_probe("list", "items", "--", *OPERATIONS["insert"][0][0:3], "--",
                              *OPERATIONS["update"][0],
                              env={"PROBE_STACK_KIB": "service"})
    assert [r["result"] for r in results] == ["ok", "ok", "ok"], results
    assert results[0]["docs"] == "300"
