"""Helpers for end-to-end runs of the real VELKO.exe under Wine.

Each run gets its own copy of the package in a temporary folder with its own
data/app.so (the channel script that plays the Dart side), runs `wine VELKO.exe`
there with standard output and standard error captured through files (Wine's
helper processes outlive the program and would hold a pipe open), and returns
the exit code and both outputs.

Environment (set by CTest):
  VELKO_PACKAGE_DIR   the assembled package folder (VELKO.exe, DLLs, data/)
  WINEPREFIX          the Wine prefix to run in
  DISPLAY             an X display (scripts/test starts Xvfb when there is none)
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence

# Generous: a cold Wine prefix takes many seconds to start a program.
RUN_TIMEOUT_SECONDS = 120

CHANNEL_PREFIX = "dev.flutter.pigeon.firebase_core_platform_interface."
INITIALIZE_CORE = CHANNEL_PREFIX + "FirebaseCoreHostApi.initializeCore"
INITIALIZE_APP = CHANNEL_PREFIX + "FirebaseCoreHostApi.initializeApp"
OPTIONS_FROM_RESOURCE = CHANNEL_PREFIX + "FirebaseCoreHostApi.optionsFromResource"
SET_DATA_COLLECTION = (CHANNEL_PREFIX +
                       "FirebaseAppHostApi.setAutomaticDataCollectionEnabled")
SET_RESOURCE_MANAGEMENT = (
    CHANNEL_PREFIX + "FirebaseAppHostApi.setAutomaticResourceManagementEnabled")
DELETE = CHANNEL_PREFIX + "FirebaseAppHostApi.delete"
ALL_CHANNELS = [
    INITIALIZE_APP, INITIALIZE_CORE, OPTIONS_FROM_RESOURCE,
    SET_DATA_COLLECTION, SET_RESOURCE_MANAGEMENT, DELETE
]


@dataclass
class Run:
    exit_code: Optional[int]  # None when the run timed out and was killed
    stdout: str
    stderr: str
    seconds: float

    def dart_lines(self) -> List[str]:
        return [l for l in self.stdout.splitlines() if l.startswith("dart: ")]

    def replies(self, channel: str) -> List[str]:
        """The hex payloads of every reply on `channel`, upper case, in order."""
        prefix = f"dart: reply {channel}"
        out = []
        for line in self.dart_lines():
            if line == prefix:
                out.append("")
            elif line.startswith(prefix + " "):
                out.append(line[len(prefix) + 1:].strip().upper())
        return out

    def describe(self) -> str:
        return (f"exit code {self.exit_code} after {self.seconds:.1f} s\n"
                f"--- stdout\n{self.stdout}--- stderr\n{self.stderr}")


def package_dir() -> Path:
    path = Path(os.environ["VELKO_PACKAGE_DIR"])
    if not (path / "VELKO.exe").is_file():
        raise RuntimeError(f"no VELKO.exe in {path}")
    return path


def wine_env(prefix: Optional[str] = None) -> dict:
    env = dict(os.environ)
    if prefix is not None:
        env["WINEPREFIX"] = prefix
    env.setdefault("WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # Wine decodes the Unix command line with the locale's character set.
    env["LC_ALL"] = "C.UTF-8"
    return env


class Package:
    """A private copy of the package whose data/ the test shapes."""

    def __init__(self, script: Optional[str], with_assets: bool = True):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-e2e-")
        self.root = Path(self._temp.name)
        source = package_dir()
        for item in source.iterdir():
            if item.is_file():
                shutil.copy2(item, self.root / item.name)
        data = self.root / "data"
        data.mkdir()
        shutil.copy2(source / "data" / "icudtl.dat", data / "icudtl.dat")
        if with_assets:
            shutil.copytree(source / "data" / "flutter_assets",
                            data / "flutter_assets")
        if script is not None:
            (data / "app.so").write_text(script, encoding="utf-8")

    def run(self,
            args: Sequence[str] = (),
            prefix: Optional[str] = None,
            timeout: float = RUN_TIMEOUT_SECONDS) -> Run:
        out_path = self.root / "stdout.txt"
        err_path = self.root / "stderr.txt"
        started = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(
                ["wine", str(self.root / "VELKO.exe"), *args],
                cwd=self.root,
                env=wine_env(prefix),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=True)
            try:
                exit_code = process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
                exit_code = None
        seconds = time.monotonic() - started
        return Run(exit_code,
                   out_path.read_text(encoding="utf-8", errors="replace"),
                   err_path.read_text(encoding="utf-8", errors="replace"),
                   seconds)

    def close(self):
        self._temp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def run_script(script: str, args: Sequence[str] = (), **kwargs) -> Run:
    with Package(script) as package:
        return package.run(args, **kwargs)


# --- The standard message codec with the plugin's two types, enough to build
# --- messages and the replies a test expects, byte for byte.


class Options:
    """CoreFirebaseOptions: 14 texts, positions 4 to 13 optional (None)."""

    def __init__(self, api_key, app_id, sender_id, project_id, **optional):
        self.items = [api_key, app_id, sender_id, project_id] + [None] * 10
        positions = {"database_url": 5, "storage_bucket": 6, "tracking_id": 8}
        for name, value in optional.items():
            self.items[positions[name] if name in positions else int(name[7:])] = value


class Response:
    """CoreInitializeResponse: name, options, no flag, empty map."""

    def __init__(self, name: str, options: Options):
        self.name = name
        self.options = options


def _size(n: int) -> bytes:
    if n < 254:
        return bytes([n])
    if n <= 0xFFFF:
        return bytes([254]) + n.to_bytes(2, "little")
    return bytes([255]) + n.to_bytes(4, "little")


def encode(value) -> bytes:
    """Encodes None, bool, int (32-bit), str, bytes (raw), list, dict,
    Options and Response."""
    if value is None:
        return b"\x00"
    if value is True:
        return b"\x01"
    if value is False:
        return b"\x02"
    if isinstance(value, int):
        return b"\x03" + value.to_bytes(4, "little", signed=True)
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return b"\x07" + _size(len(raw)) + raw
    if isinstance(value, bytes):
        return value  # already encoded
    if isinstance(value, list):
        return b"\x0c" + _size(len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, dict):
        return b"\x0d" + _size(len(value)) + b"".join(
            encode(k) + encode(v) for k, v in value.items())
    if isinstance(value, Options):
        return b"\x81" + encode(value.items)
    if isinstance(value, Response):
        return b"\x82" + encode([value.name, value.options, None, {}])
    raise TypeError(f"cannot encode {value!r}")


def hexof(value) -> str:
    return encode(value).hex().upper()


def send(channel: str, value) -> str:
    """A `send` step of the channel script."""
    payload = value.hex() if isinstance(value, bytes) else hexof(value)
    return f"send {channel} {payload}".rstrip()


def script(*steps: str) -> str:
    return "\n".join(steps) + "\n"


class DecodeError(ValueError):
    pass


def decode(data: bytes):
    """Decodes one message in the plugin's codec (the subset `encode`
    writes): lists as list, maps as dict, 129 as Options, 130 as Response."""
    value, at = _decode(data, 0)
    if at != len(data):
        raise DecodeError("bytes left over")
    return value


def _read_size(data, at):
    if at >= len(data):
        raise DecodeError("truncated size")
    n = data[at]
    if n < 254:
        return n, at + 1
    width = 2 if n == 254 else 4
    if at + 1 + width > len(data):
        raise DecodeError("truncated size")
    return int.from_bytes(data[at + 1:at + 1 + width], "little"), at + 1 + width


def _decode(data, at):
    if at >= len(data):
        raise DecodeError("truncated")
    kind = data[at]
    at += 1
    if kind == 0:
        return None, at
    if kind in (1, 2):
        return kind == 1, at
    if kind == 3:
        return int.from_bytes(data[at:at + 4], "little", signed=True), at + 4
    if kind == 7:
        n, at = _read_size(data, at)
        return data[at:at + n].decode("utf-8"), at + n
    if kind == 12:
        n, at = _read_size(data, at)
        items = []
        for _ in range(n):
            item, at = _decode(data, at)
            items.append(item)
        return items, at
    if kind == 13:
        n, at = _read_size(data, at)
        entries = {}
        for _ in range(n):
            key, at = _decode(data, at)
            entries[key], at = _decode(data, at)
        return entries, at
    if kind == 129:
        items, at = _decode(data, at)
        options = Options(*items[:4])
        options.items = list(items[:14])
        return options, at
    if kind == 130:
        items, at = _decode(data, at)
        return Response(items[0], items[1]), at
    raise DecodeError(f"type byte {kind}")


def described(options: Options) -> Options:
    """The options as the plugin describes an app created with them: the four
    required texts, database URL and storage bucket when not empty."""
    out = Options(*options.items[:4])
    for position in (5, 6):
        if options.items[position]:
            out.items[position] = options.items[position]
    return out


def sends(script_text: str):
    """The (channel, payload bytes) of each `send` step of a script."""
    out = []
    for line in script_text.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "send":
            # The hex may be split into groups by blanks.
            out.append((words[1], bytes.fromhex("".join(words[2:]))))
    return out
