"""End-to-end runs of VELKO.exe under Wine: start-up, window, arguments, exit
codes. Needs no plugin on the channels."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velko_e2e as e2e  # noqa: E402


class StartUpTest(unittest.TestCase):

    def test_window_shown_after_first_frame_and_close_exits_zero(self):
        run = e2e.run_script(e2e.script("window", "close"))
        self.assertEqual(run.exit_code, 0, run.describe())
        # The first step runs once the window is visible: it must say so.
        self.assertIn("dart: window 10 10 1280 720 1", run.dart_lines(),
                      run.describe())
        self.assertEqual(run.stderr.count("Failed to create view controller."),
                         0, run.describe())

    def test_missing_project_files_exit_one_without_window(self):
        cases = [
            ("no data/app.so", dict(script=None)),
            ("no data/flutter_assets", dict(script="window\nclose\n",
                                            with_assets=False)),
        ]
        for name, kwargs in cases:
            with self.subTest(name):
                with e2e.Package(**kwargs) as package:
                    run = package.run()
                self.assertEqual(run.exit_code, 1, run.describe())
                self.assertIn("Failed to create view controller.", run.stderr,
                              run.describe())
                # The script never starts: the window never became visible.
                self.assertEqual(run.dart_lines(), [], run.describe())

    def test_arguments_reach_the_dart_side_as_exact_utf8_in_order(self):
        args = ["word", "text with space", "", "Привет", "🙂 ok"]
        run = e2e.run_script(e2e.script("args", "close"), args=args)
        self.assertEqual(run.exit_code, 0, run.describe())
        lines = run.dart_lines()
        self.assertIn(f"dart: args {len(args)}", lines, run.describe())
        got = [l.split(" ") for l in lines if l.startswith("dart: arg ")]
        self.assertEqual([int(g[2]) for g in got], list(range(len(args))),
                         run.describe())
        self.assertEqual([g[3].upper() if len(g) > 3 else "" for g in got],
                         [a.encode("utf-8").hex().upper() for a in args],
                         run.describe())


class DpiTest(unittest.TestCase):
    """The window is scaled for the monitor's DPI, truncating: at 120 DPI the
    logical (10, 10, 1280, 720) becomes (12, 12, 1600, 900)."""

    def test_window_rectangle_at_120_dpi(self):
        # A prefix of its own: Wine reads the DPI when its server starts, so
        # changing it would disturb every other test in the shared prefix.
        prefix = os.environ["VELKO_DPI_PREFIX"]
        subprocess.run([os.environ["VELKO_WINE_PREFIX_SCRIPT"], prefix, "120"],
                       check=True, env=e2e.wine_env(prefix))
        run = e2e.run_script(e2e.script("window", "close"), prefix=prefix)
        self.assertEqual(run.exit_code, 0, run.describe())
        self.assertIn("dart: window 12 12 1600 900 1", run.dart_lines(),
                      run.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
