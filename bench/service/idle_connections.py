"""Opens N kept-alive connections to 127.0.0.1:PORT, makes one request on each so that each
is served, and prints the server's resident memory before and after, and per connection."""
import socket
import sys
import time

port, count, pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


def rss_kb():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


before = rss_kb()
sockets = []
for _ in range(count):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET /nothing HTTP/1.1\r\nHost: bench\r\n\r\n")
    sockets.append(sock)
for sock in sockets:
    data = b""
    while b"404 page not found\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
time.sleep(1)
after = rss_kb()
with open(f"/proc/{pid}/status") as status:
    threads = next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
print(f"idle connections: {count}, server threads: {threads}")
print(f"resident memory: {before} KB before, {after} KB with them open")
print(f"per idle connection: {(after - before) / count:.1f} KB (goal: at most 80 KB)")
for sock in sockets:
    sock.close()
