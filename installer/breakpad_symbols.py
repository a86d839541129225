"""Writes the Breakpad text symbol file of a shipped binary, the format crash
services (Socorro, Sentry, BugSplat, Backtrace, a Breakpad or Crashpad
server) and Breakpad's own minidump_stackwalk read:

    MODULE windows x86_64 <identifier> <PDB name>
    INFO CODE_ID <PE timestamp><SizeOfImage> <file name>
    FILE <number> <source path>
    FUNC <rva> <size> 0 <name>          then its line records:
    <rva> <size> <line> <file number>
    PUBLIC <rva> 0 <name>               a function without debug information
    STACK CFI INIT <rva> <size> <rules> how to find the caller's registers
    STACK CFI <rva> <rules>             the rules that change there

    breakpad_symbols.py BINARY DEBUG_FILE [OUT]   # the .sym, to OUT or stdout

The identifier and the PDB name come from the binary's CodeView record, the
functions and their lines from the DWARF of its .debug file (function names
from the MinGW addr2line, as scripts/crash-report prints them; line tables
from Debian's llvm-dwarfdump), and the STACK CFI records from the binary's
x64 unwind data (.pdata/.xdata), the very data scripts/crash-report unwinds
with, and its epilogs as that reader tells them (at each instruction start
the MinGW objdump finds), so a Breakpad processor finds each caller as that
reader does, in a prolog, a body or an epilog. Every address is an RVA
(relative to the image base).

The tools' output is parsed with care (a line it does not know is skipped,
numbers are checked), and every record is written in a fixed order, so the
same binary gives the same file."""

import argparse
import bisect
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

if __name__ == "__main__":
    # Run as a program: our binaries are read with the package
    # binary_readers in scripts/. An importer (dist.py) puts it on the path.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from binary_readers.addr2line import parse_addr2line  # noqa: E402
from binary_readers.bounded import DumpError  # noqa: E402
from binary_readers.codeview import CodeView, read_code_view  # noqa: E402
from binary_readers.epilog import FunctionEpilogs, Step  # noqa: E402
from binary_readers.pe import PeImage  # noqa: E402
from binary_readers.unwind import (ALLOC_LARGE, ALLOC_SMALL,  # noqa: E402
                                   CHAINED_INFO, MAX_CHAIN, PUSH_MACHFRAME,
                                   PUSH_NONVOL, REGISTERS, SAVE_NONVOL,
                                   SAVE_NONVOL_FAR, SET_FPREG, UnwindFailed,
                                   operation_slots, read_unwind_info)

ADDR2LINE = "x86_64-w64-mingw32-addr2line"
NM = "x86_64-w64-mingw32-nm"
OBJDUMP = "x86_64-w64-mingw32-objdump"
DWARFDUMP = "llvm-dwarfdump"
TOOL_TIMEOUT_SECONDS = 300
# Far above any binary of ours; a larger one is refused.
MAX_BINARY_BYTES = 1 << 30


class SymbolError(RuntimeError):
    pass


@dataclass
class Function:
    rva: int
    size: int
    name: str
    public: bool  # no debug information: a PUBLIC record
    lines: List[Tuple[int, int, int, int]] = field(default_factory=list)


# --- the tools' output ----------------------------------------------------

NM_LINE = re.compile(r"^([0-9a-fA-F]{1,16}) ([TtWw]) (\S.*)$")


def parse_nm(output: str) -> Dict[int, str]:
    """Code symbols of `nm --defined-only` output: {address: name}, the
    first name of each address in sorted order (aliases share one)."""
    found: Dict[int, List[str]] = {}
    for line in output.splitlines():
        match = NM_LINE.match(line)
        if match:
            found.setdefault(int(match.group(1), 16), []).append(
                match.group(3))
    return {address: sorted(names)[0] for address, names in found.items()}


ROW = re.compile(r"^0x([0-9a-f]{16})\s+(\d+)\s+(\d+)\s+(\d+)\s+\d+\s+\d+"
                 r"\s*(.*)$")
DIRECTORY = re.compile(r'^include_directories\[\s*(\d+)\] = "(.*)"$')
FILE_ENTRY = re.compile(r"^file_names\[\s*(\d+)\]:$")
FILE_NAME = re.compile(r'^\s+name: "(.*)"$')
FILE_DIRECTORY = re.compile(r"^\s+dir_index: (\d+)$")
# Longer paths (no real one is) are cut, so a damaged table costs little.
MAX_PATH_CHARS = 4096


def parse_line_tables(output: str) -> List[Tuple[int, int, str]]:
    """`llvm-dwarfdump --debug-line` output: (address, line, source path)
    for each row, and (end address, 0, "") where a sequence ends. Each line
    table names its files by index into its own file list, whose folders
    index its own folder list."""
    rows: List[Tuple[int, int, str]] = []
    directories: Dict[int, str] = {}
    files: Dict[int, Tuple[str, int]] = {}
    current: Optional[int] = None
    for line in output.splitlines():
        if line.startswith("debug_line["):
            directories, files, current = {}, {}, None
            continue
        match = DIRECTORY.match(line)
        if match:
            directories[int(match.group(1))] = match.group(2)[:MAX_PATH_CHARS]
            continue
        match = FILE_ENTRY.match(line)
        if match:
            current = int(match.group(1))
            files[current] = ("", 0)
            continue
        match = FILE_NAME.match(line)
        if match and current is not None:
            files[current] = (match.group(1)[:MAX_PATH_CHARS],
                              files[current][1])
            continue
        match = FILE_DIRECTORY.match(line)
        if match and current is not None:
            files[current] = (files[current][0], int(match.group(1)))
            continue
        match = ROW.match(line)
        if match:
            address = int(match.group(1), 16)
            if "end_sequence" in match.group(5).split():
                rows.append((address, 0, ""))
                continue
            name, folder = files.get(int(match.group(4)), ("", 0))
            if name:
                path = join_path(join_path(directories.get(0, ""),
                                           directories.get(folder, "")),
                                 name)
                rows.append((address, int(match.group(2)), source_path(path)))
    return rows


def join_path(folder: str, name: str) -> str:
    """A folder of a line table's list is relative to the first (the
    compile directory), a file's name to its folder, unless absolute."""
    if name.startswith("/") or not folder:
        return name
    return folder.rstrip("/") + "/" + name


def source_path(path: str) -> str:
    """A source path as the symbols show it: normalized, and one of the
    build's own sources (written relative to the build folder) relative to
    the source tree, as scripts/crash-report prints it."""
    path = os.path.normpath(path)
    if path.startswith("/"):
        return path
    parts = [part for part in Path(path).parts if part not in ("..", ".")]
    return "/".join(parts) or path


# --- unwind data as STACK CFI --------------------------------------------

INSTRUCTION = re.compile(r"^ *([0-9a-f]{1,16}):\t(\S.*)$")


def parse_instruction_starts(output: str, base: int) -> List[int]:
    """`objdump -d --no-show-raw-insn` output: the RVA of each instruction
    it decoded, sorted (a byte it could not decode, "(bad)", starts none)."""
    starts = set()
    for line in output.splitlines():
        match = INSTRUCTION.match(line)
        if match and not match.group(2).startswith("(bad)"):
            rva = int(match.group(1), 16) - base
            if 0 <= rva < 1 << 32:
                starts.add(rva)
    return sorted(starts)


def instruction_starts(binary: Path, image: PeImage) -> List[int]:
    """Where the binary's instructions start (RVAs, sorted), as the MinGW
    objdump decodes its code sections."""
    return parse_instruction_starts(
        run_tool([OBJDUMP, "-d", "--no-show-raw-insn", str(binary)]),
        image.header.image_base)


def cfi_records(image: PeImage, starts: List[int]) -> List[str]:
    """STACK CFI INIT and STACK CFI records of every function with unwind
    data: where the caller's stack pointer (the CFA), return address and
    saved registers are at each point of the prolog, as the unwind codes say,
    and at each instruction of an epilog, as the crash reader tells and
    unwinds one (binary_readers.epilog); after an epilog's ret or jump, the
    body's rules again. `starts` are the RVAs where instructions start,
    sorted: a thread stops only there. Each STACK CFI record holds the rules
    that change at its address. A function whose data cannot be followed
    gets none (a processor then unwinds it as it would without symbols)."""
    records = []
    for function in image.functions:
        begin, end, _ = function
        try:
            states = unwind_states(image, function, starts)
        except UnwindFailed:
            continue
        if states is None:
            continue
        current: Dict[str, str] = {}
        for offset, state in states:
            if state is current:
                continue  # the body's rules, as at the last instruction
            changes = changed_rules(current, state)
            current = state
            if offset == 0:
                records.append(f"STACK CFI INIT {begin:x} {end - begin:x} "
                               f"{rules_text(changes)}")
            elif changes:
                records.append(f"STACK CFI {begin + offset:x} "
                               f"{rules_text(changes)}")
    return records


def unwind_states(image: PeImage, function: tuple, starts: List[int]
                  ) -> Optional[List[Tuple[int, Dict[str, str]]]]:
    """[(offset in the function, its rules)], from offset 0 on, at each
    point the rules may change: after each prolog operation, and at each
    instruction past the prolog, which is in an epilog or in the body (the
    rules once the prolog is done). None for a machine frame."""
    begin, end, info = function
    prolog = prolog_steps(image, info)
    if prolog is None:
        return None
    prolog_size = image.read(info, 4)[1]
    offsets = [offset for offset, _ in prolog]
    later = starts[bisect.bisect_left(starts, begin + prolog_size):
                   bisect.bisect_left(starts, end)]
    epilogs = FunctionEpilogs(image, function)
    states = []
    for offset in sorted(set(offsets) | {rva - begin for rva in later}):
        steps = epilogs.at(begin + offset)
        if steps is not None:
            states.append((offset, epilog_rules(steps)))
        else:
            states.append(
                (offset, prolog[bisect.bisect_right(offsets, offset) - 1][1]))
    return states


def epilog_rules(steps: List[Step]) -> Dict[str, str]:
    """The rules at an epilog's instruction, from the steps left to do: the
    stack adjustment (add rsp or lea rsp from the frame register), if not
    done yet, then each pop, then the return address on top. A register
    popped already holds its caller's value (no rule)."""
    pops = [register for kind, register, _ in steps if kind == "pop"]
    above = 8 * len(pops) + 8  # the pops' slots and the return address
    base, offset = "rsp", 0
    if steps and steps[0][0] == "add":
        offset = steps[0][1]
    elif steps and steps[0][0] == "lea":
        base, offset = REGISTERS[steps[0][1]], steps[0][2]
    rules = {".cfa": plus(f"${base}", offset + above), ".ra": ".cfa 8 - ^"}
    for index, register in enumerate(pops):
        rules[f"${REGISTERS[register]}"] = f".cfa {above - 8 * index} - ^"
    return rules


def changed_rules(current: Dict[str, str],
                  state: Dict[str, str]) -> Dict[str, str]:
    """The rules a record sets to go from `current` to `state`: those that
    differ, and `$reg: $reg` for a register restored since (a processor
    keeps a register's rule until a record changes it)."""
    changes = {name: rule for name, rule in state.items()
               if current.get(name) != rule}
    changes.update({name: name for name in current if name not in state})
    return changes


def rules_text(rules: Dict[str, str]) -> str:
    """The rules in a fixed order: .cfa, .ra, then the registers."""
    names = [name for name in (".cfa", ".ra") if name in rules] + \
        sorted(name for name in rules if name.startswith("$"))
    return " ".join(f"{name}: {rules[name]}" for name in names)


def plus(base: str, offset: int) -> str:
    return f"{base} {offset} +" if offset >= 0 else f"{base} {-offset} -"


def prolog_operations(image: PeImage, rva: int):
    """(frame byte, prolog codes as (offset, operation, info, extra bytes),
    chained RUNTIME_FUNCTION or None)."""
    version, flags, count, frame, codes = read_unwind_info(image, rva)
    operations = []
    index = 0
    while index < count:
        offset, op_info = codes[2 * index], codes[2 * index + 1]
        op, op_extra = op_info & 0xF, op_info >> 4
        slots = operation_slots(op, op_extra, version)
        if index + slots > count:
            raise UnwindFailed("unwind codes cut short")
        operations.append((offset, op, op_extra,
                           codes[2 * index + 2:2 * (index + slots)]))
        index += slots
    chained = None
    if flags & CHAINED_INFO:
        data = image.read(rva + 4 + 2 * (count + count % 2), 12)
        if data is None:
            raise UnwindFailed("chained unwind info outside the file")
        chained = tuple(int.from_bytes(data[i:i + 4], "little")
                        for i in (0, 4, 8))
    return frame, operations, chained


def prolog_steps(image: PeImage, info: int
                 ) -> Optional[List[Tuple[int, Dict[str, str]]]]:
    """[(prolog offset, rules)]: the rules at the function's start (with
    every chained parent's prolog done), then those after each of its own
    prolog's operations. None for a machine frame (an interrupt's)."""
    chain = []
    for _ in range(MAX_CHAIN):
        frame, operations, chained = prolog_operations(image, info)
        chain.append((frame, operations))
        if chained is None:
            break
        info = chained[2]
    else:
        raise UnwindFailed("unwind info chained too deep")
    if any(op == PUSH_MACHFRAME for _, operations in chain
           for _, op, _, _ in operations):
        return None
    state = CfiState()
    # The parents' prologs ran before this part of the function starts; the
    # innermost parent's first.
    for frame, operations in reversed(chain[1:]):
        state.run(frame, operations)
    steps = [(0, state.rules())]
    frame, operations = chain[0]
    state.begin(frame, operations)
    for offset, op, op_info, extra in sorted(operations,
                                             key=lambda o: o[0]):
        state.apply(op, op_info, extra)
        if steps[-1][0] == offset:
            steps[-1] = (offset, state.rules())
        else:
            steps.append((offset, state.rules()))
    return steps


class CfiState:
    """The caller's frame in Breakpad's postfix rules: the CFA is the stack
    pointer's value before the call (the return address lies just below it),
    each saved register at an offset below the CFA."""

    def __init__(self):
        self.cfa_register = "rsp"
        self.cfa_offset = 8  # the return address
        self.saved: Dict[str, int] = {}
        self.total = 8  # what the whole prolog puts below the CFA
        self.frame_register = 0
        self.frame_offset = 0
        self.frame_pushes = 0  # below the frame register's base, once set

    def begin(self, frame: int, operations) -> None:
        """Before a prolog: how much it allocates in all, for the saves
        that address the fixed frame."""
        self.frame_register, self.frame_offset = frame & 0xF, \
            (frame >> 4) * 16
        self.total = self.cfa_offset + sum(
            allocation(op, op_info, extra)
            for _, op, op_info, extra in operations)

    def run(self, frame: int, operations) -> None:
        self.begin(frame, operations)
        for _, op, op_info, extra in sorted(operations,
                                            key=lambda o: o[0]):
            self.apply(op, op_info, extra)

    def apply(self, op: int, info: int, extra: bytes) -> None:
        if op in (PUSH_NONVOL, ALLOC_SMALL, ALLOC_LARGE):
            if op == PUSH_NONVOL:
                self.saved[REGISTERS[info]] = self.pushed() + 8
            if self.cfa_register == "rsp":
                self.cfa_offset += allocation(op, info, extra)
            else:
                self.frame_pushes += allocation(op, info, extra)
        elif op == SET_FPREG:
            # The frame register holds rsp + frame offset from here on.
            self.frame_pushes = 0
            self.cfa_offset -= self.frame_offset
            self.cfa_register = REGISTERS[self.frame_register]
        elif op in (SAVE_NONVOL, SAVE_NONVOL_FAR):
            scaled = int.from_bytes(extra, "little")
            offset = scaled * 8 if op == SAVE_NONVOL else scaled
            # From the fixed frame: the stack pointer after the whole prolog.
            self.saved[REGISTERS[info]] = self.total - offset

    def pushed(self) -> int:
        """How far below the CFA the stack pointer is now."""
        if self.cfa_register == "rsp":
            return self.cfa_offset
        return self.cfa_offset + self.frame_offset + self.frame_pushes

    def rules(self) -> Dict[str, str]:
        rules = {".cfa": plus(f"${self.cfa_register}", self.cfa_offset),
                 ".ra": ".cfa 8 - ^"}
        for register, offset in self.saved.items():
            rules[f"${register}"] = f".cfa {offset} - ^"
        return rules


def allocation(op: int, info: int, extra: bytes) -> int:
    """How many bytes an operation moves the stack pointer down by."""
    if op == PUSH_NONVOL:
        return 8
    if op == ALLOC_SMALL:
        return info * 8 + 8
    if op == ALLOC_LARGE:
        value = int.from_bytes(extra, "little")
        return value * 8 if info == 0 else value
    return 0


# --- the symbol file ------------------------------------------------------

def run_tool(command: List[str], stdin: str = "") -> str:
    try:
        result = subprocess.run(command, input=stdin, capture_output=True,
                                text=True, errors="replace",
                                timeout=TOOL_TIMEOUT_SECONDS)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SymbolError(f"{command[0]}: {error}")
    if result.returncode != 0:
        raise SymbolError(f"{command[0]} failed: "
                          f"{result.stderr.strip()[-300:]}")
    return result.stdout


def functions_of(debug: Path, image: PeImage) -> List[Function]:
    """Every code symbol of the .debug file, up to the next one (or its
    section's end), named as addr2line names it (PUBLIC by its demangled
    symbol name where there is no debug information)."""
    base = image.header.image_base
    symbols = parse_nm(run_tool([NM, "--defined-only", "-C", str(debug)]))
    code = sorted(rva for rva in (address - base for address in symbols)
                  if 0 <= rva < image.header.size_of_image and
                  image.executable(rva))
    names = parse_addr2line(run_tool(
        [ADDR2LINE, "-a", "-f", "-C", "-i", "-e", str(debug)],
        "".join(f"{base + rva:#x}\n" for rva in code)))
    functions = []
    for index, rva in enumerate(code):
        section = image.section_of(rva)
        limit = section.rva + max(section.virtual_size, section.file_size)
        end = code[index + 1] if index + 1 < len(code) else limit
        locations = names.get(base + rva)
        if locations and locations[-1].function != "??":
            functions.append(Function(rva, min(end, limit) - rva,
                                      locations[-1].function, False))
        else:
            functions.append(Function(rva, min(end, limit) - rva,
                                      symbols[base + rva], True))
    return functions


def add_lines(functions: List[Function], rows, base: int,
              files: Dict[str, int]) -> None:
    """Gives each function the line records of the rows in it: each row up
    to the next (or its sequence's end), cut at the function's end."""
    starts = [function.rva for function in functions]
    for (address, line, path), following in zip(rows, rows[1:]):
        if not line or following[0] <= address:
            continue
        rva = address - base
        index = bisect.bisect_right(starts, rva) - 1
        if index < 0:
            continue
        function = functions[index]
        end = min(following[0] - base, function.rva + function.size)
        if rva >= end or function.public:
            continue
        number = files.setdefault(path, len(files))
        last = function.lines[-1] if function.lines else None
        if last and last[0] + last[1] == rva and last[2:] == (line, number):
            function.lines[-1] = (last[0], end - last[0], line, number)
        else:
            function.lines.append((rva, end - rva, line, number))


def pdb_record(binary: Path, data: bytes) -> CodeView:
    """The binary's CodeView record, which the MODULE line and the store path
    name the module by: a PDB 7.0 one (RSDS, the GUID and age), as every
    binary of ours carries. SymbolError when it has none or one of another
    kind; DumpError when the file is damaged."""
    record = read_code_view(lambda size: data[:size], binary.name)
    if record is None:
        raise SymbolError(f"{binary.name} carries no CodeView record (its "
                          f"debug identifier)")
    if record.kind != "RSDS":
        raise SymbolError(f"{binary.name}: its CodeView record is of type "
                          f"{record.kind}, not RSDS (a GUID and age), which "
                          f"our binaries carry and symbol stores name them by")
    return record


def symbol_file(binary: Path, debug: Path) -> str:
    """The text of the binary's Breakpad symbol file."""
    try:
        if binary.stat().st_size > MAX_BINARY_BYTES:
            raise SymbolError(f"{binary.name}: larger than "
                              f"{MAX_BINARY_BYTES} bytes")
        data = binary.read_bytes()
        image = PeImage(data, binary.name)
        record = pdb_record(binary, data)
    except (OSError, DumpError) as error:
        raise SymbolError(f"{binary.name}: {error}")
    functions = functions_of(debug, image)
    rows = parse_line_tables(run_tool([DWARFDUMP, "--debug-line",
                                       str(debug)]))
    rows.sort(key=lambda row: row[0])
    files: Dict[str, int] = {}
    add_lines(functions, rows, image.header.image_base, files)
    out = [f"MODULE windows x86_64 {record.identifier} {record.pdb_file}",
           f"INFO CODE_ID {image.header.timestamp:08X}"
           f"{image.header.size_of_image:x} {binary.name}"]
    out += [f"FILE {number} {path}" for path, number in
            sorted(files.items(), key=lambda item: item[1])]
    for function in functions:
        if function.public:
            out.append(f"PUBLIC {function.rva:x} 0 {function.name}")
            continue
        out.append(f"FUNC {function.rva:x} {function.size:x} 0 "
                   f"{function.name}")
        out += [f"{rva:x} {size:x} {line} {number}"
                for rva, size, line, number in sorted(function.lines)]
    out += cfi_records(image, instruction_starts(binary, image))
    # Functions without unwind data are leaves: nothing on the stack but
    # the return address.
    out += [f"STACK CFI INIT {function.rva:x} {function.size:x} "
            f"{rules_text(CfiState().rules())}" for function in functions
            if function.size and image.function_at(function.rva) is None]
    return "\n".join(out) + "\n"


def store_path(binary: Path) -> str:
    """Where a symbol store keeps the binary's file:
    <PDB name>/<identifier>/<PDB name without .pdb>.sym."""
    record = pdb_record(binary, binary.read_bytes())
    stem = record.pdb_file[:-4] if record.pdb_file.lower().endswith(
        ".pdb") else record.pdb_file
    return f"{record.pdb_file}/{record.identifier}/{stem}.sym"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", type=Path)
    parser.add_argument("debug", type=Path)
    parser.add_argument("out", type=Path, nargs="?")
    args = parser.parse_args(argv)
    try:
        text = symbol_file(args.binary, args.debug)
    except SymbolError as error:
        print(f"breakpad_symbols: {error}", file=sys.stderr)
        return 1
    if args.out:
        args.out.write_text(text, encoding="utf-8")
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
