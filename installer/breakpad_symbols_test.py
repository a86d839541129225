"""Tests of breakpad_symbols.py: its STACK CFI records find every caller as
scripts/crash-report's unwinder does, its readers of the tools' output keep
to what they know on truncated, oversized and wrong-typed input, and the
symbol file of a small program built and packaged as ours names its module,
functions, lines and unwind rules."""

import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# binary_readers and crash_report_test are in scripts/, which CTest puts on
# the module path (by hand: PYTHONPATH=scripts python3 installer/...).
import breakpad_symbols
import crash_report_test
from binary_readers.bounded import DumpError
from binary_readers.pe import PeImage, read_pe_header
from binary_readers.unwind import REGISTERS, Unwinder

HERE = Path(__file__).resolve().parent

GCC = "x86_64-w64-mingw32-gcc"
OBJCOPY = "x86_64-w64-mingw32-objcopy"


class StackMemory:
    """Every 8-byte slot holds a value made from its address."""

    @staticmethod
    def u64(address: int) -> int:
        return (address * 7 + 0x1111) & (2 ** 64 - 1)


def evaluate(rules: dict, registers: dict) -> dict:
    """The caller's registers by Breakpad's postfix rules (.cfa first)."""
    def value(expression: str, cfa=None) -> int:
        stack = []
        for token in expression.split():
            if token == ".cfa":
                stack.append(cfa)
            elif token.startswith("$"):
                stack.append(registers[token[1:]])
            elif token in ("+", "-"):
                right, left = stack.pop(), stack.pop()
                stack.append(left + right if token == "+" else left - right)
            elif token == "^":
                stack.append(StackMemory.u64(stack.pop()))
            else:
                stack.append(int(token))
        return stack[-1]
    cfa = value(rules[".cfa"])
    caller = dict(registers, rsp=cfa, rip=value(rules[".ra"], cfa))
    for name, expression in rules.items():
        if name.startswith("$"):
            caller[name[1:]] = value(expression, cfa)
    return caller


def rules_at(records: list, rva: int) -> dict:
    """The rules in force at the RVA: its function's INIT record, then each
    later record up to the RVA."""
    rules = None
    for record in records:
        init = re.match(r"STACK CFI INIT ([0-9a-f]+) ([0-9a-f]+) (.*)", record)
        if init:
            begin, size = int(init.group(1), 16), int(init.group(2), 16)
            active = begin <= rva < begin + size
            if active:
                rules = parse_rules(init.group(3))
            continue
        address, text = re.match(r"STACK CFI ([0-9a-f]+) (.*)",
                                 record).groups()
        if active and int(address, 16) <= rva:
            rules.update(parse_rules(text))
    return rules


def parse_rules(text: str) -> dict:
    parts = re.split(r"(\S+:) ", " " + text)[1:]
    return {name[:-1]: expression.strip()
            for name, expression in zip(parts[::2], parts[1::2])}


class CfiTest(unittest.TestCase):

    def setUp(self):
        self.image = PeImage(
            crash_report_test.unwind_image().build(), "VELKO.exe")
        self.records = breakpad_symbols.cfi_records(self.image)

    def test_the_rules_find_the_callers_the_unwinder_finds(self):
        # Push and allocate; a frame pointer with a save, an XMM save and a
        # large allocation; a part chained to the first; a far save and a
        # large allocation of 32 bits. At every byte of each function.
        registers = {name: 0x9000 + 0x100 * number
                     for number, name in enumerate(REGISTERS)}
        registers.update(rsp=0x20000, rip=0)
        unwinder = Unwinder(None, StackMemory(), None)
        for begin, end in ((0x1200, 0x1280), (0x1300, 0x1380),
                           (0x1400, 0x1480), (0x1520, 0x1530)):
            for rva in range(begin, end):
                with self.subTest(rva=hex(rva)):
                    expected = unwinder.unwind(self.image, rva,
                                               dict(registers, rip=rva))
                    rules = rules_at(self.records, rva)
                    self.assertIsNotNone(rules)
                    found = evaluate(rules, dict(registers, rip=rva))
                    self.assertEqual(
                        {k: hex(v) for k, v in found.items()},
                        {k: hex(v) for k, v in expected.items()})

    def test_functions_whose_data_cannot_be_followed_get_no_rules(self):
        # Machine frames, an unknown operation, a chain to itself: none; every
        # other function of the image: rules.
        starts = {int(record.split()[3], 16) for record in self.records
                  if record.startswith("STACK CFI INIT")}
        self.assertEqual(starts, {0x1200, 0x1300, 0x1400, 0x1520, 0x1550,
                                  0x1560, 0x1570, 0x1580, 0x1700, 0x1750})

    def test_damaged_unwind_data_gives_no_rules(self):
        cases = {
            "codes cut short": lambda pe: pe.unwind_info(
                [(2, crash_report_test.ALLOC_LARGE, 0)]),
            "another version": lambda pe: pe.unwind_info(
                [(1, crash_report_test.PUSH, 3)], version=3),
            "info outside the file": lambda pe: 0x7FFF0000,
            "large allocation of an unknown kind": lambda pe: pe.unwind_info(
                [(4, crash_report_test.ALLOC_LARGE, 2, 0, 0)]),
        }
        for name, make in cases.items():
            with self.subTest(name):
                pe = crash_report_test.PeBuilder()
                pe.function(0x1200, 0x1280, make(pe))
                image = PeImage(pe.build(), "a.exe")
                self.assertEqual(breakpad_symbols.cfi_records(image), [])


LINE_TABLE = """\
debug_line[0x00000000]
Line table prologue:
         version: 5
include_directories[  0] = "."
include_directories[  1] = "../../runner"
include_directories[  2] = "/usr/include"
file_names[  0]:
           name: "main.cc"
      dir_index: 1
file_names[  1]:
           name: "stdio.h"
      dir_index: 2

Address            Line   Column File   ISA Discriminator Flags
------------------ ------ ------ ------ --- ------------- -------------
0x0000000140001000     10      0      0   0             0  is_stmt
0x0000000140001008     11      5      1   0             0  is_stmt
0x0000000140001010     11      5      1   0             0  is_stmt end_sequence
"""


class ToolOutputTest(unittest.TestCase):

    def test_line_tables(self):
        expected = [(0x140001000, 10, "runner/main.cc"),
                    (0x140001008, 11, "/usr/include/stdio.h"),
                    (0x140001010, 0, "")]
        long_name = "x" * 10000
        cases = [
            ("whole", LINE_TABLE, expected),
            # Cut after its first row: the rest is missing, nothing made up.
            ("truncated", LINE_TABLE[:LINE_TABLE.index("0x0000000140001008")],
             expected[:1]),
            ("truncated inside a row",
             LINE_TABLE[:LINE_TABLE.index("0x0000000140001008") + 20],
             expected[:1]),
            # A row naming a file the table lacks is no source line.
            ("file missing",
             LINE_TABLE.replace("     11      5      1", "     11      5      7"),
             expected[:1] + expected[2:]),
            ("oversized name", LINE_TABLE.replace('"stdio.h"', f'"{long_name}"'),
             expected[:1] + [(0x140001008, 11, "/usr/include/" +
                              long_name[:breakpad_symbols.MAX_PATH_CHARS])] +
             expected[2:]),
            ("wrong-typed numbers",
             LINE_TABLE.replace("0x0000000140001008     11", "0x00000001400010zz     11")
             .replace("dir_index: 1", "dir_index: one"),
             [(0x140001000, 10, "main.cc"), (0x140001010, 0, "")]),
            ("not a line table at all", "\0\xff garbage\n" * 10, []),
        ]
        for name, text, rows in cases:
            with self.subTest(name):
                self.assertEqual(breakpad_symbols.parse_line_tables(text), rows)

    def test_nm_output(self):
        text = "\n".join([
            "0000000140001000 T main",
            "0000000140001000 T _main_alias",  # one name per address
            "0000000140001050 t (anonymous namespace)::Helper(int)",
            "0000000140003000 D data_is_no_function",
            "zzzz T wrong_typed",
            "0000000140001060",  # cut short
            "00000001400010700000000000000000000 T oversized_address",
        ])
        self.assertEqual(breakpad_symbols.parse_nm(text), {
            0x140001000: "_main_alias",
            0x140001050: "(anonymous namespace)::Helper(int)"})


PROGRAM = r"""
int __attribute__((noinline)) leaf(volatile int *p) { return *p + 1; }
int __attribute__((noinline)) framed(int n) {
  volatile int local[32];
  for (int i = 0; i < 32; ++i) local[i] = n + i;
  return leaf(&local[n & 31]);
}
int main(int argc, char **argv) { (void)argv; return framed(argc); }
"""


@unittest.skipUnless(shutil.which(GCC) and shutil.which(OBJCOPY) and
                     shutil.which(breakpad_symbols.DWARFDUMP) and
                     shutil.which(breakpad_symbols.ADDR2LINE) and
                     shutil.which("cmake"),
                     "the MinGW cross compiler, binutils or llvm-dwarfdump "
                     "are not installed")
class SymbolFileTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        where = Path(cls.folder.name)
        (where / "tiny.c").write_text(PROGRAM)
        (where / "debug").mkdir()
        cls.binary, cls.shipped = where / "tiny.exe", where / "shipped.exe"
        cls.debug = where / "debug" / "tiny.exe.debug"
        subprocess.run([sys.executable, str(HERE.parent / "cmake" /
                                            "pe_timestamp.py"), "--link",
                        GCC, "-g", "-O1", f"-ffile-prefix-map={where}=.",
                        "-Wl,--no-insert-timestamp", "-Wl,--pdb=tiny.pdb",
                        "-o", str(cls.binary), "tiny.c"],
                       check=True, cwd=where)
        subprocess.run(
            ["cmake", f"-DOBJCOPY={shutil.which(OBJCOPY)}",
             f"-DINPUT={cls.binary}", f"-DSHIPPED={cls.shipped}",
             f"-DSYMBOLS={cls.debug}", "-P",
             str(HERE.parent / "cmake" / "package_binary.cmake")], check=True)
        cls.text = breakpad_symbols.symbol_file(cls.shipped, cls.debug)
        cls.lines = cls.text.splitlines()

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_module_and_code_id(self):
        header = read_pe_header(self.shipped)
        self.assertRegex(self.lines[0], r"^MODULE windows x86_64 "
                                        r"[0-9A-F]{32}[1-9A-F][0-9A-F]* tiny\.pdb$")
        self.assertEqual(self.lines[1], f"INFO CODE_ID {header.timestamp:08X}"
                                        f"{header.size_of_image:x} shipped.exe")
        # The identifier as Breakpad forms it, written out: the GUID's
        # fields (Data1, Data2, Data3 stored little-endian) in upper-case
        # hex, then the age in hex with no leading zeros; an age of two
        # digits tells hex from decimal and from a padded number.
        guid = bytes.fromhex("78563412cdab3412" "0123456789abcdef")
        binary = self.patched("aged.exe",
                              b"RSDS" + guid + struct.pack("<I", 0x1A))
        text = breakpad_symbols.symbol_file(binary, self.debug)
        self.assertEqual(text.splitlines()[0], "MODULE windows x86_64 "
                         "12345678ABCD12340123456789ABCDEF1A tiny.pdb")
        self.assertEqual(breakpad_symbols.store_path(binary),
                         "tiny.pdb/12345678ABCD12340123456789ABCDEF1A/tiny.sym")

    def test_functions_lines_publics_and_unwind_rules(self):
        files = {number: path for number, path in
                 re.findall(r"^FILE (\d+) (.*)$", self.text, re.M)}
        self.assertIn("tiny.c", files.values())
        source = PROGRAM.splitlines()
        for name in ("leaf", "framed", "main"):
            with self.subTest(name):
                match = re.search(rf"^FUNC ([0-9a-f]+) ([0-9a-f]+) 0 {name}\n"
                                  r"((?:[0-9a-f]+ [0-9a-f]+ \d+ \d+\n)+)",
                                  self.text, re.M)
                self.assertIsNotNone(match, self.text[:3000])
                begin = int(match.group(1), 16)
                size = int(match.group(2), 16)
                first = match.group(3).split("\n")[0].split()
                self.assertEqual(int(first[0], 16), begin)
                self.assertEqual(files[first[3]], "tiny.c")
                self.assertIn(f"{name}(", source[int(first[2]) - 1])
                # Every line record lies inside its function.
                for record in match.group(3).split("\n")[:-1]:
                    rva, length = (int(x, 16) for x in record.split()[:2])
                    self.assertTrue(begin <= rva and rva + length <=
                                    begin + size, record)
                self.assertRegex(self.text, rf"STACK CFI INIT {begin:x} ")
        # The runtime's assembly has no debug information: PUBLIC records.
        self.assertRegex(self.text, r"(?m)^PUBLIC [0-9a-f]+ 0 \S")

    def test_a_binary_without_a_debug_identifier_is_refused(self):
        plain = Path(self.folder.name) / "plain.exe"
        subprocess.run([GCC, "-o", str(plain), str(Path(self.folder.name) /
                                                   "tiny.c")], check=True)
        with self.assertRaisesRegex(breakpad_symbols.SymbolError,
                                    "carries no CodeView record"):
            breakpad_symbols.symbol_file(plain, self.debug)

    def patched(self, name: str, start: bytes) -> Path:
        """A copy of the shipped binary whose CodeView record starts with
        the bytes `start` (a signature; a GUID and age after it)."""
        data = bytearray(self.shipped.read_bytes())
        at = data.index(b"RSDS")
        data[at:at + len(start)] = start
        path = Path(self.folder.name) / name
        path.write_bytes(data)
        return path

    def test_a_record_of_another_kind_is_refused(self):
        # Symbol stores name a Windows module by its PDB 7.0 GUID and age:
        # a binary of ours with any other record is refused, by name.
        cases = [
            (b"NB10", breakpad_symbols.SymbolError,
             "nb10.exe: its CodeView record is of type NB10, not RSDS"),
            (b"LEpB", breakpad_symbols.SymbolError,
             "bpel.exe: its CodeView record is of type BpEL, not RSDS"),
            (b"NB09", (breakpad_symbols.SymbolError, DumpError),
             "nb09.exe: of an unknown type b'NB09'"),
        ]
        for signature, error, message in cases:
            binary = self.patched(message.split(":")[0], signature)
            with self.subTest(signature):
                with self.assertRaisesRegex(breakpad_symbols.SymbolError,
                                            message):
                    breakpad_symbols.symbol_file(binary, self.debug)
                with self.assertRaisesRegex(error, message):
                    breakpad_symbols.store_path(binary)


if __name__ == "__main__":
    unittest.main(verbosity=2)
