"""Measures the service process PID (see memory.sh): partial-head connections, then large
creates. Prints one line per figure, with the goals of the connection layer."""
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


def partial_heads(count):
    idle = rss_mb()
    report("idle", idle, status("Threads"))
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
    return idle


def create(body, results, index):
    with socket.create_connection(("127.0.0.1", 8080)) as sock:
        sock.sendall(b"POST /create?collection=memory HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        sock.sendall(body)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
        results[index] = answer.split(b" ", 2)[1]


def large_creates(count, size, idle):
    before = rss_mb()
    report("before the creates", before)
    product = {"name": "big", "brand": "b", "price": 1, "description": "d" * size, "stock": 1}
    body = json.dumps(product).encode()
    results = [None] * count
    peak = before
    threads = [threading.Thread(target=create, args=(body, results, i)) for i in range(count)]
    for thread in threads:
        thread.start()
    while any(thread.is_alive() for thread in threads):
        peak = max(peak, rss_mb())
        time.sleep(0.05)
    for thread in threads:
        thread.join()
    report(f"peak during {count} creates of {size // MIB} MiB", peak)
    print(f"  statuses: {sorted(set(r.decode() for r in results if r))}")
    time.sleep(10)
    after = rss_mb()
    report("10 s after", after)
    in_flight = count * len(body) / MIB
    print(f"  peak - before: {peak - before:.1f} MB (goal: at most {2 * in_flight + 50:.0f} MB, "
          f"twice the {in_flight:.0f} MB in flight + 50)")
    print(f"  after - idle: {after - idle:.1f} MB (goal: at most 20 MB)")


large_creates(30, 15 * MIB, partial_heads(15_000))
