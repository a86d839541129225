"""The bounded reader every reader of this package reads through, and the
error they all raise. The files come from outside (a customer's dump, a PE
file of unknown origin), so each read is checked against the end of the
bytes before it is made: a read past it raises DumpError, never an
exception of Python's own."""

import struct
from typing import Dict

# Longer strings (a module's path is at most 32767 UTF-16 units on Windows)
# are cut, so that a name shared by every module costs once, not per module.
MAX_STRING_BYTES = 65534


class DumpError(Exception):
    """The file (a minidump, a PE file, a CodeView record) is none these
    readers can read, or a part of it is damaged; the message says what and
    where."""


class Bytes:
    """Bounds-checked little-endian reads from a file's bytes (a dump, a PE
    file, one stream or record of them)."""

    def __init__(self, data: bytes):
        self.data = data
        self.strings: Dict[int, str] = {}  # by offset: each decoded once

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
        """A MINIDUMP_STRING: a byte length, then that many bytes of UTF-16
        (cut at MAX_STRING_BYTES)."""
        if rva in self.strings:
            return self.strings[rva]
        length = self.u32(rva, what)
        if length % 2:
            raise DumpError(f"{what}: odd UTF-16 byte length {length}")
        self.check(rva + 4, length, what)
        text = self.data[rva + 4:rva + 4 + min(length, MAX_STRING_BYTES)]
        decoded = decode_utf16(text)
        if length > MAX_STRING_BYTES:
            decoded += "..."
        self.strings[rva] = decoded
        return decoded

    def check(self, offset: int, size: int, what: str) -> None:
        """Raises DumpError unless the bytes lie inside the file."""
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise DumpError(
                f"{what}: {size} bytes at offset {offset:#x} run past the end "
                f"of the file ({len(self.data)} bytes)")


def decode_utf16(text: bytes) -> str:
    """A string of the dump as text: the one place strings are decoded, so a
    test can count that a shared one is decoded once."""
    return text.decode("utf-16-le", errors="replace")
