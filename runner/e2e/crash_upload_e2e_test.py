"""End-to-end runs of the crash upload under Wine: VELKO.exe crashes on
purpose, and its dump goes to a local collector on 127.0.0.1 (crash_collector)
when the user agreed, no policy forbids it and an upload URL is known.

The app's side is the channel "velko/crash_reports" (standard method codec).
The tests run in a Wine prefix of their own (VELKO_UPLOAD_PREFIX), so the
settings they make in its registry reach no other test, and one at a time;
each starts from an empty crash reports folder and no settings, and waits
until every process of its package (the writer, the uploader) has ended."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import threading
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import List, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crash_collector  # noqa: E402
import velko_e2e as e2e  # noqa: E402
from crash_collector import CrashCollector, ThrowawayCa  # noqa: E402
from crash_e2e_test import crash_folder, crash_lines  # noqa: E402
from velko_e2e import Options  # noqa: E402

CHANNEL = "velko/crash_reports"
GUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                  r"[0-9a-f]{12}$")
SETTINGS_KEY = r"HKCU\Software\VELKO"
POLICY_KEY = r"HKCU\Software\Policies\VELKO"
# How long the uploader may take after the crashed VELKO ended: a process
# start under Wine and one upload, or a receive timeout (20 s) for a server
# that never answers.
UPLOAD_SECONDS = 60
UPLOADS_PER_HOUR = 4
# The most the whole answer may take once the dump is sent.
ANSWER_DEADLINE_SECONDS = 30
CONSENT_KEY = SETTINGS_KEY + r"\Crash Reports"
# Steps that keep a start running until the reporting thread (half a second
# after the first frame) has looked for dumps due.
LATER_START = ("sleep 2500", "close")


def call(method: str, argument=None) -> str:
    """A `send` step with a method call on the channel."""
    return e2e.method_call(CHANNEL, method, argument)


def results(run: e2e.Run) -> list:
    """The channel's answers, in order: ("ok", value) or ("error", code,
    message)."""
    return e2e.method_results(run.replies(CHANNEL))


def wine_reg(*args: str):
    subprocess.run(["wine", "reg", *args], env=e2e.wine_env(),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60, check=False)


def state_file() -> Path:
    return crash_folder() / "uploads.state"


def state_records(kind: str) -> List[List[str]]:
    """The state file's records of one kind, split in words."""
    if not state_file().exists():
        return []
    return [line.split()[1:] for line in state_file().read_text().splitlines()
            if line.startswith(kind + " ")]


def pending() -> List[str]:
    folder = crash_folder()
    return sorted(p.name for p in folder.glob("*.dmp")
                  if not (folder / (p.name + ".sent")).exists())


def retry_now():
    """Moves every retry time to the past, as if the back-off had passed."""
    text = state_file().read_text()
    state_file().write_text(re.sub(r"^(retry \S+ \d+) \d+", r"\1 0", text,
                                   flags=re.M))


class CrashUploadTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # A prefix of their own and a display of their own (PrivateDisplay):
        # their windows never take the focus from another test's program.
        cls.display = e2e.PrivateDisplay()
        os.environ["DISPLAY"] = cls.display.name
        prefix = os.environ["VELKO_UPLOAD_PREFIX"]
        # A Wine server left from before keeps its desktop on its display.
        subprocess.run(["wineserver", "-k"], env=e2e.wine_env(prefix),
                       check=False)
        subprocess.run([os.environ["VELKO_WINE_PREFIX_SCRIPT"], prefix],
                       check=True, env=e2e.wine_env(prefix))
        os.environ["WINEPREFIX"] = prefix
        cls._temp = tempfile.TemporaryDirectory(prefix="velko-upload-")
        cls.folder = Path(cls._temp.name)

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()
        subprocess.run(["wineserver", "-k"], env=e2e.wine_env(), check=False)
        cls.display.close()

    def setUp(self):
        self.last_run: Optional[e2e.Run] = None
        self.reset()
        self.addCleanup(self.reset)
        # A CA of each test's own: once a program of the prefix trusted a CA
        # (in the namespace), Wine keeps it among the prefix's root
        # certificates.
        folder = self.folder / self.id().rsplit(".", 1)[1]
        self.ca = ThrowawayCa(folder)
        self.bundle = self.ca.bundle_with_ca(folder / "ca-certificates.crt")

    def reset(self):
        wine_reg("delete", SETTINGS_KEY, "/f")
        wine_reg("delete", POLICY_KEY, "/f")
        folder = crash_folder()
        if folder.is_dir():
            for path in folder.iterdir():
                path.unlink()

    # --- runs

    def run_velko(self, *steps: str, wrap=None, env=None) -> e2e.Run:
        """Runs `steps` in a package of its own; returns once VELKO and
        every process it left (writer, uploader) ended."""
        with e2e.Package(e2e.script(*steps)) as package:
            run = package.run(wrap=wrap, env=env)
            ended = time.monotonic()
            deadline = ended + UPLOAD_SECONDS
            while e2e.live_pids(package.root):
                self.assertLess(time.monotonic(), deadline,
                                "the writer or the uploader did not end\n" +
                                run.describe())
                time.sleep(0.1)
            # How long the processes VELKO left ran on after it ended.
            self.lingered = time.monotonic() - ended
        self.last_run = run
        return run

    def uploads(self, collector: CrashCollector, count: int) -> list:
        """The collector's uploads once it has `count`; when it does not in
        time, the failure says what the uploads' state file and the last run
        said."""
        try:
            return collector.wait_for_uploads(count, UPLOAD_SECONDS)
        except AssertionError as error:
            state = state_file().read_text() if state_file().exists() else "(none)"
            run = self.last_run.describe() if self.last_run else "(none)"
            raise AssertionError(f"{error}\n--- uploads.state\n{state}--- last run: {run}"
                                 ) from None

    def crash(self, *settings: str, kind: str = "access", wrap=None) -> Path:
        """A run that applies `settings` (channel steps) and crashes; the
        path of its dump."""
        run = self.run_velko(*settings, f"crash {kind}", wrap=wrap)
        lines = crash_lines(run.stderr)
        self.assertEqual(len(lines), 1, run.describe())
        self.assertIsNotNone(lines[0].group(3), run.describe())
        return crash_folder() / lines[0].group(3).rsplit("\\", 1)[1]

    def check_delivered(self, upload, dump: Path, reply: str,
                        hang: bool = False):
        self.assertEqual(upload.path, "/submit")
        self.assertEqual(upload.fields["prod"], "VELKO")
        self.assertEqual(upload.fields["ver"], "1.6.0+2056")
        self.assertEqual(upload.fields["plat"], "Win64")
        self.assertRegex(upload.fields["guid"], GUID)
        self.assertEqual(set(upload.fields), {"prod", "ver", "plat", "guid"} |
                         ({"hang"} if hang else set()))
        if hang:
            self.assertEqual(upload.fields["hang"], "true")
        self.assertEqual(upload.file.name, "upload_file_minidump")
        self.assertEqual(upload.file.filename, dump.name)
        self.assertEqual(upload.file.content_type, "application/octet-stream")
        self.assertEqual(upload.file.data, dump.read_bytes())
        self.assertEqual(upload.reply, reply)
        sent = dump.with_name(dump.name + ".sent")
        self.assertEqual(sent.read_text(), reply)
        self.assertNotIn(dump.name, [r[0] for r in state_records("retry")])

    # --- the channel

    def test_the_channel_keeps_the_users_choice_and_refuses_unsafe_urls(self):
        run = self.run_velko(
            call("getUploadState"),
            call("setUploadUrl", "http://10.0.0.1/submit"),
            call("setUploadUrl", "ftp://127.0.0.1/submit"),
            call("setUploadUrl", "https://user:secret@crash.example/submit"),
            call("setUploadConsent", "yes"),
            call("setUploadConsent", True),
            call("setUploadUrl", "https://crash.example/submit?key=1"),
            "close")
        answers = results(run)
        self.assertEqual(answers[0], ("ok", {
            "consent": False, "allowedByPolicy": True, "url": None,
            "urlSource": None, "urlError": None, "uploading": False}))
        self.assertEqual([a[:2] for a in answers[1:5]],
                         [("error", "invalid-url")] * 3 +
                         [("error", "invalid-argument")])
        self.assertIn("loopback", answers[1][2])
        self.assertNotIn("secret", answers[3][2])
        self.assertEqual(answers[5][1]["consent"], True)
        self.assertEqual(answers[5][1]["uploading"], False)  # no URL yet
        self.assertEqual(answers[6][1]["url"],
                         "https://crash.example/submit?key=1")
        self.assertEqual(answers[6][1]["urlSource"], "app")
        self.assertEqual(answers[6][1]["uploading"], True)

        # Kept for later runs; a policy value turns uploads off over it.
        wine_reg("add", POLICY_KEY, "/v", "CrashReportUploads", "/t",
                 "REG_DWORD", "/d", "0", "/f")
        state = results(self.run_velko(call("getUploadState"), "close"))
        self.assertEqual(state[0][1]["consent"], True)
        self.assertEqual(state[0][1]["allowedByPolicy"], False)
        self.assertEqual(state[0][1]["uploading"], False)

        state = results(self.run_velko(call("setUploadUrl", None),
                                       call("setUploadConsent", False),
                                       "close"))
        self.assertEqual(state[0][1]["url"], None)
        self.assertEqual(state[1][1]["consent"], False)

    # --- delivery

    def test_a_crash_reaches_the_collector_without_secrets(self):
        secret = "AIza" + os.urandom(20).hex()
        with CrashCollector() as collector:
            dump = self.crash(
                call("setUploadUrl", collector.url()),
                call("setUploadConsent", True),
                e2e.send(e2e.INITIALIZE_APP, [
                    "upload-app",
                    Options(secret, "1:2:windows:3", "sender", "project")]))
            upload, = self.uploads(collector, 1)
            self.check_delivered(upload, dump, "report-1")
            body = upload.file.data + repr(upload.fields).encode()
            for encoding in ("utf-8", "utf-16-le"):
                self.assertNotIn(secret.encode(encoding), body)
                self.assertNotIn(secret[4:28].encode(encoding), body)
            # The same installation the next time.
            second = self.crash(kind="worker")
            _, again = self.uploads(collector, 2)
            self.check_delivered(again, second, "report-2")
            self.assertEqual(again.fields["guid"], upload.fields["guid"])
            self.assertEqual(collector.connections, 2)
            # Each body has a random boundary of its own.
            boundaries = [u.headers["Content-Type"].split("boundary=")[1]
                          for u in (upload, again)]
            self.assertNotEqual(boundaries[0], boundaries[1])
            for boundary in boundaries:
                self.assertGreaterEqual(len(boundary), 32, boundary)

    def test_a_hang_dump_is_sent_marked_as_a_hang(self):
        # Sent while VELKO runs on, by the uploader the writer starts after
        # the dump, under the same rate limit as crash dumps. VELKO runs on a
        # while after the freeze: a writer ended with VELKO while it starts
        # the uploader leaves that one suspended (not yet handled).
        with CrashCollector() as collector:
            run = self.run_velko(
                call("setUploadUrl", collector.url()),
                call("setUploadConsent", True),
                "sleep 2000", "freeze 7000", "echo thawed", "sleep 5000",
                "close",
                env={"VELKO_HANG_THRESHOLD_MS": "2000"})
            self.assertEqual(run.exit_code, 0, run.describe())
            self.assertIn("dart: echo thawed", run.dart_lines(), run.describe())
            dump, = crash_folder().glob("*-hang.dmp")
            upload, = self.uploads(collector, 1)
            self.check_delivered(upload, dump, "report-1", hang=True)
            self.assertEqual(len(state_records("attempt")), 1)

    def test_a_crash_reaches_the_collector_over_https(self):
        wrap = lambda argv: crash_collector.in_private_mount_namespace(  # noqa
            argv, self.bundle)
        with CrashCollector(tls=self.ca.server_context()) as collector:
            dump = self.crash(call("setUploadUrl", collector.url()),
                              call("setUploadConsent", True), wrap=wrap)
            upload, = self.uploads(collector, 1)
            self.check_delivered(upload, dump, "report-1")

    # --- failures leave the dump pending, and a later start delivers it

    def test_an_untrusted_certificate_gets_nothing(self):
        in_namespace = lambda argv: (  # noqa: E731
            crash_collector.in_private_mount_namespace(argv, self.bundle))
        # The CA's certificate where the machine does not trust the CA, and
        # a self-signed one where it does.
        for trusted, wrap in ((True, None), (False, in_namespace)):
            with self.subTest(trusted=trusted):
                self.reset()
                with CrashCollector(
                        tls=self.ca.server_context(trusted=trusted)) as bad:
                    dump = self.crash(call("setUploadUrl", bad.url()),
                                      call("setUploadConsent", True),
                                      wrap=wrap)
                    self.assertGreaterEqual(bad.connections, 1)
                    self.assertEqual(len(bad.uploads), 0, bad.summary())
                self.assertEqual(pending(), [dump.name])
                (retry,) = state_records("retry")
                self.assertEqual(retry[:2], [dump.name, "1"])
                self.assertRegex(" ".join(retry),
                                 r"WinHTTP error (12045|12157)\)")
                retry_now()
                with CrashCollector(tls=self.ca.server_context()) as good:
                    self.run_velko(call("setUploadUrl", good.url()),
                                   *LATER_START, wrap=in_namespace)
                    upload, = self.uploads(good, 1)
                    self.check_delivered(upload, dump, "report-1")

    def test_a_failed_upload_stays_pending_until_a_later_start(self):
        for answer, reason in (("down", "cannot be reached"),
                               ("error", "answered 500"),
                               ("hang", "did not answer in time")):
            with self.subTest(answer):
                self.reset()
                with CrashCollector(answer="ok" if answer == "down" else
                                    answer) as collector:
                    url = collector.url()
                    if answer == "down":
                        collector.close()
                    dump = self.crash(call("setUploadUrl", url),
                                      call("setUploadConsent", True))
                    self.assertEqual(pending(), [dump.name])
                    (retry,) = state_records("retry")
                    self.assertEqual(retry[:2], [dump.name, "1"])
                    self.assertIn(reason, " ".join(retry))
                    if answer == "hang":
                        # The uploader waited its 20 s for the answer after
                        # the crashed VELKO had ended: VELKO did not wait.
                        self.assertGreater(self.lingered, 15)
                        self.assertEqual(collector.uploads[0].answer, "hang")
                if answer == "error":
                    # Within the back-off, a start leaves it alone.
                    with CrashCollector() as collector:
                        self.run_velko(call("setUploadUrl", collector.url()),
                                       *LATER_START)
                        self.assertEqual(collector.connections, 0)
                retry_now()
                with CrashCollector() as collector:
                    self.run_velko(call("setUploadUrl", collector.url()),
                                   *LATER_START)
                    upload, = self.uploads(collector, 1)
                    self.check_delivered(upload, dump, "report-1")
                    self.assertEqual(pending(), [])

    # --- servers that answer badly

    def leave_unfinished_writes(self) -> List[Path]:
        """What an uploader stopped between writing and renaming leaves; the
        next uploader removes it."""
        folder = crash_folder()
        folder.mkdir(parents=True, exist_ok=True)
        leftovers = [folder / "uploads.state.tmp",
                     folder / "VELKO-20200101T000000Z-1.dmp.sent.tmp"]
        for leftover in leftovers:
            leftover.write_text("half")
        return leftovers

    def test_a_dripping_answer_is_cut_at_its_deadline_and_the_dump_goes_once(
            self):
        leftovers = self.leave_unfinished_writes()
        with CrashCollector(answer="drip") as collector:
            script = e2e.script(call("setUploadUrl", collector.url()),
                                call("setUploadConsent", True), "crash access")
            with e2e.Package(script) as package:
                run = package.run()
                ended = time.monotonic()
                dump = crash_folder() / crash_lines(
                    run.stderr)[0].group(3).rsplit("\\", 1)[1]
                sent = dump.with_name(dump.name + ".sent")
                collector.wait_until(
                    lambda: any(u.answer_bytes for u in collector.uploads),
                    UPLOAD_SECONDS, "a byte of the answer's body")
                # Delivered at the status, while the body still comes.
                self.assertTrue(e2e.live_pids(package.root))
                self.assertTrue(sent.exists())
                # One deadline for the whole answer.
                while e2e.live_pids(package.root):
                    self.assertLess(time.monotonic() - ended,
                                    ANSWER_DEADLINE_SECONDS + 15)
                    time.sleep(0.1)
            upload, = collector.uploads
        self.assertEqual([p for p in leftovers if p.exists()], [])
        self.assertEqual(pending(), [])
        # The body as far as it came.
        self.assertEqual(sent.read_text(), "d" * len(sent.read_text()))
        self.assertEqual(state_records("retry"), [])
        retry_now()
        with CrashCollector() as collector:
            self.run_velko(call("setUploadUrl", collector.url()), *LATER_START)
            self.assertEqual(collector.connections, 0)

    def test_headers_without_end_hold_no_uploader(self):
        leftovers = self.leave_unfinished_writes()
        with CrashCollector(answer="flood") as collector:
            dump = self.crash(call("setUploadUrl", collector.url()),
                              call("setUploadConsent", True))
            self.assertEqual(len(collector.uploads), 1)
        # Wine's WinHTTP reads them on without a cap: the uploader ended at
        # the deadline, with the attempt on disk.
        self.assertLess(self.lingered, ANSWER_DEADLINE_SECONDS + 15)
        self.assertEqual([p for p in leftovers if p.exists()], [])
        self.assertEqual(pending(), [dump.name])
        (retry,) = state_records("retry")
        self.assertEqual(retry[:2], [dump.name, "1"])
        retry_now()
        with CrashCollector() as collector:
            self.run_velko(call("setUploadUrl", collector.url()), *LATER_START)
            upload, = self.uploads(collector, 1)
            self.check_delivered(upload, dump, "report-1")

    def test_a_redirect_is_not_followed(self):
        with CrashCollector(answer="redirect") as collector:
            dump = self.crash(call("setUploadUrl", collector.url()),
                              call("setUploadConsent", True))
            self.assertEqual([u.path for u in collector.uploads], ["/submit"],
                             collector.summary())
            self.assertEqual(collector.rejected, [])
        self.assertEqual(pending(), [dump.name])
        (retry,) = state_records("retry")
        self.assertIn("answered 307", " ".join(retry))

    def test_an_ipv6_address_reaches_the_collector(self):
        # Over http only: Wine's TLS cannot set up a connection to an IPv6
        # literal (WinHTTP error 12157 before any header is sent); the Host
        # header is made the same way for https.
        with CrashCollector(ipv6=True) as collector:
            self.assertIn("://[::1]:", collector.url())
            dump = self.crash(call("setUploadUrl", collector.url()),
                              call("setUploadConsent", True))
            # The collector refuses a Host header that is not "[::1]:PORT".
            upload, = self.uploads(collector, 1)
            self.check_delivered(upload, dump, "report-1")
            self.assertEqual(upload.headers["Host"], collector.authority())

    # --- what the uploader records, and when it stops

    def test_the_attempt_is_on_disk_before_the_dump_goes(self):
        with CrashCollector(answer="hang") as collector:
            script = e2e.script(call("setUploadUrl", collector.url()),
                                call("setUploadConsent", True), "crash access")
            with e2e.Package(script) as package:
                run = package.run()
                dump = crash_folder() / crash_lines(
                    run.stderr)[0].group(3).rsplit("\\", 1)[1]
                self.uploads(collector, 1)
                # The uploader waits for the answer: ended now, as by a
                # power cut, it leaves the attempt counted as failed.
                for pid in e2e.live_pids(package.root):
                    os.kill(pid, signal.SIGKILL)
                deadline = time.monotonic() + 30
                while e2e.live_pids(package.root):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.1)
        self.assertEqual(len(state_records("attempt")), 1)
        (retry,) = state_records("retry")
        self.assertEqual(retry[:2], [dump.name, "1"])
        self.assertEqual(pending(), [dump.name])

    def test_consent_taken_back_stops_the_next_dump(self):
        with CrashCollector(answer="hold") as collector:
            url = collector.url()
            first = self.crash(call("setUploadUrl", url))
            second = self.crash(kind="worker")
            self.assertEqual(pending(), sorted([first.name, second.name]))

            def take_back_consent():
                self.uploads(collector, 1)
                wine_reg("add", CONSENT_KEY, "/v", "UploadConsent", "/t",
                         "REG_DWORD", "/d", "0", "/f")
                collector.release()

            taking_back = threading.Thread(target=take_back_consent)
            taking_back.start()
            self.run_velko(call("setUploadConsent", True), *LATER_START)
            taking_back.join()
            # The newest went; the settings read before the next one said no.
            upload, = collector.uploads
            self.assertEqual(upload.file.filename, second.name)
            self.assertEqual(pending(), [first.name])

    def test_a_role_variable_in_the_environment_starts_velko_as_usual(self):
        roles = [{"VELKO_CRASH_UPLOADER": "1"},
                 {"VELKO_CRASH_UPLOADER": r"Local\VELKO-role-00000001-"
                                          "0000000000000001"},
                 {"VELKO_CRASH_UPLOADER": "1", "VELKO_CRASH_WRITER": "1"},
                 {"VELKO_CRASH_UPLOADER": "1",
                  "VELKO_CRASH_WRITER": r"Local\VELKO-crash-00000001-"
                                        "0000000000000001"}]
        for env in roles:
            with self.subTest(env=env):
                run = self.run_velko("args", "close", env=env)
                self.assertEqual(run.exit_code, 0, run.describe())
                self.assertEqual(run.dart_lines(),
                                 ["dart: args 0", "dart: done"],
                                 run.describe())

    # --- nothing leaves the machine without consent, against the policy or
    # --- without a URL

    def test_no_connection_without_consent_policy_or_url(self):
        for case in ("no consent", "policy", "no URL"):
            with self.subTest(case), CrashCollector() as collector:
                self.reset()
                if case == "policy":
                    wine_reg("add", POLICY_KEY, "/v", "CrashReportUploads",
                             "/t", "REG_DWORD", "/d", "0", "/f")
                settings = [call("setUploadUrl", collector.url()),
                            call("setUploadConsent", True)]
                if case == "no consent":
                    settings.pop()
                if case == "no URL":
                    settings.pop(0)
                dump = self.crash(*settings)
                if case == "policy":
                    # Nor at a later start.
                    self.run_velko(*LATER_START)
                self.assertEqual(collector.connections, 0,
                                 collector.summary())
                self.assertEqual(pending(), [dump.name])
                self.assertFalse(state_file().exists())

    def test_ten_crashes_in_a_row_stay_within_the_hourly_limit(self):
        with CrashCollector() as collector:
            self.run_velko(call("setUploadUrl", collector.url()),
                           call("setUploadConsent", True), "close")
            # Two at a time: their writers and uploaders meet too.
            with ThreadPoolExecutor(2) as pool:
                dumps = list(pool.map(lambda _: self.crash(), range(10)))
            uploads = self.uploads(collector, UPLOADS_PER_HOUR)
            self.run_velko(*LATER_START)
            self.assertEqual(len(collector.uploads), UPLOADS_PER_HOUR,
                             collector.summary())
            # An uploader that sends two dumps may send both over one
            # connection.
            self.assertLessEqual(collector.connections, UPLOADS_PER_HOUR)
            sent = {u.file.filename for u in uploads}
            self.assertEqual(len(sent), UPLOADS_PER_HOUR)
            self.assertEqual(pending(),
                             sorted(d.name for d in dumps if d.name not in sent))
            for upload in uploads:
                self.assertEqual(upload.file.data,
                                 (crash_folder() /
                                  upload.file.filename).read_bytes())
            self.assertEqual(len(state_records("attempt")), UPLOADS_PER_HOUR)


if __name__ == "__main__":
    unittest.main()
