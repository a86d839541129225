"""Walks a thread's stack from its registers and the stack memory in the
dump, with the x64 unwind data (.pdata and .xdata) of the modules whose PE
files are at hand, and by scanning the stack for return addresses where no
unwind data is (system libraries, or a frame whose unwind went wrong).

Each frame says how it was found: "context" (the registers), "unwind" (the
unwind data of the frame below it) or "scan" (a stack slot that points into a
module's code: a likely return address, not a certain one). A frame stopped
in an epilog is unwound by doing the rest of the epilog (epilog.py), one
stopped elsewhere by undoing what its prolog did.

Every thread whose stack the dump holds is walked. Work is bounded: at most
MAX_FRAMES frames a thread, unwind data chains of MAX_CHAIN, scans of
SCAN_WORDS stack slots, and for all threads together a budget of steps (a
frame, an unwind code, a stack slot scanned) that grows with the dump's
size, so many threads naming one stack cost no more than the file's bytes
allow; a walk the budget cut says so."""

from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set

from .bounded import Bytes, DumpError
from .epilog import epilog_at
from .memory import Memory
from .minidump import (PROCESSOR_AMD64, REGISTER_NAMES, Dump, Module,
                       read_registers)
from .pe import PeImage

MAX_FRAMES = 256
MAX_CHAIN = 32
SCAN_WORDS = 2048  # 16 KB of stack between two frames found by scanning
# The steps of all walks of one dump (a step per frame, per unwind code and
# per stack slot scanned), linear in its size: about a hundred times what
# the walks of a dump take (an idle VELKO's four threads under Wine, 758 KB:
# 451 steps), and a fraction of a second of work.
BUDGET_BASE_STEPS = 1 << 14
BUDGET_STEPS_PER_KB = 128

# Unwind operation codes.
PUSH_NONVOL, ALLOC_LARGE, ALLOC_SMALL, SET_FPREG = 0, 1, 2, 3
SAVE_NONVOL, SAVE_NONVOL_FAR, EPILOG, SPARE = 4, 5, 6, 7
SAVE_XMM128, SAVE_XMM128_FAR, PUSH_MACHFRAME = 8, 9, 10
CHAINED_INFO = 0x4

REGISTERS = REGISTER_NAMES


@dataclass
class Frame:
    address: int
    found_by: str  # "context", "unwind" or "scan"


class UnwindFailed(Exception):
    pass


class BudgetSpent(Exception):
    """The walks' budget of steps ran out."""


@dataclass
class Walks:
    """The stacks this reader walked, by thread id, the first thread walked
    (the crashing one, else the thread list's first) first."""
    frames: Dict[int, List[Frame]] = field(default_factory=dict)
    # Threads whose stack pointer points at no memory of the dump.
    no_stack: Set[int] = field(default_factory=set)
    # The thread whose walk the budget cut (later ones were not walked).
    cut: Optional[int] = None
    budget: int = 0


class Unwinder:
    """image_for(module) gives the module's PeImage, or None when no PE file
    of it is at hand."""

    def __init__(self, dump: Dump, memory: Memory,
                 image_for: Callable[[Module], Optional[PeImage]],
                 budget: int = BUDGET_BASE_STEPS):
        self.dump = dump
        self.memory = memory
        self.image_for = image_for
        self.steps_left = budget

    def spend(self, steps: int) -> None:
        self.steps_left -= steps
        if self.steps_left < 0:
            raise BudgetSpent()

    def walk(self, registers: Dict[str, int]) -> List[Frame]:
        """The frames from the registers on; BudgetSpent (with the frames
        found so far as its argument) when the budget ran out."""
        frames = [Frame(registers["rip"], "context")]
        try:
            self._walk(dict(registers), frames)
        except BudgetSpent:
            raise BudgetSpent(frames)
        return frames

    def _walk(self, registers: Dict[str, int], frames: List[Frame]) -> None:
        while len(frames) < MAX_FRAMES:
            self.spend(1)
            rip, rsp = registers["rip"], registers["rsp"]
            module = self.dump.module_at(rip)
            image = self.image_for(module) if module else None
            try:
                if image is None:
                    raise UnwindFailed("no unwind data")
                caller = self.unwind(image, rip - module.base, registers)
            except UnwindFailed:
                caller = None
            if caller is not None and self.plausible(caller, rsp):
                registers = caller
                frames.append(Frame(registers["rip"], "unwind"))
                continue
            # Scan on from the stack pointer of the frame that failed.
            found = self.scan(rsp)
            if found is None:
                break
            slot, address = found
            registers = dict(registers, rip=address, rsp=slot + 8)
            frames.append(Frame(address, "scan"))

    def plausible(self, caller: Dict[str, int], rsp: int) -> bool:
        """The stack only grows back up, and the caller runs in a module."""
        return caller["rsp"] > rsp and caller["rip"] != 0 and \
            self.dump.module_at(caller["rip"]) is not None

    def scan(self, rsp: int) -> Optional[tuple]:
        """The first stack slot from rsp on that holds a likely return
        address: (slot address, return address)."""
        for index in range(SCAN_WORDS):
            self.spend(1)
            slot = rsp + 8 * index
            value = self.memory.u64(slot)
            if value is None:
                return None
            if self.returns_into_code(value):
                return slot, value
        return None

    def returns_into_code(self, address: int) -> bool:
        module = self.dump.module_at(address)
        if module is None or address == module.base:
            return False
        image = self.image_for(module)
        if image is None:  # a system library: any address in its image
            return True
        rva = address - module.base
        if not image.executable(rva):
            return False
        before = image.read(rva - 7, 7) if rva >= 7 else None
        return before is None or follows_call(before)

    def unwind(self, image: PeImage, rva: int,
               registers: Dict[str, int]) -> Optional[Dict[str, int]]:
        """The caller's registers, from the unwind data of the function at
        the RVA; None when the data has nothing for it."""
        function = image.function_at(rva)
        if function is None:  # a leaf: the return address is on top
            return self.pop_return(dict(registers))
        epilog = epilog_at(image, rva, function)
        if epilog is not None:
            return self.finish_epilog(epilog, dict(registers))
        caller = dict(registers)
        offset = rva - function[0]
        machine_frame = False
        for depth in range(MAX_CHAIN):
            version, flags, count, frame, codes = read_unwind_info(
                image, function[2])
            self.spend(1 + count)
            # Only the first function's prolog may be partly done.
            done = offset if depth == 0 else None
            machine_frame = self.apply(codes, frame, done, version,
                                       caller) or machine_frame
            if not flags & CHAINED_INFO:
                break
            chained = image.read(function[2] + 4 + 2 * (count + count % 2), 12)
            if chained is None:
                raise UnwindFailed("chained unwind info outside the file")
            function = tuple(int.from_bytes(chained[i:i + 4], "little")
                             for i in (0, 4, 8))
        else:
            raise UnwindFailed("unwind info chained too deep")
        return caller if machine_frame else self.pop_return(caller)

    def finish_epilog(self, steps: list,
                      caller: Dict[str, int]) -> Dict[str, int]:
        """Does what the epilog has left to do: set rsp, pop, return."""
        for kind, value, displacement in steps:
            if kind == "add":
                caller["rsp"] += value
            elif kind == "lea":
                caller["rsp"] = caller[REGISTERS[value]] + displacement
            else:
                caller[REGISTERS[value]] = self.read(caller["rsp"])
                caller["rsp"] += 8
        return self.pop_return(caller)

    def apply(self, codes: bytes, frame: int, done: Optional[int],
              version: int, caller: Dict[str, int]) -> bool:
        """Undoes the prolog operations the codes describe, in place on
        `caller`; True when one was a machine frame (which sets rip)."""
        frame_register, frame_offset = frame & 0xF, (frame >> 4) * 16
        # Saves are at offsets from the frame: the frame register's value
        # less its offset once the prolog set it, else the stack pointer.
        base = caller["rsp"]
        if frame_register and any(
                op == SET_FPREG and (done is None or code_offset <= done)
                for code_offset, op, _ in iterate(codes, version)):
            base = caller[REGISTERS[frame_register]] - frame_offset
        machine = False
        index = 0
        while index < len(codes) // 2:
            code_offset, op_info = codes[2 * index], codes[2 * index + 1]
            op, info = op_info & 0xF, op_info >> 4
            slots = operation_slots(op, info, version)
            if index + slots > len(codes) // 2:
                raise UnwindFailed("unwind codes cut short")

            def extra(size: int, at: int = 2 * index + 2) -> int:
                return int.from_bytes(codes[at:at + size], "little")
            index += slots
            if done is not None and code_offset > done:
                continue  # not done yet when the thread stopped
            if op == PUSH_NONVOL:
                caller[REGISTERS[info]] = self.read(caller["rsp"])
                caller["rsp"] += 8
            elif op == ALLOC_LARGE:
                caller["rsp"] += extra(2) * 8 if info == 0 else extra(4)
            elif op == ALLOC_SMALL:
                caller["rsp"] += info * 8 + 8
            elif op == SET_FPREG:
                caller["rsp"] = base
            elif op == SAVE_NONVOL:
                caller[REGISTERS[info]] = self.read(base + extra(2) * 8)
            elif op == SAVE_NONVOL_FAR:
                caller[REGISTERS[info]] = self.read(base + extra(4))
            elif op == PUSH_MACHFRAME:
                top = caller["rsp"] + (8 if info else 0)
                caller["rip"] = self.read(top)
                caller["rsp"] = self.read(top + 24)
                machine = True
            # SAVE_XMM128(_FAR) restore no general register; EPILOG codes
            # describe epilogues, of no use here.
        return machine

    def pop_return(self, caller: Dict[str, int]) -> Dict[str, int]:
        caller["rip"] = self.read(caller["rsp"])
        caller["rsp"] += 8
        return caller

    def read(self, address: int) -> int:
        value = self.memory.u64(address & (2 ** 64 - 1))
        if value is None:
            raise UnwindFailed(f"no memory at {address:#x} in the dump")
        return value


def read_unwind_info(image: PeImage, rva: int) -> tuple:
    """An UNWIND_INFO's version, flags, code count, frame byte and codes."""
    info = image.read(rva, 4)
    if info is None:
        raise UnwindFailed("unwind info outside the file")
    version_flags, _, count, frame = info
    version, flags = version_flags & 7, version_flags >> 3
    if version not in (1, 2):
        raise UnwindFailed(f"unwind info version {version}")
    codes = image.read(rva + 4, 2 * count)
    if codes is None:
        raise UnwindFailed("unwind codes outside the file")
    return version, flags, count, frame, codes


def operation_slots(op: int, info: int, version: int) -> int:
    """How many 2-byte slots an unwind operation takes."""
    if op in (PUSH_NONVOL, ALLOC_SMALL, SET_FPREG, PUSH_MACHFRAME):
        return 1
    if op == ALLOC_LARGE:
        if info > 1:
            raise UnwindFailed(f"large allocation of kind {info}")
        return 2 if info == 0 else 3
    if op in (SAVE_NONVOL, SAVE_XMM128):
        return 2
    if op in (SAVE_NONVOL_FAR, SAVE_XMM128_FAR):
        return 3
    if op == EPILOG and version == 2:
        return 1
    raise UnwindFailed(f"unknown unwind operation {op}")


def iterate(codes: bytes, version: int):
    """(code offset, operation, info) of each operation."""
    index = 0
    while index < len(codes) // 2:
        code_offset, op_info = codes[2 * index], codes[2 * index + 1]
        op, info = op_info & 0xF, op_info >> 4
        yield code_offset, op, info
        index += operation_slots(op, info, version)


def follows_call(before: bytes) -> bool:
    """Whether the 7 bytes before an address end in a call instruction: a
    relative call (E8 rel32), or an indirect one (FF /2, optionally after a
    REX prefix) of 2 to 7 bytes."""
    if before[2] == 0xE8:
        return True
    for length in range(2, 8):
        start = 7 - length
        if before[start] != 0xFF:
            continue
        modrm = before[start + 1]
        if (modrm >> 3) & 7 != 2:
            continue
        mod, rm = modrm >> 6, modrm & 7
        size = 2
        if mod == 0 and rm == 5:
            size += 4  # rip-relative
        elif mod == 1:
            size += 1
        elif mod == 2:
            size += 4
        if mod != 3 and rm == 4:
            size += 1  # a SIB byte
            if mod == 0 and before[start + 2] & 7 == 5:
                size += 4
        if size == length:
            return True
    return False


def walk_threads(dump: Dump, data: bytes,
                 image_for: Callable[[Module], Optional[PeImage]],
                 skip: Optional[Set[int]] = None) -> Walks:
    """Walks the stack of every thread whose registers the dump holds (but
    those in `skip`: walked by VELKO's writer) from its registers: the
    thread the exception happened on first, from the exception record's
    registers (the ones at the fault; the thread list's are where the
    thread was when the dump was written), then the thread list's in its
    order. Nothing when the dump is not of an x64 process."""
    walks = Walks()
    if dump.system is not None and dump.system.architecture != \
            PROCESSOR_AMD64:
        return walks
    raw = Bytes(data)
    memory = Memory(data, dump.memory + thread_stacks(dump, data))
    walks.budget = BUDGET_BASE_STEPS + BUDGET_STEPS_PER_KB * (len(data) >> 10)
    unwinder = Unwinder(dump, memory, image_for, walks.budget)
    for thread_id, contexts in thread_contexts(dump):
        if thread_id in walks.frames or thread_id in walks.no_stack or \
                thread_id in (skip or ()):
            continue
        registers = first_registers(raw, contexts)
        if registers is None:
            continue
        if memory.read(registers["rsp"] & (2 ** 64 - 1), 8) is None:
            walks.no_stack.add(thread_id)
        elif walks.cut is None:
            try:
                walks.frames[thread_id] = unwinder.walk(registers)
            except BudgetSpent as spent:
                walks.frames[thread_id] = spent.args[0]
                walks.cut = thread_id
    return walks


def thread_contexts(dump: Dump):
    """(thread id, its context records, the best first): the exception's
    thread, then each thread of the list."""
    threads = {thread.id: thread for thread in dump.threads}
    if dump.exception is not None:
        thread = threads.get(dump.exception.thread_id)
        yield dump.exception.thread_id, [dump.exception.context] + (
            [thread.context] if thread is not None else [])
    for thread in dump.threads:
        yield thread.id, [thread.context]


def first_registers(raw: Bytes, contexts: list) -> Optional[Dict[str, int]]:
    """The registers of the first readable x64 context of the list."""
    for context in contexts:
        if context is None:
            continue
        try:
            return read_registers(raw, context, "context")
        except DumpError:
            continue
    return None


def thread_stacks(dump: Dump, data: bytes) -> list:
    """The threads' own stacks as memory ranges, where the memory list lacks
    them (each range once, however many threads name it)."""
    ranges = set()
    for thread in dump.threads:
        if thread.stack and thread.stack.size and \
                thread.stack.rva + thread.stack.size <= len(data):
            ranges.add((thread.stack_start, thread.stack.size,
                        thread.stack.rva))
    known = Memory(data, dump.memory)
    return sorted(entry for entry in ranges
                  if known.read(entry[0], 1) is None)
