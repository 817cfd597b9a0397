"""A scriptable MongoDB peer for fault tests: mockupdb on 127.0.0.1:27017, answering in-process.

Free the port first (`database_slot.release()`), then:

    with FaultPeer(role="standalone") as peer:   # or "primary", or "secondary" (no primary)
        peer.script("insert", close(), ok())     # first insert: connection closed; then ok
        ...run the service or the probe...
        peer.received("insert")                  # the insert commands that reached the peer

Roles answer hello/isMaster as MongoDB does (maxWireVersion 17, sessions supported):
"standalone"; "primary" of the replica set "rs0"; "secondary" of "rs0" with no primary.

Scripts: `peer.script(command, *actions)` queues actions for that command name; each command
received takes the next one, and the last one stays for all further commands. Commands with no
script get MongoDB's ordinary answer (insert/update/delete succeed, find returns nothing,
getMore serves the rest of a cursor made by `cursor`, killCursors kills it). Actions:

    ok(**fields)                     {ok: 1, **fields}
    write_error(code=66, errmsg=..)  ok: 1 with writeErrors [{index: 0, code, errmsg}]
    command_error(code, errmsg=.., labels=())   ok: 0 with the code and errorLabels
    hang()                           never answers (the connection stays open until stop)
    delay(seconds, then=None)        answers `then` (or the ordinary answer) after `seconds`,
                                     from a timer thread (mockupdb holds a lock in handlers)
    close()                          closes the connection without answering
    partial(nbytes=20)               sends the first bytes of the ordinary answer, then closes
    demote()                         answers NotWritablePrimary (10107) and is a secondary with
                                     no primary from then on (a primary stepping down)
    unknown(seconds)                 answers InterruptedAtShutdown (11600), which makes the
                                     client mark the server Unknown, and closes every hello
                                     (heartbeats and handshakes) for `seconds` from then on
    gate(count, then=None)           holds the reply until `count` commands of this name have
                                     arrived, then answers them all with `then` (or the
                                     ordinary answer); later ones are answered at once.
                                     `peer.gate_opened` is the time.monotonic() of the opening
    cursor(docs, first_batch=101, batch=None)   for find: a first batch of `first_batch`
                                     documents and a live cursor while documents remain; each
                                     getMore then answers `batch` documents (all when None)

Log: `peer.commands` lists every command received except the handshakes and heartbeats, in
order, as `Received` (name, body: the OP_MSG body as an OrderedDict in the order sent,
sequences: {identifier: [documents]} for document sequences, at: time.monotonic(), port: the
client connection's port). `peer.received(name)` filters by name; `peer.wait_for(name, count,
timeout)` waits for commands to arrive; `peer.wait_disconnected(timeout)`, once the client has
exited, until every command it sent is in the log. BSON types survive decoding: int32 is `int`, int64 is
`bson.int64.Int64`, double is `float`.

Authorization is off unless `users` is given ({name: password} for users of "admin", or
{(db, name): password}): then clients authenticate with SCRAM-SHA-256 or SCRAM-SHA-1 (see
scram_server), every other command on a connection that has not is refused with code 13
Unauthorized (it is logged, and takes no scripted action), and `Received.user` is the
(db, name) it ran as. `peer.auth.attempts` logs each authentication and its outcome.
A connection that opens with a TLS handshake is ended at once, as by a server without TLS.
"""
import collections
import datetime
import errno
import itertools
import socket
import struct
import threading
import time

import bson
import mockupdb
from bson.int64 import Int64
from bson.objectid import ObjectId

from scram_server import SHA1, SHA256, ScramAuthority

PORT = 27017
ADDRESS = f"127.0.0.1:{PORT}"
SET_NAME = "rs0"
_HANDSHAKES = {"ismaster", "hello"}

Received = collections.namedtuple("Received", "name body sequences at port user",
                                  defaults=(None,))


class _SectionedOpMsg(mockupdb.OpMsg):
    """An OP_MSG that keeps its body and its document sequences apart (mockupdb merges them)."""

    @classmethod
    def unpack(cls, msg, client, server, request_id):
        flags, = struct.unpack("<I", msg[:4])
        end = len(msg) - (4 if flags & mockupdb.OP_MSG_FLAGS["checksumPresent"] else 0)
        pos = 4
        body = collections.OrderedDict()
        sequences = collections.OrderedDict()
        while pos < end:
            kind = msg[pos]
            pos += 1
            size, = struct.unpack("<i", msg[pos:pos + 4])
            if kind == 0:
                body.update(bson.decode_all(msg[pos:pos + size], mockupdb.CODEC_OPTIONS)[0])
                pos += size
            else:
                section_end = pos + size
                name_end = msg.index(b"\x00", pos + 4)
                identifier = msg[pos + 4:name_end].decode()
                sequences[identifier] = bson.decode_all(msg[name_end + 1:section_end],
                                                        mockupdb.CODEC_OPTIONS)
                pos = section_end
        merged = collections.OrderedDict(body)
        merged.update(sequences)
        request = cls(merged, namespace=body.get("$db"), flags=flags, _client=client,
                      request_id=request_id, _server=server)
        request.body = body
        request.sequences = sequences
        return request


mockupdb.OPCODES[mockupdb.OP_MSG] = _SectionedOpMsg
_receive_request = mockupdb.mock_server_receive_request


def _receive_refusing_tls(client, server):
    """A server without TLS ends a connection that opens with a TLS ClientHello (record type
    22, version 3.x, handshake type 1) at once, as MongoDB does ("SSL handshake received but
    server is started without SSL support"), instead of waiting for a message that long."""
    start = client.recv(6, socket.MSG_PEEK)
    if len(start) == 6 and start[:2] == b"\x16\x03" and start[5] == 1:
        raise ConnectionResetError(errno.ECONNRESET, "TLS handshake on a plain-text server")
    return _receive_request(client, server)


mockupdb.mock_server_receive_request = _receive_refusing_tls


class _Action:
    def __init__(self, kind, **params):
        self.kind = kind
        self.params = params


def ok(**fields):
    return _Action("ok", fields=fields)


def write_error(code=66, errmsg="Performing an update on the path '_id' would modify the "
                                "immutable field '_id'"):
    return _Action("ok", fields={"n": 0, "nModified": 0,
                                 "writeErrors": [{"index": 0, "code": code, "errmsg": errmsg}]})


def command_error(code, errmsg="command failed", labels=()):
    fields = {"ok": 0, "code": code, "errmsg": errmsg}
    if labels:
        fields["errorLabels"] = list(labels)
    return _Action("ok", fields=fields)


def hang():
    return _Action("hang")


def delay(seconds, then=None):
    return _Action("delay", seconds=seconds, then=then)


def close():
    return _Action("close")


def partial(nbytes=20):
    return _Action("partial", nbytes=nbytes)


def demote():
    return _Action("demote")


def unknown(seconds, labels=()):
    return _Action("unknown", seconds=seconds, labels=list(labels))


def gate(count, then=None):
    return _Action("gate", count=count, then=then)


def cursor(docs, first_batch=101, batch=None):
    return _Action("cursor", docs=list(docs), first_batch=first_batch, batch=batch)


class FaultPeer:
    def __init__(self, role="standalone", users=None, mechanisms=(SHA1, SHA256)):
        assert role in ("standalone", "primary", "secondary"), role
        self.role = role
        self.auth = ScramAuthority(users, mechanisms) if users else None
        self.commands = []
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self._scripts = {}
        self._cursors = {}
        self._cursor_ids = itertools.count(7_000_000_001)
        self._connection_ids = itertools.count(1)
        self._held = []
        self._gated = []
        self.gate_opened = None
        self._hellos_fail_until = 0.0
        self._server = mockupdb.MockupDB(port=PORT, request_timeout=int(1e6))
        self._server.autoresponds(self._handle)

    def start(self):
        self._server.run()
        return self

    def stop(self):
        # mockupdb's accept loop looks at its stop flag only between polls of up to a second:
        # raise the flag, then wake the poll with one connection, so that the stop is at once.
        self._server._stopped = True
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
        except OSError:
            pass  # stopped already
        self._server.stop()

    def wait_disconnected(self, timeout=10):
        """Waits until every client connection has ended. Each is read to its end on its own
        thread, which logs its commands as they come: once all have ended, the log is whole."""
        deadline = time.monotonic() + timeout
        for thread in list(self._server._server_threads):
            thread.join(max(0.0, deadline - time.monotonic()))
        return not any(thread.is_alive() for thread in list(self._server._server_threads))

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def script(self, command, *actions):
        with self._lock:
            self._scripts[command] = list(actions)

    def received(self, name=None):
        with self._lock:
            return [c for c in self.commands if name is None or c.name == name]

    def wait_for(self, name, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        with self._lock:
            while sum(1 for c in self.commands if c.name == name) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._arrived.wait(left)
            return True

    # -- answering ------------------------------------------------------------------------

    def _hello(self, request):
        primary = self.role in ("standalone", "primary")
        reply = collections.OrderedDict()
        if request.command_name.lower() == "ismaster":
            reply["ismaster"] = primary
            reply["helloOk"] = True
        else:
            reply["isWritablePrimary"] = primary
        if self.role != "standalone":
            reply["hosts"] = [ADDRESS]
            reply["setName"] = SET_NAME
            reply["setVersion"] = 1
            reply["secondary"] = not primary
            reply["me"] = ADDRESS
            if primary:
                reply["primary"] = ADDRESS
                reply["electionId"] = ObjectId("7fffffff0000000000000001")
        if self.auth:
            reply.update(self.auth.hello_fields(request))
        reply.update(maxBsonObjectSize=16 * 1024 * 1024, maxMessageSizeBytes=48_000_000,
                     maxWriteBatchSize=100_000, localTime=datetime.datetime.utcnow(),
                     logicalSessionTimeoutMinutes=30, connectionId=next(self._connection_ids),
                     minWireVersion=0, maxWireVersion=17, readOnly=False, ok=1)
        request.replies(reply)

    def _ordinary(self, request):
        body = request.doc
        name = request.command_name
        if name == "insert":
            return {"n": len(body.get("documents", [])), "ok": 1}
        if name == "update":
            return {"n": 0, "nModified": 0, "ok": 1}
        if name == "delete":
            return {"n": 0, "ok": 1}
        if name == "find":
            return {"cursor": {"id": Int64(0), "ns": self._ns(body, "find"), "firstBatch": []},
                    "ok": 1}
        if name == "getMore":
            return self._get_more(body)
        if name == "killCursors":
            ids = [Int64(i) for i in body.get("cursors", [])]
            for i in ids:
                self._cursors.pop(int(i), None)
            return {"cursorsKilled": ids, "cursorsNotFound": [], "cursorsAlive": [],
                    "cursorsUnknown": [], "ok": 1}
        return {"ok": 1}

    @staticmethod
    def _ns(body, key):
        return f"{body.get('$db')}.{body.get(key)}"

    def _get_more(self, body):
        cursor_id = int(body["getMore"])
        state = self._cursors.get(cursor_id)
        if state is None:
            return {"ok": 0, "code": 43, "errmsg": f"cursor id {cursor_id} not found"}
        docs, batch = state
        size = len(docs) if batch is None else batch
        out, rest = docs[:size], docs[size:]
        if rest:
            self._cursors[cursor_id] = (rest, batch)
            next_id = cursor_id
        else:
            self._cursors.pop(cursor_id, None)
            next_id = 0
        return {"cursor": {"id": Int64(next_id), "ns": f"{body.get('$db')}.{body.get('collection')}",
                           "nextBatch": out}, "ok": 1}

    def _cursor_reply(self, body, action):
        docs = action.params["docs"]
        first, rest = docs[:action.params["first_batch"]], docs[action.params["first_batch"]:]
        cursor_id = 0
        if rest:
            cursor_id = next(self._cursor_ids)
            self._cursors[cursor_id] = (rest, action.params["batch"])
        return {"cursor": {"id": Int64(cursor_id), "ns": self._ns(body, "find"),
                           "firstBatch": first}, "ok": 1}

    def _next_action(self, name):
        actions = self._scripts.get(name)
        if not actions:
            return None
        return actions.pop(0) if len(actions) > 1 else actions[0]

    def _pass_gate(self, request, action):
        with self._lock:
            if self.gate_opened is not None:
                waiting = [request]
            else:
                self._gated.append(request)
                if len(self._gated) < action.params["count"]:
                    return
                waiting, self._gated = self._gated, []
                self.gate_opened = time.monotonic()
        for held in waiting:
            self._answer(held, action.params["then"])

    def _handle(self, request):
        name = request.command_name or ""
        if name.lower() in _HANDSHAKES:
            if time.monotonic() < self._hellos_fail_until:
                request.hangup()
            else:
                self._hello(request)
            return True
        user = refusal = None
        if self.auth:
            reply = self.auth.answer(request)
            if reply is not None:  # saslStart, saslContinue: part of the handshake
                request.replies(reply)
                return True
            user, refusal = self.auth.authenticated(request), self.auth.refusal(request)
        body = getattr(request, "body", request.doc)
        with self._lock:
            self.commands.append(Received(name, body, getattr(request, "sequences", {}),
                                          time.monotonic(), request.client_port, user))
            self._arrived.notify_all()
            action = ok(**refusal) if refusal else self._next_action(name)
        self._answer(request, action)
        return True

    def _answer(self, request, action):
        if action is None:
            request.replies(self._ordinary(request))
        elif action.kind == "ok":
            request.replies(dict({"ok": 1}, **action.params["fields"]))
        elif action.kind == "cursor":
            request.replies(self._cursor_reply(request.doc, action))
        elif action.kind == "hang":
            self._held.append(request)
        elif action.kind == "delay":
            timer = threading.Timer(action.params["seconds"], self._answer,
                                    (request, action.params["then"]))
            timer.daemon = True
            timer.start()
        elif action.kind == "close":
            request.hangup()
        elif action.kind == "demote":
            with self._lock:
                self.role = "secondary"
            request.replies({"ok": 0, "code": 10107, "errmsg": "not primary"})
        elif action.kind == "unknown":
            with self._lock:
                self._hellos_fail_until = time.monotonic() + action.params["seconds"]
            reply = {"ok": 0, "code": 11600, "errmsg": "interrupted at shutdown"}
            if action.params["labels"]:
                reply["errorLabels"] = action.params["labels"]
            request.replies(reply)
        elif action.kind == "gate":
            self._pass_gate(request, action)
        elif action.kind == "partial":
            reply = mockupdb.make_op_msg_reply(self._ordinary(request))
            data = reply.reply_bytes(request)
            request._client.sendall(data[:action.params["nbytes"]])
            request.hangup()
        else:
            raise AssertionError(f"unknown action {action.kind}")
