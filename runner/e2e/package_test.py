"""Checks of the assembled Windows package as files, no Wine: every binary
ships stripped, linked to its symbols in package-debug/ (of the same PE
timestamp and debug identifier), with its sections page-aligned in the file (so a loader maps them
instead of reading them), and hardened as a Windows vendor's release build is:
ASLR with high entropy, NX, no section both writable and executable, stack
cookies seeded without the CryptoAPI, fortified string and memory functions,
and no system library loaded by a bare name."""

import json
import os
import re
import shlex
import struct
import subprocess
import unittest
import zlib
from pathlib import Path

PACKAGE = Path(os.environ["VELKO_PACKAGE_DIR"])
DEBUG = Path(os.environ["VELKO_PACKAGE_DEBUG_DIR"])
OBJDUMP = os.environ.get("VELKO_OBJDUMP", "x86_64-w64-mingw32-objdump")
# The build tree the package came from (its compile commands and unstripped
# binaries); the checks that need it are skipped without it.
BUILD = Path(os.environ["VELKO_BUILD_DIR"]) if os.environ.get("VELKO_BUILD_DIR") else None
# Sources compiled into no product binary.
NOT_PRODUCT = re.compile(r"(_test\.cc$|/bench/|/fuzz/|/testing/|/\.deps/|googletest)")
STACK_PROTECTORS = ("-fstack-protector-strong", "-fstack-protector-all")
BINARIES = ["VELKO.exe", "flutter_windows.dll",
            "flutter_secure_storage_windows_plugin.dll",
            "local_notifier_plugin.dll", "url_launcher_windows_plugin.dll"]
PAGE = 0x1000

# IMAGE_OPTIONAL_HEADER64.DllCharacteristics
HIGH_ENTROPY_VA = 0x0020
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
# IMAGE_SECTION_HEADER.Characteristics
MEM_EXECUTE = 0x20000000
MEM_WRITE = 0x80000000
# Loaders that search the program's folder and the current directory when
# given a bare name. LoadLibraryExW stays: its flags pick the system folder.
BARE_NAME_LOADERS = ("LoadLibraryA", "LoadLibraryW", "LoadLibraryExA")
# Callers of those in the MinGW runtime linked into every binary, with why each
# is allowed. rand_s (for std::random_device) falls back to loading advapi32
# only where msvcrt.dll lacks rand_s, which no supported Windows does.
RUNTIME_LOADERS = {"init_rand_s"}
# What the compiler runtime's own stack cookie set-up imports: it would cost
# every binary a cryptographic provider's start-up.
CRYPTOAPI_SEEDING = {"CryptAcquireContextA", "CryptGenRandom"}


def pe_headers(path: Path):
    """TimeDateStamp, DllCharacteristics and [(name, characteristics)] of
    each section of a PE32+ file."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", path
    sections, timestamp = struct.unpack_from("<xxHI", data, pe + 4)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "not PE32+"
    dll_characteristics = struct.unpack_from("<H", data, optional + 70)[0]
    table = optional + optional_size
    result = []
    for i in range(sections):
        header = table + 40 * i
        name = data[header:header + 8].rstrip(b"\0").decode("ascii", "replace")
        result.append((name, struct.unpack_from("<I", data, header + 36)[0]))
    return timestamp, dll_characteristics, result


def imported_functions(path: Path) -> set:
    names = set()
    for line in objdump("-p", str(path)).splitlines():
        match = re.match(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)$", line)
        if match:
            names.add(match.group(1))
    return names


def section_addresses(path: Path) -> list:
    return [int(vma, 16) for vma in re.findall(
        r"^\s+\d+ \S+\s+[0-9a-f]+\s+([0-9a-f]+)\s", objdump("-h", str(path)), re.M)]


def symbol_addresses(path: Path) -> list:
    """[(address, name, is_function)] of the symbols of a binary or its
    .debug file (whose symbol values are offsets in their sections)."""
    sections = section_addresses(path)
    result = []
    for match in re.finditer(r"^\[\s*\d+\]\(sec\s+(\d+)\)\(fl 0x[0-9a-f]+\)"
                             r"\(ty\s+(\w+)\).* 0x([0-9a-f]+) (\S+)$",
                             objdump("-t", str(path)), re.M):
        section = int(match.group(1))
        if 1 <= section <= len(sections):
            result.append((sections[section - 1] + int(match.group(3), 16),
                           match.group(4), match.group(2) == "20"))
    return result


def callers(name: str, functions: tuple) -> set:
    """The functions of a shipped binary (named from its .debug file) whose
    code refers to any of `functions`: through the import address table or
    through the import's jump stub."""
    symbols_ = symbol_addresses(DEBUG / (name + ".debug"))
    targets = {address for address, symbol, _ in symbols_
               if symbol in functions or symbol.lstrip("_").replace("imp_", "", 1) in functions}
    starts = sorted((address, symbol) for address, symbol, is_function in symbols_
                    if is_function)
    found = set()
    for match in re.finditer(r"^\s*([0-9a-f]+):.*\b(?:0x)?([0-9a-f]{6,16})\b",
                             objdump("-d", str(PACKAGE / name)), re.M):
        address, target = int(match.group(1), 16), int(match.group(2), 16)
        if target not in targets or address in targets:
            continue  # not a use, or the jump stub itself
        holder = "?"
        for start, symbol in starts:
            if start > address:
                break
            holder = symbol
        found.add(holder)
    return found


def symbols(path: Path) -> set:
    return {line.split()[-1] for line in objdump("-t", str(path)).splitlines()
            if line.startswith("[")}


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


# Where the build tree links each binary (tests copy some beside themselves).
BUILD_TREE_FOLDERS = {"VELKO.exe": "runner", "flutter_windows.dll": "embedding/engine"}


def build_tree_binary(name: str) -> Path:
    """The unstripped binary `name` as the build tree linked it."""
    return BUILD / BUILD_TREE_FOLDERS.get(name, "embedding/plugins") / name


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

    def test_binaries_have_aslr_with_high_entropy_nx_and_no_writable_code(self):
        for name in BINARIES:
            with self.subTest(name):
                _, flags, sections = pe_headers(PACKAGE / name)
                for flag, text in ((HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA"),
                                   (DYNAMIC_BASE, "DYNAMIC_BASE"),
                                   (NX_COMPAT, "NX_COMPAT")):
                    self.assertTrue(flags & flag, f"{text} is off")
                for section, characteristics in sections:
                    both = MEM_WRITE | MEM_EXECUTE
                    self.assertNotEqual(characteristics & both, both,
                                        f"section {section} is writable and executable")

    def test_binaries_have_seeded_stack_cookies_and_fortified_functions(self):
        for name in BINARIES:
            with self.subTest(name):
                defined = symbols(DEBUG / (name + ".debug"))
                # The guard, its failure function and the seeding of ours
                # (common/stack_protector_win.cc), not the runtime's.
                missing = {"__stack_chk_guard", "__stack_chk_fail",
                           "SeedStackGuard"} - defined
                # Only what is missing: the whole set is some 100 KB.
                self.assertFalse(missing, f"not defined: {sorted(missing)}")
                self.assertFalse(CRYPTOAPI_SEEDING & imported_functions(PACKAGE / name))
        # Copies whose size the compiler could not prove safe go through the
        # checked functions; the plugin libraries are too small to have one.
        fortified = {s for s in symbols(DEBUG / "flutter_windows.dll.debug")
                     if re.fullmatch(r"__\w+_chk", s)}
        self.assertTrue(fortified, "no fortified function in the engine")

    def test_every_product_source_is_compiled_with_the_stack_protector(self):
        # The guard's symbols are there whenever its object is linked; only
        # the compile commands show that each function got its cookie check.
        if BUILD is None:
            self.skipTest("VELKO_BUILD_DIR is not set")
        commands = json.loads((BUILD / "compile_commands.json").read_text())
        unprotected = []
        checked = 0
        for entry in commands:
            source = entry["file"]
            if NOT_PRODUCT.search(source) or not source.endswith((".cc", ".c", ".cpp")):
                continue
            checked += 1
            args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
            on = [i for i, a in enumerate(args) if a in STACK_PROTECTORS]
            off = [i for i, a in enumerate(args) if a == "-fno-stack-protector"]
            if not on or (off and max(off) > max(on)):
                unprotected.append(source)
        self.assertGreater(checked, 20)
        self.assertEqual(unprotected, [], "compiled without the stack protector")

    def test_no_binary_loads_a_library_by_a_bare_name(self):
        for name in BINARIES:
            with self.subTest(name):
                self.assertEqual(callers(name, BARE_NAME_LOADERS) - RUNTIME_LOADERS, set())

    def test_each_binary_and_its_symbols_carry_one_timestamp(self):
        # A crash dump records the timestamp of each module that ran, and
        # scripts/crash-report takes the .debug file whose timestamp is equal.
        for name in BINARIES:
            with self.subTest(name):
                shipped = pe_headers(PACKAGE / name)[0]
                self.assertNotEqual(shipped, 0)
                self.assertEqual(pe_headers(DEBUG / (name + ".debug"))[0],
                                 shipped)
                if BUILD is not None:
                    self.assertEqual(pe_headers(build_tree_binary(name))[0],
                                     shipped, "the build tree's binary")

    def test_each_binary_carries_a_debug_identifier_naming_its_pdb(self):
        # The CodeView record symbol stores, crash services and debuggers
        # file a module's symbols under; its .debug file carries the same.
        guids = set()
        for name in BINARIES:
            with self.subTest(name):
                record = code_view_record(PACKAGE / name)
                self.assertIsNotNone(record, "no CodeView record")
                guid, age, pdb = record
                self.assertEqual(pdb, name.rpartition(".")[0] + ".pdb")
                self.assertNotEqual(guid, "0" * 32)
                self.assertGreaterEqual(age, 1)
                self.assertEqual(code_view_record(DEBUG / (name + ".debug")),
                                 record)
                guids.add(guid)
        self.assertEqual(len(guids), len(BINARIES), "a GUID is shared")


def code_view_record(path: Path):
    """(GUID, age, PDB name) of the binary's CodeView record as objdump reads
    it, None without one."""
    match = re.search(r"\(format RSDS signature ([0-9a-f]{32}) age (\d+) "
                      r"pdb ([^)]*)\)", objdump("-p", str(path)))
    return (match.group(1), int(match.group(2)), match.group(3)) \
        if match else None


if __name__ == "__main__":
    unittest.main(verbosity=2)
