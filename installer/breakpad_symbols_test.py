"""Tests of breakpad_symbols.py: its STACK CFI records find every caller as
scripts/crash-report's unwinder does, its readers of the tools' output keep
to what they know on truncated, oversized and wrong-typed input, and the
symbol file of a small program built and packaged as ours names its module,
functions, lines and unwind rules."""

import bisect
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

# binary_readers and crash_report_test are in scripts/, which CTest puts on
# the module path (by hand: PYTHONPATH=scripts python3 installer/...).
import breakpad_symbols
import crash_report_test
from binary_readers.bounded import DumpError
from binary_readers.pe import PeImage, read_pe_header
from binary_readers.epilog import FunctionEpilogs
from binary_readers.unwind import (ALLOC_LARGE, ALLOC_SMALL, PUSH_NONVOL,
                                   REGISTERS, SET_FPREG, Unwinder,
                                   UnwindFailed, operation_slots,
                                   read_unwind_info)

HERE = Path(__file__).resolve().parent
# The release's binaries and their .debug files: CTest names the build's
# package; by hand, this checkout's build/windows.
PACKAGE = Path(os.environ.get("VELKO_PACKAGE_DIR",
                              HERE.parent / "build/windows/package"))
PACKAGE_DEBUG = Path(os.environ.get(
    "VELKO_PACKAGE_DEBUG_DIR", HERE.parent / "build/windows/package-debug"))

# Breakpad's processor (scripts/install-deps unpacks it), an independent
# reader of the records.
STACKWALK = Path(os.environ.get(
    "VELKO_MINIDUMP_STACKWALK",
    HERE.parent / ".deps/minidump-0.26.0/bin/linux-x64/minidump_stackwalk"))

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


def parse_rules(text: str) -> dict:
    parts = re.split(r"(\S+:) ", " " + text)[1:]
    return {name[:-1]: expression.strip()
            for name, expression in zip(parts[::2], parts[1::2])}


INIT = re.compile(r"STACK CFI INIT ([0-9a-f]+) ([0-9a-f]+) (.*)")
RECORD = re.compile(r"STACK CFI ([0-9a-f]+) (.*)")


class CfiRules:
    """The STACK CFI records of a symbol file as a processor reads them:
    each INIT record's range, with the rules in force from its start and
    from each later record's address on (a record changes the rules it
    names). Records out of place are listed in `faults`."""

    def __init__(self, records: list):
        self.ranges = {}  # begin -> (end, [(rva, rules)])
        self.faults = []
        current = None
        for record in records:
            init = INIT.fullmatch(record)
            if init:
                begin, size = int(init.group(1), 16), int(init.group(2), 16)
                current = (begin + size, [(begin, parse_rules(init.group(3)))])
                if begin in self.ranges or not size:
                    self.faults.append(f"a second or empty INIT: {record}")
                self.ranges[begin] = current
                continue
            rva, text = RECORD.fullmatch(record).groups()
            rva = int(rva, 16)
            if current is None or not current[1][-1][0] < rva < current[0]:
                self.faults.append(f"not after the last and inside its INIT's "
                                   f"range: {record}")
                continue
            rules = dict(current[1][-1][1])
            rules.update(parse_rules(text))
            current[1].append((rva, rules))
        previous_end = 0
        for begin in sorted(self.ranges):
            if begin < previous_end:
                self.faults.append(f"INIT {begin:x} overlaps the one before")
            previous_end = self.ranges[begin][0]


REGISTER_VALUES = {name: 0x9000 + 0x100 * number
                   for number, name in enumerate(REGISTERS)}
REGISTER_VALUES.update(rsp=0x20000, rip=0)


def prolog_codes(image: PeImage, info: int) -> tuple:
    """The frame byte and the prolog's operations of an UNWIND_INFO, as
    (code offset, operation, info, the slots after it)."""
    version, _, count, frame, codes = read_unwind_info(image, info)
    operations, index = [], 0
    while index < count:
        offset, op_info = codes[2 * index], codes[2 * index + 1]
        slots = operation_slots(op_info & 0xF, op_info >> 4, version)
        operations.append((offset, op_info & 0xF, op_info >> 4,
                           codes[2 * index + 2:2 * (index + slots)]))
        index += slots
    return frame, operations


def frame_registers(frame: int, operations: list, done: int) -> dict:
    """The registers of a thread `done` bytes into the function, with rsp as
    REGISTER_VALUES has it: once the prolog has set the frame register, it
    holds rsp plus what the prolog pushed and allocated since, plus the
    frame offset, as in a real frame (the reader finds what the prolog
    pushed after it from rsp, the records from the frame register)."""
    registers = dict(REGISTER_VALUES)
    set_at = [offset for offset, op, _, _ in operations if op == SET_FPREG]
    if frame & 0xF and set_at and set_at[0] <= done:
        since = 0
        for offset, op, info, extra in operations:
            if set_at[0] < offset <= done:
                if op == PUSH_NONVOL:
                    since += 8
                elif op == ALLOC_SMALL:
                    since += info * 8 + 8
                elif op == ALLOC_LARGE:
                    value = int.from_bytes(extra, "little")
                    since += value * 8 if info == 0 else value
        registers[REGISTERS[frame & 0xF]] = \
            registers["rsp"] + since + (frame >> 4) * 16
    return registers


@dataclass
class Comparison:
    functions: int = 0
    bytes: int = 0
    # (RVA, the reader's caller, the records') where an instruction starts
    mismatches: list = field(default_factory=list)
    # Bytes inside an instruction (no thread stops there) where the reader,
    # which reads an epilog from any byte on, finds one that is not there.
    inside: int = 0
    # Bytes where the reader cannot unwind (unwind data it cannot follow).
    undecided: int = 0


def compare_every_byte(image: PeImage, rules: CfiRules, starts: list,
                       functions: list = None) -> Comparison:
    """The caller the records give (by Breakpad's postfix rules) against the
    one the crash reader's unwinder finds, at every byte of every function
    with unwind data, from the same registers and stack. The reader's answer
    at a byte depends only on the epilog it reads from there and on how far
    into the prolog the byte is (past the last operation, all the same): it
    is asked once per function for each, and the records' rules are
    evaluated once for each record and registers."""
    unwinder = Unwinder(None, StackMemory(), None, budget=1 << 62)
    starts = set(starts)
    result = Comparison()
    for function in image.functions if functions is None else functions:
        begin, end, info = function
        result.functions += 1
        result.bytes += end - begin
        try:
            frame, operations = prolog_codes(image, info)
            last = max((offset for offset, _, _, _ in operations), default=0)
        except UnwindFailed:
            frame, operations, last = 0, [], end - begin
        epilogs = FunctionEpilogs(image, function)
        init_end, records = rules.ranges.get(begin, (begin, []))
        answers, found, verdicts = {}, {}, {}
        index = -1
        for rva in range(begin, end):
            while index + 1 < len(records) and records[index + 1][0] <= rva:
                index += 1
            # The record in force, None outside the INIT's range.
            record = index if 0 <= index and rva < init_end else None
            done = min(rva - begin, last)
            steps = epilogs.at(rva)
            key = (done, None if steps is None else tuple(steps))
            verdict = verdicts.get((record, key))
            if verdict is None:
                registers = frame_registers(frame, operations, done)
                if key not in answers:
                    try:
                        answers[key] = unwinder.unwind(image, rva,
                                                       dict(registers))
                    except UnwindFailed:
                        answers[key] = None
                if (record, done) not in found:
                    found[record, done] = None if record is None else \
                        evaluate(records[record][1], registers)
                verdict = verdicts[record, key] = (
                    answers[key], found[record, done],
                    answers[key] == found[record, done])
            expected, given, same = verdict
            if expected is None:
                result.undecided += 1
            elif not same:
                if rva in starts:
                    result.mismatches.append((rva, expected, given))
                else:
                    result.inside += 1
    return result


def shown(registers) -> str:
    if registers is None:
        return "no rules"
    return " ".join(f"{name}={registers[name]:#x}" for name in
                    ("rip", "rsp") + tuple(sorted(
                        name for name in registers
                        if registers[name] != REGISTER_VALUES.get(name) and
                        name not in ("rip", "rsp"))))


def mismatch_lines(comparison: Comparison, name_at=lambda rva: "") -> str:
    return "\n".join(f"{rva:#x} {name_at(rva)}: the reader {shown(expected)}, "
                     f"the records {shown(found)}"
                     for rva, expected, found in comparison.mismatches[:20])


class CfiTest(unittest.TestCase):

    def setUp(self):
        self.pe = crash_report_test.unwind_image()
        self.image = PeImage(self.pe.build(), "VELKO.exe")
        self.records = breakpad_symbols.cfi_records(
            self.image, self.pe.instruction_starts())

    def test_the_rules_find_the_callers_the_unwinder_finds(self):
        # Push and allocate; a frame pointer with a save, an XMM save and a
        # large allocation; a part chained to the first; a far save and a
        # large allocation of 32 bits; epilogs of an add, pops, ret, rep ret
        # and a tail call, pops and a jump inside the function (body code),
        # and one of a lea from the frame register. At every byte of each
        # function.
        rules = CfiRules(self.records)
        self.assertEqual(rules.faults, [])
        # Machine frames (an interrupt's) get no rules: a processor unwinds
        # them as it would without symbols.
        comparison = compare_every_byte(
            self.image, rules, self.pe.instruction_starts(),
            [function for function in self.image.functions
             if function[0] not in (0x1500, 0x1510)])
        self.assertEqual(comparison.mismatches, [],
                         mismatch_lines(comparison))
        self.assertEqual(comparison.bytes, 0x80 * 3 + 0x10 * 7 + 0x40 + 0x20)
        # Machine frames, an unknown operation, a chain to itself.
        self.assertEqual(comparison.undecided, 0x10 * 2)
        # Inside two epilogs' pop r12 (41 5C: 5C reads as pop rsp, no
        # epilog) and the tail call's jmp rel32 (4 bytes of its target, no
        # epilog) the reader finds the body's caller.
        self.assertEqual(comparison.inside, 6)

    def test_each_epilog_instruction_has_its_rules(self):
        # 0x1700: push r12; push rbx; sub rsp, 0x100; at 0x1720 add rsp,
        # 0x100; pop rbx; pop r12; ret. 0x1750: push rbp; sub rsp, 0x20;
        # lea rbp, [rsp+0x10]; at 0x1768 lea rsp, [rbp+0x10]; pop rbp; ret.
        # After each instruction the rules change (a register popped holds
        # its caller's value again), and after the ret the body's are back.
        records = [record for record in self.records
                   if re.match(r"STACK CFI (172|176)", record)]
        self.assertEqual(records, [
            "STACK CFI 1727 .cfa: $rsp 24 +",
            "STACK CFI 1728 .cfa: $rsp 16 + $rbx: $rbx",
            "STACK CFI 172a .cfa: $rsp 8 + $r12: $r12",
            "STACK CFI 172b .cfa: $rsp 280 + $r12: .cfa 16 - ^ "
            "$rbx: .cfa 24 - ^",
            # pop rbx; rep ret at 0x172C.
            "STACK CFI 172c .cfa: $rsp 16 + $r12: $r12 $rbx: .cfa 16 - ^",
            "STACK CFI 172d .cfa: $rsp 8 + $rbx: $rbx",
            "STACK CFI 172f .cfa: $rsp 280 + $r12: .cfa 16 - ^ "
            "$rbx: .cfa 24 - ^",
            "STACK CFI 176c .cfa: $rsp 16 +",
            "STACK CFI 176d .cfa: $rsp 8 + $rbp: $rbp",
            "STACK CFI 176e .cfa: $rbp 32 + $rbp: .cfa 16 - ^"])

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
                self.assertEqual(breakpad_symbols.cfi_records(
                    image, pe.instruction_starts()), [])


class SlotMemory:
    """A thread's stack pointer at STACK, and its stack from BOTTOM (a few
    slots popped already, below it) on, every 8-byte slot holding an address
    of its own in the image's code (4 bytes apart), so a processor takes
    whichever slot a rule names for a return address, and a rule left over
    for a register popped already reads a value it should not."""

    STACK = 0x10000
    BOTTOM = STACK - 0x40
    SLOTS = 64

    def __init__(self, image_base: int):
        self.image_base = image_base

    def u64(self, address: int) -> int:
        return self.image_base + 0x1100 + (address - self.STACK) // 8 * 4

    def bytes(self) -> bytes:
        return b"".join(struct.pack("<Q", self.u64(self.BOTTOM + 8 * slot))
                        for slot in range(self.SLOTS))


def stopped_dump(image: PeImage, record: bytes, registers: dict,
                 memory: SlotMemory) -> bytes:
    """A minidump of a Windows x64 process that has the image loaded at its
    base (with its CodeView record) and one thread, with these registers
    and the memory's stack."""
    builder = crash_report_test.DumpBuilder()
    builder.system_info()
    builder.modules([(r"C:\app\shipped.exe", image.header.image_base,
                      image.header.size_of_image, image.header.timestamp,
                      record)])
    context = bytearray(crash_report_test.CONTEXT_SIZE)
    # ContextFlags: CONTEXT_AMD64 | CONTROL | INTEGER: rsp, rip and the
    # general registers hold values.
    struct.pack_into("<I", context, 0x30, 0x100003)
    for number, name in enumerate(REGISTERS):
        struct.pack_into("<Q", context, 0x78 + 8 * number, registers[name])
    struct.pack_into("<Q", context, 0xF8, registers["rip"])
    context_rva = builder.blob(bytes(context))
    stack = memory.bytes()
    stack_rva = builder.blob(stack)
    builder.stream(crash_report_test.THREAD_LIST_STREAM, struct.pack(
        "<I4IQQ4I", 1, 7, 0, 0x20, 0, 0, memory.BOTTOM, len(stack), stack_rva,
        len(context), context_rva))
    return builder.build()


def stackwalk_caller(dump: Path, store: Path) -> tuple:
    """The second frame of the dump's thread as Breakpad's processor finds
    it with the symbol store: ({register: value}, how it was found)."""
    result = subprocess.run([str(STACKWALK), str(dump), str(store)],
                            capture_output=True, text=True, timeout=60)
    frame = re.search(r"^ 1  .*\n((?:    .*\n)*?)    Found by: (.*)$",
                      result.stdout, re.M)
    assert frame, result.stdout[-2000:] + result.stderr[-2000:]
    return {name: int(value, 16) for name, value in
            re.findall(r"(\w+) = 0x([0-9a-f]+)", frame.group(1))}, \
        frame.group(2)


FUNC = re.compile(r"^FUNC ([0-9a-f]+) ([0-9a-f]+) 0 (.*)$", re.M)
PUBLIC = re.compile(r"^PUBLIC ([0-9a-f]+) 0 (.*)$", re.M)


def function_extent_faults(text: str, image: PeImage) -> list:
    """FUNC records that reach past their code: into the next FUNC or
    PUBLIC record's, into the next function of the binary's .pdata, or past
    their section."""
    records = sorted({int(rva, 16) for rva, _, _ in FUNC.findall(text)} |
                     {int(rva, 16) for rva, _ in PUBLIC.findall(text)})
    faults = []
    for rva, size, name in FUNC.findall(text):
        begin, end = int(rva, 16), int(rva, 16) + int(size, 16)
        section = image.section_of(begin)
        limits = [section.rva + max(section.virtual_size, section.file_size)]
        index = bisect.bisect_right(records, begin)
        limits += records[index:index + 1]
        index = bisect.bisect_right(image.begins, begin)
        limits += image.begins[index:index + 1]
        if end > min(limits):
            faults.append(f"FUNC {begin:x} {end - begin:x} {name[:60]} "
                          f"passes {min(limits):x}")
    return faults


@unittest.skipUnless(shutil.which(breakpad_symbols.OBJDUMP) and
                     shutil.which(breakpad_symbols.DWARFDUMP) and
                     shutil.which(breakpad_symbols.ADDR2LINE),
                     "binutils of MinGW or llvm-dwarfdump are not installed")
class ReleaseSymbolsTest(unittest.TestCase):
    """The symbol files of the release's own binaries (the package the
    build made, with its .debug files)."""

    def test_the_records_find_every_caller_the_reader_finds(self):
        # At every byte of every function with unwind data: prologs,
        # bodies, every epilog (ParseServerUrl's add rsp, 0x158 and its
        # eight pops had the body's rules once), code after a ret.
        binaries = sorted(path for path in PACKAGE.glob("*")
                          if path.suffix in (".exe", ".dll"))
        if not binaries and "VELKO_PACKAGE_DIR" not in os.environ:
            self.skipTest(f"no package at {PACKAGE}: build the windows "
                          f"preset")
        self.assertTrue(binaries, f"no binaries in {PACKAGE}")
        for binary in binaries:
            with self.subTest(binary.name):
                comparison = check_records(
                    self, binary, breakpad_symbols.symbol_file(
                        binary, PACKAGE_DEBUG / (binary.name + ".debug")))
                self.assertGreater(comparison.functions, 0)


def check_records(test: unittest.TestCase, binary: Path,
                  text: str) -> Comparison:
    """Checks the FUNC extents and STACK CFI records of the binary's symbol
    file `text`, the records' callers against the reader's at every byte of
    every function with unwind data; prints what was compared."""
    image = PeImage(binary.read_bytes(), binary.name)
    test.assertEqual(function_extent_faults(text, image), [])
    rules = CfiRules([line for line in text.splitlines()
                      if line.startswith("STACK CFI")])
    test.assertEqual(rules.faults, [])
    comparison = compare_every_byte(
        image, rules, breakpad_symbols.instruction_starts(binary, image))
    names = sorted([(int(rva, 16), name) for rva, _, name in
                    FUNC.findall(text)] +
                   [(int(rva, 16), name) for rva, name in
                    PUBLIC.findall(text)])

    def name_at(rva: int) -> str:
        index = bisect.bisect_right(names, (rva, "\uffff"))
        return names[index - 1][1][:80] if index else "?"
    test.assertEqual(comparison.mismatches, [],
                     mismatch_lines(comparison, name_at))
    print(f"{binary.name}: {comparison.bytes} bytes of "
          f"{comparison.functions} functions compared; {comparison.inside} "
          f"inside an instruction, where the reader (reading from no "
          f"instruction's start) finds another caller; "
          f"{comparison.undecided} where it cannot unwind", file=sys.stderr)
    return comparison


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

    def test_instruction_starts(self):
        text = "\n".join([
            "VELKO.exe:     file format pei-x86-64", "",
            "Disassembly of section .text:", "",
            "0000000140001000 <.text>:",
            "   140001000:\tret",
            "   140001001:\tdata16 cs nopw 0x0(%rax,%rax,1)",
            "   14000100c:\tnopl   0x0(%rax)",
            "\t...",
            "   140001010:\t(bad)",  # bytes it could not decode
            "   14000100c:\tnopl   0x0(%rax)",  # the same twice
            "   140001012:",  # cut short
            "   140001013:\t",
            "   14000zz14:\tret",  # wrong-typed
            "   14000000000001015:\tret",  # oversized
            "   13fffffff:\tret",  # below the image base
            "   240001000:\tret",  # 4 GB above it
            "   140001016:\tpush   %rbx",
            "\0\xff garbage",
        ])
        self.assertEqual(
            breakpad_symbols.parse_instruction_starts(text, 0x140000000),
            [0x1000, 0x1001, 0x100C, 0x1016])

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

    def test_each_function_spans_its_code(self):
        # At -O1 no padding follows leaf and framed: each FUNC is exactly
        # its .pdata entry. main's ends where the next function begins,
        # after its padding.
        image = PeImage(self.shipped.read_bytes(), "shipped.exe")
        functions = {name: (int(rva, 16), int(size, 16))
                     for rva, size, name in FUNC.findall(self.text)}
        for name in ("leaf", "framed"):
            with self.subTest(name):
                begin, end, _ = image.function_at(functions[name][0])
                self.assertEqual(functions[name], (begin, end - begin))
        begin = functions["main"][0]
        following = image.begins[image.begins.index(begin) + 1]
        self.assertEqual(functions["main"], (begin, following - begin))

    def test_the_records_find_every_caller_the_reader_finds(self):
        # framed: sub rsp; ...; add rsp; ret. main: push rbx; sub rsp; ...;
        # add rsp; pop rbx; ret. And the runtime's functions.
        comparison = check_records(self, self.shipped, self.text)
        self.assertGreater(comparison.functions, 20)

    def test_breakpads_processor_finds_the_callers_the_reader_finds(self):
        # Breakpad's own processor, given these records and a dump of a
        # thread stopped at an instruction of framed or main (prolog, body,
        # each instruction of the epilogs), finds the caller's rip, rsp and
        # the callee-saved registers it tracks as the crash reader does.
        if not STACKWALK.is_file():
            self.assertNotIn("VELKO_MINIDUMP_STACKWALK", os.environ,
                             f"no minidump_stackwalk at {STACKWALK}: run "
                             f"scripts/install-deps")
            self.skipTest(f"no minidump_stackwalk at {STACKWALK}")
        where = Path(self.folder.name)
        symbols = where / "store" / breakpad_symbols.store_path(self.shipped)
        symbols.parent.mkdir(parents=True, exist_ok=True)
        symbols.write_text(self.text)
        data = self.shipped.read_bytes()
        image = PeImage(data, "shipped.exe")
        at = data.index(b"RSDS")
        record = data[at:data.index(b"\0", at + 24) + 1]
        starts = breakpad_symbols.instruction_starts(self.shipped, image)
        functions = {name: int(rva, 16)
                     for rva, _, name in FUNC.findall(self.text)}
        memory = SlotMemory(image.header.image_base)
        registers = dict(REGISTER_VALUES, rsp=SlotMemory.STACK)
        for name in ("framed", "main"):
            begin, end, _ = image.function_at(functions[name])
            for rva in starts[bisect.bisect_left(starts, begin):
                              bisect.bisect_left(starts, end)]:
                with self.subTest(name, rva=hex(rva)):
                    dump = where / "stopped.dmp"
                    dump.write_bytes(stopped_dump(
                        image, record, dict(registers, rip=image.header.
                                            image_base + rva), memory))
                    caller, how = stackwalk_caller(dump, where / "store")
                    self.assertEqual(how, "call frame info")
                    # The registers its x64 walker tracks: each recovered.
                    self.assertEqual(set(caller), {
                        "rip", "rsp", "rbp", "rbx", "r12", "r13", "r14",
                        "r15"})
                    expected = Unwinder(None, memory, None).unwind(
                        image, rva, dict(registers))
                    self.assertEqual(
                        {name: hex(value) for name, value in caller.items()},
                        {name: hex(expected[name]) for name in caller})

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
