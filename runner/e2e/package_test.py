"""Checks of the assembled Windows package as files, no Wine: every binary
ships stripped, linked to its symbols in package-debug/ (of the same PE
timestamp), with its sections
page-aligned in the file (so a loader maps them instead of reading them)."""

import os
import re
import subprocess
import unittest
import zlib
from pathlib import Path

PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
DEBUG = Path(os.environ["VELKO_PACKAGE_DEBUG_DIR"])
OBJDUMP = os.environ.get("VELKO_OBJDUMP", "x86_64-w64-mingw32-objdump")
BINARIES = ["VELKO.exe", "flutter_windows.dll",
            "flutter_secure_storage_windows_plugin.dll",
            "local_notifier_plugin.dll", "url_launcher_windows_plugin.dll"]
PAGE = 0x1000


def objdump(*args, check=True) -> str:
    return subprocess.run([OBJDUMP, *args], check=check, capture_output=True,
                          text=True).stdout


def section_bytes(path: Path, section: str) -> bytes:
    """The contents of `section` from objdump's hexadecimal dump; empty when
    there is no such section."""
    data = b""
    dump = objdump("-s", "-j", section, str(path), check=False)
    for line in dump.splitlines():
        match = re.match(r"^ [0-9a-f]+ ((?:[0-9a-f]{2,8} ?)+)", line)
        if match:
            data += bytes.fromhex(match.group(1).replace(" ", ""))
    return data


def pe_timestamp(path: Path) -> int:
    with open(path, "rb") as file:
        head = file.read(4096)
    pe_header = int.from_bytes(head[0x3C:0x40], "little")
    return int.from_bytes(head[pe_header + 8:pe_header + 12], "little")


class PackageTest(unittest.TestCase):

    def test_binaries_are_stripped_and_page_aligned(self):
        for name in BINARIES:
            with self.subTest(name):
                path = PACKAGE / name
                self.assertIn("no symbols", objdump("-t", str(path)))
                headers = objdump("-p", str(path))
                alignment = re.search(r"FileAlignment\s+([0-9a-f]+)", headers)
                self.assertEqual(int(alignment.group(1), 16), PAGE)
                # Every section's data starts on a page in the file.
                for offset in re.findall(
                        r"^\s+\d+ \S+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+"
                        r"\s+([0-9a-f]+)", objdump("-h", str(path)), re.M):
                    self.assertEqual(int(offset, 16) % PAGE, 0, offset)

    def test_each_binary_links_to_its_symbols_by_name_and_checksum(self):
        for name in BINARIES:
            with self.subTest(name):
                link = section_bytes(PACKAGE / name, ".gnu_debuglink")
                target, _, rest = link.partition(b"\0")
                self.assertEqual(target.decode(), name + ".debug")
                symbols = DEBUG / (name + ".debug")
                crc = int.from_bytes(link[-4:], "little")
                self.assertEqual(crc, zlib.crc32(symbols.read_bytes()))
                self.assertNotIn("no symbols", objdump("-t", str(symbols)))

    def test_each_binary_and_its_symbols_carry_one_timestamp(self):
        # A crash dump records the timestamp of each module that ran, and
        # scripts/crash-report takes the .debug file whose timestamp is equal.
        for name in BINARIES:
            with self.subTest(name):
                shipped = pe_timestamp(PACKAGE / name)
                self.assertNotEqual(shipped, 0)
                self.assertEqual(pe_timestamp(DEBUG / (name + ".debug")),
                                 shipped)


if __name__ == "__main__":
    unittest.main(verbosity=2)
