#!/usr/bin/python3
"""An HTTPS release-manifest server for the update check's tests, on 127.0.0.1.

usage: update_server.py DIR

Makes a test certificate authority and a certificate for 127.0.0.1 signed by it, writes the
authority to DIR/ca.pem, binds an ephemeral port, prints it ("PORT\\n") and serves until killed.
GET /CASE/desktop-release.json answers by CASE:
  ok          a valid manifest (latest 0.1.20) when the request carries "accept: application/json"
              and "user-agent: Orbalune/0.1.19", else 400
  missing     404
  exact       200, a valid manifest padded with spaces to exactly 16,384 bytes
  over        200, the same padded to 16,385 bytes (with its Content-Length)
  over-chunked 200, 16,385 bytes in chunks, no Content-Length
  announced   200 announcing Content-Length 20000, then nothing for 20 s
  silent      reads the request and answers nothing for 20 s
  to-http     302 to the plain-http address of "ok"
"""
import datetime
import http.server
import socketserver
import ssl
import sys
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

DIR = sys.argv[1]
LIMIT = 16384
MANIFEST = ('{"schemaVersion":1,"publishedAt":"2026-02-03T04:05:06Z","channels":{'
            '"macos":{"latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0"},'
            '"windowsStandalone":{"latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0"},'
            '"windowsStandaloneX86":{"latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0"},'
            '"windowsStore":{"latestVersion":"0.1.20","minimumSupportedVersion":"0.1.0"}}}')


def certificates():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Orbalune test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(DIR + "/ca.pem", "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(DIR + "/server.pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def padded(size):
    return (MANIFEST + " " * (size - len(MANIFEST))).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, length=True):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if length:
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(body), 1000):
                part = body[i:i + 1000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        case = self.path.split("/")[1]
        if not self.path.endswith("/desktop-release.json"):
            self.send_body(404, b"{}")
        elif case == "ok":
            good = (self.headers.get("accept") == "application/json"
                    and self.headers.get("user-agent") == "Orbalune/0.1.19")
            self.send_body(200 if good else 400, MANIFEST.encode())
        elif case == "missing":
            self.send_body(404, b'{"error":"not found"}')
        elif case == "exact":
            self.send_body(200, padded(LIMIT))
        elif case == "over":
            self.send_body(200, padded(LIMIT + 1))
        elif case == "over-chunked":
            self.send_body(200, padded(LIMIT + 1), length=False)
        elif case == "announced":
            self.send_response(200)
            self.send_header("Content-Length", "20000")
            self.end_headers()
            self.wfile.flush()
            time.sleep(20)
        elif case == "silent":
            time.sleep(20)
        elif case == "to-http":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:%d/ok/desktop-release.json" % PORT)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_body(404, b"{}")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


certificates()
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(DIR + "/server.pem")
server = Server(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
PORT = server.server_address[1]
print(PORT, flush=True)
server.serve_forever()
