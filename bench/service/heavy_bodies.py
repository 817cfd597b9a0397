"""Cheap requests beside heavy bodies: SENDERS clients post 15 MiB JSON bodies that parse whole
and then fail (a price that is text), over and over, while a probe asks for a 404 on a fresh
connection, one after another, for DURATION seconds. Prints the probe's median, p99 and
maximum in milliseconds, against the service and then against nginx under the same load.

Usage: /usr/bin/python3 heavy_bodies.py SERVICE_PORT NGINX_PORT [SENDERS] [DURATION]"""
import socket
import statistics
import sys
import threading
import time

BODY = b'{"name": "' + b"x" * (15 * 1024 * 1024 - 40) + b'", "price": "text"}'


def read_answer(sock):
    """Reads one answer with a Content-Length body; gives its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ")[1])


def send_heavy(port, stop, counts):
    target = b"/create?collection=heavy_bodies"
    head = (b"POST " + target + b" HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(BODY)).encode() + b"\r\n\r\n")
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                while not stop.is_set():
                    sock.sendall(head)
                    sock.sendall(BODY)
                    read_answer(sock)
                    counts.append(1)
        except OSError:
            time.sleep(0.01)


def probe(port, duration):
    latencies = []
    end = time.monotonic() + duration
    while time.monotonic() < end:
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
            sock.sendall(b"GET /nothing-here HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            status = read_answer(sock)
        latencies.append((time.monotonic() - start) * 1000)
        assert status == 404, status
        time.sleep(0.005)
    return latencies


def measure(port, senders, duration):
    stop = threading.Event()
    counts = []
    threads = [threading.Thread(target=send_heavy, args=(port, stop, counts)) for _ in range(senders)]
    for thread in threads:
        thread.start()
    time.sleep(1)  # the senders are under way
    latencies = probe(port, duration)
    stop.set()
    for thread in threads:
        thread.join()
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return statistics.median(latencies), p99, latencies[-1], len(latencies), len(counts)


def main():
    service_port, nginx_port = int(sys.argv[1]), int(sys.argv[2])
    senders = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    duration = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    results = {}
    for name, port in (("service", service_port), ("nginx", nginx_port)):
        results[name] = measure(port, senders, duration)
        median, p99, most, probes, bodies = results[name]
        print(f"{name:8} 404 beside {senders} senders of 15 MiB: median {median:.2f} ms, p99 {p99:.2f} ms, "
              f"max {most:.2f} ms ({probes} probes, {bodies} bodies answered)")
    ours, theirs = results["service"], results["nginx"]
    print(f"ratio to nginx: median {ours[0] / theirs[0]:.2f}, p99 {ours[1] / theirs[1]:.2f}")


if __name__ == "__main__":
    main()
