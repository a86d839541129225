"""End-to-end runs of VELKO.exe under Wine with and without the start-up
trace (VELKO_STARTUP_TRACE): one line per phase on standard error, in start-up
order, stamped with non-decreasing milliseconds; nothing when it is off."""

import os
import re
import sys
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velko_e2e as e2e  # noqa: E402

VARIABLE = "VELKO_STARTUP_TRACE"
PHASES = ["entry point", "window created", "engine created",
          "plugins registered", "first frame"]
LINE = re.compile(r"^startup: (.+) (\d+\.\d) ms$")


def run_with_trace(value):
    """Runs a script that closes the window, with VARIABLE set to `value`
    (None: unset). Returns the run and its trace lines."""
    environment = {k: v for k, v in os.environ.items() if k != VARIABLE}
    if value is not None:
        environment[VARIABLE] = value
    with mock.patch.dict(os.environ, environment, clear=True):
        run = e2e.run_script(e2e.script("close"))
    lines = [l for l in run.stderr.splitlines() if l.startswith("startup:")]
    return run, lines


class StartupTraceTest(unittest.TestCase):

    def test_on_prints_every_phase_once_in_order_with_growing_times(self):
        run, lines = run_with_trace("1")
        self.assertEqual(run.exit_code, 0, run.describe())
        parsed = [LINE.match(l) for l in lines]
        self.assertTrue(all(parsed), run.describe())
        self.assertEqual([m.group(1) for m in parsed], PHASES,
                         run.describe())
        times = [float(m.group(2)) for m in parsed]
        self.assertEqual(times, sorted(times), run.describe())
        self.assertGreater(times[0], 0.0, run.describe())
        # The trace never reaches the Dart side's output.
        self.assertNotIn("startup:", run.stdout, run.describe())

    def test_off_prints_nothing(self):
        for value in [None, "", "0"]:
            with self.subTest(value=value):
                run, lines = run_with_trace(value)
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertEqual(lines, [], run.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
