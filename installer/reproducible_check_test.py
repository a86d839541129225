"""Tests of the reproducibility check without building: the second builder
differs from the first in what a build sees, a builder the machine cannot
give is refused before anything is built, and the comparison fails two
releases that are equal but hold a zip in the file system's order."""

import os
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))
import reproducible_check as check  # noqa: E402
from reproducible_check import BUILDERS, BUILT, Builder, CheckError  # noqa: E402


class BuilderTest(unittest.TestCase):

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-builders-")
        self.temp = Path(self._temp.name)

    def tearDown(self):
        self._temp.cleanup()

    def seen(self, builder: Builder):
        clone = self.temp / builder.folder
        clone.parent.mkdir(parents=True, exist_ok=True)
        return check.probe(builder, check.environment(builder, clone, False, None),
                           clone.parent)

    def test_the_second_build_sees_another_clock_zone_umask_and_locale(self):
        first, second = (self.seen(builder) for builder in BUILDERS)
        self.assertTrue(first.moves and second.moves)
        self.assertGreater(abs(second.lead_days - first.lead_days), 365)
        hours = [int(s.utc_offset[:3]) for s in (first, second)]
        self.assertGreaterEqual(abs(hours[1] - hours[0]), 12)
        self.assertNotEqual(first.umask, second.umask)
        self.assertNotEqual(first.locale, second.locale)
        self.assertNotIn(second.locale.split(".")[0], ("C", "POSIX"))
        self.assertNotEqual(*(Path(b.folder).parts for b in BUILDERS))

    def test_ccache_sees_the_checks_locale_and_the_compiler_the_builds(self):
        # A stand-in ccache that prints its locale and then runs its
        # CCACHE_PREFIX, as ccache does on a miss, with a compiler that
        # prints the compiler's locale.
        tools = self.temp / "stand-in"
        tools.mkdir()
        (tools / "ccache").write_text(
            '#!/bin/sh\necho "ccache ${LANG-} ${LC_ALL-} ${LC_CTYPE-}"\n'
            'exec $CCACHE_PREFIX "$@"\n')
        (tools / "ccache").chmod(0o755)
        compiler = 'echo "compiler ${LANG-} ${LC_ALL-} ${LC_CTYPE-}"'
        builder = BUILDERS[1]
        clone = self.temp / builder.folder
        with mock.patch.dict(os.environ, {"PATH": f"{tools}{os.pathsep}{os.environ['PATH']}",
                                          "LANG": "C.UTF-8", "LC_CTYPE": "POSIX"}):
            os.environ.pop("LC_ALL", None)
            wrapper = check.cache_wrapper(self.temp / "wrapper", builder)
            env = check.environment(builder, clone, True, wrapper)
        self.assertTrue(env["PATH"].startswith(f"{wrapper}{os.pathsep}"))
        result = subprocess.run([str(wrapper / "ccache"), "sh", "-c", compiler], env=env,
                                capture_output=True, text=True, check=True)
        self.assertEqual(result.stdout.splitlines(), [
            "ccache C.UTF-8  POSIX",
            f"compiler {builder.locale} {builder.locale} "])

    def test_a_builder_the_machine_cannot_give_is_refused(self):
        base = BUILDERS[0]
        cases = [
            # (what, builder, the probe's own program, what the line says)
            ("a locale not on the machine",
             Builder(base.folder, 0, "UTC", "+0000", 0o022, "xx_XX.UTF-8"), None,
             "the locale xx_XX.UTF-8 is not on this machine"),
            ("a time zone that is not what it says",
             Builder(base.folder, 0, "UTC", "+0100", 0o022, "C.UTF-8"), None,
             "its time zone is +0000"),
            ("a clock far from the builder's", base,
             "print(0, True, '+0000', '0o22', 'C.UTF-8')", "days from the machine's"),
            ("a clock that stands still", base,
             "import time; print(int(time.time()), False, '+0000', '0o22', 'C.UTF-8')",
             "its clock stands still"),
            ("no answer", base, "print('hello')", "did not say what it sees: hello"),
            ("a failing program", base, "raise SystemExit('no clock here')",
             "did not say what it sees: no clock here"),
        ]
        for what, builder, program, message in cases:
            with self.subTest(what), mock.patch.object(
                    check, "PROBE", program or check.PROBE):
                with self.assertRaises(CheckError) as raised:
                    self.seen(builder)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(len(str(raised.exception).splitlines()), 1)
        with self.subTest("no faketime"), mock.patch.dict(os.environ, {"PATH": str(self.temp)}):
            with self.assertRaisesRegex(CheckError, "^no faketime to run a build with .*"
                                                    r"\(scripts/install-deps installs it\)$"):
                self.seen(BUILDERS[1])


class CompareTest(unittest.TestCase):
    """The comparison of two finished builds, on small stand-ins."""

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-compare-")
        self.temp = Path(self._temp.name)

    def tearDown(self):
        self._temp.cleanup()

    def builds(self, root: Path, names, second_data=b"data",
               first_clone_inside=False) -> list:
        """Two builds below `root` of a zip holding `names` in that order, a
        package file and a .debug file; the second's entries hold
        `second_data`; the package file of both the first clone's folder
        when `first_clone_inside`."""
        clones = [root / builder.folder for builder in BUILDERS]
        inside = str(clones[0]).encode() if first_clone_inside else b""
        for clone, data in zip(clones, (b"data", second_data)):
            for built in BUILT:
                (clone / built).mkdir(parents=True)
            with zipfile.ZipFile(clone / BUILT[0] / "VELKO-x64.zip", "w") as archive:
                for name in names:
                    info = zipfile.ZipInfo(name, date_time=(2025, 12, 17, 0, 0, 0))
                    archive.writestr(info, data)
            (clone / BUILT[1] / "VELKO.exe").write_bytes(b"MZ" + inside)
            (clone / BUILT[2] / "VELKO.exe.debug").write_bytes(b"MZ")
        return clones

    def test_equal_builds_must_also_hold_zips_in_the_release_order(self):
        in_order = ["VELKO/", "VELKO/VELKO.exe", "VELKO/data/", "VELKO/data/app.so"]
        listed = ["VELKO/", "VELKO/data/", "VELKO/data/app.so", "VELKO/VELKO.exe"]
        cases = [
            # (what, arguments of builds(), what the line says; None: equal)
            ("equal, in order", dict(names=in_order), None),
            ("equal, both in the file system's order", dict(names=listed),
             "entry 'VELKO/VELKO.exe' comes after 'VELKO/data/app.so'"),
            ("an entry differs", dict(names=in_order, second_data=b"dat4"),
             "VELKO-x64.zip differs"),
            # A cache hit hands the second build what the first compiled.
            ("equal, with the first clone's folder in both",
             dict(names=in_order, first_clone_inside=True),
             "VELKO.exe holds the build's path"),
        ]
        for number, (what, arguments, message) in enumerate(cases):
            with self.subTest(what):
                root = self.temp / str(number)
                found = check.compare(self.builds(root, **arguments), root / "compare")
                if message is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(message, found or "")

if __name__ == "__main__":
    unittest.main(verbosity=2)
