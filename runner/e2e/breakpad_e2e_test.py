"""VELKO's dumps and the release's Breakpad symbols read by an independent
reader, Breakpad's own processor (minidump_stackwalk, unpacked by
scripts/install-deps from the npm package `minidump`): for each crash kind
and for a hang dump (the UI thread blocked in FreezeOnPurpose), the crashing
(or UI) thread's frames in VELKO's code come out as scripts/crash-report
prints them (module, function, source file and line), none of them or of the
frames above them found by scanning the stack, and every VELKO module is
listed with its debug file and identifier.

Environment (set by CTest): those of velko_e2e.py, VELKO_PACKAGE_DEBUG_DIR,
and VELKO_MINIDUMP_STACKWALK, the processor."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path
from typing import List, Optional

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))
# breakpad_symbols is in installer/ and binary_readers in scripts/, which
# CTest puts on the module path.
import breakpad_symbols  # noqa: E402
import crash_e2e_test  # noqa: E402
import velko_e2e as e2e  # noqa: E402
from binary_readers.codeview import read_code_view  # noqa: E402

STACKWALK = os.environ.get("VELKO_MINIDUMP_STACKWALK", "")
PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
DEBUG = Path(os.environ["VELKO_PACKAGE_DEBUG_DIR"])
KINDS = ("access", "worker", "abort", "divide")
VELKO_MODULES = {path.name for path in PACKAGE.iterdir()
                 if path.suffix in (".exe", ".dll")}

# A frame of scripts/crash-report's crashing thread: index, module, and the
# function, file and line when symbolized; "inlined into" lines follow it.
REPORT_FRAME = re.compile(r"^  #(\d+)\s+0x[0-9a-f]+  (\S+?)\+0x[0-9a-f]+"
                          r"(?:  (.*)  (\S+):(\d+))?(?:  \(scanned\))?$")
INLINED = re.compile(r"^\s+inlined into (.*)  (\S+):(\d+)$")


def report_frames(report: str) -> List[tuple]:
    """(module, function, file, line) of each crashing-thread frame; the
    function is the outermost one (where the code was inlined to), the file
    and line the innermost, as a Breakpad processor names a frame."""
    frames: List[list] = []
    lines = re.split(r"^(?:Crashing|UI) thread \d+.*:$", report, 1,
                     flags=re.M)[1].split("\n\n", 1)[0]
    for line in lines.splitlines()[1:]:
        match = REPORT_FRAME.match(line)
        if match:
            module, function, file, number = match.group(2, 3, 4, 5)
            frames.append([module, function or "", file or "",
                           int(number or 0)])
            continue
        match = INLINED.match(line)
        if match and frames:
            frames[-1][1] = match.group(1)
    return [tuple(frame) for frame in frames]


def stackwalk_frames(dump: Path, store: Path) -> tuple:
    """The processor's crashing-thread frames, (module, function, file, line,
    found by) each, and its modules: {file: (debug file, identifier)}."""
    machine = run_stackwalk(["-m", str(dump), str(store)])
    crashed = None
    frames, modules = [], {}
    for line in machine.splitlines():
        fields = line.split("|")
        if fields[0] == "Crash" and len(fields) >= 4:
            crashed = fields[3]
        elif fields[0] == "Module" and len(fields) >= 5:
            modules[fields[1]] = (fields[3], fields[4])
        elif crashed is not None and fields[0] == crashed and len(fields) >= 7:
            frames.append([fields[2], fields[3], fields[4],
                           int(fields[5] or 0)])
    # How each frame was found is in the text output only.
    text = run_stackwalk([str(dump), str(store)])
    thread = text.split("(crashed)", 1)[1].split("\nThread ", 1)[0]
    found = re.findall(r"^\s+Found by: (.*)$", thread, re.M)
    return [tuple(frame) + (how,) for frame, how in zip(frames, found)], \
        modules


def run_stackwalk(args: List[str]) -> str:
    result = subprocess.run([STACKWALK] + args, capture_output=True,
                            text=True, errors="replace", timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


def top_velko_frames(frames: List[tuple]) -> Optional[range]:
    """The indices of the first run of frames in VELKO's modules."""
    first = next((i for i, f in enumerate(frames) if f[0] in VELKO_MODULES),
                 None)
    if first is None:
        return None
    end = first
    while end < len(frames) and frames[end][0] in VELKO_MODULES:
        end += 1
    return range(first, end)


class BreakpadProcessorTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        assert Path(STACKWALK).is_file(), \
            f"no minidump_stackwalk at {STACKWALK!r}: run scripts/install-deps"
        cls.folder = tempfile.TemporaryDirectory(prefix="velko-breakpad-")
        cls.store = Path(cls.folder.name) / "symbols"
        cls.identifiers = {}
        for name in sorted(VELKO_MODULES):
            binary = PACKAGE / name
            path = cls.store / breakpad_symbols.store_path(binary)
            path.parent.mkdir(parents=True)
            path.write_text(breakpad_symbols.symbol_file(
                binary, DEBUG / (name + ".debug")))
            data = binary.read_bytes()
            record = read_code_view(lambda n: data[:n], name)
            cls.identifiers[name] = (record.pdb_file, record.identifier)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def hang_dump(self) -> Path:
        """The hang dump of a VELKO whose UI thread froze for a while."""
        before = set(crash_e2e_test.dumps())
        with e2e.LiveProgram(env={"VELKO_HANG_THRESHOLD_MS": "2000",
                                  "VELKO_STARTUP_TRACE": "1"}) as program:
            crash_e2e_test.standing_by(program)
            program.steps("freeze 7000", "echo thawed")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                new = [name for name in crash_e2e_test.dumps()
                       if name not in before and name.endswith("-hang.dmp")]
                if new:
                    break
                time.sleep(0.1)
            self.assertEqual(program.stop(), 0, program.describe())
        self.assertEqual(len(new), 1, new)
        return crash_e2e_test.crash_folder() / new[0]

    def crash_dump(self, kind: str) -> Path:
        run = e2e.run_script(e2e.script("echo ready", f"crash {kind}"))
        return crash_e2e_test.unix_path(
            crash_e2e_test.crash_lines(run.stderr)[0].group(3))

    def check_same_frames(self, ours: List[tuple], theirs: List[tuple]):
        """Ours and theirs agree on the first run of frames in VELKO's code,
        and neither that run nor what is above it was found by scanning."""
        top = top_velko_frames(ours)
        self.assertIsNotNone(top, ours)
        shown = (f"ours: {ours[:top.stop + 2]}\n"
                 f"theirs: {theirs[:top.stop + 2]}")
        self.assertGreaterEqual(len(theirs), top.stop, shown)
        for index in range(top.stop):
            self.assertNotEqual(theirs[index][4], "stack scanning",
                                f"frame {index}\n{shown}")
        for index in top:
            self.assertEqual(theirs[index][:4], ours[index],
                             f"frame {index}\n{shown}")

    def check_modules(self, modules: dict):
        for name, identifier in self.identifiers.items():
            self.assertEqual(modules.get(name), identifier, name)

    def test_each_kind_reads_the_same_in_breakpads_processor(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                dump = self.crash_dump(kind)
                ours = report_frames(crash_e2e_test.symbolized_report(dump))
                theirs, modules = stackwalk_frames(dump, self.store)
                self.check_modules(modules)
                self.check_same_frames(ours, theirs)

    def test_a_hang_dump_reads_the_same_from_the_blocking_function_on(self):
        # The UI thread stands in Wine's ntdll and kernelbase, of which the
        # processor has no symbols (on Windows, a symbol server gives them):
        # above our code it may find a frame too many by scanning. From the
        # blocking function on, both read the same frames.
        dump = self.hang_dump()
        ours = report_frames(crash_e2e_test.symbolized_report(dump))
        theirs, modules = stackwalk_frames(dump, self.store)
        self.check_modules(modules)
        blocking = "velko_engine::FreezeOnPurpose(unsigned int)"
        functions = [[frame[1] for frame in frames]
                     for frames in (ours, theirs)]
        self.assertIn(blocking, functions[0], ours)
        self.assertIn(blocking, functions[1], theirs)
        start = [names.index(blocking) for names in functions]
        self.check_same_frames(ours[start[0]:], theirs[start[1]:])

if __name__ == "__main__":
    unittest.main(verbosity=2)
