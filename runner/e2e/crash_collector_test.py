"""Tests of crash_collector with Python's own HTTP and TLS clients (and curl
where it is installed): no Wine. The mount namespace case needs root."""

import http.client
import os
import random
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import crash_collector  # noqa: E402
from crash_collector import FILE_FIELD, CrashCollector, ThrowawayCa  # noqa: E402

FIELDS = {"prod": "VELKO", "ver": "1.6.0+2056", "plat": "Windows x64",
          "guid": "0f8fad5b-d9cb-469f-a165-70867728950e"}
DUMP_NAME = "VELKO-20261216T163640Z-4242.dmp"
BOUNDARY = "velko-test-7d1f0c2a9b"
MULTIPART = f"multipart/form-data; boundary={BOUNDARY}"
# How long a client waits for an answer that is due now.
TIMEOUT = 10


def part(name: str, data: bytes, filename=None, content_type=None) -> bytes:
    """One body part as RFC 7578 writes it, delimiter line first."""
    disposition = f'form-data; name="{name}"'
    if filename is not None:
        disposition += f'; filename="{filename}"'
    head = f"--{BOUNDARY}\r\nContent-Disposition: {disposition}\r\n"
    if content_type:
        head += f"Content-Type: {content_type}\r\n"
    return head.encode() + b"\r\n" + data + b"\r\n"


def multipart(fields: dict, dump: bytes, filename=DUMP_NAME) -> bytes:
    """The body a crash upload sends: the text fields, then the dump."""
    body = b"".join(part(name, value.encode()) for name, value in fields.items())
    body += part(FILE_FIELD, dump, filename, "application/octet-stream")
    assert f"\r\n--{BOUNDARY}".encode() not in b"\r\n" + dump, "the dump holds the boundary"
    return body + f"--{BOUNDARY}--\r\n".encode()


def answer_of(response: http.client.HTTPResponse):
    return response.status, response.read().decode()


def exchange(port: int, request: bytes):
    """Sends raw request bytes, ends the sending side, returns (status, body).
    A Host header "127.0.0.1" gets the collector's port."""
    request = request.replace(b"\r\nHost: 127.0.0.1\r\n",
                              f"\r\nHost: 127.0.0.1:{port}\r\n".encode(), 1)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as connection:
        connection.sendall(request)
        connection.shutdown(socket.SHUT_WR)
        response = http.client.HTTPResponse(connection)
        response.begin()
        return answer_of(response)


def raw_post(body: bytes, content_type=MULTIPART, length=None, extra="") -> bytes:
    length = len(body) if length is None else length
    return (f"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {content_type}\r\n"
            f"Content-Length: {length}\r\n{extra}\r\n").encode() + body


class UploadTest(unittest.TestCase):

    def test_uploads_are_recorded_as_sent(self):
        # Dump bytes that a line-based multipart parser could take apart.
        dumps = {
            "lines that look like delimiters and headers": (
                b"MDMP\x93\xa7\0\0\r\n--velko-test-7d1f0c2a\r\n--other--\r\n"
                b"Content-Disposition: form-data; name=\"prod\"\r\n\r\n\n\r\r\n--\r\n\xff"),
            "ends in CR": b"MDMP\r",
            "ends in CR LF": b"MDMP\r\n",
            "ends in LF": b"MDMP\n\n",
            "empty": b"",
            "one megabyte": random.Random(7).randbytes(1 << 20),
        }
        with CrashCollector() as collector:
            # One HTTP/1.1 connection carries all of them, as a keep-alive client sends them.
            client = http.client.HTTPConnection("127.0.0.1", collector.port, timeout=TIMEOUT)
            for n, (case, dump) in enumerate(dumps.items(), start=1):
                with self.subTest(case):
                    client.request("POST", "/submit?guid=x", multipart(FIELDS, dump),
                                   {"Content-Type": MULTIPART})
                    self.assertEqual(answer_of(client.getresponse()), (200, f"report-{n}"))
                    upload = collector.wait_for_uploads(n, TIMEOUT)[-1]
                    self.assertEqual(upload.path, "/submit?guid=x")
                    self.assertEqual(upload.headers["content-type"], MULTIPART)
                    self.assertEqual(upload.fields, FIELDS)
                    self.assertEqual(upload.file, crash_collector.FilePart(
                        FILE_FIELD, DUMP_NAME, "application/octet-stream", dump))
                    self.assertEqual((upload.answer, upload.reply), ("ok", f"report-{n}"))
            client.close()
            self.assertEqual(collector.connections, 1)
            self.assertEqual(collector.rejected, [])

    def test_answer_modes_and_close(self):
        body = multipart(FIELDS, b"MDMP")
        with CrashCollector(answer="error") as collector:
            client = http.client.HTTPConnection("127.0.0.1", collector.port, timeout=TIMEOUT)
            client.request("POST", "/submit", body, {"Content-Type": MULTIPART})
            self.assertEqual(answer_of(client.getresponse())[0], 500)

            collector.answer = "hang"
            hanging = http.client.HTTPConnection("127.0.0.1", collector.port, timeout=0.5)
            hanging.request("POST", "/submit", body, {"Content-Type": MULTIPART})
            with self.assertRaises(TimeoutError):
                hanging.getresponse()

            collector.answer = "ok"
            client.request("POST", "/submit", body, {"Content-Type": MULTIPART})
            self.assertEqual(answer_of(client.getresponse()), (200, "report-3"))

            uploads = collector.wait_for_uploads(3, TIMEOUT)
            self.assertEqual([(u.answer, u.reply) for u in uploads],
                             [("error", None), ("hang", None), ("ok", "report-3")])
            with self.assertRaisesRegex(AssertionError, r"4 upload.*: 2 connection"):
                collector.wait_for_uploads(4, 0.1)
            idle = socket.create_connection(("127.0.0.1", collector.port), timeout=TIMEOUT)
            collector.wait_for_connections(3, TIMEOUT)

        # Closing ended every connection: the hanging one without an answer,
        # the idle one and the keep-alive one with their sockets.
        hanging.sock.settimeout(TIMEOUT)
        with self.assertRaises(http.client.RemoteDisconnected):
            hanging.getresponse()
        self.assertEqual(idle.recv(1), b"")
        idle.close()
        client.close()

    def test_malformed_requests_are_refused(self):
        dump = part(FILE_FIELD, b"MDMP", DUMP_NAME, "application/octet-stream")
        prod = part("prod", b"VELKO")
        close = f"--{BOUNDARY}--\r\n".encode()
        cases = [
            ("not POST", b"GET /submit HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "method GET"),
            ("not multipart", raw_post(b"MDMP", "application/octet-stream"),
             "not multipart/form-data"),
            ("no boundary", raw_post(dump + close, "multipart/form-data"), "names no boundary"),
            ("another boundary in the body", raw_post(
                (dump + close).replace(BOUNDARY.encode(), b"other")), "malformed multipart"),
            ("no Content-Length", b"POST /submit HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Transfer-Encoding: chunked\r\nContent-Type: " + MULTIPART.encode() +
             b"\r\n\r\n4\r\nMDMP\r\n0\r\n\r\n", "no Content-Length (Transfer-Encoding: chunked)"),
            ("Content-Length no size", raw_post(dump + close, length="-5"), "is no size"),
            ("body cut short", raw_post(dump + close, length=len(dump + close) + 10),
             f"cut short: {len(dump + close)} of {len(dump + close) + 10} bytes"),
            ("body too large", raw_post(b"", length=crash_collector.MAX_BODY_BYTES + 1),
             "too large"),
            ("no close delimiter", raw_post(prod + dump), "malformed multipart"),
            ("no dump part", raw_post(prod + close), "no upload_file_minidump part"),
            ("a part without a name", raw_post(
                prod.replace(b'; name="prod"', b"") + dump + close), "not form-data with a name"),
            ("a field twice", raw_post(prod + prod + dump + close), "'prod' comes twice"),
            ("the dump twice", raw_post(dump + dump + close), "comes twice"),
            ("a field not UTF-8", raw_post(part("ver", b"1.6\xff") + dump + close),
             "'ver' is not UTF-8"),
            ("an IPv6 Host without brackets", raw_post(dump + close).replace(
                b"Host: 127.0.0.1", b"Host: ::1"), "Host is '::1'"),
            ("no Host", raw_post(dump + close).replace(b"Host: 127.0.0.1\r\n", b""),
             "Host is None"),
        ]
        with CrashCollector() as collector:
            for case, request, why in cases:
                with self.subTest(case):
                    before = len(collector.rejected)
                    status, answer = exchange(collector.port, request)
                    self.assertEqual(status, 400)
                    self.assertIn(why, answer)
                    self.assertEqual([r.why for r in collector.rejected[before:]], [answer])
            self.assertEqual(collector.uploads, [])


class TlsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="crash-collector-")
        cls.ca = ThrowawayCa(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def post(self, collector, host: str, context: ssl.SSLContext):
        client = http.client.HTTPSConnection(host, collector.port, timeout=TIMEOUT,
                                             context=context)
        try:
            client.request("POST", "/submit", multipart(FIELDS, b"MDMP"),
                           {"Content-Type": MULTIPART})
            return answer_of(client.getresponse())
        finally:
            client.close()

    def test_only_a_client_trusting_the_certificate_gets_through(self):
        trusts_ca = ssl.create_default_context(cafile=self.ca.ca_certificate)
        trusts_machine = ssl.create_default_context()
        cases = [
            ("CA-signed, by name", True, "localhost", trusts_ca, True),
            ("CA-signed, by address", True, "127.0.0.1", trusts_ca, True),
            ("CA-signed, client trusts only the machine's CAs", True, "localhost",
             trusts_machine, False),
            ("self-signed", False, "localhost", trusts_ca, False),
        ]
        for case, trusted, host, context, gets_through in cases:
            tls = self.ca.server_context(trusted)
            with self.subTest(case), CrashCollector(tls=tls) as collector:
                self.assertTrue(collector.url().startswith("https://localhost:"))
                if gets_through:
                    self.assertEqual(self.post(collector, host, context), (200, "report-1"))
                    self.assertEqual(collector.wait_for_uploads(1, TIMEOUT)[0].fields, FIELDS)
                else:
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        self.post(collector, host, context)
                    self.assertEqual(collector.wait_for_connections(1, TIMEOUT), 1)
                    collector.close()  # the failure is recorded once its thread ends
                    self.assertEqual(len(collector.tls_failures), 1, collector.summary())
                    self.assertEqual(collector.uploads, [])


@unittest.skipUnless(shutil.which("unshare"), "needs util-linux's unshare")
@unittest.skipUnless(os.geteuid() == 0, "a mount namespace needs root (CI runs as root)")
class MountNamespaceTest(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="crash-collector-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.ca = ThrowawayCa(self.folder)
        self.bundle = self.ca.bundle_with_ca(self.folder / "ca-certificates.crt")
        self.host_bundle = crash_collector.HOST_BUNDLE.read_bytes()

    def tearDown(self):
        self.assertEqual(crash_collector.HOST_BUNDLE.read_bytes(), self.host_bundle)
        self.assertNotIn(str(crash_collector.HOST_BUNDLE),
                         Path("/proc/self/mountinfo").read_text())

    def run_inside(self, command):
        return subprocess.run(crash_collector.in_private_mount_namespace(command, self.bundle),
                              capture_output=True, timeout=60)

    def test_the_bundle_is_seen_only_inside(self):
        self.assertEqual(self.bundle.read_bytes(),
                         self.host_bundle + self.ca.ca_certificate.read_bytes())
        inside = self.run_inside(["cat", str(crash_collector.HOST_BUNDLE)])
        self.assertEqual(inside.returncode, 0, inside.stderr)
        self.assertEqual(inside.stdout, self.bundle.read_bytes())
        count = self.run_inside(["grep", "-c", "BEGIN CERTIFICATE",
                                 str(crash_collector.HOST_BUNDLE)])
        self.assertEqual(int(count.stdout), self.host_bundle.count(b"BEGIN CERTIFICATE") + 1)

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_curl_trusts_the_ca_only_inside(self):
        dump = self.folder / DUMP_NAME
        dump.write_bytes(b"MDMP\r\n--" + BOUNDARY.encode() + b"x\r\n\0\xff")
        with CrashCollector(tls=self.ca.server_context()) as collector:
            curl = ["curl", "-q", "--silent", "--show-error", "--noproxy", "*",
                    *[f"-F{name}={value}" for name, value in FIELDS.items()],
                    f"-F{FILE_FIELD}=@{dump};type=application/octet-stream",
                    collector.url()]
            outside = subprocess.run(curl, capture_output=True, timeout=60)
            self.assertEqual(outside.returncode, 60, outside.stderr)  # peer not verified
            inside = self.run_inside(curl)
            self.assertEqual((inside.returncode, inside.stdout), (0, b"report-1"), inside.stderr)
            upload = collector.wait_for_uploads(1, TIMEOUT)[0]
            self.assertEqual(upload.fields, FIELDS)
            self.assertEqual((upload.file.filename, upload.file.data),
                             (DUMP_NAME, dump.read_bytes()))
            self.assertEqual(collector.connections, 2)


if __name__ == "__main__":
    unittest.main()
