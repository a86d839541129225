"""End-to-end runs of the hang reports under Wine: VELKO.exe blocks its UI
thread on purpose (the `freeze` step), and its writer, standing by, writes a
hang dump of the running VELKO when a message has waited for the UI thread
for the threshold; VELKO then goes on as if nothing happened.

The threshold is lowered to THRESHOLD_MS through the environment; the code
path is the one that ships. The runs use a Wine prefix of their own
(VELKO_HANG_PREFIX) and an X display of their own, so no other test's dumps
or windows mix with theirs; each starts from an empty crash reports folder.

Environment (set by CTest): those of velko_e2e.py, VELKO_PACKAGE_DEBUG_DIR,
VELKO_HANG_PREFIX and VELKO_WINE_PREFIX_SCRIPT."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest
from pathlib import Path
from typing import List

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velko_e2e as e2e  # noqa: E402
from crash_e2e_test import (crash_folder, crash_lines, read_dump,  # noqa: E402
                            standing_by, symbolized_report)
from host_e2e_test import flood  # noqa: E402

THRESHOLD_MS = 2000
# Well past the threshold and the watcher's look (a second), and the dump's
# writing under Wine.
LONG_FREEZE_MS = 7000
SHORT_FREEZE_MS = 1000
ENV = {"VELKO_HANG_THRESHOLD_MS": str(THRESHOLD_MS),
       "VELKO_STARTUP_TRACE": "1"}
IDLE_SECONDS = 60
FLOOD_SECONDS = 10
# How long a hang dump may take to appear once the UI thread froze.
DUMP_SECONDS = 30


def hang_dumps() -> List[Path]:
    folder = crash_folder()
    return sorted(folder.glob("*-hang.dmp")) if folder.is_dir() else []


def all_dumps() -> List[str]:
    folder = crash_folder()
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def ui_thread_stack(report: str) -> str:
    """The report's UI thread section."""
    return re.split(r"^UI thread \d+ \(not responding\):$", report, 1,
                    flags=re.M)[1].split("\n\n", 1)[0]


class HangTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.display = e2e.PrivateDisplay()
        os.environ["DISPLAY"] = cls.display.name
        prefix = os.environ["VELKO_HANG_PREFIX"]
        # A Wine server left from before keeps its desktop on its display.
        subprocess.run(["wineserver", "-k"], env=e2e.wine_env(prefix),
                       check=False)
        subprocess.run([os.environ["VELKO_WINE_PREFIX_SCRIPT"], prefix],
                       check=True, env=e2e.wine_env(prefix))
        os.environ["WINEPREFIX"] = prefix

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["wineserver", "-k"], env=e2e.wine_env(), check=False)
        cls.display.close()

    def setUp(self):
        folder = crash_folder()
        if folder.is_dir():
            for path in folder.iterdir():
                path.unlink()

    def program(self) -> e2e.LiveProgram:
        """A live VELKO whose writer stands by: hangs are reported from
        then on."""
        program = e2e.LiveProgram(env=ENV)
        self.addCleanup(program.stop)
        standing_by(program)
        return program

    def wait_for_hang_dumps(self, count: int, program) -> List[Path]:
        deadline = time.monotonic() + DUMP_SECONDS
        while len(hang_dumps()) < count and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(hang_dumps()), count, program.describe())
        return hang_dumps()

    def test_each_long_freeze_gives_one_hang_dump_and_velko_goes_on(self):
        program = self.program()
        program.steps(f"freeze {LONG_FREEZE_MS}", "echo thawed")
        first, = self.wait_for_hang_dumps(1, program)
        report = symbolized_report(first)
        self.assertIn("VELKO was not responding: a message had waited", report)
        self.assertIn(f"(threshold {THRESHOLD_MS / 1000:.1f} s)", report)
        stack = ui_thread_stack(report)
        self.assertIn("velko_engine::FreezeOnPurpose", stack, report)
        self.assertIn("RunMessageLoop", stack, report)
        dump = read_dump(first)
        self.assertEqual(dump.hang.thread_id, dump.exception.thread_id)
        self.assertGreaterEqual(dump.hang.milliseconds, THRESHOLD_MS)
        self.assertGreater(len(dump.stacks), 1, "every thread walked")

        # Going on as if nothing happened: the steps after it run, and a
        # second hang after a pause gives a second dump.
        program.steps("sleep 3000", "echo rested")
        program.steps(f"freeze {LONG_FREEZE_MS}", "echo thawed-again")
        self.wait_for_hang_dumps(2, program)
        self.assertEqual(program.stop(), 0, program.describe())
        self.assertEqual(crash_lines(program.stderr()), [])
        self.assertEqual(len(hang_dumps()), 2, all_dumps())
        self.assertEqual(len(all_dumps()), 2, all_dumps())

    def test_a_killed_frozen_velko_leaves_its_hang_dump(self):
        program = self.program()
        program.send("freeze 60000")
        dump, = self.wait_for_hang_dumps(1, program)
        program.kill()  # as the user ends a frozen VELKO
        time.sleep(2)
        self.assertEqual(hang_dumps(), [dump])
        self.assertEqual(all_dumps(), [dump.name])
        self.assertEqual(read_dump(dump).problems, [])

    def test_idle_short_freezes_and_floods_give_no_hang_dump(self):
        program = self.program()
        time.sleep(IDLE_SECONDS)
        program.steps(f"freeze {SHORT_FREEZE_MS}", "echo short")
        program.steps(f"freeze {SHORT_FREEZE_MS}", "echo short-again")
        until = time.monotonic() + FLOOD_SECONDS
        feeder = threading.Thread(target=flood, args=(program, until),
                                  daemon=True)
        feeder.start()
        feeder.join()
        program.steps("echo flooded", timeout=e2e.STEP_TIMEOUT_SECONDS)
        time.sleep(THRESHOLD_MS / 1000 + 2)
        self.assertEqual(program.stop(), 0, program.describe())
        self.assertEqual(all_dumps(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
