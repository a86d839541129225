"""Whether a frame's instruction pointer is inside its function's epilog,
told by the instructions from it on, as the x64 unwinding rules allow an
epilog to be written: an optional `add rsp, imm8/imm32` or, in a function
with a frame register, `lea rsp, [frame register + disp8/disp32]`; then
`pop` of 64-bit registers (with an optional REX prefix); then `ret`,
`rep ret`, or a `jmp` that leaves the function (a tail call: a direct jump
to a target outside it, or an indirect one through memory, ModRM mod 00).
Code of any other form is the function's body or prolog, whose unwind codes
then apply. In an epilog the prolog's work is partly undone already, so the
caller is found by doing the rest of the epilog, not by undoing the prolog."""

from typing import List, Optional, Tuple

# An add or lea (8 bytes), sixteen pops with REX (32), a jmp (7).
EPILOG_BYTES = 64

REX_W, REX_WB = 0x48, 0x49
RSP = 4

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
    if code[:1] and 0x40 <= code[0] <= 0x4F:
        code = code[1:]  # a REX prefix of an indirect jmp
    return len(code) >= 2 and code[0] == 0xFF and code[1] >> 6 == 0 and \
        (code[1] >> 3) & 7 == 4


def parse_epilog(code: bytes, rva: int, begin: int, end: int,
                 frame_register: int) -> Optional[List[Step]]:
    """The steps of the epilog that starts at `code` (the bytes at RVA `rva`
    of a function spanning [begin, end)), or None when the code is no
    epilog."""
    step, at = stack_adjustment(code, frame_register)
    steps = [step] if step else []
    while at < len(code):
        rex = code[at] if 0x40 <= code[at] <= 0x4F else None
        op_at = at + (rex is not None)
        if op_at >= len(code) or not 0x58 <= code[op_at] <= 0x5F:
            break
        steps.append(("pop", (code[op_at] - 0x58) | ((rex or 0) & 1) << 3, 0))
        at = op_at + 1
    if leaves_function(code[at:], rva + at, begin, end):
        return steps
    return None
