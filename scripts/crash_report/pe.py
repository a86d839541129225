"""The fields of a PE file's headers that identify a build."""

from dataclasses import dataclass
from pathlib import Path

from .minidump import Bytes, DumpError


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
