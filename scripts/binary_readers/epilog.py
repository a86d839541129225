"""Whether a frame's instruction pointer is inside its function's epilog,
told by the instructions from it on, as the x64 unwinding rules allow an
epilog to be written: an optional `add rsp, imm8/imm32` or, in a function
with a frame register, `lea rsp, [frame register + disp8/disp32]` (that
register only, as the function's UNWIND_INFO names it); then `pop` of 64-bit
registers (with an optional REX prefix; never rsp); then `ret`, `rep ret`, or
a `jmp` that leaves the function: a direct one (E9 rel32, EB rel8) whose
target is outside it, `jmp qword ptr [rip+disp32]` (FF 25, the tail call
through an import's address) or a register-indirect `jmp reg` with REX.W
(REX.W FF /4, mod 11: the form compilers mark an indirect tail call with; the
same jump without REX.W is a switch's jump inside the function). Code of any
other form is the function's body or prolog, whose unwind codes then apply.
In an epilog the prolog's work is partly undone already, so the caller is
found by doing the rest of the epilog, not by undoing the prolog."""

from typing import List, Optional, Tuple

# An add or lea (8 bytes), sixteen pops with REX (32), a jmp (7).
EPILOG_BYTES = 64

REX_W, REX_WB = 0x48, 0x49
RSP = 4
# The bytes an epilog can start with: a REX prefix (of an add, lea, pop or
# jmp), a pop, ret, rep, jmp rel32, jmp rel8, jmp through FF /4.
FIRST_BYTES = frozenset(list(range(0x40, 0x50)) + list(range(0x58, 0x60)) +
                        [0xC3, 0xF3, 0xE9, 0xEB, 0xFF])

Step = Tuple[str, int, int]  # ("add", amount, 0), ("lea", register,
# displacement) or ("pop", register, 0); a return follows the last


def signed(data: bytes) -> int:
    return int.from_bytes(data, "little", signed=True)


def stack_adjustment(code: bytes, frame_register: int
                     ) -> Tuple[Optional[Step], int]:
    """The epilog's first instruction when it sets rsp: (step, its length),
    else (None, 0)."""
    if code[:3] == bytes([REX_W, 0x83, 0xC4]) and len(code) >= 4:
        return ("add", signed(code[3:4]), 0), 4
    if code[:3] == bytes([REX_W, 0x81, 0xC4]) and len(code) >= 7:
        return ("add", signed(code[3:7]), 0), 7
    if len(code) < 4 or code[0] not in (REX_W, REX_WB) or code[1] != 0x8D \
            or not frame_register:
        return None, 0
    modrm = code[2]
    mod, reg, rm = modrm >> 6, (modrm >> 3) & 7, modrm & 7
    if mod not in (1, 2) or reg != RSP:
        return None, 0
    at = 3
    if rm == 4:  # a SIB byte: only a base register, no index
        if code[3] != 0x24:
            return None, 0
        at = 4
    base = rm | (code[0] & 1) << 3
    size = 1 if mod == 1 else 4
    if base != frame_register or len(code) < at + size:
        return None, 0
    return ("lea", base, signed(code[at:at + size])), at + size


def leaves_function(code: bytes, rva: int, begin: int, end: int) -> bool:
    """Whether the code is `ret`, `rep ret` or a jmp out of [begin, end)."""
    if code[:1] == b"\xC3" or code[:2] == b"\xF3\xC3":
        return True
    if code[:1] == b"\xE9" and len(code) >= 5:
        target = rva + 5 + signed(code[1:5])
        return not begin <= target < end
    if code[:1] == b"\xEB" and len(code) >= 2:
        target = rva + 2 + signed(code[1:2])
        return not begin <= target < end
    rex = code[0] if code[:1] and 0x40 <= code[0] <= 0x4F else 0
    if rex:
        code = code[1:]
    if len(code) < 2 or code[0] != 0xFF:
        return False
    if code[1] == 0x25:  # jmp qword ptr [rip+disp32]
        return len(code) >= 6
    # mod 11, reg 100: jmp to a register, an epilog's only with REX.W.
    return code[1] >> 3 == 0b11100 and bool(rex & 0x8)


def parse_epilog(code: bytes, rva: int, begin: int, end: int,
                 frame_register: int) -> Optional[List[Step]]:
    """The steps of the epilog that starts at `code` (the bytes at RVA `rva`
    of a function spanning [begin, end)), or None when the code is no
    epilog."""
    if not code or code[0] not in FIRST_BYTES:
        return None  # most code: told at its first byte
    step, at = stack_adjustment(code, frame_register)
    steps = [step] if step else []
    while at < len(code):
        rex = code[at] if 0x40 <= code[at] <= 0x4F else None
        op_at = at + (rex is not None)
        if op_at >= len(code) or not 0x58 <= code[op_at] <= 0x5F:
            break
        register = (code[op_at] - 0x58) | ((rex or 0) & 1) << 3
        if register == RSP:
            return None  # no prolog pushes the stack pointer
        steps.append(("pop", register, 0))
        at = op_at + 1
    if leaves_function(code[at:], rva + at, begin, end):
        return steps
    return None


class FunctionEpilogs:
    """Whether an RVA of one function (its RUNTIME_FUNCTION: begin, end,
    unwind info RVA) of a PeImage is in an epilog: at(rva) gives the rest of
    the epilog there, or None when the RVA is in the prolog (which the unwind
    codes describe), in the body, or the unwind info is outside the file.
    The frame register an epilog's lea may name is the UNWIND_INFO's. The
    unwind info is read once, the code a window of `window_bytes` at a
    time, so asking at every RVA of a function costs little more than
    reading it."""

    def __init__(self, image, function: tuple, window_bytes: int = 4096):
        self.image = image
        self.window_bytes = max(window_bytes, EPILOG_BYTES)
        self.begin, self.end, info_rva = function
        info = image.read(info_rva, 4)
        self.prolog_size = info[1] if info else None
        self.frame_register = info[3] & 0xF if info else 0
        self.window_rva, self.window = 0, b""

    def at(self, rva: int) -> Optional[List[Step]]:
        if self.prolog_size is None or rva - self.begin < self.prolog_size:
            return None
        at = rva - self.window_rva
        if at < 0 or at + EPILOG_BYTES > len(self.window):
            # Read from the RVA on (fewer bytes where the section's bytes in
            # the file end, as for a single RVA).
            self.window_rva = rva
            self.window = self.image.read_at_most(rva, self.window_bytes)
            at = 0
        if at < len(self.window) and self.window[at] not in FIRST_BYTES:
            return None
        return parse_epilog(self.window[at:at + EPILOG_BYTES], rva,
                            self.begin, self.end, self.frame_register)


def epilog_at(image, rva: int, function: tuple) -> Optional[List[Step]]:
    """The rest of the epilog at one RVA of the function (FunctionEpilogs)."""
    return FunctionEpilogs(image, function, EPILOG_BYTES).at(rva)
