"""The installer's life under Wine's msiexec, each case in a fresh prefix of
its own: install, run the installed VELKO from its shortcut's target and
folder, upgrade to the next build, refuse the earlier one, uninstall; a build
of another patch number with the same build number stays one product; and a
signed install under a user profile whose path is not ASCII, whose crash
dump scripts/crash-report symbolizes from the debug archive.

Under Wine a Unix parent sees the low 8 bits of msiexec's exit code: 1603
(a refused or failed install) arrives as 67. Wine records the uninstall
entry of a per-user product under HKLM, where Windows uses HKCU; the tests
look in both."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = Path(os.environ["VELKO_SOURCE_DIR"])
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "runner" / "e2e"))
sys.path.insert(0, str(SOURCE / "installer"))
import test_certificates  # noqa: E402
import velko_e2e as e2e  # noqa: E402
from version import Version, of_executable  # noqa: E402

PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
DEBUG = Path(os.environ["VELKO_PACKAGE_DEBUG_DIR"])
VERSION = os.environ["VELKO_VERSION_TEXT"]
NEXT_VERSION = os.environ["VELKO_NEXT_VERSION_TEXT"]
NEXT_DIR = Path(os.environ["VELKO_NEXT_DIR"])
SAME_BUILD_VERSION = os.environ["VELKO_SAME_BUILD_VERSION_TEXT"]
SAME_BUILD_DIR = Path(os.environ["VELKO_SAME_BUILD_DIR"])
REFUSED = 1603 & 0xFF
ANOTHER_VERSION = 1638 & 0xFF
UNINSTALL_KEYS = [r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                  r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"]
HEARTBEAT = Path("firebase-heartbeat") / "heartbeats-__FIRAPP_DEFAULT"


def release(out: Path, package: Path, debug: Path, version: str, env=None) -> Path:
    """The MSI of dist.py for the package; returns its path."""
    result = subprocess.run(
        [sys.executable, str(HERE / "dist.py"), "--package", str(package),
         "--debug", str(debug), "--version", version, "--out", str(out)],
        capture_output=True, text=True, env={**os.environ, **(env or {})})
    assert result.returncode == 0, result.stderr
    return out / f"VELKO-{version}-x64.msi"


class Prefix:
    """A fresh Wine prefix whose user is `user` (Wine names the profile
    folder after it)."""

    def __init__(self, root: Path, user: str):
        self.path = root / "prefix"
        self.user = user
        self.env = e2e.wine_env(str(self.path), {"USER": user})
        subprocess.run([os.environ["VELKO_WINE_PREFIX_SCRIPT"], str(self.path)],
                       env=self.env, check=True, timeout=300)
        self.profile = self.path / "drive_c" / "users" / user
        self.local = self.profile / "AppData" / "Local"
        self.install_dir = self.local / "Programs" / "VELKO"
        self.shortcut = (self.profile / "AppData" / "Roaming" / "Microsoft" /
                         "Windows" / "Start Menu" / "Programs" / "VELKO.lnk")

    def wine(self, *args: str, timeout: float = 300) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", *args], env=self.env, capture_output=True,
                              text=True, errors="replace", timeout=timeout)

    def msiexec(self, *args: str) -> int:
        started = time.monotonic()
        code = self.wine("msiexec", *args, "/qn").returncode
        print(f"msiexec {args[0]} {Path(args[1]).name}: exit {code} in "
              f"{time.monotonic() - started:.1f} s", file=sys.stderr)
        return code

    def entries(self) -> dict:
        """The uninstall entries named VELKO: {key: {value: data}}."""
        found = {}
        for root in UNINSTALL_KEYS:
            query = self.wine("reg", "query", root, "/s")
            # 1: the key is not there; anything else is reg itself failing,
            # which must not read as "no entries".
            if query.returncode not in (0, 1):
                raise AssertionError(f"reg query {root}: exit code {query.returncode}; "
                                     f"{query.stdout}{query.stderr}")
            out = query.stdout
            key = None
            for line in out.splitlines():
                if line.startswith("HKEY_"):
                    key = line.strip()
                    found.setdefault(key, {})
                elif key and line.startswith("    "):
                    parts = line.split(None, 2)
                    if len(parts) == 3:
                        found[key][parts[0]] = parts[2]
        return {k: v for k, v in found.items() if v.get("DisplayName") == "VELKO"}

    def installed_files(self) -> dict:
        return {p.relative_to(self.install_dir).as_posix(): p.read_bytes()
                for p in self.install_dir.rglob("*") if p.is_file()}

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)


def package_bytes(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_bytes()
            for p in folder.rglob("*") if p.is_file()}


def shortcut_start(msi: Path, prefix: Prefix):
    """The installed executable and working folder the Start menu shortcut
    names (Shortcut table: Target [#file], WkDir a directory)."""
    def rows(name):
        text = subprocess.run(["msiinfo", "export", str(msi), name], check=True,
                              capture_output=True, text=True).stdout.splitlines()
        columns = text[0].split("\t")
        return [dict(zip(columns, l.split("\t"))) for l in text[3:]]
    shortcut, = rows("Shortcut")
    assert shortcut["Target"].startswith("[#") and shortcut["WkDir"] == "INSTALLDIR"
    target = next(r for r in rows("File") if r["File"] == shortcut["Target"][2:-1])
    assert prefix.shortcut.is_file(), prefix.shortcut
    return prefix.install_dir / target["FileName"], prefix.install_dir


def run_installed(exe: Path, folder: Path, prefix: Prefix, wait_for: Path = None,
                  timeout: float = e2e.RUN_TIMEOUT_SECONDS) -> e2e.Run:
    """Runs the installed VELKO with its own data/app.so until it ends, or,
    for the demo (which runs until closed), until it answered all three of
    its messages and `wait_for` exists; then ends it."""
    with tempfile.TemporaryDirectory(prefix="velko-installed-run-") as temp:
        out_path, err_path = Path(temp) / "out", Path(temp) / "err"
        started = time.monotonic()
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(["wine", str(exe)], cwd=folder, env=prefix.env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       start_new_session=True)
            deadline = started + timeout
            code = None
            while time.monotonic() < deadline:
                code = process.poll()
                if code is not None:
                    break
                text = out_path.read_text(errors="replace")
                if (text.count("dart: reply ") >= 3 and
                        (wait_for is None or wait_for.is_file())):
                    break
                time.sleep(0.2)
            if code is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        run = e2e.Run(code, out_path.read_text(errors="replace"),
                      err_path.read_text(errors="replace"), time.monotonic() - started)
    e2e.check_heap(run.stderr)
    return run


class InstallerLifeTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="velko-install-e2e-")
        cls.temp = Path(cls._temp.name)
        cls.msi = release(cls.temp / "dist", PACKAGE, DEBUG, VERSION)
        cls.next_msi, cls.next_package = cls.variant("next", NEXT_DIR, NEXT_VERSION)
        cls.same_build_msi, _ = cls.variant("same-build", SAME_BUILD_DIR,
                                            SAME_BUILD_VERSION)

    @classmethod
    def variant(cls, name: str, folder: Path, version: str) -> tuple:
        """(MSI, package) of this package with the VELKO.exe of another
        version that the build made in `folder`."""
        package = cls.temp / f"{name}-package"
        shutil.copytree(PACKAGE, package)
        shutil.copy2(folder / "package" / "VELKO.exe", package / "VELKO.exe")
        debug = cls.temp / f"{name}-debug"
        shutil.copytree(DEBUG, debug)
        shutil.copy2(folder / "package-debug" / "VELKO.exe.debug", debug)
        return release(cls.temp / f"dist-{name}", package, debug, version), package

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def check_runs(self, msi: Path, prefix: Prefix) -> e2e.Run:
        exe, folder = shortcut_start(msi, prefix)
        heartbeat = prefix.local / HEARTBEAT
        run = run_installed(exe, folder, prefix, wait_for=heartbeat)
        for channel in (e2e.INITIALIZE_CORE, e2e.INITIALIZE_APP):
            self.assertTrue(run.replies(channel), run.describe())
        self.assertEqual(len(run.replies(e2e.INITIALIZE_CORE)), 2, run.describe())
        self.assertTrue(heartbeat.is_file(), run.describe())
        return run

    def check_uninstalled(self, prefix: Prefix, user_data: dict):
        self.assertFalse(prefix.install_dir.exists(),
                         list(prefix.install_dir.rglob("*")) if prefix.install_dir.exists() else "")
        self.assertFalse(prefix.shortcut.exists())
        self.assertEqual(prefix.entries(), {})
        self.assertNotIn("VELKO project", prefix.wine(
            "reg", "query", r"HKCU\Software").stdout)
        for path, data in user_data.items():
            self.assertEqual(path.read_bytes(), data, path)

    def test_install_run_upgrade_refuse_downgrade_uninstall(self):
        prefix = Prefix(self.temp / "life", os.environ.get("USER", "velko"))
        try:
            self.assertEqual(prefix.msiexec("/i", str(self.msi)), 0)
            self.assertEqual(prefix.installed_files(), package_bytes(PACKAGE))
            entry, = prefix.entries().values()
            self.assertEqual((entry["DisplayVersion"], entry["Publisher"]),
                             (Version.parse(VERSION).product_version, "VELKO project"))
            self.assertGreater(int(entry.get("Size") or entry.get("EstimatedSize"), 0), 1000)
            self.check_runs(self.msi, prefix)

            # The user's data: the heartbeat the run wrote, and a crash report.
            reports = prefix.local / "VELKO" / "Crash Reports"
            reports.mkdir(parents=True, exist_ok=True)
            (reports / "VELKO-20260101T000000Z-1.dmp").write_bytes(b"MDMP kept")
            user_data = {p: p.read_bytes() for p in
                         (prefix.local / HEARTBEAT, reports / "VELKO-20260101T000000Z-1.dmp")}

            # Reinstalling the same version leaves one entry.
            prefix.msiexec("/i", str(self.msi))
            self.assertEqual(len(prefix.entries()), 1)

            self.assertEqual(prefix.msiexec("/i", str(self.next_msi)), 0)
            entry, = prefix.entries().values()
            self.assertEqual(entry["DisplayVersion"],
                             Version.parse(NEXT_VERSION).product_version)
            self.assertEqual(str(of_executable(prefix.install_dir / "VELKO.exe")), NEXT_VERSION)
            self.assertEqual(prefix.installed_files(), package_bytes(self.next_package))
            for path, data in user_data.items():
                self.assertEqual(path.read_bytes(), data, path)

            self.assertEqual(prefix.msiexec("/i", str(self.msi)), REFUSED)
            entry, = prefix.entries().values()
            self.assertEqual(entry["DisplayVersion"],
                             Version.parse(NEXT_VERSION).product_version)
            self.assertEqual(str(of_executable(prefix.install_dir / "VELKO.exe")), NEXT_VERSION)
            self.check_runs(self.next_msi, prefix)
            user_data[prefix.local / HEARTBEAT] = (prefix.local / HEARTBEAT).read_bytes()

            self.assertEqual(prefix.msiexec("/x", str(self.next_msi)), 0)
            self.check_uninstalled(prefix, user_data)
        finally:
            prefix.close()

    def test_two_builds_of_one_product_version_are_one_product(self):
        # Another patch number with the same build number: the same product
        # version, so Windows Installer compares them as equal.
        self.assertEqual(Version.parse(SAME_BUILD_VERSION).product_version,
                         Version.parse(VERSION).product_version)
        prefix = Prefix(self.temp / "same-build", os.environ.get("USER", "velko"))
        try:
            self.assertEqual(prefix.msiexec("/i", str(self.msi)), 0)
            installed = prefix.installed_files()
            # One product code: Windows refuses the second ("Another version
            # of this product is already installed", 1638); Wine answers 0
            # and changes nothing.
            self.assertIn(prefix.msiexec("/i", str(self.same_build_msi)),
                          (0, ANOTHER_VERSION))
            entry, = prefix.entries().values()
            self.assertEqual(entry["Comments"], f"VELKO {VERSION}")
            self.assertEqual(prefix.installed_files(), installed)
            # Either installer removes it.
            self.assertEqual(prefix.msiexec("/x", str(self.same_build_msi)), 0)
            self.check_uninstalled(prefix, {})
        finally:
            prefix.close()

    def test_signed_install_under_a_non_ascii_profile_runs_and_its_crash_reads(self):
        certificate = test_certificates.make(self.temp)
        out = self.temp / "dist-signed"
        msi = release(out, PACKAGE, DEBUG, VERSION, env=certificate.environment())
        prefix = Prefix(self.temp / "signed", "Jürgen Øster-Łukasz")
        try:
            self.assertIn("Ø", str(prefix.install_dir))
            self.assertEqual(prefix.msiexec("/i", str(msi)), 0)
            for binary in ("VELKO.exe", "flutter_windows.dll"):
                verified = subprocess.run(
                    ["osslsigncode", "verify", "-CAfile", str(certificate.pem),
                     "-in", str(prefix.install_dir / binary)], capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stdout)
            self.check_runs(msi, prefix)

            # A crash of the installed copy: its app, for this run only.
            exe, folder = shortcut_start(msi, prefix)
            app = prefix.install_dir / "data" / "app.so"
            demo = app.read_bytes()
            app.write_text(e2e.script("echo ready", "crash access"))
            try:
                run = run_installed(exe, folder, prefix)
            finally:
                app.write_bytes(demo)
            self.assertEqual(run.exit_code, 0xC0000005 & 0xFF, run.describe())
            dumps = list((prefix.local / "VELKO" / "Crash Reports").glob("*.dmp"))
            self.assertEqual(len(dumps), 1, run.describe())
            report = subprocess.run(
                [sys.executable, str(SOURCE / "scripts" / "crash-report"), str(dumps[0]),
                 str(out / f"VELKO-{VERSION}-x64-debug.zip")],
                capture_output=True, text=True, timeout=120)
            self.assertEqual(report.returncode, 0, report.stdout + report.stderr)
            for text in ("WriteThroughNullPointer", "embedding/engine/deliberate_crash.cc:",
                         "[matched VELKO.exe.debug]", "[matched flutter_windows.dll.debug]"):
                self.assertIn(text, report.stdout)

            user_data = {p: p.read_bytes() for p in (prefix.local / HEARTBEAT, dumps[0])}
            self.assertEqual(prefix.msiexec("/x", str(msi)), 0)
            self.check_uninstalled(prefix, user_data)
        finally:
            prefix.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
