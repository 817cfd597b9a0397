"""TLS for the end-to-end tests: certificate authorities and certificates made with openssl in
a temporary directory, and a TLS front (socat) before a plain-text database peer.

    authority = CertificateAuthority(directory, "catalog-test-ca")
    server = authority.issue("localhost", dns=["localhost"], ips=["127.0.0.1"])
    with TlsFront(27018, server.pem) as front:       # TLS on 27018, plain text to 27017
        ...mongodb://localhost:27018/?tls=true&tlsCAFile=<authority.certificate>...

Certificates use P-256 keys (quick to make) and last two days. A front given `client_ca`
asks every client for a certificate signed by it and refuses a connection without one.
"""
import collections
import os
import signal
import socket
import subprocess

import bson

from conftest import port_open, wait_until

# A certificate with its key: `certificate` and `key` apart, `pem` both in one file (the form
# socat's cert= and the driver's tlsCertificateKeyFile take).
Issued = collections.namedtuple("Issued", "certificate key pem")


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"openssl {' '.join(args)}: {done.stderr}"


class CertificateAuthority:
    """A self-signed CA that issues server and client certificates."""

    def __init__(self, directory, name):
        self.directory = str(directory)
        self.name = name
        os.makedirs(self.directory, exist_ok=True)
        self.key = os.path.join(self.directory, f"{name}.key")
        self.certificate = os.path.join(self.directory, f"{name}.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.key, "-out", self.certificate, "-days", "2",
                 "-subj", f"/CN={name}", "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.directory)

    def issue(self, common_name, dns=(), ips=(), usage="serverAuth", key_password=None):
        """A certificate for `common_name` with these subject alternative names, signed here.
        `usage` is the extended key usage: "serverAuth" or "clientAuth"; with `key_password`
        the key is stored encrypted with it (AES-256)."""
        stem = os.path.join(self.directory, f"{self.name}-{common_name}-{usage}")
        key, request, certificate = stem + ".key", stem + ".csr", stem + ".crt"
        extensions = stem + ".ext"
        names = [f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips]
        with open(extensions, "w") as out:
            out.write("basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      f"extendedKeyUsage={usage}\n")
            if names:
                out.write(f"subjectAltName={','.join(names)}\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key, "-out", request, "-subj", f"/CN={common_name}",
                 cwd=self.directory)
        _openssl("x509", "-req", "-in", request, "-CA", self.certificate, "-CAkey", self.key,
                 "-CAcreateserial", "-out", certificate, "-days", "2", "-extfile", extensions,
                 cwd=self.directory)
        if key_password is not None:
            _openssl("pkey", "-in", key, "-out", key + ".enc", "-aes256", "-passout",
                     f"pass:{key_password}", cwd=self.directory)
            os.replace(key + ".enc", key)
        pem = stem + ".pem"
        with open(pem, "w") as out:
            for part in (certificate, key):
                with open(part) as source:
                    out.write(source.read())
        return Issued(certificate, key, pem)


class TlsFront:
    """socat answering TLS on 127.0.0.1:`port` and passing the plain text to `target`."""

    def __init__(self, port, server_pem, target=27017, client_ca=None):
        self.port = port
        options = [f"OPENSSL-LISTEN:{port}", "bind=127.0.0.1", "fork", "reuseaddr",
                   f"cert={server_pem}"]
        options += [f"cafile={client_ca}", "verify=1"] if client_ca else ["verify=0"]
        self.command = ["socat", ",".join(options), f"TCP:127.0.0.1:{target}"]
        self.process = None

    def start(self):
        assert wait_until(lambda: not port_open(self.port), 10), f"port {self.port} is taken"
        # Its own process group: the children that serve each connection end with it.
        self.process = subprocess.Popen(self.command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        assert wait_until(lambda: port_open(self.port) or self.process.poll() is not None, 10)
        assert self.process.poll() is None, self.process.stderr.read().decode()
        return self

    def stop(self):
        if self.process is None:
            return
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.process.stderr.close()
        self.process = None
        assert wait_until(lambda: not port_open(self.port), 10), f"port {self.port} stays open"

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def speaks_plain_text(port):
    """Whether a plain-text hello gets a plain-text answer on `port` (a TLS front gives none)."""
    hello = bson.encode({"hello": 1, "$db": "admin"})
    message = (0).to_bytes(4, "little") + b"\x00" + hello
    header = (16 + len(message)).to_bytes(4, "little") + (1).to_bytes(4, "little") + \
        (0).to_bytes(4, "little") + (2013).to_bytes(4, "little")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as sock:
            sock.sendall(header + message)
            answer = sock.recv(16)
    except OSError:
        return False
    return len(answer) >= 16 and int.from_bytes(answer[12:16], "little") == 2013
