"""A throwaway RFC 3161 time-stamping service for the signing tests: `openssl
ts -reply` behind an HTTP server on 127.0.0.1, with a self-signed certificate
for time stamping made at run time in a temporary folder.

    with TimestampService(folder) as service:
        ... VELKO_SIGN_TIMESTAMP_URL=service.url ...
        service.requests  # the queries answered
        service.certificate  # to verify the timestamps against
"""

import http.server
import subprocess
import tempfile
import threading
from pathlib import Path

import test_certificates

CONFIG = """\
[tsa]
default_tsa = velko_test_tsa

[velko_test_tsa]
serial = {serial}
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
signer_digest = sha256
ess_cert_id_alg = sha256
accuracy = secs:1
"""

QUERY_TYPE = "application/timestamp-query"
REPLY_TYPE = "application/timestamp-reply"
LARGEST_QUERY = 64 * 1024


class TimestampService:

    def __init__(self, folder: Path):
        self.folder = folder
        self.key, self.certificate = test_certificates.self_signed(
            folder, "timestamp", "timeStamping")
        (folder / "timestamp.serial").write_text("01\n")
        self.config = folder / "timestamp.cnf"
        self.config.write_text(
            CONFIG.format(serial=folder / "timestamp.serial"))
        self.requests = 0
        self._server = http.server.HTTPServer(("127.0.0.1", 0),
                                              self._handler())
        self.url = f"http://127.0.0.1:{self._server.server_address[1]}/"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        daemon=True)

    def __enter__(self) -> "TimestampService":
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._server.shutdown()
        self._thread.join()
        self._server.server_close()

    def reply(self, query: bytes) -> bytes:
        """The DER time-stamp response to a DER query."""
        with tempfile.TemporaryDirectory(dir=self.folder) as temp:
            query_file = Path(temp) / "query.tsq"
            query_file.write_bytes(query)
            return subprocess.run(
                ["openssl", "ts", "-reply", "-queryfile", str(query_file),
                 "-signer", str(self.certificate), "-inkey", str(self.key),
                 "-config", str(self.config)],
                check=True, capture_output=True).stdout

    def _handler(self):
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                if (self.headers.get_content_type() != QUERY_TYPE or
                        not 0 < length <= LARGEST_QUERY):
                    self.send_error(400, "expected a time-stamp query")
                    return
                service.requests += 1
                try:
                    answer = service.reply(self.rfile.read(length))
                except subprocess.CalledProcessError:
                    self.send_error(500, "openssl ts -reply failed")
                    return
                self.send_response(200)
                self.send_header("Content-Type", REPLY_TYPE)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *_):
                pass

        return Handler
