"""More clients than descriptors: WORKERS processes (each from a loopback address of its own, so
that the client ports do not run out) open CLIENTS kept-alive connections in all, batch by batch,
each making one request and keeping the connection; meanwhile kept-alive clients list a
collection in a loop. Then fresh clients list it one after another. Prints the time from
connect to answer of every client (the fill and the fresh ones), the lists that failed, which
connections the service closed (they must be the ones answered first), and the metrics.

Usage: descriptor_limit.py SERVICE_PID [CLIENTS] [WORKERS]  (the service on 8080, its metrics
listener on 9464, against a database with room for the lists)."""
import json
import multiprocessing
import re
import select
import socket
import sys
import threading
import time

SERVICE = ("127.0.0.1", 8080)
METRICS = ("127.0.0.1", 9464)
BATCH = 500
LISTERS = 120
FRESH = 300
PRODUCTS = 50
IP_BIND_ADDRESS_NO_PORT = 24  # linux/in.h
COLLECTION = f"fds{time.monotonic_ns()}"


def read_answer(sock, buffered=b""):
    """(status, whole answer) of one answer framed by Content-Length or chunked; (None, data) at
    the connection's end."""
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    if b"transfer-encoding: chunked" in head.lower():
        while not rest.endswith(b"\r\n0\r\n\r\n") and rest != b"0\r\n\r\n":
            chunk = sock.recv(65536)
            if not chunk:
                return None, data
            rest += chunk
        return status, head + rest
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None, data
        rest += chunk
    return status, head + rest


def request(sock, method, target, body=b""):
    sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: bench\r\n"
                 f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
    return read_answer(sock)


def fill(source, count, phases, results):
    """Opens `count` connections from `source`, BATCH at a time; reports each one's time to its
    answer, and, once the fresh clients have been served, which of them the service closed."""
    phases.wait()  # all start together
    sockets, answered, waits, failures = [], [], [], 0
    for first in range(0, count, BATCH):
        batch = []
        for _ in range(min(BATCH, count - first)):
            sock = socket.socket()
            # The port is chosen at connect, for this destination only: ports bound at bind
            # would be taken from every other connection of the machine.
            sock.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            sock.bind((source, 0))
            sock.settimeout(60)
            began = time.monotonic()
            sock.connect(SERVICE)
            sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: bench\r\n\r\n")
            batch.append((sock, began))
        for sock, began in batch:
            status, _ = read_answer(sock)
            now = time.monotonic()
            failures += status != 404
            waits.append(now - began)
            answered.append(now)
            sockets.append(sock)
    phases.wait()  # filled
    phases.wait()  # the fresh clients have been served
    poller = select.poll()
    for sock in sockets:
        poller.register(sock.fileno(), select.POLLIN)
    closed = {fd for fd, _ in poller.poll(0)}
    results.put((waits, failures, [(t, sock.fileno() in closed) for t, sock in zip(answered, sockets)]))
    phases.wait()  # looked at
    for sock in sockets:
        sock.close()


def lister(stop, outcome):
    """Lists the collection in a loop on one kept-alive connection (a new one if closed)."""
    sock = socket.create_connection(SERVICE, timeout=30)
    while not stop.is_set():
        status, answer = request(sock, "GET", f"/products?collection={COLLECTION}")
        if status is None:
            outcome["reconnected"] += 1
            sock.close()
            sock = socket.create_connection(SERVICE, timeout=30)
        elif status == 200 and answer.count(b'"name"') == PRODUCTS:
            outcome["ok"] += 1
        else:
            outcome["failed"] += 1
    sock.close()


def metrics():
    with socket.create_connection(METRICS, timeout=30) as sock:
        status, answer = request(sock, "GET", "/metrics")
    return {name: float(value) for name, value in
            re.findall(r"^([a-z_]+(?:\{[^}]*\})?) (\S+)$", answer.decode(), re.M)}


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    pid = int(sys.argv[1])
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 30_000
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    with socket.create_connection(SERVICE) as sock:
        for i in range(PRODUCTS):
            body = json.dumps({"name": f"p{i}", "price": 1.0, "stock": i}).encode()
            assert request(sock, "POST", f"/create?collection={COLLECTION}", body)[0] == 201
    before = metrics()
    share = int(before.get("product_catalog_http_max_connections", 0))
    print(f"descriptor limit {int(before['process_max_fds'])}, client connections at most {share}, "
          f"{clients} clients from {workers} processes, {LISTERS} clients listing meanwhile")

    phases = multiprocessing.Barrier(workers + 1)
    results = multiprocessing.Queue()
    processes = [multiprocessing.Process(target=fill, args=(f"127.0.0.{2 + w}", clients // workers,
                                                            phases, results))
                 for w in range(workers)]
    for process in processes:
        process.start()
    stop = threading.Event()
    outcome = {"ok": 0, "failed": 0, "reconnected": 0}
    listers = [threading.Thread(target=lister, args=(stop, outcome)) for _ in range(LISTERS)]
    for thread in listers:
        thread.start()
    filled_event = threading.Event()
    readiness = []

    def probe():
        while not filled_event.wait(0.5):
            with socket.create_connection(METRICS, timeout=30) as sock:
                readiness.append(request(sock, "GET", "/readyz")[0])

    prober = threading.Thread(target=probe)
    phases.wait()
    began = time.monotonic()
    prober.start()
    phases.wait()
    filled = time.monotonic() - began
    filled_event.set()
    prober.join()

    fresh_waits, fresh_failures = [], 0
    for _ in range(FRESH):
        start = time.monotonic()
        with socket.create_connection(SERVICE, timeout=30) as sock:
            status, answer = request(sock, "GET", f"/products?collection={COLLECTION}")
        fresh_waits.append(time.monotonic() - start)
        fresh_failures += status != 200 or answer.count(b'"name"') != PRODUCTS
    phases.wait()
    gathered = [results.get(timeout=120) for _ in range(workers)]
    stop.set()
    for thread in listers:
        thread.join()
    after = metrics()
    phases.wait()
    for process in processes:
        process.join()

    waits = [w for ws, _, _ in gathered for w in ws]
    fill_failures = sum(f for _, f, _ in gathered)
    marks = sorted(mark for _, _, ms in gathered for mark in ms)
    closed = [t for t, shut in marks if shut]
    still_open = [t for t, shut in marks if not shut]
    # Client-side times: a batch's answers are read one after another, so neighbours may swap.
    younger = [t - still_open[0] for t in closed if still_open and t > still_open[0]]
    print(f"fill: {len(waits)} clients in {filled:.1f} s, connect to answer median "
          f"{percentile(waits, 0.5) * 1000:.1f} ms, p99 {percentile(waits, 0.99) * 1000:.1f} ms, "
          f"max {max(waits) * 1000:.1f} ms; {fill_failures} not answered 404")
    print(f"fresh clients after the fill: {FRESH} lists, median "
          f"{percentile(fresh_waits, 0.5) * 1000:.1f} ms, max {max(fresh_waits) * 1000:.1f} ms, "
          f"{sum(w > 1 for w in fresh_waits)} over 1 s, {fresh_failures} failed")
    print(f"lists meanwhile: {outcome['ok']} answered in full, {outcome['failed']} failed, "
          f"{outcome['reconnected']} connections closed between lists")
    print(f"closed by the service: {len(closed)} of the fill's connections, {len(still_open)} "
          f"open; closed ones answered after the oldest open one: {len(younger)}"
          f"{f', at most {max(younger) * 1000:.1f} ms after it' if younger else ''}")
    print(f"/readyz during the fill: {readiness.count(200)} of {len(readiness)} answered 200")
    failed_commands = {k: v - before.get(k, 0) for k, v in after.items()
                       if ('outcome="network_error"' in k or 'outcome="deadline"' in k)
                       and v - before.get(k, 0)}
    print(f"metrics: idle connections closed {int(after.get('product_catalog_http_idle_connections_closed_total', 0))}, "
          f"open descriptors {int(after['process_open_fds'])}, database connections "
          f"{int(after['product_catalog_database_connections'])}, "
          f"deadline expiries {int(after['product_catalog_database_deadline_expiries_total'] - before['product_catalog_database_deadline_expiries_total'])}, "
          f"failed commands {failed_commands or 0}")
    with open(f"/proc/{pid}/status") as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    print(f"service resident memory {rss / 1024:.1f} MB")


if __name__ == "__main__":
    main()
