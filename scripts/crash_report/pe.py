"""The fields of a PE file's headers that identify a build."""

from dataclasses import dataclass
from pathlib import Path

from .minidump import Bytes, DumpError

# The headers of every PE file sit in its first pages.
HEADER_BYTES = 65536


@dataclass
class PeHeader:
    image_base: int
    timestamp: int
    size_of_image: int
    checksum: int


def parse_pe_header(head: bytes, name: str) -> PeHeader:
    """The fields of a PE file (or of its .debug copy) that identify a build,
    from its first bytes."""
    head = Bytes(head)
    what = f"PE header of {name}"
    if head.take(0, 2, what) != b"MZ":
        raise DumpError(f"{name} is no PE file")
    pe = head.u32(0x3C, what)
    if head.take(pe, 4, what) != b"PE\0\0":
        raise DumpError(f"{name} is no PE file")
    timestamp = head.u32(pe + 8, what)
    optional = pe + 24
    magic = head.unpack("H", optional, what)[0]
    if magic == 0x20B:
        image_base = head.u64(optional + 24, what)
    elif magic == 0x10B:
        image_base = head.u32(optional + 28, what)
    else:
        raise DumpError(f"{name}: unknown optional header {magic:#x}")
    return PeHeader(image_base, timestamp, head.u32(optional + 56, what),
                    head.u32(optional + 64, what))


def read_pe_header(path: Path) -> PeHeader:
    with open(path, "rb") as file:
        return parse_pe_header(file.read(HEADER_BYTES), path.name)
