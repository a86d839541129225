"""Tests of msi_summary.py on a small installer built by wixl at run time:
the three fields are set and nothing else changes, and damaged files
(truncated, wrong type, oversized, looping chains) are refused unchanged."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import msi_summary  # noqa: E402
from msi_summary import MsiError  # noqa: E402

TINY_WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="01234567-89AB-CDEF-0123-456789ABCDEF" Name="Tiny" Language="1033"
           Version="1.0.0" Manufacturer="Tiny" UpgradeCode="11111111-2222-3333-4444-555555555555">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perUser"/>
    <Directory Id="TARGETDIR" Name="SourceDir"/>
    <Feature Id="F" Level="1"/>
  </Product>
</Wix>
"""
CODE = uuid.UUID("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0")
TIME = 1765929600  # 2025-12-17 00:00:00 UTC


def tiny_msi(folder: Path) -> bytes:
    """An installer of nothing, as wixl writes it (8 KB)."""
    source = folder / "tiny.wxs"
    source.write_text(TINY_WXS, encoding="utf-8")
    output = folder / "tiny.msi"
    subprocess.run(["wixl", "-o", str(output), str(source)], check=True,
                   capture_output=True)
    return output.read_bytes()


def suminfo(path: Path) -> str:
    return subprocess.run(["msiinfo", "suminfo", str(path)], check=True,
                          capture_output=True, text=True,
                          env=dict(os.environ, TZ="UTC")).stdout


class MsiSummaryTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls._temp = tempfile.TemporaryDirectory(prefix="velko-msi-summary-")
        cls.folder = Path(cls._temp.name)
        cls.original = tiny_msi(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls._temp.cleanup()

    def test_sets_the_package_code_and_both_times_and_nothing_else(self):
        path = self.folder / "set.msi"
        path.write_bytes(self.original)
        msi_summary.set_summary(path, CODE, TIME)
        info = suminfo(path)
        self.assertIn(f"Revision number (UUID): {{{str(CODE).upper()}}}", info)
        self.assertIn("Created: Wed Dec 17 00:00:00 2025", info)
        self.assertIn("Last saved: Wed Dec 17 00:00:00 2025", info)
        changed = sum(a != b for a, b in zip(self.original, path.read_bytes()))
        self.assertEqual(len(path.read_bytes()), len(self.original))
        self.assertLessEqual(changed, 38 + 8 + 8)
        # The tables are wixl's still.
        tables = subprocess.run(["msiinfo", "export", str(path), "Property"],
                                check=True, capture_output=True, text=True)
        self.assertIn("ProductName\tTiny", tables.stdout)

    def damaged(self):
        """(what, bytes, what the error says) of damaged installers."""
        data = self.original
        sector = 512
        first_directory = struct.unpack_from("<I", data, 48)[0]
        first_fat = struct.unpack_from("<I", data, 76)[0]
        fat = (first_fat + 1) * sector

        def patched(offset: int, value: bytes) -> bytes:
            copy = bytearray(data)
            copy[offset:offset + len(value)] = value
            return bytes(copy)

        name = msi_summary.SUMMARY_STREAM.encode("utf-16-le")
        entry = data.index(name)
        copy = bytearray(data)
        stream = msi_summary.CompoundFile(copy).stream(msi_summary.SUMMARY_STREAM)
        found = msi_summary.properties(stream)
        wrong_type = bytearray(data)
        stream.data = wrong_type
        stream.write(found[msi_summary.PID_CREATE_DTM], struct.pack("<I", 30), "")
        short_code = bytearray(data)
        stream.data = short_code
        stream.write(found[msi_summary.PID_REVNUMBER] + 4, struct.pack("<I", 12), "")
        many = bytearray(data)
        stream.data = many
        section = stream.u32(44, "")
        stream.write(section + 4, struct.pack("<I", 0xFFFFFFF), "")
        return [
            ("not a compound file", b"PK\x03\x04" + data[4:], "not an MSI file"),
            ("only a part of the header", data[:100], "not an MSI file"),
            ("cut after the header", data[:1024], "outside the file"),
            ("cut in half", data[:len(data) // 2], "outside the file"),
            ("sectors of 1 KB", patched(30, struct.pack("<H", 10)),
             "unknown compound file layout"),
            ("more FAT sectors than the file has", patched(44, struct.pack("<I", 10**6)),
             "FAT sectors in a file of"),
            ("a directory sector beyond the end", patched(48, struct.pack("<I", 0x7FFFFFFF)),
             "leaves its table"),
            ("a directory chain in a loop",
             patched(fat + 4 * first_directory, struct.pack("<I", first_directory)),
             "runs in a loop"),
            ("a summary stream larger than its sectors",
             patched(entry + 120, struct.pack("<Q", 4000)), "bytes of sectors"),
            ("a summary stream claiming 4 GB",
             patched(entry + 120, struct.pack("<Q", 0xFFFFFFFF)), "leaves its table"),
            ("a mini stream shorter than the summary",
             patched((first_directory + 1) * sector + 120, struct.pack("<Q", 64)),
             "outside the mini stream"),
            ("no summary stream", patched(entry, "\x05Summary_nformation".encode("utf-16-le")),
             "no stream"),
            ("a time of the wrong type", bytes(wrong_type), "is not of type 64"),
            ("a package code of another size", bytes(short_code), "not a GUID in braces"),
            ("more properties than the section holds", bytes(many), "properties in a section"),
        ]

    def test_a_damaged_installer_is_refused_and_left_unchanged(self):
        for what, data, message in self.damaged():
            with self.subTest(what):
                path = self.folder / "damaged.msi"
                path.write_bytes(data)
                with self.assertRaises(MsiError) as raised:
                    msi_summary.set_summary(path, CODE, TIME)
                self.assertIn(message, str(raised.exception))
                self.assertEqual(path.read_bytes(), data)


if __name__ == "__main__":
    unittest.main(verbosity=2)
