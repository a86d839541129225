"""Helpers for end-to-end runs of the real VELKO.exe under Wine.

Each run gets its own copy of the package in a temporary folder with its own
data/app.so (the channel script that plays the Dart side), runs `wine VELKO.exe`
there with standard output and standard error captured through files (Wine's
helper processes outlive the program and would hold a pipe open), and returns
the exit code and both outputs.

LiveProgram keeps one program running in live mode so several cases share it:

    with e2e.LiveProgram(head=["window"]) as program:
        program.head                       # the lines of the head steps
        lines = program.steps("resize 800 600", "view")   # its `dart:` lines
        assert program.stop() == 0         # input ends, the window closes

Environment (set by CTest):
  VELKO_PACKAGE_DIR   the assembled package folder (VELKO.exe, DLLs, data/)
  WINEPREFIX          the Wine prefix to run in
  WINEDEBUG           Wine's debug channels; the heap checks are added to them
  DISPLAY             an X display (scripts/test starts Xvfb when there is none)
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

# Generous: a cold Wine prefix takes many seconds to start a program.
RUN_TIMEOUT_SECONDS = 120
# One batch of live steps on a running program; the machine may be busy.
STEP_TIMEOUT_SECONDS = 60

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


# Wine checks each heap call's block and reports a bad one (double free,
# foreign or corrupted block) on standard error. The checks are on in every run,
# whatever other channels a test turns on, and any report fails the run.
HEAP_CHANNELS = ("err+heap", "warn+heap")
HEAP_ERROR = re.compile(r"^[0-9a-f]+:(?:err|warn):heap:.*$", re.M)


class HeapError(AssertionError):
    """Wine reported a heap error in a run of the program."""


def running_programs() -> List[Tuple[int, str]]:
    """(pid, program) of every running process but zombies: its first
    argument, '/' for each '\\' (a Wine process's Windows path, or the path
    given to wine)."""
    programs = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            command = (entry / "cmdline").read_bytes().split(b"\0")[0]
            state = (entry / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state != "Z":
            programs.append((int(entry.name),
                             command.decode("utf-8", "replace").replace("\\", "/")))
    return programs


def live_pids(root: Path) -> List[int]:
    """The running Wine processes of root/VELKO.exe: the program, and its
    writer once it stands by (named by its Windows path)."""
    return [pid for pid, name in running_programs()
            if name.endswith(f"{root.name}/VELKO.exe")]


def memory_kb(pid: int) -> dict:
    """A process's memory figures in kB from /proc/PID/status: VmRSS,
    RssAnon (its private memory), RssFile, RssShmem."""
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
            fields[key] = int(value.split()[0])
    return fields


def check_heap(stderr: str):
    """Raises HeapError naming the reports when `stderr` holds any."""
    reports = HEAP_ERROR.findall(stderr)
    if reports:
        raise HeapError("Wine reported heap errors:\n" + "\n".join(reports[:20]))


def with_heap_checks(winedebug: str) -> str:
    channels = [c for c in winedebug.split(",") if c]
    channels += [c for c in HEAP_CHANNELS if c not in channels]
    return ",".join(channels)


class PrivateDisplay:
    """An X display of a test's own (Xvfb, on a number the server picks), for
    the lifetime of the context; `name` is its DISPLAY value.

    Tests run two at a time. A test whose programs run in a Wine prefix of its
    own shows their windows on a display of its own: on the shared display a
    newly shown window takes the focus, and the key another test presses
    there would reach it instead of that test's program."""

    def __init__(self):
        read, write = os.pipe()
        try:
            self._server = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write), "-screen", "0",
                 "1920x1200x24", "-nolisten", "tcp"],
                pass_fds=(write,), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write)
        with os.fdopen(read) as number:
            line = number.readline().strip()
        if not line.isdigit():
            self._server.kill()
            self._server.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{line}"

    def close(self):
        self._server.terminate()
        try:
            self._server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self._server.kill()
            self._server.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wine_env(prefix: Optional[str] = None, env: Optional[dict] = None) -> dict:
    """The environment of a Wine run: the test's, `prefix` as WINEPREFIX,
    then `env` on top, with the heap checks always on."""
    environment = dict(os.environ)
    if prefix is not None:
        environment["WINEPREFIX"] = prefix
    environment.setdefault("WINEDEBUG", "-all")
    environment["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    # Wine decodes the Unix command line with the locale's character set.
    environment["LC_ALL"] = "C.UTF-8"
    environment.update(env or {})
    environment["WINEDEBUG"] = with_heap_checks(environment["WINEDEBUG"])
    return environment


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
            timeout: float = RUN_TIMEOUT_SECONDS,
            env: Optional[dict] = None,
            wrap=None) -> Run:
        """Runs the program to its end; `wrap` (argv -> argv) may put the
        Wine command inside another one."""
        command = ["wine", str(self.root / "VELKO.exe"), *args]
        out_path = self.root / "stdout.txt"
        err_path = self.root / "stderr.txt"
        started = time.monotonic()
        environment = wine_env(prefix, env)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(
                wrap(command) if wrap else command,
                cwd=self.root,
                env=environment,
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
        run = Run(exit_code,
                  out_path.read_text(encoding="utf-8", errors="replace"),
                  err_path.read_text(encoding="utf-8", errors="replace"),
                  seconds)
        check_heap(run.stderr)
        return run

    def close(self):
        self._temp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class LiveProgram:
    """VELKO.exe of a private package running in live mode.

    data/app.so is the head steps, then `echo start`, `live` and `close`: the
    program plays the head once its window is visible, then reads steps from
    standard input until the input ends, then closes its window. Steps are
    written to a pipe by a thread of its own, so a program that stops reading
    cannot block the test; output goes to files that the driver reads as they
    grow, so Wine's helper processes, which outlive the program and keep what
    they inherited open, never hold up a read. Every wait has a timeout; stop()
    ends the input and waits for the exit, and kills the program's process
    group when it does not end in time. Leaving the `with` block stops the
    program in any case, also when a test failed.
    """

    def __init__(self,
                 head: Sequence[str] = (),
                 args: Sequence[str] = (),
                 prefix: Optional[str] = None,
                 env: Optional[dict] = None,
                 timeout: float = RUN_TIMEOUT_SECONDS):
        self.package = Package(script(*head, "echo start", "live", "close"))
        self.root = self.package.root
        self.exit_code: Optional[int] = None
        self._out_path = self.root / "stdout.txt"
        self._err_path = self.root / "stderr.txt"
        self._bytes = b""    # standard output read so far
        self._text = ""
        self._lines: List[str] = []  # its complete `dart:` lines
        self._cursor = 0     # lines already handed to the test
        self._marks = 0
        self._started = time.monotonic()
        environment = wine_env(prefix, env)
        with open(self._out_path, "wb") as out, open(self._err_path,
                                                      "wb") as err:
            self.process = subprocess.Popen(
                ["wine", str(self.root / "VELKO.exe"), *args],
                cwd=self.root,
                env=environment,
                stdin=subprocess.PIPE,
                stdout=out,
                stderr=err,
                start_new_session=True)
        self._input: "queue.Queue[Optional[bytes]]" = queue.Queue()
        self._writer = threading.Thread(target=self._write, daemon=True)
        self._writer.start()
        try:
            self.head = self._until("dart: echo start", timeout)
        except BaseException:
            self.stop(timeout=5)
            self.package.close()
            raise

    # --- sending steps and reading what they print

    def send(self, *steps: str):
        """Writes steps without waiting for anything."""
        for step in steps:
            self._input.put((step + "\n").encode("utf-8"))

    def steps(self, *steps: str,
              timeout: float = STEP_TIMEOUT_SECONDS) -> List[str]:
        """Sends the steps and returns the `dart:` lines they printed, in
        order, once all of them ran (an `echo` step after them marks the
        end)."""
        self._marks += 1
        mark = f"sync-{self._marks}"
        self.send(*steps, f"echo {mark}")
        return self._until(f"dart: echo {mark}", timeout)

    def step(self, step: str, timeout: float = STEP_TIMEOUT_SECONDS) -> str:
        """Sends one step that prints exactly one line, and returns it."""
        lines = self.steps(step, timeout=timeout)
        if len(lines) != 1:
            raise AssertionError(
                f"{step!r} printed {lines!r}\n{self.describe()}")
        return lines[0]

    def pending_input(self) -> int:
        """How many writes wait to go to the program's input."""
        return self._input.qsize()

    def stop(self, timeout: float = RUN_TIMEOUT_SECONDS) -> Optional[int]:
        """Ends the input, which makes the program close its window, and
        waits for its exit. Returns the exit code, None when it had to be
        killed. Safe to call more than once."""
        if self.process.poll() is None:
            self._input.put(None)
            try:
                self.process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
        self.exit_code = self.process.returncode
        if self.exit_code is not None and self.exit_code < 0:
            self.exit_code = None  # ended by a signal
        self._read()
        check_heap(self.stderr())
        return self.exit_code

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def output(self) -> str:
        self._read()
        return self._text

    def stderr(self) -> str:
        return self._err_path.read_text(encoding="utf-8", errors="replace")

    def describe(self) -> str:
        seconds = time.monotonic() - self._started
        state = ("running" if self.process.poll() is None else
                 f"exit code {self.process.returncode}")
        return (f"{state} after {seconds:.1f} s\n--- stdout\n{self.output()}"
                f"--- stderr (end)\n{self.stderr()[-3000:]}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.package.close()

    # --- internals

    def _write(self):
        stdin = self.process.stdin
        while True:
            data = self._input.get()
            try:
                if data is None:
                    stdin.close()
                    return
                stdin.write(data)
                stdin.flush()
            except (OSError, ValueError):
                return  # the program is gone

    def _read(self):
        with open(self._out_path, "rb") as out:
            out.seek(len(self._bytes))
            chunk = out.read()
        if not chunk:
            return
        self._bytes += chunk
        self._text = self._bytes.decode("utf-8", errors="replace")
        complete = self._text[:self._text.rfind("\n") + 1]
        self._lines = [
            l for l in complete.splitlines() if l.startswith("dart: ")
        ]

    def _until(self, last: str, timeout: float) -> List[str]:
        """Waits for the line `last` among the lines not handed out yet;
        returns the lines before it and moves past it."""
        deadline = time.monotonic() + timeout
        while True:
            self._read()
            for i in range(self._cursor, len(self._lines)):
                if self._lines[i] == last:
                    got = self._lines[self._cursor:i]
                    self._cursor = i + 1
                    return got
            if self.process.poll() is not None:
                self._read()
                if last in self._lines[self._cursor:]:
                    continue
                raise AssertionError(
                    f"the program ended before {last!r}\n{self.describe()}")
            if time.monotonic() > deadline:
                raise AssertionError(
                    f"no {last!r} within {timeout} s\n{self.describe()}")
            time.sleep(0.02)


def parse_view(line: str):
    """The numbers of a `dart: view` line: (x, y, width, height, visible,
    client_width, client_height)."""
    match = re.fullmatch(r"dart: view (-?\d+) (-?\d+) (-?\d+) (-?\d+) ([01]) "
                         r"(\d+) (\d+)", line)
    if not match:
        raise AssertionError(f"not a view line: {line!r}")
    return tuple(int(v) for v in match.groups())


def parse_window(line: str):
    """The numbers of a `dart: window` line: (x, y, width, height, visible)."""
    match = re.fullmatch(r"dart: window (-?\d+) (-?\d+) (\d+) (\d+) ([01])",
                         line)
    if not match:
        raise AssertionError(f"not a window line: {line!r}")
    return tuple(int(v) for v in match.groups())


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


def method_call(channel: str, method: str, argument=None) -> str:
    """A `send` step with a call of `method` on a channel of the standard
    method codec."""
    return f"send {channel} " + (encode(method) + encode(argument)).hex().upper()


def method_results(replies: List[str]) -> list:
    """The answers of a method channel (Run.replies), in order: ("ok",
    value) or ("error", code, message)."""
    out = []
    for reply in replies:
        data = bytes.fromhex(reply)
        if data[:1] == b"\x00":
            out.append(("ok", decode(data[1:])))
        else:
            code, at = _decode(data, 1)
            message, at = _decode(data, at)
            out.append(("error", code, message))
    return out


def script(*steps: str) -> str:
    return "\n".join(steps) + "\n"


class DecodeError(ValueError):
    pass


def decode(data: bytes):
    """Decodes one message in the plugin's codec (the subset `encode`
    writes, and 64-bit integers): lists as list, maps as dict, 129 as
    Options, 130 as Response."""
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
    if kind == 4:
        return int.from_bytes(data[at:at + 8], "little", signed=True), at + 8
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
