"""VELKO's self-update under Wine, against a local update server
(runner/e2e/update_server.py) serving signed feeds and signed MSIs of three
releases built with the throwaway test update key: this build (1.6.0+2056)
and the two after it (1.6.1+2057, and 1.6.2+2058, whose app crashes at its
first step).

The whole life, in a fresh prefix of its own over HTTPS: 1.6.0 installed
from its MSI finds 1.6.1, downloads and verifies it, and installs it once
its window is closed; 1.6.1 finds 1.6.2 the same way; 1.6.2 crashes in two
starts in a row and its third start rolls back to 1.6.1, which is never
offered 1.6.2 again.

What is refused, in the build's prefix without installing: the VELKO.exe
1.6.0 of its package folder started against a feed over plain HTTP on
127.0.0.1, the state (updates.state and the downloads) and the settings
reset between cases. These runs end VELKO and what it started by their
process ids instead of closing its window: a download that checked out must
never be installed into the shared prefix.

VELKO learns the feed URL from HKCU\\Software\\VELKO\\Updates (FeedUrl), checks
about half a second after its first frame when a check is due (none
recorded, or a day old: the tests force one by removing the `checked`
record), and records each outcome in %LOCALAPPDATA%\\VELKO\\Updates\\
updates.state (runner/updates/update_state.h), which the tests poll."""

import base64
import getpass
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ["VELKO_SOURCE_DIR"])
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "runner" / "e2e"))
sys.path.insert(0, str(SOURCE / "scripts"))  # binary_readers, for dist
import crash_collector  # noqa: E402
import dist  # noqa: E402
import test_certificates  # noqa: E402
import velko_e2e as e2e  # noqa: E402
from crash_collector import ThrowawayCa  # noqa: E402
from install_e2e_test import HEARTBEAT, Prefix  # noqa: E402
from signing import Signer  # noqa: E402
from update_feed import FeedSettings, UpdateKey, der_signature, feed_body  # noqa: E402
from update_server import UpdateServer  # noqa: E402
from version import Version, of_executable  # noqa: E402

PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
KEY_DIR = Path(os.environ["VELKO_UPDATE_KEY_TEST_DIR"])
# Each release: its version and the folder whose package/VELKO.exe the build
# made with the test key.
RELEASES = [(os.environ["VELKO_VERSION_TEXT"], KEY_DIR),
            (os.environ["VELKO_UPDATE_PLUS1_VERSION_TEXT"],
             Path(os.environ["VELKO_UPDATE_PLUS1_DIR"])),
            (os.environ["VELKO_UPDATE_PLUS2_VERSION_TEXT"],
             Path(os.environ["VELKO_UPDATE_PLUS2_DIR"]))]
SETTINGS_KEY = r"HKCU\Software\VELKO\Updates"
UPDATES_CHANNEL = "velko/updates"
POLICY_KEY = r"HKCU\Software\Policies\VELKO"
FEED_PATH = "/velko/velko-update.feed"
# Every release's app takes its steps from the test's input (`close`); the
# end of the input closes the window. The last release's crashes first.
LIVE_APP = e2e.script("echo start", "live", "close")
CRASHING_APP = e2e.script("crash access", "echo start", "live", "close")
ACCESS_VIOLATION = 0xC0000005 & 0xFF  # as a Unix parent sees the exit code
# From VELKO's start to the outcome of its check in the state file: a
# process start under Wine, the feed and a download of a few megabytes.
CHECK_SECONDS = 60
# From VELKO's start to the first connection of its check; a start that
# does not connect in this time will not.
CONNECT_SECONDS = 20
# A server that never answers: the updater's time limit (about 30 s) and
# the time to record it.
HANG_SECONDS = 60
# How long a start that must not check is watched: well past the half
# second after the first frame at which a check starts.
QUIET_SECONDS = 3
# VELKO ended, until the prefix is idle: the update installed (msiexec).
INSTALL_SECONDS = 180
DAY = 86400


# --- the releases and their feeds

@dataclass
class Release:
    version: str
    package: Path  # the signed package folder, its data/app.so the test's
    msi: Path      # signed

    @property
    def msi_name(self) -> str:
        return f"VELKO-{self.version}-x64.msi"

    @property
    def msi_path(self) -> str:
        """The MSI's path on the server: beside the feed."""
        return FEED_PATH.rsplit("/", 1)[0] + "/" + self.msi_name


def make_release(folder: Path, version: str, build_dir: Path, app: str,
                 signer: Signer) -> Release:
    """The package with the VELKO.exe of `version` and `app` as data/app.so,
    every binary signed, and its MSI (dist.py's), signed too."""
    package = folder / "VELKO"  # dist.build_msi names the files after it
    shutil.copytree(PACKAGE, package)
    shutil.copy2(build_dir / "package" / "VELKO.exe", package / "VELKO.exe")
    (package / "data" / "app.so").write_text(app, encoding="utf-8")
    for binary in dist.binaries(package):
        signer.sign(binary)
    msi = folder / f"VELKO-{version}-x64.msi"
    dist.build_msi(package, Version.parse(version), msi, int(time.time()))
    signer.sign(msi)
    return Release(version, package, msi)


def openssl(*args: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(["openssl", *args], capture_output=True, timeout=60, **kwargs)


def make_key(folder: Path, name: str) -> UpdateKey:
    """Another update key than the one built in, as the build makes that one."""
    password = folder / f"{name}.pass"
    password.write_text("another throwaway password\n")
    key = folder / f"{name}.pem"
    made = openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                   "-aes-256-cbc", "-pass", f"file:{password}", "-out", str(key))
    assert made.returncode == 0, made.stderr
    return UpdateKey(key, password)


def public_pem(key: UpdateKey, folder: Path) -> Path:
    path = folder / (key.key.stem + ".pub.pem")
    made = openssl("pkey", "-in", str(key.key), "-passin", f"file:{key.password_file}",
                   "-pubout", "-out", str(path))
    assert made.returncode == 0, made.stderr
    return path


def signed_feed(key: UpdateKey, release: Release, version: Optional[str] = None,
                released: Optional[int] = None, expiry_days: int = 30,
                minimum_version: str = "0.0.0+0", rollout: Optional[int] = None,
                msi: Optional[bytes] = None) -> bytes:
    """A feed offering `release` (as `version`, when given; with the size and
    SHA-256 of `msi`, when given), signed by `key`."""
    data = release.msi.read_bytes() if msi is None else msi
    settings = FeedSettings(expiry_days, minimum_version, rollout)
    body = feed_body(Version.parse(version or release.version), release.msi_name, len(data),
                     hashlib.sha256(data).hexdigest(),
                     int(time.time()) - 3600 if released is None else released, settings)
    signature = base64.b64encode(key.sign(body))
    return body + b"signature " + signature + b"\n"


def verifies(feed: bytes, public_key: Path) -> bool:
    """Whether openssl verifies the feed's signature over the bytes before
    its line with `public_key`."""
    body, line = feed[:-1].rsplit(b"\n", 1)
    raw = base64.b64decode(line.split(b" ", 1)[1])
    with tempfile.TemporaryDirectory(prefix="velko-feed-check-") as temp:
        (Path(temp) / "body").write_bytes(body + b"\n")
        (Path(temp) / "signature").write_bytes(der_signature(raw))
        return openssl("dgst", "-sha256", "-verify", str(public_key), "-signature",
                       str(Path(temp) / "signature"), str(Path(temp) / "body")).returncode == 0


def changed_byte(data: bytes, at: int) -> bytes:
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


class Fixtures:
    """The three releases, the test key and another, made once."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.certificate = test_certificates.make(folder)
        signer = Signer(self.certificate.pkcs12, self.certificate.password_file)
        apps = [LIVE_APP, LIVE_APP, CRASHING_APP]
        self.releases = [make_release(folder / version, version, build_dir, app, signer)
                         for (version, build_dir), app in zip(RELEASES, apps)]
        self.key = UpdateKey(KEY_DIR / "throwaway-test-update-key.pem",
                             KEY_DIR / "throwaway-test-update-key.pass")
        self.other_key = make_key(folder, "another-update-key")
        # The offered release's MSI as the release makes it, before signing.
        offered = self.releases[1]
        self.unsigned_msi = folder / "unsigned.msi"
        dist.build_msi(offered.package, Version.parse(offered.version), self.unsigned_msi,
                       int(time.time()))
        # The same, signed by someone else.
        other = test_certificates.make(folder, "another-signer")
        self.foreign_msi = folder / "foreign.msi"
        shutil.copy2(self.unsigned_msi, self.foreign_msi)
        Signer(other.pkcs12, other.password_file).sign(self.foreign_msi)


FIXTURES: Optional[Fixtures] = None
_TEMP: Optional[tempfile.TemporaryDirectory] = None


def setUpModule():
    global FIXTURES, _TEMP
    _TEMP = tempfile.TemporaryDirectory(prefix="velko-update-e2e-")
    FIXTURES = Fixtures(Path(_TEMP.name))


def tearDownModule():
    _TEMP.cleanup()


# --- the state file

def read_state(updates: Path) -> Dict[str, List[str]]:
    """The records of updates.state by kind: the rest of each line after
    the kind, in order; none when there is no file."""
    records: Dict[str, List[str]] = {}
    try:
        text = (updates / "updates.state").read_text(encoding="utf-8", errors="replace")
    except FileNotFoundError:
        return records
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        if line and not line.startswith("#"):
            records.setdefault(kind, []).append(rest)
    return records


# What the updater records before it connects and before it downloads, so
# that a check cut off by the end of its process counts; the real outcome
# replaces it.
UNFINISHED_CHECK = "the check did not end"
UNFINISHED_DOWNLOAD = re.compile(r"\S+ is downloading")


def checked(records) -> Optional[str]:
    """The outcome of the last check that ended ("" when it names none),
    None before any and while one is under way."""
    if "checked" not in records:
        return None
    outcome = records["checked"][-1].partition(" ")[2]
    if outcome == UNFINISHED_CHECK or UNFINISHED_DOWNLOAD.fullmatch(outcome):
        return None
    return outcome


@dataclass
class Found:
    version: str
    msi: str
    size: int
    sha256: str
    state: str
    reason: str


def found(records) -> Optional[Found]:
    if "found" not in records:
        return None
    words = records["found"][-1].split(" ", 5)
    words += [""] * (6 - len(words))
    return Found(words[0], words[1], int(words[2]) if words[2].isdigit() else -1,
                 *words[3:])


def force_check(updates: Path):
    """Makes a check due at the next start: the last one is forgotten."""
    state = updates / "updates.state"
    if not state.is_file():
        return
    lines = state.read_text(encoding="utf-8").splitlines(keepends=True)
    state.write_text("".join(l for l in lines if not l.startswith("checked ")),
                     encoding="utf-8")


def download_files(updates: Path) -> List[str]:
    """What the updates folder holds but the state file."""
    if not updates.is_dir():
        return []
    return sorted(p.name for p in updates.iterdir() if p.name != "updates.state")


# --- VELKO under Wine

def reg(env: dict, *args: str):
    # No pipes: the prefix's services, when this call starts them, would
    # hold them open after it ended.
    done = subprocess.run(["wine", "reg", *args], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60)
    if args[0] == "add":
        assert done.returncode == 0, f"reg {' '.join(args)}: exit code {done.returncode}"


def set_dword(env: dict, key: str, name: str, value: int):
    reg(env, "add", key, "/v", name, "/t", "REG_DWORD", "/d", str(value), "/f")


def set_feed_url(env: dict, url: str):
    reg(env, "add", SETTINGS_KEY, "/v", "FeedUrl", "/t", "REG_SZ", "/d", url, "/f")


def pids_of(exe: Path, prefix: Path) -> List[int]:
    """The running Wine processes of `exe` in `prefix`: VELKO and what it
    started of itself (the crash writer, the updater), by the path Wine
    names them by: the one given to wine, or the Windows path."""
    try:
        inside = "/" + exe.relative_to(prefix / "drive_c").as_posix()
    except ValueError:
        inside = exe.as_posix()
    return [pid for pid, name in e2e.running_programs()
            if name.lower() == exe.as_posix().lower() or
            name.lower().endswith(":" + inside.lower())]


class Velko:
    """`exe` started under Wine in `env`'s prefix (WINEPREFIX), in its own
    folder, its standard input a pipe for the live steps and its output in
    files in `logs`; `wrap` (argv -> argv) may put the command inside
    another."""

    def __init__(self, exe: Path, env: dict, logs: Path, wrap=None):
        self.exe = exe
        self.prefix = Path(env["WINEPREFIX"])
        logs.mkdir(parents=True)
        self.out_path, self.err_path = logs / "stdout.txt", logs / "stderr.txt"
        command = ["wine", str(exe)]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(
                wrap(command) if wrap else command, cwd=exe.parent, env=env,
                stdin=subprocess.PIPE, stdout=out, stderr=err, start_new_session=True)

    def send(self, *steps: str):
        try:
            self.process.stdin.write("".join(s + "\n" for s in steps).encode())
            self.process.stdin.flush()
        except OSError:
            pass  # it ended

    def end_input(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass

    def wait_for_line(self, line: str, timeout: float = e2e.RUN_TIMEOUT_SECONDS):
        deadline = time.monotonic() + timeout
        while line not in self.stdout().splitlines():
            assert self.process.poll() is None, f"ended before {line!r}\n{self.describe()}"
            assert time.monotonic() < deadline, f"no {line!r} in {timeout} s\n{self.describe()}"
            time.sleep(0.1)

    def wait(self, timeout: float = e2e.RUN_TIMEOUT_SECONDS) -> int:
        """Its exit code once it ended by itself."""
        try:
            code = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"did not end in {timeout} s\n{self.describe()}")
        e2e.check_heap(self.stderr())
        return code

    def kill(self):
        """Ends VELKO and what it started of itself, by their process ids.
        Not its process group: the prefix's desktop (explorer), which Wine
        starts from the first program that shows a window, may be in it."""
        self.end_input()
        deadline = time.monotonic() + 30
        while True:
            pids = pids_of(self.exe, self.prefix)
            if self.process.poll() is None:
                pids.append(self.process.pid)
            if not pids:
                break
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            assert time.monotonic() < deadline, f"processes {pids} of {self.exe} stay"
            time.sleep(0.1)
        self.process.wait()

    def stdout(self) -> str:
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    def stderr(self) -> str:
        return self.err_path.read_text(encoding="utf-8", errors="replace")

    def describe(self) -> str:
        state = ("running" if self.process.poll() is None
                 else f"exit code {self.process.returncode}")
        return (f"{self.exe}: {state}\n--- stdout\n{self.stdout()}"
                f"--- stderr (end)\n{self.stderr()[-3000:]}")

    def __enter__(self):
        return self

    def __exit__(self, failure, *exc):
        if self.process.poll() is None:
            self.kill()
        self.end_input()
        if failure is None:
            e2e.check_heap(self.stderr())


def wait_for_state(updates: Path, done: Callable[[dict], bool], what: str,
                   timeout: float = CHECK_SECONDS, explain: Callable[[], str] = str):
    """The state's records once done(records) holds; AssertionError with the
    state file, and what explain() says, when not within `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        records = read_state(updates)
        if done(records):
            return records
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} in {timeout} s; updates.state: {records}; "
                                 f"files: {download_files(updates)}\n{explain()}")
        time.sleep(0.2)


def explained(velko: Velko, server: UpdateServer) -> str:
    return f"{velko.describe()}\n--- server\n{server.summary()}"


def found_in(version: str, *states: str) -> Callable[[dict], bool]:
    return lambda records: (found(records) is not None and found(records).version == version
                            and (not states or found(records).state in states))


class FixtureTest(unittest.TestCase):
    """What every run relies on, without Wine."""

    def test_the_releases_carry_their_version_and_signature(self):
        for release in FIXTURES.releases:
            with self.subTest(release.version):
                self.assertEqual(str(of_executable(release.package / "VELKO.exe")),
                                 release.version)
                product = subprocess.run(["msiinfo", "export", str(release.msi), "Property"],
                                         capture_output=True, text=True, check=True).stdout
                self.assertIn(f"ProductVersion\t{Version.parse(release.version).product_version}\n",
                              product)
                for signed in (release.msi, release.package / "VELKO.exe"):
                    verified = subprocess.run(
                        ["osslsigncode", "verify", "-CAfile", str(FIXTURES.certificate.pem),
                         "-in", str(signed)], capture_output=True, text=True)
                    self.assertEqual(verified.returncode, 0, verified.stdout)

    def test_feeds_verify_with_their_key_only(self):
        release = FIXTURES.releases[1]
        built_in = KEY_DIR / "throwaway-test-update-key.pub.pem"
        other = public_pem(FIXTURES.other_key, FIXTURES.folder)
        feed = signed_feed(FIXTURES.key, release)
        self.assertIn(f"\nsize {release.msi.stat().st_size}\n".encode(), feed)
        self.assertTrue(verifies(feed, built_in))
        self.assertFalse(verifies(feed, other))
        self.assertFalse(verifies(changed_byte(feed, feed.index(b"\nsize ") + 6), built_in))
        self.assertTrue(verifies(signed_feed(FIXTURES.other_key, release), other))
        self.assertFalse(verifies(signed_feed(FIXTURES.other_key, release), built_in))

    def test_the_state_file_reads_as_update_state_h_writes_it(self):
        with tempfile.TemporaryDirectory(prefix="velko-update-state-") as folder:
            updates = Path(folder)
            self.assertEqual((read_state(updates), checked({}), found({})), ({}, None, None))
            (updates / "updates.state").write_text(
                "# VELKO updates (written by VELKO)\n"
                "highest 1.7.0+2060\n"
                "bad 1.6.1+2058\n"
                "checked 1797552000 the release is not later than this VELKO\n"
                f"found 1.7.0+2060 VELKO-1.7.0+2060-x64.msi 48234496 {'ab' * 32} failed "
                "the MSI's SHA-256 is not the feed's\n"
                "probation 1.7.0+2060 1 3\n")
            records = read_state(updates)
            self.assertEqual((records["highest"], records["bad"]), (["1.7.0+2060"], ["1.6.1+2058"]))
            self.assertEqual(checked(records), "the release is not later than this VELKO")
            self.assertEqual(found(records), Found("1.7.0+2060", "VELKO-1.7.0+2060-x64.msi",
                                                   48234496, "ab" * 32, "failed",
                                                   "the MSI's SHA-256 is not the feed's"))
            self.assertTrue(found_in("1.7.0+2060", "failed")(records))
            self.assertFalse(found_in("1.7.0+2060", "verified")(records))
            force_check(updates)
            records = read_state(updates)
            self.assertIsNone(checked(records))
            self.assertEqual(set(records), {"highest", "bad", "found", "probation"})


# --- the whole life, installed, over HTTPS

@unittest.skipUnless(os.geteuid() == 0, "the CA is trusted in a mount namespace: needs root")
class UpdateLifeTest(unittest.TestCase):

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="velko-update-life-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.runs = 0

    def start(self, prefix: Prefix, wrap) -> Velko:
        self.runs += 1
        return Velko(prefix.install_dir / "VELKO.exe", prefix.env,
                     self.folder / f"run-{self.runs}", wrap)

    def idle(self, prefix: Prefix, why: str):
        """Waits until every process of the prefix ended (VELKO's updater,
        msiexec), once VELKO itself did: before, the prefix's server may not
        run yet, and the wait would end at once."""
        try:
            subprocess.run(["wineserver", "-w"], env=prefix.env, timeout=INSTALL_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail(f"the prefix still runs {INSTALL_SECONDS} s after {why}")

    def check_installed(self, prefix: Prefix, version: str, user_data: dict):
        self.assertEqual(str(of_executable(prefix.install_dir / "VELKO.exe")), version)
        entry, = prefix.entries().values()
        self.assertEqual(entry["DisplayVersion"], Version.parse(version).product_version)
        for path, data in user_data.items():
            self.assertEqual(path.read_bytes(), data, path)

    def update_when_closed(self, prefix: Prefix, server: UpdateServer, wrap, offered: Release,
                           while_running: Callable[[dict], bool] = lambda records: True):
        """Starts the installed VELKO, waits until it verified the download
        of `offered` (and while_running holds), closes its window and waits
        for the install."""
        updates = prefix.local / "VELKO" / "Updates"
        with self.start(prefix, wrap) as velko:
            records = wait_for_state(
                updates, lambda r: (found_in(offered.version, "verified")(r) and
                                    (updates / offered.msi_name).is_file() and
                                    while_running(r)),
                f"verified download of {offered.version}",
                explain=lambda: explained(velko, server))
            self.assertEqual((updates / offered.msi_name).read_bytes(),
                             offered.msi.read_bytes())
            velko.send("close")
            self.assertEqual(velko.wait(), 0, velko.describe())
        self.idle(prefix, "VELKO closed with an update waiting")
        return records

    def test_updates_install_at_close_and_a_crashing_one_is_rolled_back(self):
        first, second, crashing = FIXTURES.releases
        prefix = Prefix(self.folder, "velko-update-life")
        self.addCleanup(prefix.close)
        updates = prefix.local / "VELKO" / "Updates"
        reports = prefix.local / "VELKO" / "Crash Reports"
        ca = ThrowawayCa(self.folder / "ca")
        bundle = ca.bundle_with_ca(self.folder / "ca-certificates.crt")
        wrap = lambda argv: crash_collector.in_private_mount_namespace(argv, bundle)  # noqa
        with UpdateServer(tls=ca.server_context()) as server:
            self.assertEqual(prefix.msiexec("/i", str(first.msi)), 0)
            # The user's data, which no update or rollback touches.
            for path, data in ((prefix.local / HEARTBEAT, b"heartbeat kept"),
                               (reports / "VELKO-20260101T000000Z-1.dmp", b"MDMP kept")):
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(data)
            user_data = {p: p.read_bytes() for p in
                         (prefix.local / HEARTBEAT, reports / "VELKO-20260101T000000Z-1.dmp")}
            set_feed_url(prefix.env, server.url(FEED_PATH))

            # 1.6.0 finds 1.6.1, and installs it once its window is closed.
            server.put(FEED_PATH, signed_feed(FIXTURES.key, second))
            server.put(second.msi_path, second.msi.read_bytes())
            self.update_when_closed(prefix, server, wrap, second)
            self.check_installed(prefix, second.version, user_data)

            # 1.6.1 starts on probation, finds 1.6.2 and installs it.
            server.put(FEED_PATH, signed_feed(FIXTURES.key, crashing))
            server.put(crashing.msi_path, crashing.msi.read_bytes())
            force_check(updates)
            records = self.update_when_closed(
                prefix, server, wrap, crashing,
                lambda r: "installed" in r and "probation" in r)
            self.assertRegex(records["installed"][-1],
                             rf"^{re.escape(first.version)} {re.escape(second.version)} \d+$")
            self.assertTrue(records["probation"][-1].startswith(second.version + " "),
                            records)
            self.check_installed(prefix, crashing.version, user_data)

            # 1.6.2 crashes at once, in two starts in a row.
            for start in (1, 2):
                with self.start(prefix, wrap) as velko:
                    self.assertEqual(velko.wait(), ACCESS_VIOLATION, velko.describe())
                self.idle(prefix, f"crash {start} of {crashing.version}")
            dumps = {p: p.read_bytes() for p in reports.glob("*.dmp")}
            self.assertEqual(len(dumps), 3, sorted(dumps))

            # Its next start rolls back to 1.6.1 (crashing first or not).
            with self.start(prefix, wrap) as velko:
                velko.end_input()
                velko.wait(INSTALL_SECONDS)
            self.idle(prefix, f"the third start of {crashing.version}")
            records = read_state(updates)
            self.assertIn(crashing.version, records.get("bad", []), records)
            self.check_installed(prefix, second.version, {**user_data, **dumps})

            # And 1.6.2 is not offered again.
            force_check(updates)
            downloads = len(server.requests_for(crashing.msi_path))
            with self.start(prefix, wrap) as velko:
                records = wait_for_state(updates, lambda r: checked(r),
                                         "the outcome of a check",
                                         explain=lambda: explained(velko, server))
                velko.send("close")
                self.assertEqual(velko.wait(), 0, velko.describe())
            self.assertIn("was rolled back here before", checked(records))
            self.assertEqual(len(server.requests_for(crashing.msi_path)), downloads)
            # Nor installed at its close.
            self.idle(prefix, "1.6.1 closed after the rollback")
            self.check_installed(prefix, second.version, user_data)


# --- refusals, in the build's prefix, not installed

class RefusalTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.env = e2e.wine_env()
        local = (Path(cls.env["WINEPREFIX"]) / "drive_c" / "users" / getpass.getuser() /
                 "AppData" / "Local")
        cls.updates = local / "VELKO" / "Updates"
        cls.release = FIXTURES.releases[0]
        cls.offered = FIXTURES.releases[1]
        # A Wine program idle for the class's life (cmd, waiting for input)
        # keeps the prefix's server and services up: each `wine reg` and
        # start of VELKO then takes a fraction of a second instead of the
        # 2 to 3 s of bringing them up and down again.
        cls.keeper = subprocess.Popen(["wine", "cmd"], env=cls.env, stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        cls.keeper.stdin.close()
        try:
            cls.keeper.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(cls.keeper.pid, signal.SIGKILL)
            cls.keeper.wait()

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="velko-update-run-")
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.runs = 0
        self.server = None
        self.reset()
        self.addCleanup(lambda: self.server.close())  # after the reset below
        self.addCleanup(self.reset)

    def reset(self):
        """No settings, no state, and a new server: a case sees only its
        own requests."""
        reg(self.env, "delete", SETTINGS_KEY, "/f")
        reg(self.env, "delete", POLICY_KEY, "/f")
        shutil.rmtree(self.updates, ignore_errors=True)
        if self.server:
            self.server.close()
        self.server = UpdateServer()

    def serve(self, feed: bytes, msi: Optional[bytes] = None, mode: str = "ok",
              named: bool = True, **options):
        """Serves the feed and the offered MSI (in `mode`), and names the
        feed in the settings unless not `named`."""
        self.server.put(FEED_PATH, feed)
        self.server.put(self.offered.msi_path,
                        self.offered.msi.read_bytes() if msi is None else msi, mode, **options)
        if named:
            set_feed_url(self.env, self.server.url(FEED_PATH))

    def start(self) -> Velko:
        self.runs += 1
        return Velko(self.release.package / "VELKO.exe", self.env,
                     self.folder / f"run-{self.runs}")

    def connected(self, velko: Velko, before: int):
        """Returns once VELKO's check connected, more than `before`
        connections in all."""
        try:
            self.server.wait_until(lambda: self.server.connections > before, CONNECT_SECONDS,
                                   "a connection of VELKO's check")
        except AssertionError as error:
            raise AssertionError(f"{error}\n{explained(velko, self.server)}") from None

    def check(self, done: Callable[[dict], bool], what: str) -> dict:
        """A start of VELKO 1.6.0 until it connected and done(records)
        holds; then ends it."""
        before = self.server.connections
        with self.start() as velko:
            self.connected(velko, before)
            return wait_for_state(self.updates, done, what,
                                  explain=lambda: explained(velko, self.server))

    def feed(self, **options) -> bytes:
        return signed_feed(FIXTURES.key, self.offered, **options)

    def test_refused_feeds_and_downloads(self):
        now = int(time.time())
        good = self.feed()
        size_digit = good.index(b"\nsize ") + 6
        msi = self.offered.msi.read_bytes()
        unsigned = FIXTURES.unsigned_msi.read_bytes()
        foreign = FIXTURES.foreign_msi.read_bytes()
        running = Version.parse(self.release.version)
        lower = f"{running.major}.{running.minor}.{running.patch}+{running.build - 1}"
        above_running = f"{running.major}.{running.minor}.{running.patch}+{running.build + 1}"
        # (case, feed, MSI, its answer, the record: "checked" for a refused
        # feed, "failed" for a refused download, "offered"; its reason)
        cases = [
            ("signed by another key", signed_feed(FIXTURES.other_key, self.offered), msi, "ok",
             "checked", "does not match the update key"),
            ("a changed byte", changed_byte(good, size_digit), msi, "ok",
             "checked", "does not match the update key"),
            ("expired", self.feed(released=now - 2 * DAY, expiry_days=1), msi, "ok",
             "checked", "the feed expired at"),
            ("a lower version", self.feed(version=lower), msi, "ok",
             "checked", f"{lower} is not later than {self.release.version}"),
            ("above its minimum version", self.feed(minimum_version=above_running), msi, "ok",
             "checked", f"needs {above_running} or later"),
            ("rollout 0 %", self.feed(rollout=0), msi, "ok",
             "checked", "goes to 0 percent of installations"),
            ("rollout 100 %", self.feed(rollout=100), msi, "ok", "offered", None),
            ("an MSI with a changed byte", good, changed_byte(msi, len(msi) // 2), "ok",
             "failed", "the MSI's SHA-256 is not the feed's"),
            ("a download longer than the feed says", good, msi, "long",
             "failed", "more bytes than the feed's size"),
            # The feed's size and SHA-256 are those of the MSI served: only
            # its signature tells. (An MSI changed after it was signed is
            # not among them: Wine's WinVerifyTrust does not check an MSI's
            # digest, and the feed's SHA-256 refuses it before, above.)
            ("an unsigned MSI", self.feed(msi=unsigned), unsigned, "ok",
             "failed", "the MSI is not signed"),
            ("an MSI signed by someone else", self.feed(msi=foreign), foreign, "ok",
             "failed", "signed with another certificate than VELKO.exe"),
        ]
        for case, feed, served, mode, record, reason in cases:
            with self.subTest(case):
                self.reset()
                self.serve(feed, served, mode)
                if record == "checked":
                    records = self.check(lambda r: checked(r), "the outcome of a check")
                    self.assertIn(reason, checked(records))
                    self.assertIsNone(found(records), records)
                    self.assertEqual(self.server.requests_for(self.offered.msi_path), [])
                elif record == "failed":
                    records = self.check(
                        lambda r: (found_in(self.offered.version, "failed")(r) and
                                   download_files(self.updates) == []),
                        "a failed download, deleted")
                    self.assertIn(reason, found(records).reason)
                else:
                    records = self.check(found_in(self.offered.version), "an update found")
                    self.assertNotIn("percent", checked(records) or "")

    def test_an_older_feed_played_back_is_refused(self):
        newest = FIXTURES.releases[2]
        self.serve(signed_feed(FIXTURES.key, newest))
        self.server.put(newest.msi_path, b"", "missing")
        self.check(lambda r: r.get("highest") == [newest.version] and checked(r),
                   f"highest {newest.version}")
        force_check(self.updates)
        self.serve(self.feed())
        records = self.check(lambda r: checked(r), "the outcome of a check")
        self.assertIn(f"below {newest.version} of a feed seen before", checked(records))
        self.assertEqual(records["highest"], [newest.version])

    def test_a_cut_download_is_resumed_at_the_next_check(self):
        msi = self.offered.msi.read_bytes()
        cut = len(msi) // 3
        self.serve(self.feed(), mode="cut", cut_after=cut)
        partial = self.updates / f"VELKO-{self.offered.version}-x64.msi.partial"
        with self.start() as velko:
            self.connected(velko, 0)
            self.server.wait_for_answers(1, CHECK_SECONDS, self.offered.msi_path)
            wait_for_state(self.updates,
                           lambda r: (checked(r) and partial.is_file() and
                                      partial.stat().st_size == cut),
                           f"{cut} bytes in {partial.name}",
                           explain=lambda: explained(velko, self.server))
        force_check(self.updates)
        records = self.check(
            lambda r: (found_in(self.offered.version, "verified")(r) and
                       download_files(self.updates) == [self.offered.msi_name]),
            "a verified download")
        first, again = self.server.requests_for(self.offered.msi_path)
        self.assertEqual((first.range, first.body_bytes), (None, cut))
        self.assertEqual((again.range, again.status, again.body_bytes),
                         (f"bytes={cut}-", 206, len(msi) - cut))
        self.assertEqual((self.updates / self.offered.msi_name).read_bytes(), msi)
        self.assertEqual(found(records).size, len(msi))

    def test_a_server_that_never_answers_ends_the_check(self):
        self.serve(self.feed(), mode="hang")
        with self.start() as velko:
            self.connected(velko, 0)
            request = self.server.wait_for_requests(1, CHECK_SECONDS, self.offered.msi_path)[0]
            self.server.wait_until(lambda: request.left_after is not None, HANG_SECONDS,
                                   "the updater's giving up")
            records = wait_for_state(
                self.updates,
                lambda r: (found_in(self.offered.version, "failed")(r) or
                           (found_in(self.offered.version)(r) and checked(r))),
                "the failure's reason", explain=lambda: explained(velko, self.server))
        reason = found(records).reason or checked(records)
        self.assertTrue(reason, records)
        self.assertNotEqual(found(records).state, "verified")
        self.assertLessEqual(set(download_files(self.updates)),
                             {f"VELKO-{self.offered.version}-x64.msi.partial"})

    def test_the_channel_shows_and_steers_the_updates(self):
        """velko/updates: the app names its feed and asks for a check, the
        state shows what came of it; wrong arguments and calls that cannot
        be done are refused."""
        self.serve(self.feed(), named=False)
        # Only the app's call checks: automatic checks are off.
        set_dword(self.env, SETTINGS_KEY, "AutomaticChecks", 0)
        url = self.server.url(FEED_PATH)
        call = lambda *args: e2e.method_call(UPDATES_CHANNEL, *args)  # noqa: E731
        with self.start() as velko:
            velko.wait_for_line("dart: echo start")
            velko.send(call("getState"), call("installNow"), call("checkNow"),
                       call("setFeedUrl", "http://downloads.example/velko.feed"),
                       call("setAutomaticChecks", "no"), call("setFeedUrl", url),
                       call("checkNow"), "echo asked")
            velko.wait_for_line("dart: echo asked")
            wait_for_state(self.updates, found_in(self.offered.version, "verified"),
                           "the update the app asked for",
                           explain=lambda: explained(velko, self.server))
            velko.send(call("setAutomaticChecks", True), call("getState"), "echo done")
            velko.wait_for_line("dart: echo done")
            answers = e2e.method_results(e2e.Run(None, velko.stdout(), "", 0)
                                         .replies(UPDATES_CHANNEL))
        first, install, check, bad_url, bad_bool, named, asked, on, last = answers
        self.assertEqual(first[0], "ok", answers)
        self.assertEqual((first[1]["currentVersion"], first[1]["enabled"],
                          first[1]["automaticChecks"], first[1]["feedUrl"],
                          first[1]["update"]),
                         (self.release.version, False, False, None, None))
        self.assertEqual(install[:2], ("error", "no-update"))
        self.assertEqual(check[:2], ("error", "updates-off"))
        self.assertEqual(bad_url[:2], ("error", "invalid-url"))
        self.assertEqual(bad_bool[:2], ("error", "invalid-argument"))
        self.assertEqual((named[0], named[1]["feedUrl"], named[1]["feedUrlSource"],
                          named[1]["enabled"]), ("ok", url, "app", True))
        self.assertEqual(asked[0], "ok", answers)
        self.assertTrue(on[1]["automaticChecks"])
        state = last[1]
        self.assertEqual(state["update"], {"version": self.offered.version,
                                           "state": "verified", "failure": None})
        self.assertIn("downloaded and verified", state["lastCheckOutcome"])
        self.assertIsInstance(state["lastCheck"], int)
        self.assertEqual((state["installed"], state["probation"], state["badVersions"]),
                         (None, None, []))

    def test_no_connection_when_updates_are_off_or_no_feed_is_named(self):
        for case in ("policy off", "automatic checks off", "no feed URL"):
            with self.subTest(case):
                self.reset()
                self.serve(self.feed(), named=case != "no feed URL")
                if case == "policy off":
                    set_dword(self.env, POLICY_KEY, "Updates", 0)
                elif case == "automatic checks off":
                    set_dword(self.env, SETTINGS_KEY, "AutomaticChecks", 0)
                with self.start() as velko:
                    velko.wait_for_line("dart: echo start")
                    time.sleep(QUIET_SECONDS)
                    self.assertEqual(self.server.connections, 0, self.server.summary())
                self.assertIsNone(checked(read_state(self.updates)))


if __name__ == "__main__":
    unittest.main(verbosity=2)
