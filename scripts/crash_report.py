"""Reads a crash dump of VELKO.exe (a Windows minidump) and prints what
crashed: the exception, the crashing thread's stack, the other threads and the
modules, with every frame in one of our binaries symbolized to function, file
and line by the MinGW addr2line against its .debug file.

The dump comes from a customer's machine, so every count, size and offset in it
is untrusted: each read is checked against the end of the file before it is
made, so a damaged dump ends in a DumpError or a problem listed in the report,
never in an exception of the reader itself, and no loop runs longer than the
file has bytes.

  dump = parse(data)                 # DumpError when the file is no minidump
  print(format_report(dump, Symbolizer(debug_folder)))
  dump.problems                      # damaged streams, one line each

scripts/crash-report is the command; crash_report_test.py holds the tests and
fuzz/crash_report_fuzz.py mutates dumps against parse and format_report.
"""

import argparse
import bisect
import datetime
import os
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path, PurePath
from typing import Dict, List, Optional, Tuple

SIGNATURE = 0x504D444D  # "MDMP"
VERSION = 0xA793
HEADER_SIZE = 32
DIRECTORY_ENTRY_SIZE = 12

THREAD_LIST_STREAM = 3
MODULE_LIST_STREAM = 4
MEMORY_LIST_STREAM = 5
EXCEPTION_STREAM = 6
SYSTEM_INFO_STREAM = 7
HANDLE_DATA_STREAM = 12
# The stacks the crash writer walked with dbghelp: the bytes "VELK".
STACK_STREAM = 0x4B4C4556
STACK_STREAM_VERSION = 1

STREAM_NAMES = {
    THREAD_LIST_STREAM: "thread list",
    MODULE_LIST_STREAM: "module list",
    MEMORY_LIST_STREAM: "memory list",
    EXCEPTION_STREAM: "exception",
    SYSTEM_INFO_STREAM: "system info",
    HANDLE_DATA_STREAM: "handle data",
    STACK_STREAM: "VELKO stack",
}

THREAD_SIZE = 48
MODULE_SIZE = 108
MEMORY_DESCRIPTOR_SIZE = 16
EXCEPTION_STREAM_SIZE = 168
SYSTEM_INFO_SIZE = 56
MAX_EXCEPTION_PARAMETERS = 15

# Where the instruction pointer sits in an x64 CONTEXT record.
CONTEXT_RIP = 0xF8
PROCESSOR_AMD64 = 9

EXCEPTION_NAMES = {
    0x40000015: "STATUS_FATAL_APP_EXIT",
    0x80000001: "EXCEPTION_GUARD_PAGE",
    0x80000002: "EXCEPTION_DATATYPE_MISALIGNMENT",
    0x80000003: "EXCEPTION_BREAKPOINT",
    0x80000004: "EXCEPTION_SINGLE_STEP",
    0xC0000005: "EXCEPTION_ACCESS_VIOLATION",
    0xC0000006: "EXCEPTION_IN_PAGE_ERROR",
    0xC0000008: "EXCEPTION_INVALID_HANDLE",
    0xC000001D: "EXCEPTION_ILLEGAL_INSTRUCTION",
    0xC0000025: "EXCEPTION_NONCONTINUABLE_EXCEPTION",
    0xC0000026: "EXCEPTION_INVALID_DISPOSITION",
    0xC000008C: "EXCEPTION_ARRAY_BOUNDS_EXCEEDED",
    0xC000008D: "EXCEPTION_FLT_DENORMAL_OPERAND",
    0xC000008E: "EXCEPTION_FLT_DIVIDE_BY_ZERO",
    0xC000008F: "EXCEPTION_FLT_INEXACT_RESULT",
    0xC0000090: "EXCEPTION_FLT_INVALID_OPERATION",
    0xC0000091: "EXCEPTION_FLT_OVERFLOW",
    0xC0000092: "EXCEPTION_FLT_STACK_CHECK",
    0xC0000093: "EXCEPTION_FLT_UNDERFLOW",
    0xC0000094: "EXCEPTION_INT_DIVIDE_BY_ZERO",
    0xC0000095: "EXCEPTION_INT_OVERFLOW",
    0xC0000096: "EXCEPTION_PRIV_INSTRUCTION",
    0xC00000FD: "EXCEPTION_STACK_OVERFLOW",
    0xC0000374: "STATUS_HEAP_CORRUPTION",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN",
    0xC0000417: "STATUS_INVALID_CRUNTIME_PARAMETER",
    0x20474343: "GCC C++ exception",
    0x21474343: "GCC C++ unwind",
    0x22474343: "GCC C++ forced unwind",
}
ACCESS_KINDS = {0: "read from", 1: "write to", 8: "execute at"}

ADDR2LINE = "x86_64-w64-mingw32-addr2line"
ADDR2LINE_TIMEOUT_SECONDS = 60
OTHER_THREAD_FRAMES = 3


class DumpError(Exception):
    """The file is no minidump this reader can read, or one of its streams is
    damaged; the message says what and where."""


class Bytes:
    """Bounds-checked little-endian reads from the dump's bytes."""

    def __init__(self, data: bytes):
        self.data = data

    def take(self, offset: int, size: int, what: str) -> bytes:
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise DumpError(
                f"{what}: {size} bytes at offset {offset:#x} run past the end "
                f"of the file ({len(self.data)} bytes)")
        return self.data[offset:offset + size]

    def unpack(self, layout: str, offset: int, what: str) -> tuple:
        return struct.unpack_from(
            "<" + layout,
            self.take(offset, struct.calcsize("<" + layout), what))

    def u32(self, offset: int, what: str) -> int:
        return self.unpack("I", offset, what)[0]

    def u64(self, offset: int, what: str) -> int:
        return self.unpack("Q", offset, what)[0]

    def string(self, rva: int, what: str) -> str:
        """A MINIDUMP_STRING: a byte length, then that many bytes of UTF-16."""
        length = self.u32(rva, what)
        if length % 2:
            raise DumpError(f"{what}: odd UTF-16 byte length {length}")
        text = self.take(rva + 4, length, what)
        return text.decode("utf-16-le", errors="replace")


@dataclass
class Stream:
    """One entry of the stream directory: a region of the file."""
    kind: int
    size: int
    rva: int

    def name(self) -> str:
        return STREAM_NAMES.get(self.kind, f"stream {self.kind:#x}")


@dataclass
class SystemInfo:
    architecture: int
    processors: int
    major: int
    minor: int
    build: int
    service_pack: str


@dataclass
class Thread:
    id: int
    ip: Optional[int] = None  # from its registers, when the dump is x64


@dataclass
class Module:
    name: str
    base: int
    size: int
    checksum: int
    timestamp: int

    @property
    def file_name(self) -> str:
        return self.name.replace("/", "\\").rpartition("\\")[2]

    def contains(self, address: int) -> bool:
        return self.base <= address < self.base + self.size


@dataclass
class ExceptionInfo:
    thread_id: int
    code: int
    flags: int
    address: int
    parameters: List[int]


@dataclass
class Dump:
    timestamp: int = 0
    system: Optional[SystemInfo] = None
    threads: List[Thread] = field(default_factory=list)
    modules: List[Module] = field(default_factory=list)
    module_bases: List[int] = field(default_factory=list)
    exception: Optional[ExceptionInfo] = None
    # Thread id -> the frames the writer walked (None: no such stream).
    stacks: Optional[Dict[int, List[int]]] = None
    memory_ranges: Optional[Tuple[int, int]] = None  # count, bytes
    handle_count: Optional[int] = None
    # Damaged parts, one line each; the rest of the dump is still reported.
    problems: List[str] = field(default_factory=list)

    def module_at(self, address: int) -> Optional[Module]:
        """The module whose image holds the address (modules are kept sorted
        by base, so a dump of many modules and frames stays quick)."""
        index = bisect.bisect_right(self.module_bases, address) - 1
        if index >= 0 and self.modules[index].contains(address):
            return self.modules[index]
        return None


def parse(data: bytes) -> Dump:
    """Reads a minidump. A file whose header or stream directory is unreadable
    raises DumpError; a damaged stream is skipped and named in Dump.problems."""
    raw = Bytes(data)
    if len(data) < HEADER_SIZE:
        raise DumpError(f"truncated: {len(data)} bytes, shorter than the "
                        f"{HEADER_SIZE}-byte minidump header")
    signature, version, count, directory_rva, _, timestamp = raw.unpack(
        "6I", 0, "header")
    if signature != SIGNATURE:
        raise DumpError(f"not a minidump: the file starts with "
                        f"{data[:4]!r}, not b'MDMP'")
    if version & 0xFFFF != VERSION:
        raise DumpError(f"unsupported minidump version {version & 0xFFFF:#x} "
                        f"(expected {VERSION:#x})")
    directory_size = count * DIRECTORY_ENTRY_SIZE
    if directory_rva + directory_size > len(data):
        raise DumpError(
            f"stream directory of {count} entries at offset {directory_rva:#x} "
            f"runs past the end of the file ({len(data)} bytes)")

    dump = Dump(timestamp=timestamp)
    streams: Dict[int, Stream] = {}
    listed = set()
    for index in range(count):
        kind, size, rva = raw.unpack(
            "3I", directory_rva + index * DIRECTORY_ENTRY_SIZE, "directory")
        stream = Stream(kind, size, rva)
        if kind == 0:  # an unused entry
            continue
        listed.add(kind)
        if rva + size > len(data):
            dump.problems.append(
                f"{stream.name()} stream: {size} bytes at offset {rva:#x} run "
                f"past the end of the file ({len(data)} bytes)")
            continue
        if kind in streams:
            dump.problems.append(
                f"{stream.name()} stream: appears more than once; the first "
                f"is read")
            continue
        streams[kind] = stream

    readers = [
        (SYSTEM_INFO_STREAM, read_system_info),
        (THREAD_LIST_STREAM, read_threads),
        (MODULE_LIST_STREAM, read_modules),
        (EXCEPTION_STREAM, read_exception),
        (STACK_STREAM, read_stacks),
        (MEMORY_LIST_STREAM, read_memory_list),
        (HANDLE_DATA_STREAM, read_handle_data),
    ]
    for kind, reader in readers:
        stream = streams.get(kind)
        if stream is None:
            continue
        try:
            reader(raw, stream, dump)
        except DumpError as error:
            dump.problems.append(f"{stream.name()} stream: {error}")
    for kind in (EXCEPTION_STREAM, THREAD_LIST_STREAM, MODULE_LIST_STREAM):
        if kind not in listed:
            dump.problems.append(f"the dump has no {STREAM_NAMES[kind]} stream")
    return dump


def stream_bytes(raw: Bytes, stream: Stream, minimum: int) -> Bytes:
    """The stream's own bytes; reads past its end fail even inside the file."""
    if stream.size < minimum:
        raise DumpError(f"{stream.size} bytes, shorter than its "
                        f"{minimum}-byte header")
    return Bytes(raw.take(stream.rva, stream.size, stream.name()))


def check_count(count: int, entry_size: int, room: int, what: str) -> None:
    if count * entry_size > room:
        raise DumpError(f"{count} {what} of {entry_size} bytes do not fit in "
                        f"the {room} bytes the stream has for them")


def read_system_info(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, SYSTEM_INFO_SIZE)
    architecture, _, _, processors, _, major, minor, build, _, csd_rva = \
        data.unpack("3HBB5I", 0, "system info")
    service_pack = ""
    if csd_rva:
        try:
            service_pack = raw.string(csd_rva, "service pack name")
        except DumpError as error:
            dump.problems.append(f"system info stream: {error}")
    dump.system = SystemInfo(architecture, processors, major, minor, build,
                             service_pack)


def read_ip(raw: Bytes, size: int, rva: int, what: str) -> Optional[int]:
    """The instruction pointer of an x64 CONTEXT record."""
    if size < CONTEXT_RIP + 8:
        return None
    return Bytes(raw.take(rva, size, what)).u64(CONTEXT_RIP, what)


def read_threads(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 4)
    count = data.u32(0, "thread count")
    check_count(count, THREAD_SIZE, stream.size - 4, "threads")
    x64 = dump.system is None or dump.system.architecture == PROCESSOR_AMD64
    for index in range(count):
        thread_id, context_size, context_rva = data.unpack(
            "I36xII", 4 + index * THREAD_SIZE, "thread")
        thread = Thread(thread_id)
        if x64:
            try:
                thread.ip = read_ip(
                    raw, context_size, context_rva,
                    f"context of thread {thread_id}")
            except DumpError as error:
                dump.problems.append(f"thread list stream: {error}")
        dump.threads.append(thread)


def read_modules(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 4)
    count = data.u32(0, "module count")
    check_count(count, MODULE_SIZE, stream.size - 4, "modules")
    for index in range(count):
        base, size, checksum, timestamp, name_rva = data.unpack(
            "Q4I", 4 + index * MODULE_SIZE, "module")
        try:
            name = raw.string(name_rva, f"name of module {index}")
        except DumpError as error:
            dump.problems.append(f"module list stream: {error}")
            name = f"<module {index}: unreadable name>"
        dump.modules.append(Module(name, base, size, checksum, timestamp))
    dump.modules.sort(key=lambda module: module.base)
    dump.module_bases = [module.base for module in dump.modules]


def read_exception(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, EXCEPTION_STREAM_SIZE)
    thread_id, _, code, flags, _, address, count, _ = data.unpack(
        "4IQQII", 0, "exception")
    parameters = list(data.unpack(f"{MAX_EXCEPTION_PARAMETERS}Q", 40,
                                  "exception parameters"))
    if count > MAX_EXCEPTION_PARAMETERS:
        dump.problems.append(
            f"exception stream: {count} parameters, more than the "
            f"{MAX_EXCEPTION_PARAMETERS} a record holds")
        count = MAX_EXCEPTION_PARAMETERS
    dump.exception = ExceptionInfo(thread_id, code, flags, address,
                                   parameters[:count])


def read_stacks(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 8)
    version, count = data.unpack("II", 0, "stack header")
    if version != STACK_STREAM_VERSION:
        raise DumpError(f"version {version}, this reader knows version "
                        f"{STACK_STREAM_VERSION}")
    stacks: Dict[int, List[int]] = {}
    offset = 8
    for index in range(count):
        if offset + 8 > stream.size:
            raise DumpError(f"{count} threads, but the stream ends after "
                            f"{index}")
        thread_id, frame_count = data.unpack("II", offset, "stack thread")
        offset += 8
        check_count(frame_count, 8, stream.size - offset,
                    f"frames of thread {thread_id}")
        stacks.setdefault(thread_id, list(
            data.unpack(f"{frame_count}Q", offset, "frames")))
        offset += frame_count * 8
    dump.stacks = stacks


def read_memory_list(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 4)
    count = data.u32(0, "range count")
    check_count(count, MEMORY_DESCRIPTOR_SIZE, stream.size - 4,
                "memory ranges")
    total = 0
    for index in range(count):
        _, size, _ = data.unpack(
            "QII", 4 + index * MEMORY_DESCRIPTOR_SIZE, "memory range")
        total += size
    dump.memory_ranges = (count, total)


def read_handle_data(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 16)
    header_size, descriptor_size, count, _ = data.unpack("4I", 0,
                                                         "handle header")
    if descriptor_size == 0 or header_size > stream.size:
        raise DumpError(f"header of {header_size} bytes and descriptors of "
                        f"{descriptor_size} bytes in a {stream.size}-byte "
                        f"stream")
    check_count(count, descriptor_size, stream.size - header_size, "handles")
    dump.handle_count = count


# Symbols -------------------------------------------------------------------


@dataclass
class PeHeader:
    image_base: int
    timestamp: int
    size_of_image: int
    checksum: int


def read_pe_header(path: Path) -> PeHeader:
    """The fields of a PE file (or of its .debug copy) that identify a build."""
    with open(path, "rb") as file:
        head = Bytes(file.read(65536))
    what = f"PE header of {path.name}"
    if head.take(0, 2, what) != b"MZ":
        raise DumpError(f"{path.name} is no PE file")
    pe = head.u32(0x3C, what)
    if head.take(pe, 4, what) != b"PE\0\0":
        raise DumpError(f"{path.name} is no PE file")
    timestamp = head.u32(pe + 8, what)
    optional = pe + 24
    magic = head.unpack("H", optional, what)[0]
    if magic == 0x20B:
        image_base = head.u64(optional + 24, what)
    elif magic == 0x10B:
        image_base = head.u32(optional + 28, what)
    else:
        raise DumpError(f"{path.name}: unknown optional header {magic:#x}")
    return PeHeader(image_base, timestamp, head.u32(optional + 56, what),
                    head.u32(optional + 64, what))


@dataclass
class DebugMatch:
    """Which .debug file holds a module's symbols, or why none does."""
    path: Optional[Path]
    image_base: int = 0
    status: str = "no .debug file"


@dataclass
class Location:
    function: str  # "??" when unknown
    file: str
    line: int  # 0 when unknown

    def __str__(self) -> str:
        function = "" if self.function == "??" else self.function + "  "
        return f"{function}{self.file}{f':{self.line}' if self.line else ''}"


class Symbolizer:
    """Finds each module's .debug file in the debug folder and looks addresses
    up in it with the MinGW addr2line. Without the folder or the tool, every
    lookup comes back empty and `notes` says why."""

    def __init__(self, debug_folder: Optional[Path],
                 addr2line: Optional[str] = ADDR2LINE,
                 source_root: Optional[Path] = None):
        self.notes: List[str] = []
        self.source_root = source_root
        self.short_paths: Dict[str, str] = {}
        self.debug_files: Dict[str, Path] = {}
        self.matches: Dict[Tuple[str, int], DebugMatch] = {}
        if debug_folder is None:
            self.notes.append("no debug folder given")
        elif not debug_folder.is_dir():
            self.notes.append(f"debug folder {debug_folder} not found: frames "
                              f"are shown as module+offset")
        else:
            for path in sorted(debug_folder.iterdir()):
                if path.name.lower().endswith(".debug"):
                    self.debug_files[path.name.lower()] = path
        self.addr2line = (shutil.which(addr2line)
                          if addr2line and self.debug_files else None)
        if addr2line and self.addr2line is None and self.debug_files:
            self.notes.append(
                f"{addr2line} not found (Debian: binutils-mingw-w64-x86-64): "
                f"frames are shown as module+offset")

    def match(self, module: Module) -> DebugMatch:
        key = (module.name, module.base)
        if key not in self.matches:
            self.matches[key] = self._match(module)
        return self.matches[key]

    def _match(self, module: Module) -> DebugMatch:
        path = self.debug_files.get(module.file_name.lower() + ".debug")
        if path is None:
            return DebugMatch(None)
        name = path.name
        try:
            pe = read_pe_header(path)
        except (OSError, DumpError) as error:
            return DebugMatch(None, status=f"unreadable {name}: {error}")
        if module.timestamp or pe.timestamp:
            if module.timestamp == pe.timestamp:
                return DebugMatch(path, pe.image_base, f"matched {name}")
            return DebugMatch(
                None, status=f"{name} is from another build (timestamp "
                f"{pe.timestamp:#010x}, the module's {module.timestamp:#010x})")
        if (module.size, module.checksum) == (pe.size_of_image, pe.checksum):
            return DebugMatch(path, pe.image_base,
                              f"matched {name} by size and checksum")
        return DebugMatch(None, status=f"{name} is from another build (size "
                          f"and checksum differ)")

    def lookup(self, module: Module,
               offsets: List[int]) -> Dict[int, List[Location]]:
        """Source locations of offsets into the module, innermost first (more
        than one when a function was inlined); offsets without symbols are
        left out."""
        match = self.match(module)
        if match.path is None or self.addr2line is None or not offsets:
            return {}
        addresses = [match.image_base + offset for offset in offsets]
        try:
            result = subprocess.run(
                [self.addr2line, "-a", "-f", "-C", "-i", "-e", str(match.path)],
                input="".join(f"{address:#x}\n" for address in addresses),
                capture_output=True, text=True, errors="replace",
                timeout=ADDR2LINE_TIMEOUT_SECONDS)
        except (OSError, subprocess.TimeoutExpired) as error:
            self.notes.append(f"addr2line failed on {match.path.name}: {error}")
            return {}
        if result.returncode != 0:
            self.notes.append(f"addr2line failed on {match.path.name}: "
                              f"{result.stderr.strip()}")
            return {}
        by_address = parse_addr2line(result.stdout)
        found = {}
        for offset, address in zip(offsets, addresses):
            locations = by_address.get(address)
            if locations:
                found[offset] = [self._shorten(location)
                                 for location in locations]
        return found

    def _shorten(self, location: Location) -> Location:
        """A source file of this checkout is printed relative to it, wherever
        the build that made the .debug file sat: the longest tail of its path
        (two parts at least, such as runner/main.cc) that names a file here.
        Other paths are printed normalized."""
        if self.source_root is None:
            return location
        if location.file not in self.short_paths:
            short = os.path.normpath(location.file)
            parts = PurePath(short).parts
            for start in range(len(parts) - 1):
                tail = PurePath(*parts[start:])
                if tail.is_absolute() or ".." in tail.parts:
                    continue
                if (self.source_root / tail).is_file():
                    short = tail.as_posix()
                    break
            self.short_paths[location.file] = short
        return Location(location.function, self.short_paths[location.file],
                        location.line)


def parse_addr2line(output: str) -> Dict[int, List[Location]]:
    """addr2line -a -f -i: an address line, then function and file:line pairs
    for it (the inlined function first, then each function it sits in)."""
    found: Dict[int, List[Location]] = {}
    current: Optional[List[Location]] = None
    lines = output.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("0x"):
            try:
                current = found.setdefault(int(line, 16), [])
            except ValueError:
                current = None
            index += 1
            continue
        function = line
        where = lines[index + 1] if index + 1 < len(lines) else "??:0"
        index += 2
        if current is None:
            continue
        where = where.split(" (discriminator")[0]
        file, _, number = where.rpartition(":")
        line_number = int(number) if number.isdigit() else 0
        # Without a function or a line, the file name is only a guess from
        # the nearest symbol (code without debug information, such as the
        # runtime's assembly): not worth printing.
        if function == "??" and not line_number:
            continue
        current.append(Location(function, file or "??", line_number))
    return found


# The report ----------------------------------------------------------------


def hex64(value: int) -> str:
    return f"0x{value:016x}"


def utc(timestamp: int) -> str:
    try:
        moment = datetime.datetime.fromtimestamp(timestamp,
                                                 datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return "?"
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


class Frames:
    """Symbolizes a dump's frames, all lookups of one module in one run of
    addr2line."""

    def __init__(self, dump: Dump, symbolizer: Optional[Symbolizer]):
        self.dump = dump
        self.symbolizer = symbolizer
        self.locations: Dict[int, List[Location]] = {}

    def prepare(self, lookups: List[int]) -> None:
        """lookups: addresses to find the source line of (a return address
        already less one)."""
        if self.symbolizer is None:
            return
        by_module: Dict[int, Tuple[Module, List[int]]] = {}
        for address in lookups:
            module = self.dump.module_at(address)
            if module is not None:
                by_module.setdefault(module.base, (module, []))[1].append(
                    address - module.base)
        for base, (module, offsets) in by_module.items():
            for offset, locations in self.symbolizer.lookup(
                    module, sorted(set(offsets))).items():
                self.locations[base + offset] = locations

    def describe(self, address: int, lookup: int) -> List[str]:
        """The frame at `address` (source line found at `lookup`): one line,
        then one more per function it was inlined into."""
        module = self.dump.module_at(address)
        place = (f"{module.file_name}+{address - module.base:#x}"
                 if module else "(no module)")
        locations = self.locations.get(lookup, [])
        if not locations:
            return [f"{hex64(address)}  {place}"]
        first, *callers = locations
        return ([f"{hex64(address)}  {place}  {first}"] +
                [f"    inlined into {caller}" for caller in callers])


def lookup_address(index: int, address: int) -> int:
    """Frame 0 is where the thread was; a later frame is a return address, the
    instruction after the call, which may already belong to the next line or
    function, so its line is the one of the byte before it."""
    return address - 1 if index > 0 and address > 0 else address


def exception_summary(exception: ExceptionInfo) -> str:
    name = EXCEPTION_NAMES.get(exception.code, "unknown exception code")
    text = f"0x{exception.code:08X} {name}"
    if exception.code in (0xC0000005, 0xC0000006) and \
            len(exception.parameters) >= 2:
        kind = ACCESS_KINDS.get(exception.parameters[0],
                                f"access ({exception.parameters[0]}) to")
        text += f": {kind} {hex64(exception.parameters[1])}"
    if exception.flags & 1:
        text += " (noncontinuable)"
    return text


def format_report(dump: Dump, symbolizer: Optional[Symbolizer]) -> str:
    frames = Frames(dump, symbolizer)
    crashing_id = dump.exception.thread_id if dump.exception else None
    stacks = dump.stacks or {}
    lookups = []
    if dump.exception:
        lookups.append(dump.exception.address)
    for thread_id, stack in stacks.items():
        shown = stack if thread_id == crashing_id else \
            stack[:OTHER_THREAD_FRAMES]
        lookups += [lookup_address(i, pc) for i, pc in enumerate(shown)]
    if dump.stacks is None:
        lookups += [thread.ip for thread in dump.threads if thread.ip]
    frames.prepare(lookups)

    out = []
    line = f"Dump written {utc(dump.timestamp)}"
    if dump.system:
        system = dump.system
        arch = {0: "x86", 9: "x64", 12: "arm64"}.get(
            system.architecture, f"architecture {system.architecture}")
        line += (f" on Windows {system.major}.{system.minor}.{system.build}"
                 f"{' ' + system.service_pack if system.service_pack else ''}"
                 f", {arch}, {system.processors} processors")
    out.append(line)
    if symbolizer is not None:
        out += [f"Note: {note}" for note in symbolizer.notes]

    out.append("")
    if dump.exception:
        exception = dump.exception
        out.append(f"Exception {exception_summary(exception)}")
        where = frames.describe(exception.address, exception.address)
        out.append(f"  at {where[0]}")
        out += ["  " + extra for extra in where[1:]]
    else:
        out.append("Exception: none recorded")

    out.append("")
    if crashing_id is not None:
        out.append(f"Crashing thread {crashing_id}:")
        stack = stacks.get(crashing_id)
        if stack is None:
            why = ("the dump holds no VELKO stack stream"
                   if dump.stacks is None else
                   "the VELKO stack stream has no entry for it")
            out.append(f"  stack not recorded ({why}); the exception "
                       f"address is above")
        else:
            out += format_stack(frames, stack, len(stack))

    # The thread list's threads, then any the stack stream alone names.
    others = [thread for thread in dump.threads if thread.id != crashing_id]
    listed = {thread.id for thread in dump.threads}
    others += [Thread(thread_id) for thread_id in stacks
               if thread_id not in listed and thread_id != crashing_id]
    if others:
        out.append("")
        out.append(f"Other threads ({len(others)}):")
        for thread in others:
            stack = stacks.get(thread.id)
            if stack is not None:
                top = (f", top {OTHER_THREAD_FRAMES}"
                       if len(stack) > OTHER_THREAD_FRAMES else "")
                out.append(f"  thread {thread.id}: {len(stack)} frames{top}")
                out += ["  " + text for text in
                        format_stack(frames, stack, OTHER_THREAD_FRAMES)]
            elif thread.ip is not None:
                out.append(f"  thread {thread.id}: stack not recorded, at "
                           f"{frames.describe(thread.ip, thread.ip)[0]}")
            else:
                out.append(f"  thread {thread.id}: stack not recorded")

    out.append("")
    out.append(f"Modules ({len(dump.modules)}):")
    if dump.modules:
        out.append(f"  {'base':18}  {'size':10}  {'PE timestamp':34}  name  "
                   f"[symbols]")
    for module in dump.modules:
        status = symbolizer.match(module).status if symbolizer else "-"
        out.append(f"  {hex64(module.base)}  {module.size:#010x}  "
                   f"{module.timestamp:#010x} {utc(module.timestamp):23}  "
                   f"{module.file_name}  [{status}]")

    extra = []
    if dump.memory_ranges is not None:
        count, total = dump.memory_ranges
        extra.append(f"{count} memory ranges, {total} bytes")
    if dump.handle_count is not None:
        extra.append(f"{dump.handle_count} handles")
    if extra:
        out.append("")
        out.append("Also in the dump: " + ", ".join(extra))
    if dump.problems:
        out.append("")
        out.append("The dump is damaged:")
        out += [f"  {problem}" for problem in dump.problems]
    return "\n".join(out) + "\n"


def format_stack(frames: Frames, stack: List[int], limit: int) -> List[str]:
    lines = []
    for index, address in enumerate(stack[:limit]):
        first, *rest = frames.describe(address, lookup_address(index, address))
        lines.append(f"  #{index:<2} {first}")
        lines += ["      " + text for text in rest]
    return lines


def main(argv: List[str]) -> int:
    root = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(
        prog="crash-report",
        description="Prints what a VELKO crash dump says: the exception, the "
        "crashing thread's stack symbolized against the build's debug files, "
        "the other threads and the modules.")
    parser.add_argument("dump", type=Path, help="the .dmp file")
    parser.add_argument(
        "debug_folder", type=Path, nargs="?",
        default=root / "build" / "windows" / "package-debug",
        help="the folder of <binary>.debug files of the build that crashed "
        "(default: build/windows/package-debug of this checkout)")
    args = parser.parse_args(argv)
    try:
        data = args.dump.read_bytes()
    except OSError as error:
        print(f"crash-report: cannot read {args.dump}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 1
    try:
        dump = parse(data)
    except DumpError as error:
        print(f"crash-report: {args.dump}: {error}", file=sys.stderr)
        return 1
    symbolizer = Symbolizer(args.debug_folder, source_root=root)
    sys.stdout.write(format_report(dump, symbolizer))
    if dump.problems:
        print(f"crash-report: {args.dump} is damaged: "
              f"{'; '.join(dump.problems)}", file=sys.stderr)
        return 1
    return 0


def run() -> None:
    """The command's entry: never a traceback for a closed pipe or ^C."""
    sys.stdout.reconfigure(errors="replace")
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 1
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)
