"""Tests of the release files as files, without Wine: the installer's tables
against the package (msiinfo), the archives, the version they all carry, bad
input, and signing with a throwaway certificate."""

import contextlib
import errno
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import zipfile
from datetime import datetime, timedelta, timezone
from pathlib import Path
from unittest import mock

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import dist as release_writer  # noqa: E402
import test_certificates  # noqa: E402
from msi_summary_test import suminfo  # noqa: E402
from test_timestamp_service import TimestampService  # noqa: E402
from version import Version, of_executable  # noqa: E402
import update_feed  # noqa: E402
from update_feed_test import make_key, openssl_verifies, split  # noqa: E402

SOURCE = Path(os.environ["VELKO_SOURCE_DIR"])
PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
DEBUG = Path(os.environ["VELKO_PACKAGE_DEBUG_DIR"])
VERSION = os.environ["VELKO_VERSION_TEXT"]
DIST = HERE / "dist.py"
UPGRADE_CODE = "{6E1D4C2A-9B3F-4F57-A0C8-5D2E7B41C93A}"
RELEASE_TIME = 1765929600  # SOURCE_DATE_EPOCH: 2025-12-17 00:00:00 UTC
# VELKO.exe of this build with a throwaway test update key built in, the key
# and its password (installer/CMakeLists.txt).
UPDATE_KEY_DIR = Path(os.environ["VELKO_UPDATE_KEY_TEST_DIR"])


def dist_command(out: Path, version: str = VERSION, package: Path = PACKAGE,
                 debug: Path = DEBUG, env=None) -> dict:
    """The arguments of subprocess.run or Popen for dist.py, signing only
    when `env` asks for it."""
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith(("VELKO_SIGN_", "VELKO_UPDATE_"))}
    environment.update(env or {})
    return dict(args=[sys.executable, str(DIST), "--package", str(package),
                      "--debug", str(debug), "--version", version, "--out",
                      str(out)], env=environment)


def dist(out: Path, **arguments) -> subprocess.CompletedProcess:
    return subprocess.run(**dist_command(out, **arguments), capture_output=True,
                          text=True, timeout=300)


def table(msi: Path, name: str) -> list:
    """The rows of an MSI table as dicts (msiinfo export: names, types,
    key line, then the rows, tab-separated)."""
    with tempfile.TemporaryDirectory() as scratch:  # binary columns go to files there
        text = subprocess.run(["msiinfo", "export", str(msi), name], check=True,
                              capture_output=True, text=True, cwd=scratch).stdout
    lines = text.rstrip("\r\n").split("\r\n") if "\r\n" in text else \
        text.rstrip("\n").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


def installed_paths(msi: Path) -> dict:
    """Each file of the File table by its path below the install folder."""
    directories = {r["Directory"]: r for r in table(msi, "Directory")}
    components = {r["Component"]: r for r in table(msi, "Component")}

    def path(directory: str) -> str:
        if directory == "INSTALLDIR":
            return ""
        row = directories[directory]
        name = row["DefaultDir"].split("|")[-1]
        return path(row["Directory_Parent"]) + name + "/"

    return {path(components[r["Component_"]]["Directory_"]) +
            r["FileName"].split("|")[-1]: r for r in table(msi, "File")}


def package_files(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.stat().st_size
            for p in folder.rglob("*") if p.is_file()}


class ExecutableVersionTest(unittest.TestCase):
    """The version is read from the version resource, not from the first
    bytes anywhere in the file that look like a piece of it."""

    def test_texts_and_numbers_outside_the_resource_do_not_count(self):
        def utf16(text: str) -> bytes:
            return (text + "\0").encode("utf-16-le")
        signature = struct.pack("<I", 0xFEEF04BD)
        numbers = struct.pack("<4I", 0xFEEF04BD, 0x10000, (1 << 16) | 6, 2056)
        decoys = (utf16("ProductVersion") + utf16("\\") + signature +
                  struct.pack("<3I", 0x10000, (9 << 16) | 9, 9) +
                  utf16("VS_VERSION_INFO") + b"\0" * 8)
        resource = (utf16("VS_VERSION_INFO") + b"\0\0" + numbers +
                    b"\0" * 44 + utf16("ProductVersion") + b"\0\0" +
                    utf16("1.6.0+2056"))
        with tempfile.TemporaryDirectory() as temp:
            exe = Path(temp) / "VELKO.exe"
            exe.write_bytes(b"MZ" + b"\0" * 62 + decoys + resource)
            self.assertEqual(str(of_executable(exe)), "1.6.0+2056")


class ArchiveOrderTest(unittest.TestCase):
    """The archives list their entries in the byte order of the names,
    whatever order the file system lists the files in, and a reader of that
    order refuses an archive that breaks it or cannot be read."""

    # Each name where a wrong order would put it: a file-system listing
    # (scrambled), folders before the names they prefix ("data.txt" sorts
    # before "data/" by bytes, after it by path components), case ("Zeta"
    # before "alpha") and non-ASCII after ASCII (no locale's collation).
    IN_ORDER = ["Zeta.dll", "alpha", "data-old", "data.txt", "data/",
                "data/sub/", "data/z.txt", "zulu", "\u00e9t\u00e9.txt"]

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-zip-order-")
        self.temp = Path(self._temp.name)

    def tearDown(self):
        self._temp.cleanup()

    def archive(self, name: str, names) -> Path:
        """A zip archive of empty entries in exactly the order given."""
        path = self.temp / name
        with warnings.catch_warnings(), zipfile.ZipFile(path, "w") as archive:
            warnings.simplefilter("ignore")  # a name twice, on purpose
            for entry in names:
                archive.writestr(entry, b"")
        return path

    def test_the_writer_orders_a_scrambled_listing(self):
        tree = self.temp / "tree"
        for name in self.IN_ORDER:
            (tree / name).parent.mkdir(parents=True, exist_ok=True)
            if name.endswith("/"):
                (tree / name).mkdir(exist_ok=True)
            else:
                (tree / name).write_text(name)
        listing = [(tree / n.rstrip("/"), n.rstrip("/")) for n in self.IN_ORDER]
        for order in ("reversed", "shuffled"):
            with self.subTest(order):
                scrambled = listing[::-1] if order == "reversed" else \
                    [listing[i] for i in (6, 2, 8, 0, 4, 7, 1, 5, 3)]
                path = self.temp / f"{order}.zip"
                release_writer.write_zip(path, scrambled, RELEASE_TIME)
                with zipfile.ZipFile(path) as archive:
                    self.assertEqual(archive.namelist(), self.IN_ORDER)
                    self.assertEqual(archive.read("data/z.txt"), b"data/z.txt")
                self.assertIsNone(release_writer.misordered_entry(path))

    def test_the_reader_refuses_another_order_and_broken_archives(self):
        good = self.archive("good.zip", self.IN_ORDER)
        data = good.read_bytes()
        cut = self.temp / "cut.zip"
        cut.write_bytes(data[:len(data) // 2])
        empty = self.temp / "empty.zip"
        empty.write_bytes(b"")
        text = self.temp / "text.zip"
        text.write_text("not an archive\n")
        # A name flagged as UTF-8 that is not: \u00e9 (C3 A9) made FF FE.
        not_utf8 = self.temp / "not-utf8.zip"
        not_utf8.write_bytes(data.replace("\u00e9".encode(), b"\xff\xfe"))
        later = self.temp / "later.zip"
        with zipfile.ZipFile(later, "w") as archive:
            entry = zipfile.ZipInfo("a")
            entry.extract_version = 99  # a zip format Python does not read
            archive.writestr(entry, b"")
        cases = [
            # (what, archive, what the line says; None: in order)
            ("in order", good, None),
            ("no entry", self.archive("none.zip", []), None),
            ("scrambled", self.archive("scrambled.zip", ["alpha", "Zeta.dll"]),
             "entry 'Zeta.dll' comes after 'alpha'"),
            ("by path components", self.archive("paths.zip", ["data/", "data/z.txt", "data.txt"]),
             "entry 'data.txt' comes after 'data/z.txt'"),
            ("a locale's collation", self.archive("collated.zip", ["\u00e9t\u00e9.txt", "zulu"]),
             "entry 'zulu' comes after '\u00e9t\u00e9.txt'"),
            ("a name twice", self.archive("twice.zip", ["alpha", "alpha", "zulu"]),
             "entry 'alpha' twice"),
            ("cut short", cut, "is not a zip archive"),
            ("empty file", empty, "is not a zip archive"),
            ("text", text, "is not a zip archive"),
            ("a name that is not UTF-8", not_utf8, "is not a zip archive"),
            ("a later zip format", later, "is not a zip archive"),
            ("a folder", self.temp, "is not a zip archive"),
        ]
        for what, path, message in cases:
            with self.subTest(what):
                found = release_writer.misordered_entry(path)
                if message is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertIn(message, found)
                    self.assertEqual(len(found.splitlines()), 1, found)


class ReleaseTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="velko-dist-test-")
        cls.out = Path(cls._temp.name) / "dist"
        result = dist(cls.out, env={"SOURCE_DATE_EPOCH": str(RELEASE_TIME)})
        assert result.returncode == 0, result.stderr
        stem = f"VELKO-{VERSION}-x64"
        cls.msi = cls.out / f"{stem}.msi"
        cls.zip = cls.out / f"{stem}.zip"
        cls.debug_zip = cls.out / f"{stem}-debug.zip"
        cls.symbols_zip = cls.out / f"{stem}-symbols.zip"

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def test_dist_writes_the_four_files_and_nothing_else(self):
        self.assertEqual(sorted(p.name for p in self.out.iterdir()),
                         sorted(p.name for p in (self.msi, self.zip,
                                                 self.debug_zip,
                                                 self.symbols_zip)))
        self.assertEqual(list(self.out.parent.glob(".staging-*")), [])

    def test_the_installer_holds_every_file_of_the_package_and_no_other(self):
        installed = installed_paths(self.msi)
        self.assertEqual({p: int(r["FileSize"]) for p, r in installed.items()},
                         package_files(PACKAGE))
        # The empty assets folder is made too.
        created = {r["Directory_"] for r in table(self.msi, "CreateFolder")}
        names = {r["Directory"]: r["DefaultDir"] for r in table(self.msi, "Directory")}
        self.assertEqual({names[d] for d in created}, {"flutter_assets"})

    def test_per_user_into_local_app_data_programs(self):
        rows = {r["Directory"]: r for r in table(self.msi, "Directory")}
        chain, at = [], "INSTALLDIR"
        while at:
            chain.append(rows[at]["DefaultDir"])
            at = rows[at]["Directory_Parent"]
        self.assertEqual(chain, ["VELKO", "Programs", ".", "SourceDir"])
        self.assertEqual(rows["ProgramsFolder"]["Directory_Parent"],
                         "LocalAppDataFolder")
        properties = {r["Property"]: r["Value"] for r in table(self.msi, "Property")}
        self.assertNotIn("ALLUSERS", properties)  # per user: no elevation
        self.assertIn("Template: x64;1033", suminfo(self.msi))

    def test_shortcut_entry_version_and_upgrades(self):
        shortcut, = table(self.msi, "Shortcut")
        self.assertEqual((shortcut["Directory_"], shortcut["Name"],
                          shortcut["Target"], shortcut["WkDir"],
                          shortcut["Icon_"]),
                         ("ProgramMenuFolder", "VELKO", "[#VelkoExe]",
                          "INSTALLDIR", "VELKO.ico"))
        self.assertEqual([r["Name"] for r in table(self.msi, "Icon")], ["VELKO.ico"])
        properties = {r["Property"]: r["Value"] for r in table(self.msi, "Property")}
        size_kb = -(-sum(package_files(PACKAGE).values()) // 1024)
        self.assertEqual(
            {k: properties.get(k) for k in ("ProductName", "Manufacturer",
                                            "ARPPRODUCTICON", "ARPSIZE",
                                            "UpgradeCode")},
            {"ProductName": "VELKO", "Manufacturer": "VELKO project",
             "ARPPRODUCTICON": "VELKO.ico", "ARPSIZE": str(size_kb),
             "UpgradeCode": UPGRADE_CODE})
        # The product version is the executable's, mapped: MAJOR.MINOR.BUILD.
        built = of_executable(PACKAGE / "VELKO.exe")
        self.assertEqual(str(built), VERSION)
        self.assertEqual(properties["ProductVersion"],
                         f"{built.major}.{built.minor}.{built.build}")
        self.assertEqual(properties["ARPCOMMENTS"], f"VELKO {VERSION}")
        # Earlier versions are replaced, later ones detected (and refused).
        upgrades = {(r["VersionMin"], r["VersionMax"], r["ActionProperty"])
                    for r in table(self.msi, "Upgrade")}
        self.assertEqual(upgrades, {("", properties["ProductVersion"], "WIX_UPGRADE_DETECTED"),
                                    (properties["ProductVersion"], "", "WIX_DOWNGRADE_DETECTED")})
        self.assertTrue(any("newer version of VELKO" in r["Description"]
                            for r in table(self.msi, "LaunchCondition")))

    def test_the_archives_hold_the_package_and_the_symbols_of_its_binaries(self):
        with zipfile.ZipFile(self.zip) as archive:
            self.assertEqual({i.filename: i.file_size for i in archive.infolist()
                              if not i.is_dir()},
                             {"VELKO/" + p: s for p, s in package_files(PACKAGE).items()})
            self.assertIn("VELKO/data/flutter_assets/", archive.namelist())
        with zipfile.ZipFile(self.debug_zip) as archive:
            binaries = [p.name for p in PACKAGE.iterdir()
                        if p.suffix in (".exe", ".dll")]
            self.assertEqual(sorted(archive.namelist()),
                             sorted(b + ".debug" for b in binaries))
            for name in archive.namelist():
                self.assertEqual(archive.read(name), (DEBUG / name).read_bytes())
        # A symbol store: <PDB>/<identifier>/<name>.sym, one per binary,
        # each file's MODULE line naming what its path says.
        with zipfile.ZipFile(self.symbols_zip) as archive:
            stores = {}
            for name in archive.namelist():
                pdb, identifier, sym = name.split("/")
                first = archive.read(name).decode().splitlines()[0]
                self.assertEqual(first, f"MODULE windows x86_64 {identifier} "
                                        f"{pdb}")
                self.assertEqual(sym, pdb[:-4] + ".sym")
                stores[pdb] = identifier
            self.assertEqual(sorted(stores), sorted(
                b.rpartition(".")[0] + ".pdb" for b in binaries))

    def test_every_archive_lists_its_entries_in_byte_order(self):
        for archive in (self.zip, self.debug_zip, self.symbols_zip):
            with self.subTest(archive.name):
                self.assertIsNone(release_writer.misordered_entry(archive))

    def test_the_same_package_gives_the_same_bytes(self):
        # Other file times and permissions, and another time zone.
        temp = Path(self._temp.name)
        touched = temp / "touched-package"
        shutil.copytree(PACKAGE, touched)
        for path in touched.rglob("*"):
            os.utime(path, (1234567890, 1234567890))
        (touched / "data" / "app.so").chmod(0o600)
        (touched / "VELKO.exe").chmod(0o644)
        result = dist(temp / "again", package=touched,
                      env={"SOURCE_DATE_EPOCH": str(RELEASE_TIME),
                           "TZ": "Asia/Kolkata"})
        self.assertEqual(result.returncode, 0, result.stderr)
        for made in (self.msi, self.zip, self.debug_zip, self.symbols_zip):
            with self.subTest(made.name):
                self.assertTrue((temp / "again" / made.name).read_bytes() ==
                                made.read_bytes(), "the bytes differ")

    def test_times_are_the_release_time_and_permissions_are_fixed(self):
        for archive_path in (self.zip, self.debug_zip, self.symbols_zip):
            with zipfile.ZipFile(archive_path) as archive:
                for entry in archive.infolist():
                    with self.subTest(entry.filename):
                        self.assertEqual(entry.date_time, (2025, 12, 17, 0, 0, 0))
                        mode = entry.external_attr >> 16
                        self.assertEqual(
                            mode, 0o40755 if entry.is_dir() else 0o100755
                            if entry.filename.endswith((".exe", ".dll"))
                            else 0o100644)
        info = suminfo(self.msi)
        self.assertIn("Created: Wed Dec 17 00:00:00 2025", info)
        self.assertIn("Last saved: Wed Dec 17 00:00:00 2025", info)

    def test_the_package_code_follows_the_contents(self):
        temp = Path(self._temp.name)
        changed = temp / "changed-package"
        shutil.copytree(PACKAGE, changed)
        with open(changed / "data" / "app.so", "a", encoding="utf-8") as script:
            script.write("# one more line\n")
        result = dist(temp / "changed", package=changed,
                      env={"SOURCE_DATE_EPOCH": str(RELEASE_TIME)})
        self.assertEqual(result.returncode, 0, result.stderr)
        codes = [re.search(r"Revision number \(UUID\): (\S+)",
                           suminfo(msi)).group(1)
                 for msi in (self.msi, temp / "changed" / self.msi.name)]
        self.assertNotEqual(codes[0], codes[1])
        self.assertNotIn("{00000000-0000-0000-0000-000000000000}", codes)

    def test_bad_input_is_one_line_and_no_release(self):
        temp = Path(self._temp.name)
        short = temp / "short-package"
        shutil.copytree(PACKAGE, short)
        (short / "flutter_windows.dll").unlink()
        no_assets = temp / "no-assets"
        shutil.copytree(PACKAGE, no_assets)
        (no_assets / "data" / "flutter_assets").rmdir()
        linked = temp / "linked-package"
        shutil.copytree(PACKAGE, linked)
        (linked / "extra.dll").symlink_to(PACKAGE / "flutter_windows.dll")
        stale = temp / "stale-debug"
        shutil.copytree(DEBUG, stale)
        stale_file = stale / "flutter_windows.dll.debug"
        data = bytearray(stale_file.read_bytes())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        struct.pack_into("<I", data, pe + 8, 12345)
        stale_file.write_bytes(data)
        blocker = temp / "a-file"
        blocker.write_text("in the way")
        cases = [
            # (what, arguments of dist(), what the line says)
            ("a binary missing", dict(package=short), "lacks flutter_windows.dll"),
            ("the assets folder missing", dict(package=no_assets),
             "lacks data/flutter_assets"),
            ("a link in the package", dict(package=linked), "not a plain file"),
            ("no package", dict(package=temp / "nowhere"), "no package folder"),
            ("symbols of another build", dict(debug=stale), "another build"),
            ("no symbols", dict(debug=temp / "nowhere"), "no symbols"),
            ("build number over 65535", dict(version="1.6.0+65536"), "build 65536 is over 65535"),
            ("minor over 255", dict(version="1.256.0+1"), "minor 256 is over 255"),
            ("not a version", dict(version="1.6.0-beta"), "not MAJOR.MINOR.PATCH+BUILD"),
            ("no build number", dict(version="1.6.0"), "not MAJOR.MINOR.PATCH+BUILD"),
            ("another version than the package's", dict(version="1.6.0+1"),
             f"is version {VERSION}, not 1.6.0+1"),
            ("a release time that is none", dict(env={"SOURCE_DATE_EPOCH": "yesterday"}),
             "SOURCE_DATE_EPOCH 'yesterday' is not a time"),
            ("a release time before 1980", dict(env={"SOURCE_DATE_EPOCH": "1000"}),
             "SOURCE_DATE_EPOCH '1000' is not a time"),
        ]
        for what, arguments, message in cases:
            with self.subTest(what):
                out = temp / "bad-out"
                result = dist(out, **arguments)
                self.check_refused(result, message, out)
        with self.subTest("the output folder is a file"):
            self.check_refused(dist(blocker), "cannot write to", blocker)
        with self.subTest("the output folder is below a file"):
            self.check_refused(dist(blocker / "dist"), "cannot write to", blocker)

    def check_refused(self, result, message: str, out: Path):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("dist: "), lines[0])
        self.assertIn(message, lines[0])
        if out.is_dir():
            self.assertEqual(list(out.iterdir()), [])

    def test_the_build_refuses_a_version_that_does_not_fit(self):
        # Each field's largest value passes and the next one fails.
        for version, build, ok in [("1.6.0", "2056", True), ("255.255.65535", "65535", True),
                                   ("256.0.0", "1", False), ("1.256.0", "1", False),
                                   ("1.6.65536", "1", False), ("1.6.0", "65536", False),
                                   ("1.6", "2056", False), ("1.6.0", "12a", False),
                                   ("1.6.0", "99999999999999999999", False)]:
            with self.subTest(version=version, build=build):
                result = subprocess.run(
                    ["cmake", f"-DVELKO_VERSION={version}", f"-DVELKO_BUILD_NUMBER={build}",
                     "-P", str(SOURCE / "cmake" / "version.cmake")],
                    capture_output=True, text=True)
                self.assertEqual(result.returncode == 0, ok, result.stderr)
                # The release's own check agrees with the build's.
                try:
                    Version.parse(f"{version}+{build}")
                    parsed = True
                except ValueError:
                    parsed = False
                self.assertEqual(parsed, ok)


class SigningTest(unittest.TestCase):

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-sign-test-")
        self.temp = Path(self._temp.name)

    def tearDown(self):
        self._temp.cleanup()

    def verify(self, path: Path, certificate: Path, timestamp_certificate=None) -> str:
        command = ["osslsigncode", "verify", "-CAfile", str(certificate), "-in", str(path)]
        if timestamp_certificate:
            command += ["-TSA-CAfile", str(timestamp_certificate)]
        result = subprocess.run(command, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, f"{path.name}: {result.stdout}{result.stderr}")
        return result.stdout

    def extract(self, archive: Path, name: str) -> Path:
        folder = self.temp / name
        with zipfile.ZipFile(archive) as opened:
            opened.extractall(folder)
        return folder

    def test_signed_release_verifies_and_the_package_checks_still_hold(self):
        certificate = test_certificates.make(self.temp)
        out = self.temp / "dist"
        result = dist(out, env=certificate.environment())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("signed", result.stdout)
        self.assertNotIn(test_certificates.PASSWORD.strip(), result.stdout + result.stderr)
        stem = f"VELKO-{VERSION}-x64"
        self.verify(out / f"{stem}.msi", certificate.pem)
        signed = self.extract(out / f"{stem}.zip", "signed")
        symbols = self.extract(out / f"{stem}-debug.zip", "symbols")
        binaries = sorted(p for p in (signed / "VELKO").iterdir()
                          if p.suffix in (".exe", ".dll"))
        self.assertEqual(len(binaries), 5)
        for binary in binaries:
            with self.subTest(binary.name):
                self.assertIn("SHA256", self.verify(binary, certificate.pem).upper())
        # The MSI installs the signed binaries: its cabinet holds the same bytes.
        extracted = self.temp / "msi-files"
        # (msiextract writes the Icon table's files into its working folder.)
        subprocess.run(["msiextract", "-C", str(extracted), str(out / f"{stem}.msi")],
                       check=True, capture_output=True, cwd=self.temp)
        for binary in binaries:
            found = list(extracted.rglob(binary.name))
            self.assertEqual(len(found), 1, binary.name)
            self.assertEqual(found[0].read_bytes(), binary.read_bytes(), binary.name)
        # The build tree's package is never signed in place.
        result = subprocess.run(["osslsigncode", "verify", "-in", str(PACKAGE / "VELKO.exe")],
                                capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        # Page alignment, hardening and the link to the symbols by PE
        # timestamp hold for the signed binaries and the archived symbols.
        check = subprocess.run(
            [sys.executable, str(SOURCE / "runner" / "e2e" / "package_test.py")],
            env={**os.environ, "VELKO_PACKAGE_DIR": str(signed / "VELKO"),
                 "VELKO_PACKAGE_DEBUG_DIR": str(symbols)},
            capture_output=True, text=True, timeout=300)
        self.assertEqual(check.returncode, 0, check.stderr[-4000:])

    def test_timestamps_from_the_service_verify_on_every_signature(self):
        certificate = test_certificates.make(self.temp)
        out = self.temp / "dist"
        with TimestampService(self.temp) as service:
            result = dist(out, env={**certificate.environment(),
                                    "VELKO_SIGN_TIMESTAMP_URL": service.url})
        self.assertEqual(result.returncode, 0, result.stderr)
        stem = f"VELKO-{VERSION}-x64"
        signed = self.extract(out / f"{stem}.zip", "signed") / "VELKO"
        files = [out / f"{stem}.msi"] + sorted(
            p for p in signed.iterdir() if p.suffix in (".exe", ".dll"))
        self.assertEqual(len(files), 6)
        # osslsigncode verify exits 0 for a timestamp it cannot verify too
        # (it checks the signature at the current time instead): only its
        # report tells.
        verified = "Timestamp Server Signature verification: ok"
        for path in files:
            with self.subTest(path.name):
                report = self.verify(path, certificate.pem, service.certificate)
                self.assertIn("Issuer: /CN=VELKO timestamp test", report)
                self.assertIn(verified, report)
        self.assertNotIn(verified, self.verify(files[0], certificate.pem, certificate.pem))
        # One query per signature, each answered by this service.
        self.assertEqual(service.requests, len(files))

    def test_the_password_is_the_first_line_of_its_file_for_both_tools(self):
        certificate = test_certificates.make(self.temp)
        password = test_certificates.PASSWORD.strip()
        # Both tools, wrapped: each command line is logged, then run.
        tools = self.temp / "tools"
        tools.mkdir()
        log = self.temp / "command-lines"
        for tool in ("openssl", "osslsigncode"):
            wrapper = tools / tool
            wrapper.write_text(f'#!/bin/sh\necho "$0 $*" >> "{log}"\n'
                               f'exec {shutil.which(tool)} "$@"\n')
            wrapper.chmod(0o755)
        path = f"{tools}{os.pathsep}{os.environ['PATH']}"
        for what, text in [("LF", f"{password}\n"), ("CR LF", f"{password}\r\n"),
                           ("no line end", password),
                           ("a comment below", f"{password}\r\n# the release key\n")]:
            with self.subTest(what):
                certificate.password_file.write_bytes(text.encode())
                log.unlink(missing_ok=True)
                out = self.temp / "dist"
                shutil.rmtree(out, ignore_errors=True)
                result = dist(out, env={**certificate.environment(), "PATH": path})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.verify(out / f"VELKO-{VERSION}-x64.msi", certificate.pem)
                command_lines = log.read_text()
                self.assertIn("/openssl pkcs12", command_lines)
                self.assertIn("/osslsigncode sign", command_lines)
                self.assertFalse(password in command_lines, "a password on a command line")

    def test_signing_problems_are_one_line_and_no_release(self):
        good = test_certificates.make(self.temp)
        server = test_certificates.make(self.temp, "server", usage="serverAuth")
        now = datetime.now(timezone.utc)
        expired = test_certificates.make(
            self.temp, "expired", valid=(datetime(2020, 1, 1), datetime(2021, 1, 1)))
        future = test_certificates.make(
            self.temp, "future", valid=(now + timedelta(days=365), now + timedelta(days=730)))
        # Valid from less than a day ahead, and from an hour ahead: a check
        # that allowed a day (or two) of slack, or compared dates rather
        # than times, would take them.
        tomorrow = test_certificates.make(
            self.temp, "tomorrow", valid=(now + timedelta(hours=23), now + timedelta(days=400)))
        in_an_hour = test_certificates.make(
            self.temp, "in-an-hour", valid=(now + timedelta(hours=1), now + timedelta(days=400)))
        wrong_password = self.temp / "wrong.password"
        wrong_password.write_text("not the password\n")
        second_line = self.temp / "second-line.password"
        second_line.write_text("\n" + test_certificates.PASSWORD)
        not_pkcs12 = self.temp / "not.p12"
        not_pkcs12.write_text("hello")
        cases = [
            ("wrong password", {**good.environment(),
                                "VELKO_SIGN_PASSWORD_FILE": str(wrong_password)},
             "wrong password or not a PKCS#12 file"),
            ("the password on the second line",
             {**good.environment(), "VELKO_SIGN_PASSWORD_FILE": str(second_line)},
             "wrong password or not a PKCS#12 file"),
            ("expired", expired.environment(),
             "expired on 2021-01-01 00:00 UTC (valid 2020-01-01 00:00 UTC to 2021-01-01"),
            ("not valid yet", future.environment(),
             f"is not valid yet (valid {(now + timedelta(days=365)):%Y-%m-%d}"),
            ("valid from tomorrow", tomorrow.environment(),
             f"is not valid yet (valid {(now + timedelta(hours=23)):%Y-%m-%d %H:%M} UTC"),
            ("valid in an hour", in_an_hour.environment(),
             f"is not valid yet (valid {(now + timedelta(hours=1)):%Y-%m-%d %H:%M} UTC"),
            ("not a PKCS#12 file", {**good.environment(),
                                    "VELKO_SIGN_PKCS12": str(not_pkcs12)},
             "wrong password or not a PKCS#12 file"),
            ("no certificate file", {**good.environment(),
                                     "VELKO_SIGN_PKCS12": str(self.temp / "none.p12")},
             "VELKO_SIGN_PKCS12: no file"),
            ("no password file", {**good.environment(),
                                  "VELKO_SIGN_PASSWORD_FILE": str(self.temp / "none")},
             "VELKO_SIGN_PASSWORD_FILE: no file"),
            ("no password file named", {"VELKO_SIGN_PKCS12": str(good.pkcs12)},
             "set together"),
            ("not for code signing", server.environment(), "not for code signing"),
            ("time-stamping service down", {**good.environment(),
                                            "VELKO_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
             "signing VELKO.exe failed"),
        ]
        out = self.temp / "dist"
        out.mkdir()
        (out / "older-release.txt").write_text("kept")
        for what, env, message in cases:
            with self.subTest(what):
                result = dist(out, env=env)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertNotIn(test_certificates.PASSWORD.strip(), result.stderr)
                self.assertEqual([p.name for p in out.iterdir()], ["older-release.txt"])


class UpdateFeedReleaseTest(unittest.TestCase):
    """The update feed beside the MSI: written only with an update key,
    signed with it, and only for a package whose VELKO.exe has its public
    half built in (update_feed.py)."""

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-feed-dist-")
        self.temp = Path(self._temp.name)
        # The package and its symbols with the keyed build's VELKO.exe.
        self.package = self.temp / "package"
        self.debug = self.temp / "package-debug"
        shutil.copytree(PACKAGE, self.package)
        shutil.copytree(DEBUG, self.debug)
        shutil.copy2(UPDATE_KEY_DIR / "package" / "VELKO.exe", self.package)
        shutil.copy2(UPDATE_KEY_DIR / "package-debug" / "VELKO.exe.debug",
                     self.debug)
        self.key = UPDATE_KEY_DIR / "throwaway-test-update-key.pem"
        self.password = UPDATE_KEY_DIR / "throwaway-test-update-key.pass"
        self.public = UPDATE_KEY_DIR / "throwaway-test-update-key.pub.pem"
        # Within the feed's 30 days of now.
        self.released = int(time.time()) - 86400

    def tearDown(self):
        self._temp.cleanup()

    def environment(self, key=None, password=None, **more) -> dict:
        return {"SOURCE_DATE_EPOCH": str(self.released),
                "VELKO_UPDATE_KEY": str(key or self.key),
                "VELKO_UPDATE_KEY_PASSWORD_FILE": str(password or self.password),
                **more}

    def test_the_feed_names_the_msi_beside_it_and_verifies(self):
        notes = self.temp / "notes.txt"
        notes.write_text("VELKO " + VERSION + "\n- faster start\n")
        out = self.temp / "dist"
        result = dist(out, package=self.package, debug=self.debug,
                      env=self.environment(
                          VELKO_UPDATE_ROLLOUT="10",
                          VELKO_UPDATE_MINIMUM_VERSION="1.0.0+1",
                          VELKO_UPDATE_NOTES=str(notes)))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("with an update feed", result.stdout)
        stem = f"VELKO-{VERSION}-x64"
        self.assertEqual(sorted(p.name for p in out.iterdir()), sorted(
            f"{stem}{suffix}" for suffix in (".msi", ".zip", "-debug.zip",
                                             "-symbols.zip", ".feed")))
        signed, signature = split((out / f"{stem}.feed").read_bytes())
        self.assertTrue(openssl_verifies(self.public, signed, signature,
                                         self.temp))
        msi = out / f"{stem}.msi"
        lines = signed.decode().splitlines()
        self.assertEqual(lines[:4], [
            "velko-update-feed 1", f"version {VERSION}", f"msi {msi.name}",
            f"size {msi.stat().st_size}"])
        self.assertEqual(lines[4], "sha256 " + hashlib.sha256(
            msi.read_bytes()).hexdigest())
        self.assertEqual(lines[5:], [
            f"released {update_feed.format_time(self.released)}",
            f"expires {update_feed.format_time(self.released + 30 * 86400)}",
            "minimum-version 1.0.0+1", "rollout 10", f"note VELKO {VERSION}",
            "note - faster start", "note"])

    def test_no_feed_without_a_matching_built_in_key(self):
        other_key, other_password, _ = make_key(self.temp, "other")
        cases = [
            ("no key built in", dict(package=PACKAGE, debug=DEBUG),
             self.environment(), "has no update key built in"),
            ("another key", dict(package=self.package, debug=self.debug),
             self.environment(other_key, other_password),
             "is not the one built into"),
            ("settings without a key", dict(package=self.package,
                                            debug=self.debug),
             {"VELKO_UPDATE_ROLLOUT": "5"}, "no update key"),
            ("one variable", dict(package=self.package, debug=self.debug),
             {"VELKO_UPDATE_KEY": str(self.key)}, "set together"),
            ("expired at once", dict(package=self.package, debug=self.debug),
             self.environment(SOURCE_DATE_EPOCH=str(RELEASE_TIME)),
             "would have expired"),
        ]
        for index, (name, inputs, env, message) in enumerate(cases):
            with self.subTest(name):
                out = self.temp / f"dist-{index}"
                result = dist(out, env=env, **inputs)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1,
                                 result.stderr)
                self.assertFalse(out.exists())


class PublishingTest(unittest.TestCase):
    """The output folder holds a whole release or is as it was, and no
    staging folder outlives the run after the one that made it."""

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-publish-test-")
        self.temp = Path(self._temp.name)
        self.out = self.temp / "dist"
        self.out.mkdir()
        (self.out / "older-release.txt").write_text("kept")
        (self.out / "older").mkdir()
        (self.out / "older" / "notes.txt").write_text("kept too")

    def tearDown(self):
        self._temp.cleanup()

    def check_as_it_was(self):
        self.assertEqual(sorted(p.relative_to(self.out).as_posix()
                                for p in self.out.rglob("*")),
                         ["older", "older-release.txt", "older/notes.txt"])
        self.assertEqual(list(self.temp.glob(".staging-*")), [])

    def test_a_failure_at_any_step_leaves_the_folder_as_it_was(self):
        write_zip = release_writer.write_zip

        def debug_zip_fails(path, files, top=""):
            if path.name.endswith("-debug.zip"):  # after the MSI and the zip
                raise OSError(errno.ENOSPC, "No space left on device", str(path))
            write_zip(path, files, top)

        def exchange_fails(release, out):
            raise release_writer.DistError(f"cannot replace {out} in one step")

        for what, name, replacement in [
                ("the installer", "build_msi", mock.Mock(side_effect=release_writer.DistError)),
                ("the debug zip", "write_zip", debug_zip_fails),
                ("the exchange", "publish", exchange_fails)]:
            with self.subTest(what), mock.patch.object(release_writer, name, replacement):
                with self.assertRaises((OSError, release_writer.DistError)):
                    release_writer.make_release(PACKAGE, DEBUG, Version.parse(VERSION),
                                                self.out, None)
                self.check_as_it_was()

    def test_the_release_replaces_the_folder_whole_and_keeps_what_it_held(self):
        stem = f"VELKO-{VERSION}-x64"
        # The debug zip's name taken by a folder: a release moved file by
        # file fails there, after the others.
        (self.out / f"{stem}-debug.zip").mkdir()
        (self.out / f"{stem}-debug.zip" / "in-the-way").write_text("")
        (self.out / f"{stem}.msi").write_text("an older build of this version")
        result = dist(self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(p.relative_to(self.out).as_posix()
                                for p in self.out.rglob("*")),
                         sorted(["older", "older-release.txt", "older/notes.txt",
                                 f"{stem}.msi", f"{stem}.zip", f"{stem}-debug.zip",
                                 f"{stem}-symbols.zip"]))
        self.assertTrue(zipfile.is_zipfile(self.out / f"{stem}-debug.zip"))
        self.assertEqual((self.out / "older" / "notes.txt").read_text(), "kept too")
        self.assertEqual(list(self.temp.glob(".staging-*")), [])

    def test_a_build_number_used_with_another_patch_number_is_refused(self):
        same_build = os.environ["VELKO_SAME_BUILD_VERSION_TEXT"]
        self.assertEqual(Version.parse(same_build).product_version,
                         Version.parse(VERSION).product_version)
        (self.out / f"VELKO-{same_build}-x64-debug.zip").write_text("")
        result = dist(self.out)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stderr.splitlines(), [
            f"dist: {self.out} holds VELKO-{same_build}-x64-debug.zip, of the same "
            f"product version {Version.parse(VERSION).product_version} as {VERSION}: "
            "Windows Installer takes them for one product; raise the build number"])
        (self.out / f"VELKO-{same_build}-x64-debug.zip").unlink()
        self.check_as_it_was()
        # Another build number is another product.
        next_build = os.environ["VELKO_NEXT_VERSION_TEXT"]
        (self.out / f"VELKO-{next_build}-x64.msi").write_text("")
        result = dist(self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((self.out / f"VELKO-{next_build}-x64.msi").is_file())

    def test_a_signal_leaves_no_staging_folder_and_a_kill_none_after_the_next_run(self):
        certificate = test_certificates.make(self.temp)
        # wixl, the step after signing the binaries, waits to be stopped.
        tools = self.temp / "tools"
        tools.mkdir()
        started = self.temp / "wixl-started"
        (tools / "wixl").write_text(f'#!/bin/sh\ntouch "{started}"\nexec sleep 300\n')
        (tools / "wixl").chmod(0o755)
        env = {**certificate.environment(),
               "PATH": f"{tools}{os.pathsep}{os.environ['PATH']}"}
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(number.name):
                started.unlink(missing_ok=True)
                with open(self.temp / "stderr", "w+") as stderr:
                    process = subprocess.Popen(**dist_command(self.out, env=env),
                                               stdout=subprocess.DEVNULL, stderr=stderr,
                                               text=True, start_new_session=True)
                    try:
                        deadline = time.monotonic() + 120
                        while not started.exists() and time.monotonic() < deadline:
                            time.sleep(0.05)
                        staging, = self.temp.glob(".staging-*")
                        signed = subprocess.run(
                            ["osslsigncode", "verify", "-CAfile", str(certificate.pem),
                             "-in", str(staging / "VELKO" / "VELKO.exe")],
                            capture_output=True)
                        self.assertEqual(signed.returncode, 0)
                        process.send_signal(number)
                        code = process.wait(timeout=60)
                    finally:
                        with contextlib.suppress(ProcessLookupError):
                            os.killpg(process.pid, signal.SIGKILL)  # a killed run's wixl
                        process.wait()
                    stderr.seek(0)
                    lines = stderr.read().splitlines()
                if number == signal.SIGKILL:
                    self.assertEqual(code, -signal.SIGKILL)
                    self.assertEqual(list(self.temp.glob(".staging-*")), [staging])
                else:
                    self.assertEqual((code, lines),
                                     (128 + number, [f"dist: interrupted by {number.name}"]))
                    self.check_as_it_was()
        result = dist(self.out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(list(self.temp.glob(".staging-*")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
