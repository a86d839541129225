"""Tests of update_server with Python's own HTTP and TLS clients: no Wine."""

import http.client
import random
import socket
import ssl
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from crash_collector import ThrowawayCa  # noqa: E402
from update_server import LONG_EXTRA_BYTES, UpdateServer  # noqa: E402

MSI = random.Random(5).randbytes(200_000)
SIZE = len(MSI)
# How long a client waits for an answer that is due now.
TIMEOUT = 10


def get(server, path: str, headers=None):
    """(status, headers, body) of one GET on a connection of its own; a body
    cut short is what arrived of it."""
    client = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
    try:
        client.request("GET", path, headers=headers or {})
        response = client.getresponse()
        try:
            body = response.read()
        except http.client.IncompleteRead as cut:
            body = cut.partial
        return response.status, response.headers, body
    finally:
        client.close()


class UpdateServerTest(unittest.TestCase):

    def test_ranges(self):
        # (mode, Range header, status, Content-Range, body)
        cases = [
            ("ok", None, 200, None, MSI),
            ("ok", "bytes=0-", 206, f"bytes 0-{SIZE - 1}/{SIZE}", MSI),
            ("ok", "bytes=1000-", 206, f"bytes 1000-{SIZE - 1}/{SIZE}", MSI[1000:]),
            ("ok", f"bytes={SIZE - 1}-", 206, f"bytes {SIZE - 1}-{SIZE - 1}/{SIZE}", MSI[-1:]),
            ("ok", f"bytes={SIZE}-", 416, f"bytes */{SIZE}", b""),
            ("ok", "bytes=10-20", 200, None, MSI),
            ("norange", "bytes=1000-", 200, None, MSI),
            ("long", None, 200, None, MSI + b"L" * LONG_EXTRA_BYTES),
            ("missing", "bytes=1000-", 404, None, b"no such file\n"),
        ]
        with UpdateServer() as server:
            for n, (mode, wanted, status, content_range, body) in enumerate(cases, 1):
                with self.subTest(mode=mode, range=wanted):
                    server.put("/velko.msi", MSI, mode)
                    got = get(server, "/velko.msi", {"Range": wanted} if wanted else {})
                    self.assertEqual((got[0], got[1]["Content-Range"]), (status, content_range))
                    self.assertEqual(got[2], body)
                    self.assertEqual(int(got[1]["Content-Length"]), len(body))
                    record = server.wait_for_answers(n, TIMEOUT)[-1]
                    self.assertEqual((record.range, record.mode, record.status,
                                      record.body_bytes), (wanted, mode, status, len(body)))
            self.assertEqual(get(server, "/elsewhere.msi")[0], 404)
            # A name is the same with its characters escaped.
            server.put("/VELKO-1.6.1+2057-x64.msi", MSI)
            self.assertEqual(get(server, "/VELKO-1.6.1%2B2057-x64.msi")[2], MSI)
            self.assertEqual(len(server.requests_for("/VELKO-1.6.1+2057-x64.msi")), 1)
            self.assertEqual(server.connections, len(cases) + 2)

    def test_a_cut_answer_announces_everything_and_is_resumed(self):
        with UpdateServer() as server:
            server.put("/velko.msi", MSI, "cut", cut_after=70_000)
            status, headers, first = get(server, "/velko.msi")
            self.assertEqual((status, int(headers["Content-Length"])), (200, SIZE))
            self.assertEqual(first, MSI[:70_000])
            # The next request of that file is answered whole.
            status, headers, rest = get(server, "/velko.msi", {"Range": "bytes=70000-"})
            self.assertEqual((status, headers["Content-Range"]),
                             (206, f"bytes 70000-{SIZE - 1}/{SIZE}"))
            self.assertEqual(first + rest, MSI)
            self.assertEqual([(r.range, r.status, r.body_bytes)
                              for r in server.wait_for_answers(2, TIMEOUT)],
                             [(None, 200, 70_000), ("bytes=70000-", 206, SIZE - 70_000)])

    def test_a_hanging_answer_waits_for_the_client_or_the_close(self):
        with UpdateServer() as server:
            server.put("/velko.feed", b"feed", "hang")
            leaving = http.client.HTTPConnection("127.0.0.1", server.port, timeout=0.5)
            leaving.request("GET", "/velko.feed")
            with self.assertRaises(TimeoutError):
                leaving.getresponse()
            staying = socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT)
            staying.sendall(b"GET /velko.feed HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            first, second = server.wait_for_requests(2, TIMEOUT)
            time.sleep(0.3)
            leaving.close()
            server.wait_until(lambda: first.left_after is not None, TIMEOUT, "the client's leaving")
            self.assertGreater(first.left_after, 0.3)
            self.assertEqual((first.status, first.body_bytes, second.left_after), (None, 0, None))
        # The close ended the other without a byte.
        self.assertEqual(staying.recv(1), b"")
        staying.close()

    def test_only_get_is_served(self):
        with UpdateServer() as server:
            server.put("/velko.feed", b"feed")
            client = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
            client.request("POST", "/velko.feed", b"x")
            self.assertEqual(client.getresponse().status, 405)
            client.close()
            self.assertEqual([(r.method, r.status) for r in server.wait_for_answers(1, TIMEOUT)],
                             [("POST", 405)])

    def test_https(self):
        with tempfile.TemporaryDirectory(prefix="update-server-") as folder:
            ca = ThrowawayCa(folder)
            trusting = ssl.create_default_context(cafile=ca.ca_certificate)
            with UpdateServer(tls=ca.server_context()) as server:
                server.put("/velko.feed", b"feed")
                self.assertTrue(server.url("/velko.feed").startswith("https://localhost:"))
                client = http.client.HTTPSConnection("localhost", server.port, timeout=TIMEOUT,
                                                     context=trusting)
                client.request("GET", "/velko.feed")
                self.assertEqual(client.getresponse().read(), b"feed")
                client.close()
                untrusting = http.client.HTTPSConnection(
                    "localhost", server.port, timeout=TIMEOUT, context=ssl.create_default_context())
                with self.assertRaises(ssl.SSLCertVerificationError):
                    untrusting.request("GET", "/velko.feed")
                untrusting.close()
                server.wait_until(lambda: server.tls_failures, TIMEOUT, "a failed handshake")
                self.assertEqual((server.connections, len(server.requests)), (2, 1))


if __name__ == "__main__":
    unittest.main()
