"""A local update server for end-to-end runs of VELKO's self-update.

VELKO's updater GETs the feed, then the MSI it names, resuming a download
that was cut with "Range: bytes=N-". UpdateServer serves files put into it
over HTTP/1.1 (HTTPS with `tls`, see crash_collector.ThrowawayCa) on
127.0.0.1 on a free port, in background threads, each file answered in a
mode of its own, and records every request:

    with UpdateServer() as server:
        server.put("/velko.feed", feed)
        server.put("/VELKO-1.6.1+2057-x64.msi", msi, mode="cut", cut_after=4096)
        run_velko(feed_url=server.url("/velko.feed"))
        feed_request, msi_request = server.wait_for_requests(2, timeout=60)
        assert msi_request.body_bytes == 4096
        run_velko(...)                                # resumes
        assert server.requests[-1].range == "bytes=4096-"   # as VELKO sent it
        assert server.requests[-1].status == 206

Only Python's standard library is used (and openssl, for the certificates).
"""

import http.server
import re
import select
import ssl
import threading
import time
import urllib.parse
from dataclasses import dataclass
from typing import Dict, List, Optional

from crash_collector import IDLE_TIMEOUT_SECONDS, LocalServer

MODES = ("ok", "norange", "cut", "hang", "long", "missing")
# "long": the bytes sent after the file.
LONG_EXTRA_BYTES = 4096
# Bodies go out in pieces of this many bytes.
PIECE_BYTES = 64 * 1024
# "hang": how often the connection is looked at for the client's leaving.
HANG_POLL_SECONDS = 0.1
_RANGE = re.compile(r"bytes=(\d+)-", re.IGNORECASE)


@dataclass
class Request:
    """One request as it was answered. `range` is the Range header as sent
    (None without one); `status` the status sent (None: nothing was sent,
    "hang"); `body_bytes` the bytes of the body that went out; `left_after`,
    for "hang", the seconds from the request to the client's closing the
    connection (None while it has not). `done` once the answer is over: sent
    whole or in part, or the hanging client left."""
    method: str
    path: str
    range: Optional[str]
    mode: str
    status: Optional[int] = None
    body_bytes: int = 0
    left_after: Optional[float] = None
    done: bool = False


@dataclass
class _File:
    data: bytes
    mode: str
    cut_after: int
    requests: int = 0


def _answer(data: bytes, mode: str, wanted: Optional[str]):
    """(status, headers, body) of a GET of `data` in `mode` ("ok", "norange"
    or "long"; "cut" answers as "ok")."""
    match = _RANGE.fullmatch(wanted.strip()) if wanted else None
    size = len(data)
    if match and mode != "norange":
        first = int(match.group(1))
        if first >= size:
            return 416, {"Content-Range": f"bytes */{size}"}, b""
        status, body = 206, data[first:]
        headers = {"Content-Range": f"bytes {first}-{size - 1}/{size}"}
    else:
        status, body, headers = 200, data, {}
    if mode == "long":
        body += b"L" * LONG_EXTRA_BYTES
    return status, headers, body


class _Handler(http.server.BaseHTTPRequestHandler):
    """One connection's requests, kept open between them (HTTP/1.1)."""
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT_SECONDS

    def do_GET(self):
        server = self.server.owner
        served = server._take(self.path)
        mode = served.mode if served else "missing"
        if mode == "cut" and served.requests > 1:
            mode = "ok"
        record = server._record(Request("GET", self.path, self.headers.get("Range"), mode))
        if mode == "hang":
            self._hang(record)
        elif mode == "missing":
            self._send(record, 404, {}, b"no such file\n")
        else:
            status, headers, body = _answer(served.data, mode, record.range)
            limit = served.cut_after if mode == "cut" else len(body)
            self._send(record, status, headers, body, limit)

    def __getattr__(self, name):
        # The base class looks up do_<METHOD>; every method but GET is refused.
        if name.startswith("do_"):
            return self._refuse
        raise AttributeError(name)

    def _refuse(self):
        record = self.server.owner._record(
            Request(self.command, self.path, self.headers.get("Range"), "refused"))
        self.close_connection = True  # a body would be taken for a request
        self._send(record, 405, {"Allow": "GET"}, b"only GET\n")

    def _send(self, record: Request, status: int, headers: Dict[str, str], body: bytes,
              limit: Optional[int] = None):
        """Sends the status, the headers and Content-Length of the whole
        body, then `limit` bytes of it (all by default); fewer than all
        closes the connection after them."""
        server = self.server.owner
        limit = len(body) if limit is None else min(limit, len(body))
        try:
            self.send_response(status)
            for name, value in headers.items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            server._update(record, status=status)
            for at in range(0, limit, PIECE_BYTES):
                piece = body[at:min(at + PIECE_BYTES, limit)]
                self.wfile.write(piece)
                server._update(record, body_bytes=record.body_bytes + len(piece))
            self.wfile.flush()
        except OSError:
            self.close_connection = True  # the client went away
        if limit < len(body):
            self.close_connection = True
        server._update(record, done=True)

    def _hang(self, record: Request):
        """Sends nothing; waits for the server's close or the client's
        leaving, which it records."""
        started = time.monotonic()
        server = self.server.owner
        self.close_connection = True
        # Ends by a break when the client left; at the server's close (the
        # loop's else) nothing is recorded.
        while not server._closing.is_set():
            try:
                readable, _, _ = select.select([self.connection], [], [], HANG_POLL_SECONDS)
                if readable and not self.connection.recv(1):
                    break
            except ssl.SSLWantReadError:
                continue
            except (OSError, ValueError):
                break
        else:
            return
        server._update(record, left_after=time.monotonic() - started, done=True)

    def log_message(self, format, *args):
        pass  # the records say what happened


class UpdateServer(LocalServer):
    """Serves the files put into it by GET while the context is open, and
    records every request (Request) and every connection, including those
    that send nothing or fail the TLS handshake (`connections`,
    `tls_failures`).

    Each file is answered in its mode (put() changes it at any time):

      ok       "Range: bytes=N-" gets 206 with "Content-Range: bytes
               N-(size-1)/size" and the bytes from N, or 416 when N is not
               below the size; a request without it, or with another form,
               200 with the whole file
      norange  200 with the whole file, whatever the Range
      cut      as "ok", but the first request of the file gets only
               `cut_after` bytes of the body it announces, then the
               connection closes
      hang     nothing: the request is read and recorded, the connection
               stays open until close() or until the client leaves
      long     as "ok", with LONG_EXTRA_BYTES more after the file (announced)
      missing  404, as every path nothing was put for

    Other methods than GET get 405."""
    handler = _Handler

    def __init__(self, tls: Optional[ssl.SSLContext] = None, ipv6: bool = False):
        self._files: Dict[str, _File] = {}
        self._requests: List[Request] = []
        super().__init__(tls, ipv6)

    def put(self, path: str, data: bytes, mode: str = "ok",
            cut_after: Optional[int] = None):
        """Serves `data` at `path` (the request's target, query included,
        compared with its escapes undone) in `mode`; "cut" sends `cut_after`
        bytes of the first answer's body (default: half the file).
        Replacing a file starts its count of requests anew."""
        if mode not in MODES:
            raise ValueError(f"mode {mode!r} is none of {MODES}")
        with self._changed:
            self._files[urllib.parse.unquote(path)] = _File(
                bytes(data), mode, len(data) // 2 if cut_after is None else cut_after)

    @property
    def requests(self) -> List[Request]:
        with self._changed:
            return list(self._requests)

    def requests_for(self, path: str) -> List[Request]:
        """The requests of `path` (escapes undone), in arrival order."""
        return self._matching(path)

    def wait_for_requests(self, count: int, timeout: float, path: Optional[str] = None
                          ) -> List[Request]:
        """The requests (of `path` only, when given) once `count` have
        arrived; AssertionError with what did arrive when they have not
        within `timeout` seconds."""
        self._wait(lambda: len(self._matching(path)) >= count, timeout,
                   f"{count} request(s)" + (f" of {path}" if path else ""))
        return self._matching(path)

    def wait_for_answers(self, count: int, timeout: float, path: Optional[str] = None
                         ) -> List[Request]:
        """As wait_for_requests, once the answers to the first `count` are
        over too (see Request.done)."""
        self._wait(lambda: sum(r.done for r in self._matching(path)[:count]) >= count,
                   timeout, f"{count} answer(s)" + (f" of {path}" if path else ""))
        return self._matching(path)

    def summary(self) -> str:
        """What arrived, for failure messages."""
        with self._changed:
            requests = [(r.method, r.path, r.range, r.mode, r.status, r.body_bytes,
                         r.left_after) for r in self._requests]
            return (f"{self._connections} connection(s); requests {requests}; "
                    f"TLS failures {self._tls_failures}")

    def _matching(self, path: Optional[str]) -> List[Request]:
        with self._changed:
            return [r for r in self._requests if path is None or
                    urllib.parse.unquote(r.path) == urllib.parse.unquote(path)]

    def _take(self, path: str) -> Optional[_File]:
        """The file at `path`, its request counted; None when there is none."""
        with self._changed:
            served = self._files.get(urllib.parse.unquote(path))
            if served:
                served.requests += 1
            return served

    def _record(self, request: Request) -> Request:
        with self._changed:
            self._requests.append(request)
            self._changed.notify_all()
            return request

    def _update(self, request: Request, **fields):
        with self._changed:
            for name, value in fields.items():
                setattr(request, name, value)
            self._changed.notify_all()
