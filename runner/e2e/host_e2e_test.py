"""End-to-end runs of VELKO.exe under Wine: start-up, window, arguments, exit
codes, and the window's message handling driven step by step on one running
program per DPI. Needs no plugin on the channels."""

import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velko_e2e as e2e  # noqa: E402

ARGS = ["word", "text with space", "", "Привет", "🙂 ok"]

# A step that keeps the program busy: a channel round trip through the plugin.
BUSY_STEP = "send " + e2e.INITIALIZE_CORE + " 00"
STARTUP_LINE = re.compile(r"^startup: (.+) (\d+\.\d) ms$", re.M)
# How long a key may wait while live steps flood the program: a few of its
# 8 ms task slices, with room for a loaded machine; a loop that never yields
# holds it for as long as the flood lasts.
KEY_BOUND_SECONDS = 1.5
# The reporter stands by half a second after the first frame; the flood must
# not add more than this to it.
STANDBY_BOUND_SECONDS = 2.5
FLOOD_SECONDS = 8


def flood(program: "e2e.LiveProgram", until: float):
    """Keeps the program's input full of busy steps until `until`."""
    batch = "\n".join([BUSY_STEP] * 500)
    while time.monotonic() < until and program.process.poll() is None:
        if program.pending_input() < 2:
            program.send(batch)
        else:
            time.sleep(0.005)


class StartUpTest(unittest.TestCase):

    def test_window_shown_after_first_frame_and_close_exits_zero(self):
        with e2e.LiveProgram(head=["window"]) as program:
            # The first step runs once the window is visible: it must say so.
            self.assertEqual(program.head, ["dart: window 10 10 1280 720 1"],
                             program.describe())
            # A `close` read live ends the program while its input is open.
            program.send("close")
            try:
                exit_code = program.process.wait(
                    timeout=e2e.RUN_TIMEOUT_SECONDS)
            except subprocess.TimeoutExpired:
                exit_code = None
            self.assertEqual(exit_code, 0, program.describe())
            self.assertEqual(
                program.stderr().count("Failed to create view controller."),
                0, program.describe())

    def test_a_flood_of_steps_holds_back_neither_a_key_nor_the_reporter(self):
        # Alt+F4 through the X server while live steps keep the task loop
        # busy: the key closes the window (exit code 0) long before the flood
        # ends, and crash reporting stood by on time.
        with e2e.LiveProgram(env={"VELKO_STARTUP_TRACE": "1"}) as program:
            until = time.monotonic() + FLOOD_SECONDS
            feeder = threading.Thread(target=flood, args=(program, until),
                                      daemon=True)
            feeder.start()
            time.sleep(1.5)
            pressed = time.monotonic()
            subprocess.run(["xdotool", "key", "alt+F4"], check=True,
                           timeout=e2e.STEP_TIMEOUT_SECONDS)
            try:
                program.process.wait(timeout=until - time.monotonic())
            except subprocess.TimeoutExpired:
                self.fail(f"Alt+F4 not handled while the flood lasted\n"
                          f"{program.describe()}")
            waited = time.monotonic() - pressed
            feeder.join()
            self.assertEqual(program.process.returncode, 0, program.describe())
            self.assertLess(waited, KEY_BOUND_SECONDS, program.describe())
            phases = {name: float(ms) / 1000 for name, ms in
                      STARTUP_LINE.findall(program.stderr())}
            self.assertIn("crash writer standing by", phases,
                          program.describe())
            self.assertLess(
                phases["crash writer standing by"] - phases["first frame"],
                STANDBY_BOUND_SECONDS, program.describe())
            print(f"key handled {waited:.3f} s after the press; writer "
                  f"standing by {phases['crash writer standing by'] - phases['first frame']:.2f} s "
                  f"after the first frame", file=sys.stderr)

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


def mul_div(value: int, numerator: int, denominator: int) -> int:
    """MulDiv for positive numbers: value * numerator / denominator,
    rounded half up."""
    return (value * numerator + denominator // 2) // denominator


class WindowMessages:
    """Cases on one running program at the prefix's DPI. The window starts at
    the logical (10, 10, 1280, 720), scaled for the DPI, truncating."""

    DPI = 96
    START = "dart: window 10 10 1280 720 1"

    @classmethod
    def prefix(cls):
        return None  # the tests' shared prefix

    @classmethod
    def setUpClass(cls):
        cls.program = e2e.LiveProgram(
            head=["window", "view", "focus", "fonts", "args"], args=ARGS,
            prefix=cls.prefix())

    @classmethod
    def tearDownClass(cls):
        exit_code = cls.program.stop()
        description = cls.program.describe()
        cls.program.package.close()
        if exit_code != 0:
            raise AssertionError(f"end of input did not close the window "
                                 f"with exit code 0\n{description}")

    def assert_view_fills_client_area(self, line: str):
        x, y, width, height, visible, client_width, client_height = (
            e2e.parse_view(line))
        self.assertEqual((x, y, width, height, visible),
                         (0, 0, client_width, client_height, 1),
                         f"{line}\n{self.program.describe()}")

    def test_first_frame_before_shown_then_view_fills_and_has_focus(self):
        head = self.program.head
        # The script starts only once the window is visible, after the first
        # frame: its first report must see it visible.
        self.assertEqual(head[0], self.START, self.program.describe())
        self.assert_view_fills_client_area(head[1])
        self.assertEqual(head[2:4], ["dart: focus view", "dart: fonts 0"])

    def test_arguments_reach_the_dart_side_as_exact_utf8_in_order(self):
        lines = self.program.head[4:]
        self.assertEqual(lines[0], f"dart: args {len(ARGS)}")
        got = [l.split(" ") for l in lines[1:]]
        self.assertEqual([int(g[2]) for g in got], list(range(len(ARGS))),
                         lines)
        self.assertEqual([g[3].upper() if len(g) > 3 else "" for g in got],
                         [a.encode("utf-8").hex().upper() for a in ARGS],
                         lines)

    def test_view_fills_the_client_area_after_each_resize(self):
        for width, height in [(900, 700), (641, 479), (1000, 640)]:
            with self.subTest(f"{width}x{height}"):
                window, view = self.program.steps(f"resize {width} {height}",
                                                  "window", "view")
                self.assertEqual(e2e.parse_window(window)[2:4],
                                 (width, height), window)
                self.assert_view_fills_client_area(view)

    def test_dpi_change_takes_the_suggested_rectangle_and_view_fills(self):
        other = 120 if self.DPI == 96 else 96
        self.program.steps("resize 1000 640")
        for new, old in [(other, self.DPI), (self.DPI, other)]:
            with self.subTest(f"{old} to {new}"):
                before, after, view = self.program.steps(
                    "window", f"dpi {new}", "window", "view")
                x, y, width, height, _ = e2e.parse_window(before)
                self.assertEqual(
                    e2e.parse_window(after),
                    (x, y, mul_div(width, new, old),
                     mul_div(height, new, old), 1), f"{before} -> {after}")
                self.assert_view_fills_client_area(view)

    def test_view_fills_the_client_area_after_minimize_and_restore(self):
        before_window, before_view = self.program.steps(
            "resize 900 600", "window", "view")
        minimized, restored, window = self.program.steps(
            "minimize", "view", "restore", "view", "window")
        self.assert_view_fills_client_area(minimized)
        self.assert_view_fills_client_area(restored)
        self.assertEqual(restored, before_view)
        self.assertEqual(window, before_window)

    def test_activation_gives_the_view_the_keyboard_focus(self):
        # `activate` first takes the focus away; only the window's handling
        # of the activation gives it back to the view.
        self.assertEqual(self.program.steps("activate", "focus", "activate",
                                            "focus"),
                         ["dart: focus view", "dart: focus view"])

    def test_font_change_makes_the_engine_reload_its_fonts_exactly_once(self):
        count = int(self.program.step("fonts").split(" ")[2])
        self.assertEqual(self.program.steps("fontchange", "fonts"),
                         [f"dart: fonts {count + 1}"])
        self.assertEqual(self.program.steps("fontchange", "fontchange",
                                            "fonts"),
                         [f"dart: fonts {count + 3}"])

    def test_malformed_live_steps_print_an_error_and_the_program_goes_on(self):
        lines = self.program.steps("resize 10", "dpi 0", "bogus x",
                                   "focus")
        patterns = [
            r"dart: error \d+ resize: expected a width and a height",
            r"dart: error \d+ dpi: bad number \"0\" \(1 to 32767\)",
            r"dart: error \d+ unknown step \"bogus\"",
            r"dart: focus \w+",
        ]
        self.assertEqual(len(lines), len(patterns), lines)
        for pattern, line in zip(patterns, lines):
            self.assertRegex(line, pattern)


class WindowMessagesAt96Dpi(WindowMessages, unittest.TestCase):
    pass


class WindowMessagesAt120Dpi(WindowMessages, unittest.TestCase):
    """At 120 DPI the logical (10, 10, 1280, 720) becomes (12, 12, 1600,
    900)."""

    DPI = 120
    START = "dart: window 12 12 1600 900 1"

    @classmethod
    def prefix(cls):
        # A prefix of its own: Wine reads the DPI when its server starts, so
        # changing it would disturb every other test in the shared prefix.
        prefix = os.environ["VELKO_DPI_PREFIX"]
        subprocess.run([os.environ["VELKO_WINE_PREFIX_SCRIPT"], prefix, "120"],
                       check=True, env=e2e.wine_env(prefix))
        return prefix


class ViewTeardownTest(unittest.TestCase):
    """The message loop ends with the window still open (`quit`): the host
    destroys the view first, then its window, whose deactivation and
    destruction send it more messages. Wine's window trace shows every
    SetFocus and SetWindowPos/MoveWindow call with its handle; none may name a
    window after its destruction."""

    TRACE = re.compile(r"trace:win:(?:destroy_window|NtUserSetFocus|"
                       r"NtUserMoveWindow|NtUserSetWindowPos hwnd|"
                       r"NtUserCreateWindowEx created window) (0x[0-9a-f]+)")

    def test_messages_after_the_view_is_torn_down_touch_no_dead_handle(self):
        run = e2e.run_script(e2e.script("activate", "focus", "quit"),
                             env={"WINEDEBUG": "+win"})
        self.assertEqual(run.exit_code, 0, run.describe()[-3000:])
        self.assertIn("dart: focus view", run.dart_lines(), run.stdout)
        destroyed = set()
        calls = 0
        touched = []
        for line in run.stderr.splitlines():
            match = self.TRACE.search(line)
            if not match:
                continue
            handle = match.group(1)
            if "destroy_window" in line:
                destroyed.add(handle)
            elif "created window" in line:
                destroyed.discard(handle)  # the value names a new window
            else:
                calls += 1
                if handle in destroyed:
                    touched.append(line)
        # The trace must have been there to look at.
        self.assertGreater(len(destroyed), 1, run.stderr[-3000:])
        self.assertGreater(calls, 0, run.stderr[-3000:])
        self.assertEqual(touched, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
