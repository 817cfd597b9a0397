"""Measures the service process PID (see memory.sh): partial-head connections ("heads"),
stalled uploads ("uploads"), large creates ("creates"), large updates of one product
("updates") or waves of concurrent lists of 1 MB ("lists"). Prints one line per figure, with
the goals of the connection layer."""
import collections
import json
import socket
import sys
import threading
import time

pid = int(sys.argv[1])
MIB = 1024 * 1024


def status(field):
    with open(f"/proc/{pid}/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def rss_mb():
    return status("VmRSS") / 1024


def report(label, rss, threads=None):
    extra = f", {threads} threads" if threads is not None else ""
    print(f"{label:<44} {rss:8.1f} MB{extra}", flush=True)


def partial_heads(count, idle):
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", 8080))
        sock.sendall(b"GET /products?collection=memory HTTP/1.1\r\nHost: bench\r\nX-Part")
        sockets.append(sock)
    time.sleep(2)
    report(f"{count} partial-head connections", rss_mb(), status("Threads"))
    for sock in sockets:
        sock.close()
    time.sleep(60)
    after = rss_mb()
    report("60 s after they left", after, status("Threads"))
    print(f"  back within {after - idle:.1f} MB of idle (goal: 10 MB)")


STALLED = [
    b"Content-Length: 100000\r\n\r\n{\"name\":\"",
    b"Transfer-Encoding: chunked\r\n\r\n10\r\n{\"name\":\"",
    b"Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
]


def stalled_uploads(count, idle):
    """Uploads whose handler waits for the rest of the body, a third of each kind (by length,
    chunked, after "100 Continue"): each should cost its buffers and no thread."""
    sockets = []
    for i in range(count):
        sock = socket.create_connection(("127.0.0.1", 8080))
        sock.sendall(b"POST /create?collection=memory HTTP/1.1\r\nHost: bench\r\n" + STALLED[i % 3])
        sockets.append(sock)
    time.sleep(3)
    rss, threads = rss_mb(), status("Threads")
    report(f"{count} stalled uploads", rss, threads)
    print(f"  threads: {threads} (goal: under 150); above idle: {(rss - idle) * 1024 / count:.2f} KB "
          f"per upload (goal: at most 6 KB)")
    for sock in sockets:
        sock.close()
    time.sleep(10)
    report("10 s after they left", rss_mb(), status("Threads"))


def send(request_line, body, results, index):
    """Sends one request with `body` on a connection of its own; records the answer's status."""
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        sock.sendall(request_line + b" HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        sock.sendall(body)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        results[index] = answer.split(b" ", 2)[1]


def small_product_id():
    """Creates a small product to be updated; returns its identifier."""
    body = json.dumps({"name": "small", "brand": "b", "price": 1, "description": "d", "stock": 1}).encode()
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        sock.sendall(b"POST /create?collection=memory HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return json.loads(answer.split(b"\r\n\r\n", 1)[1])["id"]


def large_writes(kind, count, size, idle):
    """`count` concurrent creates, or updates of one product, each with a body of `size` bytes
    of description: the peak above the memory before them, against the bytes in flight."""
    request_line = b"POST /create?collection=memory"
    if kind == "updates":
        request_line = b"PUT /update?collection=memory&id=" + small_product_id().encode()
    before = rss_mb()
    report(f"before the {kind}", before)
    product = {"name": "big", "brand": "b", "price": 1, "description": "d" * size, "stock": 1}
    body = json.dumps(product).encode()
    results = [None] * count
    threads = [threading.Thread(target=send, args=(request_line, body, results, i)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # The kernel's high-water mark of resident memory: the peak itself, not a sample of it
    # (the service is fresh, so nothing before these writes went higher).
    peak = status("VmHWM") / 1024
    report(f"peak during {count} {kind} of {size // MIB} MiB", peak)
    answered = collections.Counter(r.decode() if r else "no answer" for r in results)
    print(f"  statuses: {dict(sorted(answered.items()))}")
    time.sleep(10)
    after = rss_mb()
    report("10 s after", after)
    in_flight = count * len(body) / MIB
    print(f"  peak - before: {peak - before:.1f} MB, {(peak - before) / in_flight:.2f} times the "
          f"{in_flight:.0f} MB in flight (goal: at most {2 * in_flight + 50:.0f} MB, twice that + 50)")
    print(f"  after - idle: {after - idle:.1f} MB (goal: at most 20 MB)")


def stalled_heads(count, tiny_fields, idle):
    """`count` requests, each a head of exactly 1 MiB (of about 350,000 fields "a:" when
    `tiny_fields`, else of one long field) announcing a body that never comes: what a request
    waiting for its body holds, against the bytes it sent."""
    prefix = b"POST /create?collection=memory HTTP/1.1\r\nHost: bench\r\nContent-Length: 100\r\n"
    room = MIB - len(prefix) - 2  # the empty line closes the head
    if tiny_fields:
        lines = room // 3
        fields = b"a:\n" * (lines - 1) + b"a:" + b"x" * (room - 3 * lines) + b"\n"
    else:
        lines = 1
        fields = b"a:" + b"x" * (room - 3) + b"\n"
    head = prefix + fields + b"\r\n"
    assert len(head) == MIB
    sockets = []
    for _ in range(count):
        sock = socket.create_connection(("127.0.0.1", 8080))
        sock.sendall(head)
        sockets.append(sock)
    time.sleep(3)
    rss = rss_mb()
    answered = 0
    for sock in sockets:
        try:
            answered += len(sock.recv(65536, socket.MSG_DONTWAIT)) > 0
        except BlockingIOError:
            pass
    kind = f"{lines:,} fields" if tiny_fields else "one field"
    report(f"{count} stalled 1 MiB heads of {kind}", rss, status("Threads"))
    print(f"  answered before the body: {answered} (goal: 0); above idle: {rss - idle:.1f} MB, "
          f"{(rss - idle) / count:.2f} MB per request, {(rss - idle) / (count * len(head) / MIB):.2f} "
          f"times the bytes sent (goal: at most 2.5)")
    for sock in sockets:
        sock.close()
    time.sleep(10)
    report("10 s after they left", rss_mb(), status("Threads"))


class Reader:
    """The answers of one kept-alive connection, by length or chunked."""

    def __init__(self, sock):
        self.sock, self.pending = sock, b""

    def until(self, marker):
        while marker not in self.pending:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed mid-answer")
            self.pending += chunk
        taken, self.pending = self.pending.split(marker, 1)
        return taken

    def exactly(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed mid-answer")
            self.pending += chunk
        taken, self.pending = self.pending[:count], self.pending[count:]
        return taken

    def answer(self):
        head = self.until(b"\r\n\r\n").split(b"\r\n")
        fields = {name.strip().lower(): value.strip()
                  for name, _, value in (line.partition(b":") for line in head[1:])}
        if fields.get(b"transfer-encoding") == b"chunked":
            parts = []
            while size := int(self.until(b"\r\n").split(b";")[0], 16):
                parts.append(self.exactly(size))
                self.exactly(2)
            self.until(b"\r\n")  # no trailer fields
            return head[0].split(b" ", 2)[1], b"".join(parts)
        return head[0].split(b" ", 2)[1], self.exactly(int(fields.get(b"content-length", b"0")))


def request(sock, method, target, body=b""):
    """One request on a kept-alive connection: its status and body."""
    sock.sendall(b"%s %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                 b"Content-Length: %d\r\n\r\n" % (method, target, len(body)) + body)
    return Reader(sock).answer()


def fetch_list(expected, results, index):
    """One list on a connection of its own: whether its answer is `expected`, byte for byte."""
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        status_code, body = request(sock, b"GET", b"/products?collection=lists")
    results[index] = "200, same bytes" if status_code == b"200" and body == expected else (
        f"{status_code.decode()}, {len(body)} bytes")


def list_waves(waves, products, idle_wait):
    """Fills a collection whose list is about 1 MB of JSON, then sends each wave of concurrent
    lists (one connection each) and waits `idle_wait` s with no client connected: the memory
    that the burst leaves behind, above the memory after the filling (the idle figure)."""
    product = {"name": "listed", "brand": "b", "price": 1.5, "description": "d" * 950, "stock": 1}
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        for _ in range(products):
            status_code, _ = request(sock, b"POST", b"/create?collection=lists", json.dumps(product).encode())
            assert status_code == b"201", status_code
        status_code, expected = request(sock, b"GET", b"/products?collection=lists")
        assert status_code == b"200", status_code
    time.sleep(idle_wait)
    idle = rss_mb()
    report(f"idle, {products} products stored", idle, status("Threads"))
    print(f"  each list answers {len(expected) / MIB:.2f} MiB")
    for count in waves:
        results = [None] * count
        threads = [threading.Thread(target=fetch_list, args=(expected, results, i)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        answered = collections.Counter(results)
        time.sleep(idle_wait)
        after = rss_mb()
        report(f"{idle_wait} s after {count} concurrent lists", after, status("Threads"))
        print(f"  answers: {dict(sorted(answered.items()))}; above idle: {after - idle:.1f} MB "
              f"(goal: at most 20 MB)")


def peak_mb_since_reset(reset):
    """The process's peak resident memory since the last reset (Linux keeps one peak)."""
    if reset:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return None
    return status("VmHWM") / 1024


def big_list(products, concurrent):
    """Fills a collection of `products` small products, then the peak memory of one list of
    them and of `concurrent` at once, above idle, against the bytes of the answers."""
    product = json.dumps({"name": "listed", "brand": "b", "price": 1.5, "description": "d" * 60, "stock": 1}).encode()
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        pending = b"".join(b"POST /create?collection=big HTTP/1.1\r\nHost: b\r\nContent-Length: " +
                           str(len(product)).encode() + b"\r\n\r\n" + product for _ in range(100))
        reader = Reader(sock)
        for _ in range(products // 100):
            sock.sendall(pending)
            for _ in range(100):
                status_code, _ = reader.answer()
                assert status_code == b"201", status_code
    time.sleep(2)
    idle = rss_mb()
    report(f"idle, {products} products stored", idle, status("Threads"))
    for count in (1, concurrent):
        peak_mb_since_reset(True)
        results = [None] * count
        bodies = [0] * count

        def fetch(i):
            with socket.create_connection(("127.0.0.1", 8080)) as sock:
                code, body = request(sock, b"GET", b"/products?collection=big")
            results[i] = code
            bodies[i] = len(body)
        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        peak = peak_mb_since_reset(False)
        answer_mb = sum(bodies) / 1e6
        print(f"  {count} list(s) of {products} products: answers {collections.Counter(results)}, "
              f"{answer_mb:.1f} MB in all; peak {peak - idle:.1f} MB above idle = "
              f"{(peak - idle) / answer_mb:.2f}x the answers (goal: at most 1.5x)")
        time.sleep(2)


if sys.argv[2] == "biglist":
    big_list(100000, 8)
    sys.exit(0)
if sys.argv[2] == "lists":
    # Its own idle figure: the memory once the products are stored.
    list_waves([10, 25, 50, 100], 1000, 30)
    sys.exit(0)
idle = rss_mb()
report("idle", idle, status("Threads"))
if sys.argv[2] == "heads":
    partial_heads(15_000, idle)
elif sys.argv[2] == "uploads":
    stalled_uploads(10_000, idle)
elif sys.argv[2] == "creates":
    large_writes("creates", 30, 15 * MIB, idle)
elif sys.argv[2] in ("fields", "field"):
    stalled_heads(50, sys.argv[2] == "fields", idle)
else:
    large_writes("updates", 20, 15 * MIB, idle)
