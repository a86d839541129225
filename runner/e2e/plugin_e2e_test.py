"""End-to-end runs of VELKO.exe under Wine with the Firebase core plugin on
the channels: the demo app, malformed messages and the heartbeat file."""

import datetime
import getpass
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velko_e2e as e2e  # noqa: E402
from velko_e2e import Options, Response, hexof  # noqa: E402

DEFAULT_APP = "__FIRAPP_DEFAULT"
USER_AGENT = ("fire-cpp/12.7.0 fire-cpp-arch/x86_64 "
              "fire-cpp-buildsrc/github_action_built fire-cpp-os/windows "
              "fire-cpp-stl/MD flutter-fire-core/3.15.2")


def error_envelope(description: str) -> str:
    return hexof([description, "Error", None])


class DemoAndMalformedMessagesTest(unittest.TestCase):
    """One running program: the demo app plays first, on a fresh process,
    then the malformed messages arrive as live steps."""

    @classmethod
    def setUpClass(cls):
        cls.demo = (e2e.package_dir() / "data" / "app.so").read_text("utf-8")
        cls.program = e2e.LiveProgram(head=["window", *cls.demo.splitlines()])

    @classmethod
    def tearDownClass(cls):
        exit_code = cls.program.stop()
        description = cls.program.describe()
        cls.program.package.close()
        if exit_code != 0:
            raise AssertionError(f"end of input did not close the window "
                                 f"with exit code 0\n{description}")

    def demo_app(self) -> Response:
        """The app the demo creates, as the plugin describes it."""
        steps = e2e.sends(self.demo)
        app_calls = [p for c, p in steps if c == e2e.INITIALIZE_APP]
        self.assertEqual(len(app_calls), 1, self.demo)
        name, options = e2e.decode(app_calls[0])
        self.assertEqual(name, DEFAULT_APP)
        return Response(name, e2e.described(options))

    def test_demo_app_replies_byte_exact(self):
        app = self.demo_app()

        head = e2e.Run(None, "\n".join(self.program.head) + "\n", "", 0)
        self.assertEqual(head.dart_lines()[0], "dart: window 10 10 1280 720 1",
                         self.program.describe())
        self.assertEqual(head.replies(e2e.INITIALIZE_APP), [hexof([app])],
                         self.program.describe())
        # Listed before the app exists, then with it.
        self.assertEqual(head.replies(e2e.INITIALIZE_CORE),
                         [hexof([[]]), hexof([[app]])],
                         self.program.describe())

    def test_every_message_gets_its_reply_and_the_process_goes_on(self):
        options = Options("key", "1:2:windows:3", "sender", "project")
        valid = e2e.encode(["a", options])
        cases = [
            # (channel, payload, expected reply hex or None for "any reply")
            (e2e.INITIALIZE_APP, valid[:1], ""),
            (e2e.INITIALIZE_APP, valid[:len(valid) // 2], ""),
            (e2e.INITIALIZE_APP, valid[:-1], ""),
            (e2e.INITIALIZE_APP, b"\x0c\xff\xff\xff\xff\x7f", ""),
            (e2e.INITIALIZE_APP, e2e.encode([None, options]),
             error_envelope("app_name_arg unexpectedly null.")),
            (e2e.INITIALIZE_APP, e2e.encode(["a"]),
             error_envelope("invalid vector subscript")),
            (e2e.INITIALIZE_APP, e2e.encode(["a", None]),
             error_envelope("initialize_app_request_arg unexpectedly null.")),
            # 130 where 129 belongs.
            (e2e.INITIALIZE_APP, e2e.encode(["a", Response("a", options)]),
             error_envelope("Bad any_cast")),
            # Wrong type bytes.
            (e2e.SET_DATA_COLLECTION, e2e.encode(["a", 1]),
             error_envelope("bad variant access")),
            (e2e.DELETE, e2e.encode([7]), error_envelope("bad variant access")),
            (e2e.INITIALIZE_APP, b"\x0c\x02\x07\x01a\x80", None),
            (e2e.INITIALIZE_APP, b"\x0c\x02\x07\x01a\x81\x07\x00", ""),
            (e2e.DELETE, e2e.encode([]),
             error_envelope("invalid vector subscript")),
            # None of the above created an app: only the demo's is listed.
            (e2e.INITIALIZE_CORE, e2e.encode(None), hexof([[self.demo_app()]])),
        ]
        rng = random.Random(20240601)
        for _ in range(1000):
            payload = bytes(rng.randrange(256)
                            for _ in range(rng.randrange(0, 40)))
            if rng.random() < 0.5:  # mostly well-formed heads
                payload = bytes([0x0C, rng.randrange(4)]) + payload
            cases.append((rng.choice(e2e.ALL_CHANNELS), payload, None))

        steps = [e2e.send(channel, payload) for channel, payload, _ in cases]
        lines = self.program.steps(*steps, timeout=600)

        # One answer per message, in order: a reply, or the handler's
        # release of the reply without one.
        answers = [l for l in lines
                   if l.startswith(("dart: reply ", "dart: noreply "))]
        self.assertEqual(len(answers), len(cases),
                         self.program.describe()[-3000:])
        for (channel, payload, want), line in zip(cases, answers):
            words = line.split(" ")
            self.assertEqual(words[2], channel, line)
            if want is not None:
                # An expected empty reply is a reply line with nothing after
                # the channel, never a dropped reply ("noreply").
                self.assertEqual(words[1], "reply", f"{payload.hex()} -> {line}")
                got = words[3].upper() if len(words) > 3 else ""
                self.assertEqual(got, want, f"{payload.hex()} -> {line}")


class HeartbeatTest(unittest.TestCase):

    def heartbeat_file(self) -> Path:
        users = Path(os.environ["WINEPREFIX"]) / "drive_c" / "users"
        user = getpass.getuser()  # Wine names the profile after the Unix user
        return (users / user / "AppData" / "Local" / "firebase-heartbeat" /
                f"heartbeats-{DEFAULT_APP}")

    def test_default_app_records_today_under_the_full_user_agent(self):
        path = self.heartbeat_file()
        if path.exists():
            path.unlink()
        before = datetime.datetime.now(datetime.timezone.utc).date()
        options = Options("key", "1:2:windows:3", "sender", "project")
        # The heartbeat is written on a worker thread: give it time before
        # the window closes and the process ends.
        run = e2e.run_script(e2e.script(
            e2e.send(e2e.INITIALIZE_APP, [DEFAULT_APP, options]),
            "sleep 3000", "close"))
        self.assertEqual(run.exit_code, 0, run.describe())
        after = datetime.datetime.now(datetime.timezone.utc).date()
        self.assertTrue(path.is_file(), f"{path} missing\n{run.describe()}")
        self.assertGreater(path.stat().st_size, 0,
                           f"{path} is still empty\n{run.describe()}")

        schema = (Path(__file__).resolve().parents[2] / "firebase" /
                  "heartbeat" / "heartbeats.fbs")
        with tempfile.TemporaryDirectory() as out:
            # flatc names its output after the input path with everything from
            # the path's last dot removed, so a dot in a folder name (a clone in
            # /tmp/tmp.XXXX) would lose the file name: decode a copy by a plain
            # relative name instead. flatc writes nothing (and still exits 0)
            # for a buffer it cannot decode.
            shutil.copyfile(path, Path(out) / "heartbeats")
            decoded = subprocess.run(
                [os.environ.get("VELKO_FLATC", "flatc"), "--json",
                 "--strict-json", "--raw-binary", str(schema), "--",
                 "heartbeats"], cwd=out, capture_output=True, text=True)
            json_file = Path(out) / "heartbeats.json"
            self.assertTrue(json_file.is_file(),
                            f"flatc rc={decoded.returncode} {decoded.stderr}\n"
                            f"file={path.read_bytes().hex()}\n{run.describe()}")
            stored = json.loads(json_file.read_text())
        days = {before.isoformat(), after.isoformat()}
        self.assertIn(stored["last_date"], days, stored)
        self.assertEqual(len(stored["agents"]), 1, stored)
        self.assertEqual(stored["agents"][0]["user_agent"], USER_AGENT)
        self.assertEqual(len(stored["agents"][0]["dates"]), 1, stored)
        self.assertIn(stored["agents"][0]["dates"][0], days, stored)


if __name__ == "__main__":
    unittest.main(verbosity=2)
