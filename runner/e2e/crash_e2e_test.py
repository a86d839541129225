"""End-to-end runs of VELKO.exe under Wine that crash it on purpose (the
`crash KIND` step): each crash leaves one dump in the crash reports folder,
prints one line naming it, and ends the process with the exception's code.

Under Wine a Unix parent sees only the low 8 bits of a Windows exit code.
The tests share the prefix's crash reports folder and run one at a time."""

import getpass
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time
import unittest
from pathlib import Path
from typing import Dict, List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# binary_readers is in scripts/, which CTest puts on the module path.
import binary_readers.minidump  # noqa: E402
import velko_e2e as e2e  # noqa: E402
from velko_e2e import Options  # noqa: E402

LINE = re.compile(r"^VELKO crashed: (.+) \(exception 0x([0-9A-F]{8})\)\. "
                  r"(?:Crash report: (.+\.dmp)|No crash report: (.+)\.)\r?$")
NAME = re.compile(r"^VELKO-\d{8}T\d{6}Z-(\d+)\.dmp$")

# kind: (exception code, what the line says)
KINDS = {
    "access": (0xC0000005, "access violation"),
    "worker": (0xC0000005, "access violation"),
    "stack": (0xC00000FD, "stack overflow"),
    "divide": (0xC0000094, "integer divide by zero"),
    "abort": (0x40000015, "abort()"),
    "terminate": (0x40000015, "abort()"),
    "heaplock": (0xC0000005, "access violation"),
    "loaderlock": (0xC0000005, "access violation"),
    "atexit": (0x40000015, "abort()"),
}
# Crashes that hold a lock the handler must not need: only the writer that
# stands by (from shortly after the first frame) can report them.
HELD_LOCK_KINDS = ("heaplock", "loaderlock")
# Crashes while the process ends, when the reporting thread is gone: the
# crashed thread reports by itself.
AT_EXIT_KINDS = ("atexit",)

# What scripts/crash-report shows of the crashing thread's stack for each kind:
# functions of ours, symbolized from package-debug/.
CRASH_REPORT = Path(__file__).resolve().parents[2] / "scripts" / "crash-report"
SYMBOLIZED = {
    "access": ["WriteThroughNullPointer", "embedding/engine/deliberate_crash.cc:",
               "CrashOnPurpose"],
    "worker": ["WriteThroughNullPointer", "embedding/engine/deliberate_crash.cc:",
               "CrashingWorker"],
    "stack": ["RecurseUntilTheStackOverflows"],
    "divide": ["DivideByZero", "embedding/engine/deliberate_crash.cc:"],
    "abort": ["OnAbortSignal", "CrashOnPurpose"],
    "terminate": ["OnAbortSignal", "CrashOnPurpose"],
    "heaplock": ["WriteThroughNullPointer", "WriteWhileHoldingTheHeapLock"],
    "loaderlock": ["WriteThroughNullPointer",
                   "WriteWhileHoldingTheLoaderLock"],
    "atexit": ["OnAbortSignal", "~CrashAtExit"],
}
# The start-up trace's line once the reporter and its writer stand by.
STANDING_BY = "startup: crash writer standing by"
# Generous for a busy machine, and far below the 90 s after which a handler
# stuck on a held lock gives up.
HELD_LOCK_TIMEOUT_SECONDS = 30


def symbolized_report(dump: Path) -> str:
    result = subprocess.run(
        [sys.executable, str(CRASH_REPORT), str(dump),
         os.environ["VELKO_PACKAGE_DEBUG_DIR"]],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def crash_folder() -> Path:
    users = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
    user = getpass.getuser()  # Wine names the profile after the Unix user
    return users / user / "AppData" / "Local" / "VELKO" / "Crash Reports"


def dumps() -> Dict[str, float]:
    folder = crash_folder()
    if not folder.is_dir():
        return {}
    return {p.name: p.stat().st_mtime for p in folder.glob("*.dmp")}


def unix_path(windows_path: str) -> Path:
    drive, rest = windows_path.split(":", 1)
    return (Path(os.environ["WINEPREFIX"]) / f"drive_{drive.lower()}" /
            rest.replace("\\", "/").lstrip("/"))


def windows_path(path: Path) -> str:
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


def crash_lines(stderr: str) -> List[re.Match]:
    return [m for m in (LINE.match(l) for l in stderr.splitlines()) if m]


def read_dump(path: Path) -> binary_readers.minidump.Dump:
    """The dump as scripts/crash-report reads it; a damaged one fails."""
    dump = binary_readers.minidump.parse(path.read_bytes())
    assert not dump.problems, dump.problems
    return dump


def standing_by(program: "e2e.LiveProgram") -> int:
    """Waits until the program's writer stands by; returns its pid."""
    deadline = time.monotonic() + e2e.STEP_TIMEOUT_SECONDS
    while time.monotonic() < deadline:
        writers = [p for p in e2e.live_pids(program.root)
                   if p != program.process.pid]
        if STANDING_BY in program.stderr() and len(writers) == 1:
            return writers[0]
        time.sleep(0.05)
    raise AssertionError(f"no writer stands by\n{program.describe()}")


def seconds_until_gone(pid: int, limit: float) -> Optional[float]:
    """Seconds until process `pid` has ended (or is a zombie), None when it
    still runs after `limit` seconds."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            return time.monotonic() - started
        if stat.rsplit(")", 1)[1].split()[0] == "Z":
            return time.monotonic() - started
        time.sleep(0.02)
    return None


TRACE = {"VELKO_STARTUP_TRACE": "1"}


class CrashReportTest(unittest.TestCase):

    def check_crash(self, run, kind: str,
                    before: Optional[Dict[str, float]]) -> Path:
        """Checks the exit code, the one line and the dump of a run that
        crashed with `kind`, and that it is the only dump since `before`
        (unless None); returns the dump's path."""
        code, what = KINDS[kind]
        self.assertEqual(run.exit_code, code & 0xFF, run.describe())
        lines = crash_lines(run.stderr)
        self.assertEqual(len(lines), 1, run.describe())
        self.assertEqual(lines[0].group(1), what, run.describe())
        self.assertEqual(int(lines[0].group(2), 16), code, run.describe())
        self.assertIsNotNone(lines[0].group(3), run.describe())
        path = unix_path(lines[0].group(3))
        self.assertTrue(NAME.match(path.name), path.name)
        self.assertTrue(path.is_file(), f"{path}\n{run.describe()}")
        if before is not None:
            new = set(dumps()) - set(before)
            self.assertEqual(new, {path.name}, run.describe())
        return path

    def check_walked_dump(self, path: Path, kind: str):
        """Checks that the dump at `path` holds the exception of `kind` and
        the crashing thread's stack as the writer walked it."""
        dump = read_dump(path)
        self.assertEqual(dump.exception.code, KINDS[kind][0])
        self.assertIsNotNone(dump.stacks, "stacks not walked")
        thread = dump.exception.thread_id
        self.assertEqual(next(iter(dump.stacks)), thread)
        frames = dump.stacks[thread]
        self.assertGreater(len(frames), 3, [hex(f) for f in frames])
        # The fault is in the engine's own code, or, for abort and
        # terminate, the walk reaches it from the C runtime.
        owners = [m.file_name if m else None
                  for m in map(dump.module_at, frames)]
        self.assertIn("flutter_windows.dll", owners, owners)
        if KINDS[kind][1] != "abort()":
            self.assertEqual(owners[0], "flutter_windows.dll", owners)
        # A developer reads the stack by function and line.
        report = symbolized_report(path)
        for text in SYMBOLIZED[kind]:
            self.assertIn(text, report, report)

    def test_each_kind_leaves_one_dump_and_ends_with_its_code(self):
        # Right after the first frame: the reporter may or may not stand by
        # yet, and either way the dump has the walked stacks.
        for kind in KINDS:
            if kind in HELD_LOCK_KINDS + AT_EXIT_KINDS:
                continue
            with self.subTest(kind=kind):
                before = dumps()
                run = e2e.run_script(e2e.script("echo ready", f"crash {kind}"))
                path = self.check_crash(run, kind, before)
                self.assertEqual(run.dart_lines(), ["dart: echo ready"])
                self.check_walked_dump(path, kind)

    def test_a_crash_holding_the_heap_or_loader_lock_leaves_a_dump(self):
        self.check_crashes_with_the_reporter_standing_by(HELD_LOCK_KINDS)

    def test_a_crash_while_the_process_ends_leaves_a_dump(self):
        # A library's static destructor that aborts as the process unloads
        # it: the reporting thread is gone by then.
        self.check_crashes_with_the_reporter_standing_by(AT_EXIT_KINDS)

    def check_crashes_with_the_reporter_standing_by(self, kinds):
        for kind in kinds:
            with self.subTest(kind=kind):
                before = dumps()
                with e2e.LiveProgram(env=TRACE) as program:
                    standing_by(program)
                    program.send(f"crash {kind}")
                    try:
                        program.process.wait(timeout=HELD_LOCK_TIMEOUT_SECONDS)
                    except subprocess.TimeoutExpired:
                        self.fail(f"still running\n{program.describe()}")
                    run = e2e.Run(program.process.returncode,
                                  program.output(), program.stderr(), 0)
                path = self.check_crash(run, kind, before)
                self.check_walked_dump(path, kind)

    def test_the_writer_ends_with_the_program(self):
        # Closed, killed (by the Unix signal, as a user's kill under Wine) and
        # crashed: the writer that stood by never outlives the program.
        for end in ("close", "kill", "crash"):
            with self.subTest(end=end):
                with e2e.LiveProgram(env=TRACE) as program:
                    writer = standing_by(program)
                    if end == "close":
                        self.assertEqual(program.stop(), 0, program.describe())
                    elif end == "kill":
                        os.kill(program.process.pid, signal.SIGKILL)
                        program.process.wait(timeout=e2e.STEP_TIMEOUT_SECONDS)
                    else:
                        program.send("crash access")
                        program.process.wait(timeout=e2e.RUN_TIMEOUT_SECONDS)
                    seconds = seconds_until_gone(writer, 10)
                    self.assertIsNotNone(seconds, program.describe())
                    print(f"writer gone {seconds:.2f} s after the {end}",
                          file=sys.stderr)

    def test_a_killed_writer_leaves_the_program_running_and_reporting(self):
        before = dumps()
        with e2e.LiveProgram(env=TRACE) as program:
            os.kill(standing_by(program), signal.SIGKILL)
            time.sleep(0.5)
            self.assertEqual(program.step("echo alive"), "dart: echo alive")
            # The crash falls back to a writer started at the crash.
            program.send("crash access")
            program.process.wait(timeout=e2e.RUN_TIMEOUT_SECONDS)
            run = e2e.Run(program.process.returncode, program.output(),
                          program.stderr(), 0)
        path = self.check_crash(run, "access", before)
        self.check_walked_dump(path, "access")

    def test_off_writes_nothing(self):
        before = dumps()
        # Without the handler Wine starts its debugger, whose crash dialog
        # would wait for a click; without the debugger Wine ends the process
        # with the exception's code.
        run = e2e.run_script(
            e2e.script("crash access"),
            env={"VELKO_CRASH_REPORTS": "0",
                 "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"})
        self.assertEqual(run.exit_code, 5, run.describe())
        self.assertEqual(crash_lines(run.stderr), [], run.describe())
        self.assertEqual(dumps(), before, run.describe())

    def test_unwritable_folder_gives_the_reason_and_the_code(self):
        folder = crash_folder()
        aside = folder.with_name("Crash Reports.aside")
        folder.parent.mkdir(parents=True, exist_ok=True)
        if folder.exists():
            folder.rename(aside)
        try:
            folder.write_text("not a folder")
            run = e2e.run_script(e2e.script("crash access"))
            self.assertEqual(run.exit_code, 5, run.describe())
            lines = crash_lines(run.stderr)
            self.assertEqual(len(lines), 1, run.describe())
            self.assertIsNone(lines[0].group(3), run.describe())
            self.assertIn("Crash Reports", lines[0].group(4))
            self.assertIn("a file of that name is in the way", lines[0].group(4))
            self.assertEqual(folder.read_text(), "not a folder")
        finally:
            folder.unlink()
            if aside.exists():
                aside.rename(folder)

    def test_two_processes_crashing_at_once_leave_two_dumps(self):
        before = dumps()
        with e2e.LiveProgram() as first, e2e.LiveProgram() as second:
            first.send("crash access")
            second.send("crash worker")
            for program in (first, second):
                program.process.wait(timeout=e2e.RUN_TIMEOUT_SECONDS)
            runs = [e2e.Run(p.process.returncode, p.output(), p.stderr(), 0)
                    for p in (first, second)]
        paths = [self.check_crash(run, kind, None)
                 for run, kind in zip(runs, ["access", "worker"])]
        self.assertNotEqual(paths[0], paths[1])
        self.assertEqual(set(dumps()) - set(before), {p.name for p in paths})

    def test_a_secret_option_is_not_in_the_dump(self):
        # Longer than any string kept inline, so it lives on the heap only.
        secret = "AIza" + secrets.token_hex(40)
        options = Options(secret, "1:2:windows:3", "sender", "project")
        before = dumps()
        run = e2e.run_script(e2e.script(
            e2e.send(e2e.INITIALIZE_APP, ["secret-app", options]),
            "crash access"))
        path = self.check_crash(run, "access", before)
        self.assertEqual(len(run.replies(e2e.INITIALIZE_APP)), 1,
                         run.describe())
        dump = path.read_bytes()
        for encoding in ("utf-8", "utf-16-le"):
            self.assertNotIn(secret.encode(encoding), dump, encoding)
            # Not even a part of it.
            self.assertNotIn(secret[4:36].encode(encoding), dump, encoding)

    def test_without_a_writer_the_crashed_process_writes_its_own_dump(self):
        before = dumps()
        with e2e.LiveProgram(env=TRACE) as program:
            # The writer is VELKO.exe itself; under Wine a running program's
            # file can be removed, so no writer can start at the crash, and
            # the one standing by is killed.
            os.kill(standing_by(program), signal.SIGKILL)
            (program.root / "VELKO.exe").unlink()
            program.send("crash access")
            program.process.wait(timeout=e2e.RUN_TIMEOUT_SECONDS)
            run = e2e.Run(program.process.returncode, program.output(),
                          program.stderr(), 0)
        path = self.check_crash(run, "access", before)
        dump = read_dump(path)
        self.assertEqual(dump.exception.code, 0xC0000005)
        # Only the writer walks the stacks; the reader walks this one from
        # the registers and stack memory in the dump, with the unwind data
        # of the package's binaries, to the faulting function and its
        # caller.
        self.assertIsNone(dump.stacks)
        report = symbolized_report(path)
        self.assertIn("(walked by this reader", report)
        frames = re.findall(r"^  #(\d+) +0x[0-9a-f]{16}  (\S+)(?:  (\S+))?",
                            report, re.M)
        functions = [function for _, _, function in frames]
        self.assertEqual(functions[0], "WriteThroughNullPointer", report)
        self.assertIn("velko_engine::CrashOnPurpose(velko_engine::CrashKind)",
                      functions[1:3], report)
        self.assertIn("VELKO.exe", [place.split("+")[0] for _, place, _ in
                                    frames], report)

    def test_a_dump_written_from_outside_is_walked(self):
        # As a debugger or Windows Error Reporting writes one: dbghelp's
        # MiniDumpWriteDump called by another process at the fault, with the
        # handler off, so nothing of VELKO's writer is in it.
        with e2e.Package(e2e.script("echo ready", "crash access")) as package:
            path = package.root / "outside.dmp"
            env = e2e.wine_env(None, {
                "VELKO_CRASH_REPORTS": "0",
                "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"})
            process = subprocess.Popen(
                ["wine", os.environ["VELKO_DUMP_FROM_OUTSIDE"],
                 windows_path(path), windows_path(package.root / "VELKO.exe")],
                cwd=package.root, env=env, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
            try:
                out, err = process.communicate(
                    timeout=e2e.RUN_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, 9)
                out, err = process.communicate()
            self.assertEqual(process.returncode, 0, out + err)
            dump = read_dump(path)
            self.assertIsNone(dump.stacks)
            self.assertEqual(dump.exception.code, 0xC0000005)
            report = symbolized_report(path)
        self.assertIn("(walked by this reader", report)
        functions = re.findall(r"^  #\d+ +0x[0-9a-f]{16}  \S+  (\S+)", report,
                               re.M)
        self.assertEqual(functions[:2], [
            "WriteThroughNullPointer",
            "velko_engine::CrashOnPurpose(velko_engine::CrashKind)"], report)
        self.assertIn("RunMessageLoop", functions, report)

    def test_a_writer_variable_that_names_no_request_is_ignored(self):
        # Crash-writer mode needs a valid inherited request; anything else
        # runs VELKO as usual, with its arguments still for the Dart side.
        for value in ["", "zz", "4", "FFFFFFFFFFFFFFFF", "1" * 40]:
            with self.subTest(value=value):
                run = e2e.run_script(e2e.script("args", "close"), args=["a"],
                                     env={"VELKO_CRASH_WRITER": value})
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertEqual(run.dart_lines(),
                                 ["dart: args 1", "dart: arg 0 61",
                                  "dart: done"], run.describe())

    def test_only_the_newest_ten_dumps_stay(self):
        folder = crash_folder()
        folder.mkdir(parents=True, exist_ok=True)
        for old in [*folder.glob("*.dmp"), *folder.glob("*.partial")]:
            old.unlink()
        # Twelve dumps restored with dates later than the crash, the oldest
        # first: the new dump stays all the same.
        now = time.time()
        olds = []
        for i in range(12):
            old = folder / f"VELKO-20200101T0000{i:02d}Z-{100 + i}.dmp"
            old.write_bytes(b"MDMP")
            os.utime(old, (now + 1000 + i, now + 1000 + i))
            olds.append(old.name)
        # Partial dumps: one left over long ago goes, one of a dump that may
        # be being written stays; neither counts.
        stale = folder / "VELKO-20200101T000000Z-99.dmp.partial"
        stale.write_bytes(b"MDMP")
        os.utime(stale, (now - 3600, now - 3600))
        fresh = folder / "VELKO-20200101T000000Z-98.dmp.partial"
        fresh.write_bytes(b"MDMP")
        other = folder / "notes.txt"
        other.write_text("kept")
        try:
            before = dumps()
            run = e2e.run_script(e2e.script("crash access"))
            path = self.check_crash(run, "access", before)
            self.assertEqual(set(dumps()), {path.name, *olds[3:]})
            self.assertTrue(other.exists())
            self.assertFalse(stale.exists())
            self.assertTrue(fresh.exists())
        finally:
            # The dumps dated in the future would outlast later tests' dumps.
            for left in (other, fresh, stale, *(folder / n for n in olds)):
                if left.exists():
                    left.unlink()


def windows_pid(name: str) -> int:
    """The Windows process id of the one running program of that name that
    no other program of it started (VELKO, not its crash writer), from
    Wine's debugger's process list."""
    result = subprocess.run(["winedbg", "--command", "info proc"],
                            env=e2e.wine_env(), capture_output=True,
                            text=True, timeout=e2e.STEP_TIMEOUT_SECONDS)
    pids = [int(line.split()[0].lstrip("="), 16)
            for line in result.stdout.splitlines()
            if line.endswith(f"'{name}'") and "\\_" not in line]
    assert len(pids) == 1, result.stdout + result.stderr
    return pids[0]


class DebuggerDumpTest(unittest.TestCase):

    def test_a_debuggers_dump_of_an_idle_velko_shows_every_thread(self):
        # As a developer writes a hang dump: Wine's debugger breaks into the
        # running program with a thread of its own and writes a minidump,
        # with none of VELKO's walked stacks in it.
        with e2e.LiveProgram(env=TRACE) as program:
            standing_by(program)
            path = program.root / "idle.dmp"
            result = subprocess.run(
                ["winedbg", "--minidump", str(path),
                 str(windows_pid("VELKO.exe"))],
                env=e2e.wine_env(), capture_output=True, text=True,
                timeout=e2e.RUN_TIMEOUT_SECONDS)
            self.assertTrue(path.is_file(), result.stdout + result.stderr)
            # The program runs on after the debugger detached.
            self.assertEqual(program.step("echo alive"), "dart: echo alive")
            dump = read_dump(path)
            report = symbolized_report(path)
        self.assertIsNone(dump.stacks)
        self.assertEqual(dump.exception.code, 0x80000003)
        self.assertIn("\nA debugger's break-in, not a crash:", report)
        self.assertIn(f"\nBreak-in thread {dump.exception.thread_id}:\n",
                      report)
        self.assertNotIn("stack not recorded", report)
        # Every thread walked in full; the main thread (the thread list's
        # first) from the system's wait up to VELKO's message loop.
        threads = re.split(r"^  thread (\d+): ", report, flags=re.M)
        walked = dict(zip(threads[1::2], threads[2::2]))
        self.assertEqual(
            set(walked), {str(thread.id) for thread in dump.threads
                          if thread.id != dump.exception.thread_id}, report)
        main = walked[str(dump.threads[0].id)]
        self.assertRegex(main, r"^\d+ frames, walked by this reader\n",
                         report)
        self.assertRegex(main, r"RunMessageLoop  runner/main\.cc:\d+",
                         report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
