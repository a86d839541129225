"""The minidump format: the header, the stream directory and the streams this
reader knows, read into a Dump.

The dump comes from a customer's machine, so every count, size and offset in it
is untrusted: each read is checked against the end of the file before it is
made, so a damaged dump ends in a DumpError or a problem listed in Dump.problems,
never in an exception of the reader itself, and no loop runs longer than the
file has bytes.
"""

import bisect
import functools
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from .bounded import Bytes, DumpError
from .codeview import (MAX_RECORD_BYTES, CodeView, UnknownRecord,
                       parse_code_view)

SIGNATURE = 0x504D444D  # "MDMP"
VERSION = 0xA793
HEADER_SIZE = 32
DIRECTORY_ENTRY_SIZE = 12

THREAD_LIST_STREAM = 3
MODULE_LIST_STREAM = 4
MEMORY_LIST_STREAM = 5
EXCEPTION_STREAM = 6
SYSTEM_INFO_STREAM = 7
MEMORY64_LIST_STREAM = 9
HANDLE_DATA_STREAM = 12
# The stacks the crash writer walked with dbghelp: the bytes "VELK".
STACK_STREAM = 0x4B4C4556
STACK_STREAM_VERSION = 1
# A hang dump's record of the hang (VELKO not responding, dumped while it ran
# on): the bytes "VHNG". Its exception record has the code HANG_CODE.
HANG_STREAM = 0x474E4856
HANG_STREAM_VERSION = 1
HANG_STREAM_SIZE = 16
HANG_CODE = 0x6048414E

STREAM_NAMES = {
    THREAD_LIST_STREAM: "thread list",
    MODULE_LIST_STREAM: "module list",
    MEMORY_LIST_STREAM: "memory list",
    MEMORY64_LIST_STREAM: "full memory list",
    EXCEPTION_STREAM: "exception",
    SYSTEM_INFO_STREAM: "system info",
    HANDLE_DATA_STREAM: "handle data",
    STACK_STREAM: "VELKO stack",
    HANG_STREAM: "VELKO hang",
}

THREAD_SIZE = 48
MODULE_SIZE = 108
MEMORY_DESCRIPTOR_SIZE = 16
EXCEPTION_STREAM_SIZE = 168
SYSTEM_INFO_SIZE = 56
MAX_EXCEPTION_PARAMETERS = 15

# An x64 CONTEXT record: where its general registers sit (Rax to R15 in the
# order of their numbers in unwind codes), then the instruction pointer.
CONTEXT_RAX = 0x78
CONTEXT_RSP = 0x98
CONTEXT_RIP = 0xF8
CONTEXT_REGISTERS_END = CONTEXT_RIP + 8
PROCESSOR_AMD64 = 9
PLATFORM_WIN32_NT = 2


@functools.lru_cache(maxsize=256)
def base_name(path: str) -> str:
    """A module's file name from its path. Modules sharing one name string
    (the cache is by string) cost one pass over it, not one per module."""
    return path.replace("/", "\\").rpartition("\\")[2]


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
    service_pack: str  # Windows; other systems put their version text here
    platform: int = PLATFORM_WIN32_NT


@dataclass
class Location:
    """Where a piece of the dump lies in the file (a context record)."""
    size: int
    rva: int


@dataclass
class Thread:
    id: int
    ip: Optional[int] = None  # from its registers, when the dump is x64
    context: Optional[Location] = None
    stack_start: int = 0  # the stack memory the thread entry names
    stack: Optional[Location] = None


@dataclass
class Module:
    name: str
    base: int
    size: int
    checksum: int
    timestamp: int
    # The build's CodeView record (GUID, age, PDB name; or an ELF build id),
    # when the dump has one of a kind this reader knows.
    code_view: Optional[CodeView] = None
    # Why a record the dump has is not read (of an unknown kind, too short).
    note: Optional[str] = None
    file_name: str = field(init=False)

    def __post_init__(self):
        self.file_name = base_name(self.name)

    def contains(self, address: int) -> bool:
        return self.base <= address < self.base + self.size


@dataclass
class ExceptionInfo:
    thread_id: int
    code: int
    flags: int
    address: int
    parameters: List[int]
    context: Optional[Location] = None  # the registers at the exception


@dataclass
class HangInfo:
    thread_id: int      # the UI thread
    milliseconds: int   # how long a message had waited for it
    threshold: int      # milliseconds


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
    hang: Optional[HangInfo] = None  # a hang dump's record of the hang
    memory_ranges: Optional[Tuple[int, int]] = None  # count, bytes
    # The memory the dump holds: (address, size, file offset), by address.
    memory: List[Tuple[int, int, int]] = field(default_factory=list)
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
        (HANG_STREAM, read_hang),
        (MEMORY_LIST_STREAM, read_memory_list),
        (MEMORY64_LIST_STREAM, read_memory64_list),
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
    dump.memory.sort()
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
    architecture, _, _, processors, _, major, minor, build, platform, \
        csd_rva = data.unpack("3HBB5I", 0, "system info")
    service_pack = ""
    if csd_rva:
        try:
            service_pack = raw.string(csd_rva, "service pack name")
        except DumpError as error:
            dump.problems.append(f"system info stream: {error}")
    dump.system = SystemInfo(architecture, processors, major, minor, build,
                             service_pack, platform)


def read_ip(raw: Bytes, size: int, rva: int, what: str) -> Optional[int]:
    """The instruction pointer of an x64 CONTEXT record (read in place: many
    threads may name one record)."""
    if size < CONTEXT_REGISTERS_END:
        return None
    raw.check(rva, size, what)
    return raw.u64(rva + CONTEXT_RIP, what)


def read_registers(raw: Bytes, context: Location, what: str) -> Dict[str, int]:
    """The general registers of an x64 CONTEXT record: rax ... r15 by name,
    and rip. DumpError when the record is short or outside the file."""
    if context.size < CONTEXT_REGISTERS_END:
        raise DumpError(f"{what}: {context.size} bytes, too short for an x64 "
                        f"context")
    raw.check(context.rva, context.size, what)
    values = raw.unpack("17Q", context.rva + CONTEXT_RAX, what)
    registers = dict(zip(REGISTER_NAMES, values))
    registers["rip"] = values[16]
    return registers


# The general registers by their number in x64 unwind codes.
REGISTER_NAMES = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                  "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]


def read_threads(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 4)
    count = data.u32(0, "thread count")
    check_count(count, THREAD_SIZE, stream.size - 4, "threads")
    x64 = dump.system is None or dump.system.architecture == PROCESSOR_AMD64
    for index in range(count):
        thread_id, stack_start, stack_size, stack_rva, context_size, \
            context_rva = data.unpack("I20xQ4I", 4 + index * THREAD_SIZE,
                                      "thread")
        thread = Thread(thread_id, context=Location(context_size, context_rva),
                        stack_start=stack_start,
                        stack=Location(stack_size, stack_rva))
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
        module = Module(name, base, size, checksum, timestamp)
        module.code_view = read_module_code_view(
            raw, data, 4 + index * MODULE_SIZE, module, dump)
        dump.modules.append(module)
    dump.modules.sort(key=lambda module: module.base)
    dump.module_bases = [module.base for module in dump.modules]


MODULE_CV_RECORD = 76  # its location descriptor in the module entry


def read_module_code_view(raw: Bytes, data: Bytes, entry: int, module: Module,
                          dump: Dump):
    """The module's CodeView record (its CvRecord), None when the dump has
    none; a damaged one is listed in the dump's problems, and one of an
    unknown kind or too short for its kind is the module's note (the record
    says nothing of the build, but the dump is whole)."""
    size, rva = data.unpack("II", entry + MODULE_CV_RECORD, "module")
    if size == 0:
        return None
    what = f"CodeView record of {module.file_name}"
    try:
        if size > MAX_RECORD_BYTES:
            raise DumpError(f"{what}: {size} bytes, more than the "
                            f"{MAX_RECORD_BYTES} a record may have")
        return parse_code_view(raw.take(rva, size, what), what)
    except UnknownRecord as error:
        module.note = str(error)
        return None
    except DumpError as error:
        dump.problems.append(f"module list stream: {error}")
        return None


def read_exception(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, EXCEPTION_STREAM_SIZE)
    thread_id, _, code, flags, _, address, count, _ = data.unpack(
        "4IQQII", 0, "exception")
    context_size, context_rva = data.unpack("II", 160, "exception context")
    parameters = list(data.unpack(f"{MAX_EXCEPTION_PARAMETERS}Q", 40,
                                  "exception parameters"))
    if count > MAX_EXCEPTION_PARAMETERS:
        dump.problems.append(
            f"exception stream: {count} parameters, more than the "
            f"{MAX_EXCEPTION_PARAMETERS} a record holds")
        count = MAX_EXCEPTION_PARAMETERS
    dump.exception = ExceptionInfo(thread_id, code, flags, address,
                                   parameters[:count],
                                   Location(context_size, context_rva))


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


def read_hang(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, HANG_STREAM_SIZE)
    version, thread_id, milliseconds, threshold = data.unpack(
        "4I", 0, "hang record")
    if version != HANG_STREAM_VERSION:
        raise DumpError(f"version {version}, this reader knows version "
                        f"{HANG_STREAM_VERSION}")
    dump.hang = HangInfo(thread_id, milliseconds, threshold)


def read_memory_list(raw: Bytes, stream: Stream, dump: Dump) -> None:
    data = stream_bytes(raw, stream, 4)
    count = data.u32(0, "range count")
    check_count(count, MEMORY_DESCRIPTOR_SIZE, stream.size - 4,
                "memory ranges")
    total = 0
    for index in range(count):
        start, size, rva = data.unpack(
            "QII", 4 + index * MEMORY_DESCRIPTOR_SIZE, "memory range")
        total += size
        if size and rva + size <= len(raw.data):
            dump.memory.append((start, size, rva))
    dump.memory_ranges = (count, total)


def read_memory64_list(raw: Bytes, stream: Stream, dump: Dump) -> None:
    """A full dump's memory: the ranges' bytes follow each other from one
    offset on."""
    data = stream_bytes(raw, stream, 16)
    count, rva = data.unpack("QQ", 0, "full memory header")
    check_count(count, 16, stream.size - 16, "memory ranges")
    total = 0
    for index in range(count):
        start, size = data.unpack("QQ", 16 + index * 16, "memory range")
        if rva + size > len(raw.data):
            raise DumpError(f"range {index} ({size} bytes at offset {rva:#x}) "
                            f"runs past the end of the file "
                            f"({len(raw.data)} bytes)")
        if size:
            dump.memory.append((start, size, rva))
        rva += size
        total += size
    count_before, total_before = dump.memory_ranges or (0, 0)
    dump.memory_ranges = (count_before + count, total_before + total)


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
