"""The server side of MongoDB's SCRAM authentication (SCRAM-SHA-256 and SCRAM-SHA-1, RFC 5802
and RFC 7677), for the fault peer: users with passwords, the saslStart/saslContinue commands,
the `saslSupportedMechs` and `speculativeAuthenticate` parts of hello, and the refusal of other
commands on connections that have not authenticated.

Keys are derived from each password as a MongoDB server stores them (PBKDF2-HMAC over a random
salt, 15,000 iterations for SHA-256 and 10,000 for SHA-1, which first hashes the password as
md5 hex of "user:mongo:password"); the client's proof is checked against the stored key, and
the server's signature is computed for the client to check. Every failure of a user's
credentials, an unknown user among them, is answered as MongoDB answers it: code 18
AuthenticationFailed, "Authentication failed.".
"""
import base64
import collections
import hashlib
import hmac
import itertools
import os
import threading
import weakref

from pymongo.saslprep import saslprep

SHA256, SHA1 = "SCRAM-SHA-256", "SCRAM-SHA-1"
_DIGESTS = {SHA256: ("sha256", 15_000), SHA1: ("sha1", 10_000)}
AUTHENTICATION_FAILED = {"ok": 0, "errmsg": "Authentication failed.", "code": 18,
                         "codeName": "AuthenticationFailed"}
# Commands a server with authorization on runs for a client that has not authenticated.
OPEN_COMMANDS = {"hello", "ismaster", "saslstart", "saslcontinue", "authenticate", "logout",
                 "ping", "buildinfo", "getnonce", "connectionstatus"}

# One authentication attempt as the peer saw it: `outcome` is "succeeded" or the reason of
# the failure ("unknown user", "wrong proof", ...); `speculative` when it began in hello.
Attempt = collections.namedtuple("Attempt", "db user mechanism outcome speculative port")


class _Failure(Exception):
    """A conversation that ends with AuthenticationFailed; the text says why, for the log."""

    def __init__(self, reason, user=None):
        super().__init__(reason)
        self.user = user


def _b64(data):
    return base64.b64encode(data).decode()


def _attributes(message):
    """'a=1,b=2' as [('a', '1'), ('b', '2')]; a malformed attribute fails the conversation."""
    pairs = []
    for part in message.split(","):
        key, eq, value = part.partition("=")
        if len(key) != 1 or not eq:
            raise _Failure("malformed message")
        pairs.append((key, value))
    return pairs


def _unescape_name(name):
    # RFC 5802 saslname: "," and "=" travel as "=2C" and "=3D"; any other "=" is an error.
    out, rest = [], name
    while "=" in rest:
        head, _, rest = rest.partition("=")
        code, rest = rest[:2], rest[2:]
        if code not in ("2C", "3D"):
            raise _Failure("malformed user name")
        out.append(head + ("," if code == "2C" else "="))
    return "".join(out) + rest


class Credential:
    """What a server keeps of one password for one mechanism: salt, count and two keys."""

    def __init__(self, mechanism, user, password):
        digest, self.iterations = _DIGESTS[mechanism]
        self.digest = digest
        self.salt = os.urandom(16 if mechanism == SHA1 else 28)
        if mechanism == SHA1:
            secret = hashlib.md5(f"{user}:mongo:{password}".encode()).hexdigest().encode()
        else:
            secret = saslprep(password).encode()
        salted = hashlib.pbkdf2_hmac(digest, secret, self.salt, self.iterations)
        self.stored_key = hashlib.new(digest, self.mac(salted, b"Client Key")).digest()
        self.server_key = self.mac(salted, b"Server Key")

    def mac(self, key, message):
        return hmac.new(key, message, self.digest).digest()


class Conversation:
    """One SCRAM exchange: the server-first message from the client-first, then the check of
    the client-final message's proof and the server-final message."""

    def __init__(self, users, db, mechanism, payload):
        self.db, self.mechanism, self.user = db, mechanism, None
        self.done = False
        text = self._text(payload)
        header, sep, bare = self._split_header(text)
        pairs = _attributes(bare)
        if [k for k, _ in pairs[:2]] != ["n", "r"] or not pairs[1][1]:
            raise _Failure("malformed client-first message")
        self.user = _unescape_name(pairs[0][1])
        self.credential = users.credential(db, self.user, mechanism)
        if self.credential is None:
            known = users.credential(db, self.user, SHA1 if mechanism == SHA256 else SHA256)
            raise _Failure("no credential for the mechanism" if known else "unknown user",
                           self.user)
        self.gs2_header = header + sep
        self.nonce = pairs[1][1] + _b64(os.urandom(24))
        self.client_first_bare = bare
        self.server_first = (f"r={self.nonce},s={_b64(self.credential.salt)},"
                             f"i={self.credential.iterations}")

    @staticmethod
    def _text(payload):
        try:
            return bytes(payload).decode()
        except (TypeError, UnicodeDecodeError):
            raise _Failure("payload is not UTF-8 bytes") from None

    @staticmethod
    def _split_header(text):
        # gs2-header: "n,," or "y,," (no channel binding) and an optional "a=authzid".
        flag, _, rest = text.partition(",")
        authzid, sep, bare = rest.partition(",")
        if flag not in ("n", "y") or not sep or (authzid and not authzid.startswith("a=")):
            raise _Failure("channel binding or malformed gs2 header")
        return f"{flag},{authzid}", ",", bare

    def finish(self, payload):
        """Checks the client-final message; returns the server-final message."""
        text = self._text(payload)
        without_proof, sep, proof = text.rpartition(",p=")
        pairs = _attributes(without_proof) if sep else []
        if [k for k, _ in pairs[:2]] != ["c", "r"]:
            raise _Failure("malformed client-final message")
        if pairs[0][1] != _b64(self.gs2_header.encode()):
            raise _Failure("channel binding does not match")
        if pairs[1][1] != self.nonce:
            raise _Failure("nonce does not match")
        try:
            client_proof = base64.b64decode(proof, validate=True)
        except ValueError:
            raise _Failure("malformed proof") from None
        auth_message = ",".join((self.client_first_bare, self.server_first,
                                 without_proof)).encode()
        key = self.credential
        signature = key.mac(key.stored_key, auth_message)
        if len(client_proof) != len(signature):
            raise _Failure("wrong proof")
        client_key = bytes(a ^ b for a, b in zip(client_proof, signature))
        if not hmac.compare_digest(hashlib.new(key.digest, client_key).digest(),
                                   key.stored_key):
            raise _Failure("wrong proof")
        self.done = True
        return "v=" + _b64(key.mac(key.server_key, auth_message))


class _Connection:
    def __init__(self):
        self.user = None          # (db, name) once authenticated
        self.conversations = {}


class ScramAuthority:
    """Users and the authentication state of every client connection of one peer.

    `users` maps a name (a user of "admin") or a (db, name) pair to its password;
    `mechanisms` are the ones each user has credentials for."""

    def __init__(self, users, mechanisms=(SHA1, SHA256)):
        self._credentials = {}
        for key, password in users.items():
            db, name = key if isinstance(key, tuple) else ("admin", key)
            self._credentials[(db, name)] = {m: Credential(m, name, password)
                                             for m in mechanisms}
        self._lock = threading.Lock()
        self._connections = weakref.WeakKeyDictionary()
        self._ids = itertools.count(1)
        self.attempts = []

    def credential(self, db, user, mechanism):
        return self._credentials.get((db, user), {}).get(mechanism)

    def _connection(self, request):
        with self._lock:
            return self._connections.setdefault(request._client, _Connection())

    def authenticated(self, request):
        """The (db, user) the request's connection authenticated as, or None."""
        return self._connection(request).user

    # -- hello --------------------------------------------------------------------------------

    def hello_fields(self, request):
        """The fields hello gains when authorization is on."""
        fields = {}
        asked = request.doc.get("saslSupportedMechs")
        if isinstance(asked, str) and "." in asked:
            db, _, name = asked.partition(".")
            mechanisms = self._credentials.get((db, name))
            if mechanisms:  # an unknown user gets no list at all
                fields["saslSupportedMechs"] = list(mechanisms)
        speculative = request.doc.get("speculativeAuthenticate")
        if isinstance(speculative, dict) and "saslStart" in speculative:
            reply = self._start(request, speculative.get("db"), speculative, True)
            if reply.get("ok") == 1:  # a failed speculation is left out of the reply
                fields["speculativeAuthenticate"] = {k: v for k, v in reply.items()
                                                     if k != "ok"}
        return fields

    # -- commands -----------------------------------------------------------------------------

    def answer(self, request):
        """The reply to an authentication command, or None for any other command."""
        name = (request.command_name or "").lower()
        if name == "saslstart":
            return self._start(request, request.doc.get("$db"), request.doc, False)
        if name == "saslcontinue":
            return self._continue(request)
        return None

    def refusal(self, request):
        """MongoDB's answer to a command it will not run before authentication, or None."""
        name = request.command_name or ""
        if name.lower() in OPEN_COMMANDS or self.authenticated(request):
            return None
        return {"ok": 0, "errmsg": f"command {name} requires authentication", "code": 13,
                "codeName": "Unauthorized"}

    def _log(self, request, parts, outcome, speculative):
        db, user, mechanism = parts
        with self._lock:
            self.attempts.append(Attempt(db, user, mechanism, outcome, speculative,
                                         request.client_port))

    def _start(self, request, db, command, speculative):
        mechanism = command.get("mechanism")
        if mechanism not in _DIGESTS:
            self._log(request, (db, None, mechanism), "mechanism unavailable", speculative)
            return {"ok": 0, "code": 334, "codeName": "MechanismUnavailable",
                    "errmsg": f"Received authentication for mechanism {mechanism} which is "
                              f"not enabled"}
        try:
            conversation = Conversation(self, db, mechanism, command.get("payload"))
        except _Failure as failure:
            self._log(request, (db, failure.user, mechanism), str(failure), speculative)
            return dict(AUTHENTICATION_FAILED)
        conversation.speculative = speculative
        conversation.skip_empty = bool((command.get("options") or {}).get("skipEmptyExchange"))
        conversation_id = next(self._ids)
        self._connection(request).conversations[conversation_id] = conversation
        return {"conversationId": conversation_id, "done": False,
                "payload": conversation.server_first.encode(), "ok": 1}

    def _continue(self, request):
        connection = self._connection(request)
        conversation_id = request.doc.get("conversationId")
        conversation = connection.conversations.get(conversation_id)
        if conversation is None:
            return {"ok": 0, "code": 17, "codeName": "ProtocolError",
                    "errmsg": "No SASL session state found"}
        parts = (conversation.db, conversation.user, conversation.mechanism)
        if conversation.done:  # the empty last step of clients that do not skip it
            del connection.conversations[conversation_id]
            connection.user = (conversation.db, conversation.user)
            self._log(request, parts, "succeeded", conversation.speculative)
            return {"conversationId": conversation_id, "done": True, "payload": b"", "ok": 1}
        try:
            server_final = conversation.finish(request.doc.get("payload"))
        except _Failure as failure:
            del connection.conversations[conversation_id]
            self._log(request, parts, str(failure), conversation.speculative)
            return dict(AUTHENTICATION_FAILED)
        if not conversation.skip_empty:
            return {"conversationId": conversation_id, "done": False,
                    "payload": server_final.encode(), "ok": 1}
        del connection.conversations[conversation_id]
        connection.user = (conversation.db, conversation.user)
        self._log(request, parts, "succeeded", conversation.speculative)
        return {"conversationId": conversation_id, "done": True,
                "payload": server_final.encode(), "ok": 1}
