"""The printed report: the exception, the crashing thread's stack, the other
threads, the modules and what else the dump holds."""

import datetime
from typing import Dict, List, Optional, Tuple

from binary_readers.minidump import (HANG_CODE, PLATFORM_WIN32_NT, Dump,
                                     ExceptionInfo, HangInfo, Module, Thread)
from binary_readers.unwind import Frame, Walks

from .symbols import Location, Symbolizer

EXCEPTION_NAMES = {
    HANG_CODE: "VELKO not responding (hang dump)",
    0x40000015: "STATUS_FATAL_APP_EXIT",
    0x406D1388: "MSVC thread name",
    0x4000001F: "STATUS_WX86_BREAKPOINT",
    0x80000001: "EXCEPTION_GUARD_PAGE",
    0x80000002: "EXCEPTION_DATATYPE_MISALIGNMENT",
    0x80000003: "EXCEPTION_BREAKPOINT",
    0x80000004: "EXCEPTION_SINGLE_STEP",
    0xC0000005: "EXCEPTION_ACCESS_VIOLATION",
    0xC0000006: "EXCEPTION_IN_PAGE_ERROR",
    0xC0000008: "EXCEPTION_INVALID_HANDLE",
    0xC000000D: "STATUS_INVALID_PARAMETER",
    0xC0000017: "STATUS_NO_MEMORY",
    0xC000001D: "EXCEPTION_ILLEGAL_INSTRUCTION",
    0xC0000022: "STATUS_ACCESS_DENIED",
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
    0xC0000135: "STATUS_DLL_NOT_FOUND",
    0xC0000138: "STATUS_ORDINAL_NOT_FOUND",
    0xC0000139: "STATUS_ENTRYPOINT_NOT_FOUND",
    0xC0000142: "STATUS_DLL_INIT_FAILED",
    0xC000013A: "STATUS_CONTROL_C_EXIT",
    0xC0000194: "STATUS_POSSIBLE_DEADLOCK",
    0xC000007B: "STATUS_INVALID_IMAGE_FORMAT",
    0xC000026B: "STATUS_DLL_INIT_FAILED_LOGOFF",
    0xC0000374: "STATUS_HEAP_CORRUPTION",
    0xC0000409: "STATUS_STACK_BUFFER_OVERRUN (fail-fast)",
    0xC0000417: "STATUS_INVALID_CRUNTIME_PARAMETER",
    0xC0000420: "STATUS_ASSERTION_FAILURE",
    0xC0000602: "STATUS_FAIL_FAST_EXCEPTION",
    0xC06D007E: "MSVC delay-load: module not found",
    0xC06D007F: "MSVC delay-load: procedure not found",
    0xE06D7363: "MSVC C++ exception",
    0x20474343: "GCC C++ exception",
    0x21474343: "GCC C++ unwind",
    0x22474343: "GCC C++ forced unwind",
}
ACCESS_KINDS = {0: "read from", 1: "write to", 8: "execute at"}

# MINIDUMP_SYSTEM_INFO's PlatformId: Windows' own, and those Breakpad-style
# writers use for the systems they dump.
PLATFORMS = {
    0: "Win32s", 1: "Windows 9x", PLATFORM_WIN32_NT: "Windows",
    3: "Windows CE", 0x8000: "Unix", 0x8101: "macOS", 0x8102: "iOS",
    0x8201: "Linux", 0x8202: "Solaris", 0x8203: "Android", 0x8204: "PS3",
    0x8205: "Native Client", 0x8206: "Fuchsia",
}

# A module name is printed with at most this many characters.
MAX_NAME_CHARS = 260

OTHER_THREAD_FRAMES = 3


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

    def describe(self, address: int, lookup: int,
                 marker: str = "") -> List[str]:
        """The frame at `address` (source line found at `lookup`): one line,
        then one more per function it was inlined into."""
        module = self.dump.module_at(address)
        place = (f"{short(module.file_name)}+{address - module.base:#x}"
                 if module else "(no module)")
        locations = self.locations.get(lookup, [])
        if not locations:
            return [f"{hex64(address)}  {place}{marker}"]
        first, *callers = locations
        return ([f"{hex64(address)}  {place}  {first}{marker}"] +
                [f"    inlined into {caller}" for caller in callers])


def short(name: str) -> str:
    if len(name) <= MAX_NAME_CHARS:
        return name
    return name[:MAX_NAME_CHARS] + f"... ({len(name)} characters)"


def system_line(system) -> str:
    """Where the dump was written: the system by its platform, never calling
    another system Windows."""
    arch = {0: "x86", 5: "arm", 9: "x64", 12: "arm64"}.get(
        system.architecture, f"architecture {system.architecture}")
    platform = PLATFORMS.get(system.platform,
                             f"an unknown system (platform "
                             f"{system.platform:#x})")
    version = f"{system.major}.{system.minor}.{system.build}"
    text = short(system.service_pack.strip())
    if system.platform in (0, 1, PLATFORM_WIN32_NT, 3):
        where = f"{platform} {version}{' ' + text if text else ''}"
    else:  # other systems say their version in the text, if anywhere
        where = f"{platform} {version}{' (' + text + ')' if text else ''}"
    return f" on {where}, {arch}, {system.processors} processors"


def lookup_address(index: int, address: int) -> int:
    """Frame 0 is where the thread was; a later frame is a return address, the
    instruction after the call, which may already belong to the next line or
    function, so its line is the one of the byte before it."""
    return address - 1 if index > 0 and address > 0 else address


# What other systems' dumps (Breakpad's layout) record as the exception code:
# a signal on Linux and Android, a Mach exception type on macOS and iOS.
SIGNALS = {4: "SIGILL", 5: "SIGTRAP", 6: "SIGABRT", 7: "SIGBUS", 8: "SIGFPE",
           11: "SIGSEGV", 31: "SIGSYS"}
MACH_EXCEPTIONS = {1: "EXC_BAD_ACCESS", 2: "EXC_BAD_INSTRUCTION",
                   3: "EXC_ARITHMETIC", 5: "EXC_SOFTWARE",
                   6: "EXC_BREAKPOINT", 10: "EXC_CRASH", 11: "EXC_RESOURCE",
                   12: "EXC_GUARD"}


def platform_name(dump: Dump) -> str:
    platform = dump.system.platform if dump.system else PLATFORM_WIN32_NT
    return PLATFORMS.get(platform, f"platform {platform:#x}")


def exception_summary(exception: ExceptionInfo,
                      platform: int = PLATFORM_WIN32_NT) -> str:
    if platform in (0x8201, 0x8203):
        name = SIGNALS.get(exception.code, "unknown signal")
        return f"{exception.code} {name}"
    if platform in (0x8101, 0x8102):
        name = MACH_EXCEPTIONS.get(exception.code, "unknown exception type")
        return f"{exception.code} {name}"
    if platform not in (0, 1, PLATFORM_WIN32_NT, 3):
        return f"{exception.code:#x} (a code of a system this reader does " \
            f"not know)"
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


# A debugger that breaks into a process (Wine's, procdump, WinDbg) makes a
# thread of its own that raises a breakpoint in ntdll (DbgUiRemoteBreakin,
# DbgBreakPoint), started by kernel32 and ntdll alone.
BREAKPOINT = 0x80000003
SYSTEM_THREAD_MODULES = ("ntdll.dll", "kernel32.dll", "kernelbase.dll")


def is_break_in(dump: Dump, stack: Optional[List[Frame]]) -> bool:
    """Whether the dump's exception is a debugger's break-in: a breakpoint
    in ntdll on a thread none of whose frames is in other code."""
    if dump.exception is None or dump.exception.code != BREAKPOINT or \
            not stack:
        return False
    places = [dump.module_at(address) for address in
              [dump.exception.address] + [frame.address for frame in stack]]
    return places[0] is not None and \
        places[0].file_name.lower() == "ntdll.dll" and \
        all(module is not None and
            module.file_name.lower() in SYSTEM_THREAD_MODULES
            for module in places)


def hang_of(dump: Dump) -> Optional[HangInfo]:
    """What a hang dump says of the hang, from its hang record or else from
    its exception record; None for any other dump."""
    if dump.hang is not None:
        return dump.hang
    exception = dump.exception
    if exception is None or exception.code != HANG_CODE or \
            (dump.system and dump.system.platform != PLATFORM_WIN32_NT):
        return None
    waited, threshold = (exception.parameters + [0, 0])[:2]
    return HangInfo(exception.thread_id, waited, threshold)


def seconds(milliseconds: int) -> str:
    return f"{milliseconds / 1000:.1f} s"


def hang_summary(hang: HangInfo) -> List[str]:
    waited = (f"a message had waited {seconds(hang.milliseconds)} for its UI "
              f"thread" if hang.milliseconds else
              "its UI thread took no message waiting for it")
    threshold = (f" (threshold {seconds(hang.threshold)})"
                 if hang.threshold else "")
    return [f"VELKO was not responding: {waited} when this dump was "
            f"written{threshold}.",
            "A hang dump: VELKO was not stopped, and the UI thread's stack "
            "below is where it stood."]


def format_report(dump: Dump, symbolizer: Optional[Symbolizer],
                  walks: Optional[Walks] = None) -> str:
    """walks: the stacks this reader walked (unwind.walk_threads), shown for
    the threads the dump holds none of walked by VELKO's writer."""
    walks = walks or Walks()
    frames = Frames(dump, symbolizer)
    hang = hang_of(dump)
    crashing_id = dump.exception.thread_id if dump.exception else \
        (hang.thread_id if hang else None)
    writer = {thread_id: [Frame(address, "writer") for address in stack]
              for thread_id, stack in (dump.stacks or {}).items()}
    stacks = {thread_id: stack for thread_id, stack in walks.frames.items()
              if thread_id not in writer}
    walked = set(stacks)
    stacks.update(writer)
    break_in = is_break_in(dump, stacks.get(crashing_id))
    first = None  # without an exception, the first thread walked
    if crashing_id is None and walks.frames:
        first = next(iter(walks.frames))
    # The thread list's threads, then any the stack stream alone names.
    others = [thread for thread in dump.threads
              if thread.id not in (crashing_id, first)]
    listed = {thread.id for thread in dump.threads}
    others += [Thread(thread_id) for thread_id in writer
               if thread_id not in listed and thread_id != crashing_id]

    def shown(thread_id: int) -> List[Frame]:
        stack = stacks.get(thread_id, [])
        full = break_in or thread_id in (crashing_id, first)
        return stack if full else stack[:OTHER_THREAD_FRAMES]
    lookups = [dump.exception.address] if dump.exception else []
    for thread_id in stacks:
        lookups += [lookup_address(i, frame.address)
                    for i, frame in enumerate(shown(thread_id))]
    lookups += [thread.ip for thread in others
                if thread.ip and thread.id not in stacks]
    frames.prepare(lookups)

    out = []
    line = f"Dump written {utc(dump.timestamp)}"
    if dump.system:
        line += system_line(dump.system)
    out.append(line)
    if dump.system and dump.system.platform != PLATFORM_WIN32_NT:
        out.append(f"Note: a dump of another system ({platform_name(dump)}): "
                   f"its modules are not PE files, so frames are shown as "
                   f"module+offset")
    if symbolizer is not None:
        out += [f"Note: {note}" for note in symbolizer.notes]
    if walks.cut is not None:
        out.append(f"Note: the reader's stack walks stopped at their budget "
                   f"of {walks.budget} steps (it grows with the dump's size) "
                   f"in thread {walks.cut}: its stack is cut there, and the "
                   f"threads after it are not walked")

    out.append("")
    if hang:
        out += hang_summary(hang)
    if dump.exception:
        exception = dump.exception
        platform = dump.system.platform if dump.system else \
            PLATFORM_WIN32_NT
        out.append(f"Exception {exception_summary(exception, platform)}")
        where = frames.describe(exception.address, exception.address)
        out.append(f"  at {where[0]}")
        out += ["  " + extra for extra in where[1:]]
    elif not hang:
        out.append("Exception: none recorded")
    if break_in:
        out.append(f"A debugger's break-in, not a crash: the debugger that "
                   f"wrote the dump stopped the process with a breakpoint on "
                   f"a thread of its own ({crashing_id}); every thread is "
                   f"shown in full")

    out.append("")
    if first is not None:
        out.append(f"Thread {first} (no exception recorded: the first "
                   f"thread), walked by this reader:")
        out += format_frames(frames, stacks[first])
        out.append("")
    if crashing_id is not None:
        kind = "Break-in" if break_in else "Crashing"
        if hang:
            kind = "UI"
        out.append(f"{kind} thread {crashing_id}"
                   f"{' (not responding)' if hang else ''}:")
        stack = stacks.get(crashing_id)
        if stack is None:
            out.append(f"  {missing_stack(dump, walks, crashing_id)}; the "
                       f"exception address is above")
        else:
            if crashing_id in walked:
                out.append("  (walked by this reader from the registers and "
                           "stack memory in the dump; \"scanned\": a likely "
                           "return address found on the stack)")
            out += format_frames(frames, stack)

    if others:
        out.append("")
        out.append(f"Other threads ({len(others)}):")
        for thread in others:
            stack = stacks.get(thread.id)
            if stack is not None:
                top = (f", top {OTHER_THREAD_FRAMES}"
                       if len(shown(thread.id)) < len(stack) else "")
                by = ", walked by this reader" if thread.id in walked else ""
                out.append(f"  thread {thread.id}: {len(stack)} frames"
                           f"{top}{by}")
                out += ["  " + text for text in
                        format_frames(frames, shown(thread.id))]
                continue
            why = missing_stack(dump, walks, thread.id)
            where = (f", at {frames.describe(thread.ip, thread.ip)[0]}"
                     if thread.ip is not None else "")
            out.append(f"  thread {thread.id}: {why}{where}")

    out.append("")
    out.append(f"Modules ({len(dump.modules)}):")
    if dump.modules:
        out.append(f"  {'base':18}  {'size':10}  {'PE timestamp':34}  name  "
                   f"debug file and identifier  [symbols]")
    for module in dump.modules:
        status = symbolizer.match(module).status if symbolizer else "-"
        out.append(f"  {hex64(module.base)}  {module.size:#010x}  "
                   f"{module.timestamp:#010x} {utc(module.timestamp):23}  "
                   f"{short(module.file_name)}  {debug_identifier(module)}  "
                   f"[{status}]")
        if module.note:
            out.append(f"    note: {module.note}; no debug identifier")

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


def missing_stack(dump: Dump, walks: Walks, thread_id: int) -> str:
    """Why a thread has no stack in the report."""
    if thread_id in walks.no_stack:
        return "stack not recorded: the dump holds no memory at its " \
            "stack pointer"
    if walks.cut is not None:
        return "stack not walked: the reader's budget ran out before it"
    if dump.stacks is not None:
        return "stack not recorded: the VELKO stack stream has no entry " \
            "for it, and the dump no x64 registers to walk it from"
    return "stack not recorded: the dump holds no VELKO stack stream, and " \
        "no x64 registers to walk it from"


def debug_identifier(module: Module) -> str:
    """The debug file and identifier a symbol store files the module's
    symbols under ("VELKO.pdb 0123...1"), "-" when the dump has none. An ELF
    module's debug file is its own file name (as Breakpad names it), and its
    whole build id follows in lower-case hex."""
    record = module.code_view
    if record is None:
        return "-"
    if record.kind == "BpEL":
        return (f"{short(module.file_name)} {record.identifier} (build id "
                f"{short(record.build_id.hex())})")
    return f"{short(record.pdb_file)} {record.identifier}"


def format_frames(frames: Frames, stack: List[Frame]) -> List[str]:
    lines = []
    for index, frame in enumerate(stack):
        marker = "  (scanned)" if frame.found_by == "scan" else ""
        first, *rest = frames.describe(
            frame.address, lookup_address(index, frame.address), marker)
        lines.append(f"  #{index:<2} {first}")
        lines += ["      " + text for text in rest]
    return lines
