"""A local crash collector for end-to-end runs of the crash upload.

VELKO uploads a crash dump the way Crashpad-compatible crash servers take one:
an HTTP POST of a multipart/form-data body (RFC 7578) with the text fields
prod, ver, plat and guid and the dump as the file part `upload_file_minidump`
(application/octet-stream, named after the dump's file). CrashCollector serves
HTTP/1.1 on 127.0.0.1 on a free port, in background threads, and records what
arrives; the test then checks the records:

    with CrashCollector(answer="error") as collector:
        run_velko(upload_url=collector.url())       # the first try is refused
        collector.answer = "ok"
        run_velko(upload_url=collector.url())       # the retry is taken
        first, second = collector.wait_for_uploads(2, timeout=60)
        assert second.fields["prod"] == "VELKO"
        assert second.file.data == dump_bytes
        assert second.reply == "report-2"

Over TLS, ThrowawayCa makes the certificates and in_private_mount_namespace
makes a program trust its CA without touching the machine's CA bundle:

    ca = ThrowawayCa(folder)
    with CrashCollector(tls=ca.server_context()) as collector:
        bundle = ca.bundle_with_ca(folder / "ca-certificates.crt")
        argv = in_private_mount_namespace(["wine", "VELKO.exe", ...], bundle)

Only Python's standard library and the openssl command are used.
"""

import email.parser
import email.policy
import http.server
import secrets
import socket
import socketserver
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

FILE_FIELD = "upload_file_minidump"
ANSWERS = ("ok", "error", "hang", "drip", "flood", "redirect", "hold")
# "drip": how long between the answer's bytes, below the client's 20 s wait
# for each read, and how many bytes the answer announces.
DRIP_SECONDS = 4
DRIP_LENGTH = 1024 * 1024
# "flood": the header line sent without end, in blocks of this many bytes.
FLOOD_BLOCK = 64 * 1024
# Far above any dump; a larger Content-Length is refused unread.
MAX_BODY_BYTES = 64 * 1024 * 1024
# A connection that sends nothing for this long is closed.
IDLE_TIMEOUT_SECONDS = 30
# How long close() waits for the connection threads to end.
CLOSE_TIMEOUT_SECONDS = 5
HOST_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")


@dataclass
class FilePart:
    """The dump as it arrived: the part's field name, file name (None when
    the part names none), content type and bytes."""
    name: str
    filename: Optional[str]
    content_type: str
    data: bytes


@dataclass
class Upload:
    """One well-formed upload. `answer` is the mode it was answered in and
    `reply` the body sent back ("report-N" for "ok", None otherwise), where N
    is the upload's position in CrashCollector.uploads counting from 1."""
    path: str
    headers: object  # http.client.HTTPMessage: case-insensitive look-ups
    fields: Dict[str, str]
    file: FilePart
    answer: str
    reply: Optional[str] = None
    # How many bytes of the answer ("drip": of its body, "flood": of its
    # endless header) the client took before it went away.
    answer_bytes: int = 0


@dataclass
class Rejected:
    """A request answered 400, with why."""
    method: str
    path: str
    why: str
    headers: object = None


class UploadError(Exception):
    """Why a request is no well-formed upload."""


def parse_upload(content_type: str, body: bytes):
    """Parses a multipart/form-data body with the email package's MIME parser.

    Returns (fields, file part) or raises UploadError. The parser reads the
    body as a MIME message whose only header is the request's Content-Type;
    every defect it notes (a missing start or close delimiter, a part without
    headers) refuses the body."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    if message.get_content_type() != "multipart/form-data":
        raise UploadError(f"Content-Type is {content_type!r}, not multipart/form-data")
    if message.get_boundary() is None:
        raise UploadError("Content-Type names no boundary")
    defects = [type(d).__name__ for part in message.walk() for d in part.defects]
    if defects or not message.is_multipart():
        raise UploadError(f"malformed multipart body: {', '.join(defects) or 'no parts'}")
    fields: Dict[str, str] = {}
    upload: Optional[FilePart] = None
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if part.is_multipart():
            raise UploadError(f"the part {name!r} is itself multipart")
        if part.get_content_disposition() != "form-data" or not name:
            raise UploadError("a part is not form-data with a name: "
                              f"{part.get('content-disposition')!r}")
        if name in fields or (upload and name == upload.name):
            raise UploadError(f"the field {name!r} comes twice")
        data = part.get_payload(decode=True)
        if name == FILE_FIELD:
            upload = FilePart(name, part.get_filename(), part.get_content_type(), data)
            continue
        try:
            fields[name] = data.decode("utf-8")
        except UnicodeDecodeError:
            raise UploadError(f"the field {name!r} is not UTF-8 text") from None
    if upload is None:
        raise UploadError(f"no {FILE_FIELD} part (fields: {sorted(fields)})")
    return fields, upload


class _Handler(http.server.BaseHTTPRequestHandler):
    """One connection's requests. The base class keeps HTTP/1.1 connections
    open for further requests and answers 'Expect: 100-continue'."""
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT_SECONDS

    def do_POST(self):
        collector = self.server.owner
        try:
            if self.headers.get("Host") not in collector.authorities():
                raise UploadError(f"Host is {self.headers.get('Host')!r}, not one of "
                                  f"{collector.authorities()}")
            body = self._read_body()
            fields, upload = parse_upload(self.headers.get("Content-Type", ""), body)
        except UploadError as error:
            self._reject(str(error))
            return
        record = collector._received(self.path, self.headers, fields, upload)
        if record.answer == "hang":
            # Read fully, never answered: the connection stays open until
            # the collector closes, then ends without a reply.
            collector._closing.wait()
            self.close_connection = True
        elif record.answer == "error":
            self._send(500, "the collector answers every upload with an error")
        elif record.answer == "redirect":
            self.send_response(307)
            self.send_header("Location", collector.url("/elsewhere"))
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif record.answer == "drip":
            self._drip(record)
        elif record.answer == "flood":
            self._flood(record)
        else:
            if record.answer == "hold":
                collector._release.wait()
            self._send(200, record.reply)

    def __getattr__(self, name):
        # The base class looks up do_<METHOD>; every method but POST is refused.
        if name.startswith("do_"):
            return lambda: self._reject(f"method {self.command}, only POST takes uploads")
        raise AttributeError(name)

    def _read_body(self) -> bytes:
        length = self.headers.get("Content-Length")
        if length is None:
            encoding = self.headers.get("Transfer-Encoding")
            raise UploadError("no Content-Length" +
                              (f" (Transfer-Encoding: {encoding})" if encoding else ""))
        if not length.strip().isdigit():
            raise UploadError(f"Content-Length {length!r} is no size")
        expected = int(length)
        if expected > MAX_BODY_BYTES:
            raise UploadError(f"body too large: Content-Length {expected} "
                              f"above {MAX_BODY_BYTES}")
        chunks, received = [], 0
        try:
            while received < expected:
                chunk = self.rfile.read(expected - received)
                if not chunk:
                    break
                chunks.append(chunk)
                received += len(chunk)
        except OSError:  # the idle timeout, or the connection dropped
            pass
        if received < expected:
            raise UploadError(f"body cut short: {received} of {expected} bytes")
        return b"".join(chunks)

    def _drip(self, record: Upload):
        """200 with a long body, one byte every DRIP_SECONDS, until the
        client goes away or the collector closes."""
        collector = self.server.owner
        self.send_response(200)
        self.send_header("Content-Length", str(DRIP_LENGTH))
        self.end_headers()
        self.close_connection = True
        try:
            self.wfile.flush()
            while (record.answer_bytes < DRIP_LENGTH and
                   not collector._closing.wait(DRIP_SECONDS)):
                self.wfile.write(b"d")
                self.wfile.flush()
                collector._count_answer_bytes(record, 1)
        except OSError:
            pass

    def _flood(self, record: Upload):
        """A status line, then one header line that never ends."""
        collector = self.server.owner
        self.close_connection = True
        block = b"a" * FLOOD_BLOCK
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nX-Flood: ")
            while not collector._closing.is_set():
                self.wfile.write(block)
                collector._count_answer_bytes(record, len(block))
        except OSError:
            pass

    def _reject(self, why: str):
        rejected = Rejected(self.command, self.path, why, self.headers)
        self.server.owner._record_rejected(rejected)
        # Whatever of the body was not read would be taken for the next request.
        self.close_connection = True
        try:
            self._send(400, why)
        except OSError:
            pass  # the client is gone

    def _send(self, status: int, text: str):
        body = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass  # the records say what happened


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """A TCP server that hands each accepted connection to a thread of its
    owner (TLS handshake included, so a slow one blocks no other)."""
    daemon_threads = True

    def __init__(self, owner, ipv6: bool):
        self.owner = owner
        self.address_family = socket.AF_INET6 if ipv6 else socket.AF_INET
        super().__init__(("::1" if ipv6 else "127.0.0.1", 0), owner.handler)

    def get_request(self):
        connection, address = super().get_request()
        self.owner._accepted(connection)
        return connection, address

    def process_request(self, request, client_address):
        thread = threading.Thread(target=self.process_request_thread,
                                  args=(request, client_address), daemon=True)
        self.owner._threads.append(thread)
        thread.start()

    def finish_request(self, request, client_address):
        self.owner._serve(request, client_address)


class LocalServer:
    """HTTP/1.1 (or HTTPS with `tls`, an ssl.SSLContext for a server) on
    127.0.0.1, or [::1] with `ipv6`, on a free port while the context is
    open, each connection in a thread of its own, answered by the
    BaseHTTPRequestHandler subclass `handler` (its `self.server.owner` is
    this server). Counts every TCP connection accepted, including those that
    send nothing or fail the TLS handshake, and records why each failed TLS
    handshake failed. A subclass keeps its records under `_changed` and
    calls `_changed.notify_all()` when one changes; summary() describes
    them for failure messages."""
    handler = None

    def __init__(self, tls: Optional[ssl.SSLContext] = None, ipv6: bool = False):
        self._tls = tls
        self._ipv6 = ipv6
        # Guards the records; re-entrant, so summary() runs inside _wait().
        self._changed = threading.Condition(threading.RLock())
        self._closing = threading.Event()
        self._threads: List[threading.Thread] = []
        self._open: set = set()
        self._connections = 0
        self._tls_failures: List[str] = []
        self._server = _Server(self, ipv6)
        self.port = self._server.server_address[1]
        self._serving = threading.Thread(target=self._server.serve_forever,
                                         kwargs={"poll_interval": 0.05}, daemon=True)
        self._serving.start()

    def url(self, path: str) -> str:
        """The address of `path`. Over TLS the host is localhost, the name
        a certificate check compares (the certificates also name 127.0.0.1),
        unless the server is on [::1]."""
        scheme = "https" if self._tls else "http"
        return f"{scheme}://{self.authority()}{path}"

    def authority(self) -> str:
        """The host and port as the URL and the Host header give them."""
        if self._ipv6:
            return f"[::1]:{self.port}"
        return f"{'localhost' if self._tls else '127.0.0.1'}:{self.port}"

    def authorities(self) -> List[str]:
        """Every Host header that names this server."""
        if self._ipv6:
            return [self.authority()]
        return [f"{host}:{self.port}" for host in ("127.0.0.1", "localhost")]

    @property
    def connections(self) -> int:
        with self._changed:
            return self._connections

    @property
    def tls_failures(self) -> List[str]:
        with self._changed:
            return list(self._tls_failures)

    def wait_for_connections(self, count: int, timeout: float) -> int:
        """The count of connections once at least `count` were accepted."""
        self._wait(lambda: self._connections >= count, timeout, f"{count} connection(s)")
        return self.connections

    def wait_until(self, done, timeout: float, what: str):
        """Returns once `done()` holds, checked whenever a record changes;
        AssertionError naming `what` when it does not within `timeout`."""
        self._wait(done, timeout, what)

    def summary(self) -> str:
        with self._changed:
            return (f"{self._connections} connection(s); "
                    f"TLS failures {self._tls_failures}")

    def close(self):
        """Stops serving: hanging answers end without a reply, open
        connections are shut, and their threads get a few seconds to end."""
        self._closing.set()
        self._server.shutdown()
        with self._changed:
            still_open = list(self._open)
        for connection in still_open:
            try:  # the socket's own shutdown, below TLS: wakes a blocked read
                socket.socket.shutdown(connection, socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()
        deadline = time.monotonic() + CLOSE_TIMEOUT_SECONDS
        for thread in list(self._threads):
            thread.join(max(0.0, deadline - time.monotonic()))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _wait(self, done, timeout: float, what: str):
        with self._changed:
            if not self._changed.wait_for(done, timeout):
                raise AssertionError(f"waited {timeout} s for {what}, got: {self.summary()}")

    def _accepted(self, connection):
        with self._changed:
            self._connections += 1
            self._open.add(connection)
            self._changed.notify_all()

    def _serve(self, connection, address):
        """Runs in the connection's thread: the TLS handshake, then HTTP."""
        try:
            if self._tls:
                # The TLS socket takes over the connection's descriptor; it
                # is the one close() shuts from now on.
                with self._changed:
                    self._open.discard(connection)
                    connection = self._tls.wrap_socket(
                        connection, server_side=True, do_handshake_on_connect=False)
                    self._open.add(connection)
                if self._closing.is_set():
                    return
                connection.settimeout(IDLE_TIMEOUT_SECONDS)
                try:
                    connection.do_handshake()
                except (ssl.SSLError, OSError) as error:
                    with self._changed:
                        self._tls_failures.append(str(error))
                        self._changed.notify_all()
                    return
            if self._closing.is_set():
                return
            self.handler(connection, address, self._server)
        except (ConnectionError, TimeoutError):
            pass  # the client went away
        finally:
            with self._changed:
                self._open.discard(connection)
            if self._tls:
                connection.close()


class CrashCollector(LocalServer):
    """Serves HTTP/1.1 (or HTTPS with `tls`, an ssl.SSLContext for a server)
    on 127.0.0.1 on a free port while the context is open, and records:

      connections   every TCP connection accepted, including those that send
                    nothing or fail the TLS handshake
      uploads       every well-formed upload (Upload), in arrival order
      rejected      every request answered 400 (Rejected)
      tls_failures  why each failed TLS handshake failed

    `answer` (changeable at any time) says how well-formed uploads are
    answered: "ok" 200 with "report-N", "error" 500, "hang" never (the request
    is read and recorded; the connection stays open until close()), "drip"
    200 with a body that comes a byte every DRIP_SECONDS, "flood" a status
    line and then a header line without end, "redirect" 307 to /elsewhere of
    the same collector, "hold" 200 with "report-N" once release() is called.
    A request whose Host header does not name the collector with its port is
    refused.
    With `ipv6` it serves on [::1] instead.
    """
    handler = _Handler

    def __init__(self, answer: str = "ok", tls: Optional[ssl.SSLContext] = None,
                 ipv6: bool = False):
        self.answer = answer
        self._release = threading.Event()
        self._uploads: List[Upload] = []
        self._rejected: List[Rejected] = []
        super().__init__(tls, ipv6)

    @property
    def answer(self) -> str:
        return self._answer

    @answer.setter
    def answer(self, mode: str):
        if mode not in ANSWERS:
            raise ValueError(f"answer {mode!r} is none of {ANSWERS}")
        self._answer = mode

    def url(self, path: str = "/submit") -> str:
        """The address to upload to."""
        return super().url(path)

    def release(self):
        """Lets the "hold" answers go."""
        self._release.set()

    @property
    def uploads(self) -> List[Upload]:
        with self._changed:
            return list(self._uploads)

    @property
    def rejected(self) -> List[Rejected]:
        with self._changed:
            return list(self._rejected)

    def wait_for_uploads(self, count: int, timeout: float) -> List[Upload]:
        """The uploads once `count` have arrived; AssertionError with what did
        arrive when they have not within `timeout` seconds."""
        self._wait(lambda: len(self._uploads) >= count, timeout, f"{count} upload(s)")
        return self.uploads

    def summary(self) -> str:
        """What arrived, for failure messages."""
        with self._changed:
            uploads = [(u.path, u.fields, u.file.filename, len(u.file.data), u.answer)
                       for u in self._uploads]
            rejected = [(r.method, r.path, r.why) for r in self._rejected]
            return (f"{self._connections} connection(s); uploads {uploads}; "
                    f"rejected {rejected}; TLS failures {self._tls_failures}")

    def close(self):
        """Stops serving (LocalServer.close); "hold" answers go first."""
        self._closing.set()
        self._release.set()
        super().close()

    def _received(self, path, headers, fields, upload) -> Upload:
        with self._changed:
            record = Upload(path, headers, fields, upload, self.answer)
            self._uploads.append(record)
            if record.answer in ("ok", "hold"):
                record.reply = f"report-{len(self._uploads)}"
            self._changed.notify_all()
            return record

    def _count_answer_bytes(self, record: Upload, count: int):
        with self._changed:
            record.answer_bytes += count
            self._changed.notify_all()

    def _record_rejected(self, rejected: Rejected):
        with self._changed:
            self._rejected.append(rejected)
            self._changed.notify_all()


# The openssl configuration of ThrowawayCa: its own, so the machine's
# openssl.cnf adds nothing.
_OPENSSL_CONFIG = """\
[req]
distinguished_name = name
[name]
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""
CERTIFICATE_DAYS = 3


class ThrowawayCa:
    """A certificate authority made for one test run in `folder` with the
    openssl command (EC P-256 keys, valid for CERTIFICATE_DAYS days):

      ca_certificate       the CA's self-signed certificate (CA:TRUE)
      server_certificate   for localhost and 127.0.0.1, signed by the CA
      untrusted_certificate
                           for the same names, self-signed: no CA vouches for it

    Its keys stay in `folder` (mode 0600); nothing outside trusts the CA
    unless a test makes it (bundle_with_ca, in_private_mount_namespace)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        config = self.folder / "openssl.cnf"
        config.write_text(_OPENSSL_CONFIG)
        self._config = str(config)

        self.ca_key = self._key("ca.key")
        self.ca_certificate = self.folder / "ca.pem"
        self._openssl("req", "-x509", "-new", "-key", self.ca_key,
                      "-subj", "/CN=VELKO throwaway test CA", "-extensions", "ca",
                      "-days", str(CERTIFICATE_DAYS), "-out", self.ca_certificate)

        self.server_key = self._key("server.key")
        request = self.folder / "server.csr"
        self.server_certificate = self.folder / "server.pem"
        self._openssl("req", "-new", "-key", self.server_key, "-subj", "/CN=localhost",
                      "-out", request)
        self._openssl("x509", "-req", "-in", request, "-CA", self.ca_certificate,
                      "-CAkey", self.ca_key, "-set_serial", _serial(),
                      "-extfile", self._config, "-extensions", "server",
                      "-days", str(CERTIFICATE_DAYS), "-out", self.server_certificate)

        self.untrusted_key = self._key("untrusted.key")
        self.untrusted_certificate = self.folder / "untrusted.pem"
        self._openssl("req", "-x509", "-new", "-key", self.untrusted_key,
                      "-subj", "/CN=localhost", "-extensions", "server",
                      "-days", str(CERTIFICATE_DAYS), "-out", self.untrusted_certificate)

    def server_context(self, trusted: bool = True) -> ssl.SSLContext:
        """A server context for CrashCollector(tls=...): the CA-signed
        certificate, or with trusted=False the self-signed one."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if trusted:
            context.load_cert_chain(self.server_certificate, self.server_key)
        else:
            context.load_cert_chain(self.untrusted_certificate, self.untrusted_key)
        return context

    def bundle_with_ca(self, path) -> Path:
        """Writes the machine's CA bundle with this CA appended to `path`."""
        path = Path(path)
        host = HOST_BUNDLE.read_bytes()
        separator = b"" if host.endswith(b"\n") or not host else b"\n"
        path.write_bytes(host + separator + self.ca_certificate.read_bytes())
        return path

    def _key(self, name: str) -> Path:
        path = self.folder / name
        self._openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-out", path)
        path.chmod(0o600)
        return path

    def _openssl(self, command: str, *args):
        argv = ["openssl", command, *map(str, args)]
        if command == "req":
            argv += ["-config", self._config]
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr}")


def _serial() -> str:
    # 127 random bits: positive and unique, as certificate serials must be.
    return hex(secrets.randbits(127) | 1)


def in_private_mount_namespace(command: Sequence[str], bundle) -> List[str]:
    """An argv that runs `command` in a private mount namespace in which
    `bundle` is bind-mounted over the machine's CA bundle (HOST_BUNDLE).

    Wine's WinHTTP trusts the CAs of that file and ignores those added to the
    Wine prefix's certificate stores, so this is how a Wine program comes to
    trust a ThrowawayCa: the machine's own file never changes, and the mount
    ends with the namespace's last process. Mount propagation is private, so
    the mount never reaches the machine's namespace.

    Needs root (CAP_SYS_ADMIN; CI runs as root) and util-linux's unshare.
    The paths reach the shell as arguments, never as part of its script."""
    script = 'mount --bind -- "$1" "$2" && shift 2 && exec "$@"'
    return ["unshare", "--mount", "--propagation", "private",
            "sh", "-c", script, "sh", str(Path(bundle).resolve()), str(HOST_BUNDLE),
            *command]
