"""Checks of the built VELKO.exe as a file: what it exports and imports, and
its version resource. Needs the MinGW objdump, no Wine."""

import os
import re
import struct
import subprocess
import unittest
from pathlib import Path

EXE = Path(os.environ["VELKO_EXE"])
OBJDUMP = os.environ.get("VELKO_OBJDUMP", "x86_64-w64-mingw32-objdump")
PLUGIN_EXPORT = "FirebaseCorePluginCApiRegisterWithRegistrar"


def private_headers() -> str:
    return subprocess.run([OBJDUMP, "-p", str(EXE)], check=True,
                          capture_output=True, text=True).stdout


class BinaryTest(unittest.TestCase):

    def test_imports_the_engine_and_the_three_plugin_libraries(self):
        imported = {
            m.lower()
            for m in re.findall(r"DLL Name: (\S+)", private_headers())
        }
        for library in ["flutter_windows.dll",
                        "flutter_secure_storage_windows_plugin.dll",
                        "local_notifier_plugin.dll",
                        "url_launcher_windows_plugin.dll"]:
            self.assertIn(library, imported)

    def test_the_plugin_entry_is_the_only_export(self):
        headers = private_headers()
        # objdump lists each export as "[ordinal] name" in the name table.
        names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", headers, re.M)
        self.assertEqual(names, [PLUGIN_EXPORT])

    def test_version_resource(self):
        data = EXE.read_bytes()
        # VS_FIXEDFILEINFO starts with its signature, right after the key
        # VS_VERSION_INFO (the same bytes may be in the code too); file and
        # product versions follow as (major << 16 | minor, patch << 16 |
        # build).
        key = "VS_VERSION_INFO\0".encode("utf-16-le")
        at = data.find(struct.pack("<I", 0xFEEF04BD), data.find(key))
        self.assertGreaterEqual(at, 0)
        (_, _, file_ms, file_ls, product_ms,
         product_ls) = struct.unpack_from("<6I", data, at)
        for ms, ls in [(file_ms, file_ls), (product_ms, product_ls)]:
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF),
                             (1, 6, 0, 2056))
        for text in ["040904e4", "1.6.0+2056", "VELKO.exe", "ProductName",
                     "CompanyName", "LegalCopyright", "FileDescription",
                     "InternalName"]:
            self.assertIn(text.encode("utf-16-le"), data, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
