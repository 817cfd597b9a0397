#!/usr/bin/python3
"""A three-host deployment on this machine, restarted host by host under load.

Hosts are network namespaces, each with its own 127.0.0.1: the service on :8080 and, on :27017,
a forwarder to the one shared database (jongodb in a fourth namespace), standing where a local
mongos would. nginx in a fifth namespace balances over the hosts. Namespaces meet only through
Unix-domain sockets in a private directory, so every packet stays on a loopback.

While clients create and read products through nginx, each host in turn is taken out of the
balancer's reach (its socket path is removed, as its listener would close), stopped with
SIGTERM, started again and put back. Afterwards: every create answered 201 must be stored
exactly once, and no client request may fail. Prints the requests each instance served and
every error.

    tests/deployment/rolling_restart.py [--clients N] [--settle SECONDS]

Needs root (ip netns), nginx, socat, and the service built (SERVICE_BINARY, default the plain
build). Namespace names start with DEPLOY_NAMESPACE_PREFIX (default "deploy-<pid>-").
"""
import argparse
import collections
import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("SERVICE_BINARY", REPO / "build/plain/src/product-catalog-server"))
PREFIX = os.environ.get("DEPLOY_NAMESPACE_PREFIX", f"deploy-{os.getpid()}-")
HOSTS = ["host1", "host2", "host3"]
BALANCER_PORT = 8000
COLLECTION = "rolling_restart"
NGINX_CONFIG = """
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
  log_format upstreams '$upstream_addr|$status|$request_method|$msec|$request_time';
  access_log {dir}/access.log upstreams;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  upstream catalog {{
{servers}
  }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://catalog;
      # Only a failed connection is retried on another host: a request that may have reached
      # a service is never sent twice, so a create cannot be stored twice.
      proxy_next_upstream error;
      proxy_next_upstream_tries 3;
    }}
  }}
}}
"""


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


class Deployment:
    """The namespaces and the processes in them; `close` ends them all and removes the rest."""

    def __init__(self, work):
        self.work = work
        self.namespaces = []
        self.processes = []
        self.services = {}
        self.forwarders = {}

    def namespace(self, name):
        full = PREFIX + name
        run("ip", "netns", "add", full)
        self.namespaces.append(full)
        run("ip", "netns", "exec", full, "ip", "link", "set", "lo", "up")
        return full

    def spawn(self, namespace, command, log):
        process = subprocess.Popen(["ip", "netns", "exec", namespace, *command],
                                   stdin=subprocess.DEVNULL, stdout=open(self.work / log, "ab"),
                                   stderr=subprocess.STDOUT)
        self.processes.append(process)
        return process

    def wait_listening(self, namespace, port, process, seconds=30):
        """Waits until something accepts on 127.0.0.1:port inside the namespace."""
        probe = ("import socket,sys,time\n"
                 f"end=time.monotonic()+{seconds}\n"
                 "while time.monotonic()<end:\n"
                 f"  try: socket.create_connection(('127.0.0.1',{port}),0.2).close(); sys.exit(0)\n"
                 "  except OSError: time.sleep(0.02)\n"
                 "sys.exit(1)\n")
        result = subprocess.run(["ip", "netns", "exec", namespace, "/usr/bin/python3", "-c", probe])
        if result.returncode != 0 or process.poll() is not None:
            raise RuntimeError(f"nothing listens on {namespace} 127.0.0.1:{port}")

    def wait_path(self, path, seconds=10):
        end = time.monotonic() + seconds
        while not path.exists():
            if time.monotonic() > end:
                raise RuntimeError(f"{path} did not appear")
            time.sleep(0.02)

    def start_database(self):
        jongodb = run(str(REPO / "scripts/jongodb.sh"), "install", capture_output=True,
                      text=True).stdout.strip()
        namespace = self.namespace("db")
        process = self.spawn(namespace, [jongodb, "--host=127.0.0.1", "--port=27017"], "db.log")
        self.wait_listening(namespace, 27017, process)
        self.spawn(namespace, ["socat", f"UNIX-LISTEN:{self.work}/db.sock,fork,backlog=4096",
                               "TCP:127.0.0.1:27017"], "db-forwarder.log")
        self.wait_path(self.work / "db.sock")

    def start_host(self, host):
        namespace = self.namespace(host)
        # The host's "local mongos": 127.0.0.1:27017 leads to the shared database.
        database = self.spawn(namespace, ["socat", "TCP-LISTEN:27017,bind=127.0.0.1,fork,reuseaddr",
                                          f"UNIX-CONNECT:{self.work}/db.sock"], f"{host}-db.log")
        self.wait_listening(namespace, 27017, database)
        self.start_service(host)

    def start_service(self, host):
        namespace = PREFIX + host
        service = self.spawn(namespace, [str(BINARY)], f"{host}-service.log")
        self.wait_listening(namespace, 8080, service)
        # The host's port 8080 as the balancer sees it.
        socket_path = self.work / f"{host}.sock"
        self.forwarders[host] = self.spawn(namespace, ["socat", f"UNIX-LISTEN:{socket_path},fork,mode=666,backlog=4096",
                                                       "TCP:127.0.0.1:8080"], f"{host}-forwarder.log")
        self.wait_path(socket_path)
        self.services[host] = service

    def restart(self, host):
        """One rolling step: the host's listener goes away (new connections are refused and
        nginx tries the next host), SIGTERM, wait for the exit, start again."""
        (self.work / f"{host}.sock").unlink()
        # Connections that the forwarder had queued before its path went away reach the service
        # before it stops accepting, as a balancer's drain would let them.
        self.wait_forwarder_drained(host)
        service = self.services.pop(host)
        signalled = time.time()
        service.send_signal(signal.SIGTERM)
        status = service.wait(30)
        stopped_in = time.time() - signalled
        forwarder = self.forwarders.pop(host)
        forwarder.terminate()
        forwarder.wait(10)
        self.start_service(host)
        return status, stopped_in, signalled

    def wait_forwarder_drained(self, host, seconds=10):
        """Waits until the host's forwarder has no connection queued and each of its children
        (one per connection) is connected to the service."""
        namespace = PREFIX + host
        forwarder = self.forwarders[host].pid  # `ip netns exec` runs socat in its own place
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            queued = subprocess.run(["ip", "netns", "exec", namespace, "ss", "-Hxl", "src",
                                     str(self.work / f"{host}.sock")],
                                    capture_output=True, text=True, check=True).stdout.split()
            connected = subprocess.run(["ip", "netns", "exec", namespace, "ss", "-Htnp", "state",
                                        "established", "dst", "127.0.0.1:8080"],
                                       capture_output=True, text=True, check=True).stdout
            pids = {int(pid) for pid in re.findall(r"pid=(\d+)", connected)}
            # ss: netid, state, then Recv-Q: the connections waiting to be accepted.
            if queued and queued[2] == "0" and children_of(forwarder) <= pids:
                return
            time.sleep(0.01)
        raise RuntimeError(f"the forwarder of {host} still holds connections")

    def start_balancer(self):
        namespace = self.namespace("lb")
        servers = "\n".join(f"    server unix:{self.work}/{host}.sock max_fails=1 fail_timeout=1s;"
                            for host in HOSTS)
        config = self.work / "nginx.conf"
        config.write_text(NGINX_CONFIG.format(dir=self.work, servers=servers, port=BALANCER_PORT))
        process = self.spawn(namespace, ["nginx", "-c", str(config), "-p", str(self.work)], "nginx.log")
        self.wait_listening(namespace, BALANCER_PORT, process)
        return namespace

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for namespace in self.namespaces:
            subprocess.run(["ip", "netns", "delete", namespace])


def children_of(pid):
    children = set()
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and \
                    int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1]) == pid:
                children.add(int(entry.name))
        except (OSError, IndexError):
            pass  # gone meanwhile
    return children


# ---- the clients (run inside the balancer's namespace) ------------------------------------

def client(number, stop, results):
    """Creates products, reads back its own and now and then lists them all (a longer
    request, so that some are in progress when a host is stopped), on one kept-alive
    connection to nginx."""
    rng = random.Random(number)
    connection = http.client.HTTPConnection("127.0.0.1", BALANCER_PORT, timeout=30)
    created, errors, served = [], collections.Counter(), 0
    sequence = 0
    while not stop.is_set():
        draw = rng.random()
        if created and draw < 0.1:
            method, target, body = "GET", f"/products?collection={COLLECTION}", None
        elif created and draw < 0.4:
            method, target, body = "GET", f"/get?id={rng.choice(created)[1]}&collection={COLLECTION}", None
        else:
            sequence += 1
            token = f"client{number}-{sequence}"
            method, target = "POST", f"/create?collection={COLLECTION}"
            body = json.dumps({"name": token, "price": sequence, "stock": number})
        try:
            connection.request(method, target, body)
            response = connection.getresponse()
            answer = response.read()
        except (OSError, http.client.HTTPException) as error:
            errors[f"{method} {type(error).__name__}"] += 1
            connection.close()
            continue
        served += 1
        expected = 201 if method == "POST" else 200
        if response.status != expected:
            errors[f"{method} {response.status} {answer[:60]!r}"] += 1
        elif method == "POST":
            created.append((token, json.loads(answer)["id"]))
    connection.close()
    results[number] = {"created": created, "errors": errors, "served": served}


def load(clients, stop_file, out_file):
    stop, results = threading.Event(), {}
    threads = [threading.Thread(target=client, args=(n, stop, results)) for n in range(clients)]
    for thread in threads:
        thread.start()
    while not Path(stop_file).exists():
        time.sleep(0.05)
    stop.set()
    for thread in threads:
        thread.join()
    errors = collections.Counter()
    for result in results.values():
        errors.update(result["errors"])
    Path(out_file).write_text(json.dumps({
        "created": [pair for result in results.values() for pair in result["created"]],
        "answered": sum(result["served"] for result in results.values()),
        "errors": errors,
    }))


# ---- the check ---------------------------------------------------------------------------

def stored_names(work):
    """The `name` of every stored document, through the database's socket file."""
    import pymongo
    client = pymongo.MongoClient(f"mongodb://{str(work / 'db.sock').replace('/', '%2F')}",
                                 directConnection=True, serverSelectionTimeoutMS=10000)
    try:
        return collections.Counter(d["name"] for d in client["rozavuvada_vora"][COLLECTION].find({}, {"name": 1}))
    finally:
        client.close()


def served_per_instance(work, signalled):
    """Answers per instance and status, requests retried on another host, and per restart
    the requests that the stopped instance had in progress when it got SIGTERM."""
    served, retried, in_progress = collections.Counter(), 0, collections.Counter()
    for line in (work / "access.log").read_text().splitlines():
        upstreams, status, _, ended, took = line.split("|")
        tried = [u.strip() for u in upstreams.split(",")]
        retried += len(tried) > 1
        host = Path(tried[-1].removeprefix("unix:")).stem
        served[f"{host} {status}"] += 1
        if host in signalled and float(ended) - float(took) <= signalled[host] < float(ended):
            in_progress[f"{host} {status}"] += 1
    return served, retried, in_progress


def balancer_errors(work):
    """nginx's reasons, without the parts that differ per request."""
    reasons = collections.Counter()
    for line in (work / "nginx-error.log").read_text().splitlines():
        match = re.search(r"\] \d+#\d+: \*?\d* ?(.*?)(, client:|$)", line)
        if match:
            reasons[re.sub(r"\(\d+: ", "(", match.group(1))] += 1
    return reasons


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--settle", type=float, default=1.5, help="load time before, between and after restarts")
    parser.add_argument("--load", nargs=2, metavar=("STOP_FILE", "OUT_FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.load:
        return load(args.clients, *args.load)

    for tool in ("nginx", "socat", "ip"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    work = Path(tempfile.mkdtemp(prefix="deploy-", dir="/tmp"))
    work.chmod(0o711)  # nginx's workers run unprivileged and must reach the host sockets
    deployment = Deployment(work)
    try:
        started = time.monotonic()
        deployment.start_database()
        for host in HOSTS:
            deployment.start_host(host)
        balancer = deployment.start_balancer()
        clients = deployment.spawn(balancer, ["/usr/bin/python3", __file__, "--clients", str(args.clients),
                                              "--load", str(work / "stop"), str(work / "load.json")], "clients.log")
        time.sleep(args.settle)
        stops, signalled = [], {}
        for host in HOSTS:
            status, seconds, signalled[host] = deployment.restart(host)
            stops.append(status)
            print(f"restarted {host}: exit status {status} after {seconds:.2f} s")
            time.sleep(args.settle)
        (work / "stop").touch()
        clients.wait(60)
        result = json.loads((work / "load.json").read_text())
        names = stored_names(work)
        served, retried, in_progress = served_per_instance(work, signalled)
        elapsed = time.monotonic() - started
    finally:
        deployment.close()

    answered = {token for token, _ in result["created"]}
    not_once = sorted(token for token in answered if names[token] != 1)
    unanswered = sorted(set(names) - answered)
    print(f"{result['answered']} requests answered by nginx to {args.clients} clients in {elapsed:.1f} s, "
          f"{len(answered)} creates answered 201, {retried} requests retried on another host")
    for instance, count in sorted(served.items()):
        print(f"  served by {instance}: {count}")
    print(f"requests in progress on an instance when it got SIGTERM: {sum(in_progress.values())}")
    for instance, count in sorted(in_progress.items()):
        print(f"  {instance}: {count}")
    print(f"client errors: {sum(result['errors'].values())}")
    for error, count in sorted(result["errors"].items()):
        print(f"  {count} x {error}")
    print(f"creates answered 201 but not stored exactly once: {len(not_once)} {not_once[:5]}")
    print(f"documents stored whose create was not answered 201: {len(unanswered)} {unanswered[:5]}")
    print(f"exit statuses after SIGTERM: {stops}")
    failures = [not_once, result["errors"], [s for s in stops if s != 0]]
    failed = sum(1 for f in failures if f)
    if failed:
        print(f"why the balancer failed requests (from {work}/nginx-error.log):")
        for reason, count in balancer_errors(work).most_common(6):
            print(f"  {count} x {reason}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{len(failures) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
