"""The fields of a PE file's headers that identify a build."""

import bisect
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .bounded import Bytes, DumpError

# The headers of every PE file sit in its first pages.
HEADER_BYTES = 65536


@dataclass
class PeHeader:
    image_base: int
    timestamp: int
    size_of_image: int
    checksum: int


def pe_signature_offset(head: Bytes, name: str) -> int:
    """Where the PE signature (and the COFF header after it) lies. Raises
    DumpError when the file is no PE file."""
    what = f"PE header of {name}"
    if head.take(0, 2, what) != b"MZ":
        raise DumpError(f"{name} is no PE file")
    pe = head.u32(0x3C, what)
    if head.take(pe, 4, what) != b"PE\0\0":
        raise DumpError(f"{name} is no PE file")
    return pe


def parse_pe_header(head: bytes, name: str) -> PeHeader:
    """The fields of a PE file (or of its .debug copy) that identify a build,
    from its first bytes."""
    head = Bytes(head)
    what = f"PE header of {name}"
    pe = pe_signature_offset(head, name)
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


SECTION_HEADER_SIZE = 40
EXCEPTION_DIRECTORY = 3
RUNTIME_FUNCTION_SIZE = 12
SECTION_EXECUTABLE = 0x20000000
MAX_SECTIONS = 96  # what the PE loader accepts


@dataclass
class Section:
    rva: int
    virtual_size: int
    file_offset: int
    file_size: int
    executable: bool


class PeImage:
    """A PE file's sections and unwind data (.pdata, read once), read as the
    loader maps them: by RVA. Every read is checked against the file; a part
    the file does not hold reads as None. The file is read whole (a shipped
    binary, not a .debug file's DWARF, is what has unwind data)."""

    def __init__(self, data: bytes, name: str):
        self.name = name
        self.data = data
        self.header = parse_pe_header(data[:HEADER_BYTES], name)
        raw = Bytes(data)
        what = f"PE header of {name}"
        pe = raw.u32(0x3C, what)
        sections, optional_size = raw.unpack("2xH12xH", pe + 4, what)
        optional = pe + 24
        magic = raw.unpack("H", optional, what)[0]
        directories = optional + (112 if magic == 0x20B else 96)
        directory_count = raw.u32(directories - 4, what)
        self.sections = []
        table = optional + optional_size
        for index in range(min(sections, MAX_SECTIONS)):
            virtual_size, rva, file_size, file_offset, flags = raw.unpack(
                "8xIIII12xI", table + index * SECTION_HEADER_SIZE, what)
            self.sections.append(Section(rva, virtual_size, file_offset,
                                         file_size,
                                         bool(flags & SECTION_EXECUTABLE)))
        self.functions = []  # (begin, end, unwind info rva), by begin
        if directory_count > EXCEPTION_DIRECTORY and \
                directories + 8 * EXCEPTION_DIRECTORY + 8 <= optional + \
                optional_size:
            rva, size = raw.unpack("II", directories + 8 * EXCEPTION_DIRECTORY,
                                   what)
            table = self.read(rva, size - size % RUNTIME_FUNCTION_SIZE)
            if table:
                self.functions = sorted(
                    entry for entry in struct.iter_unpack("<3I", table)
                    if entry[0] < entry[1])
        self.begins = [entry[0] for entry in self.functions]

    def section_of(self, rva: int) -> Optional[Section]:
        for section in self.sections:
            if section.rva <= rva < section.rva + max(section.virtual_size,
                                                      section.file_size):
                return section
        return None

    def read(self, rva: int, size: int) -> Optional[bytes]:
        """The bytes the file holds at the RVA, None when it holds none of
        them (a section whose contents were left out, as in a .debug file)."""
        section = self.section_of(rva)
        if section is None or size < 0 or \
                rva + size > section.rva + section.file_size:
            return None
        offset = section.file_offset + rva - section.rva
        if section.file_offset == 0 or offset + size > len(self.data):
            return None
        return self.data[offset:offset + size]

    def read_at_most(self, rva: int, size: int) -> bytes:
        """Up to `size` bytes at the RVA: fewer where the section's bytes in
        the file end, none where the file holds none."""
        section = self.section_of(rva)
        if section is None:
            return b""
        return self.read(rva, min(size, section.rva + section.file_size -
                                  rva)) or b""

    def executable(self, rva: int) -> bool:
        section = self.section_of(rva)
        return section is not None and section.executable

    def function_at(self, rva: int) -> Optional[tuple]:
        """The RUNTIME_FUNCTION (begin, end, unwind info) holding the RVA."""
        index = bisect.bisect_right(self.begins, rva) - 1
        if index >= 0 and rva < self.functions[index][1]:
            return self.functions[index]
        return None


def read_pe_image(path: Path, limit: int) -> PeImage:
    """A PE file of at most `limit` bytes. Raises OSError or DumpError."""
    size = path.stat().st_size
    if size > limit:
        raise DumpError(f"{path.name}: {size} bytes, more than the {limit} "
                        f"this reader loads")
    return PeImage(path.read_bytes(), path.name)
