"""CodeView debug records: what symbol stores, crash services and debuggers
name one build of a binary by. A PE file carries the record behind an entry
of its debug directory; a minidump's module entry carries a copy of it (the
module's CvRecord). Three kinds are read, told apart by their first four
bytes:

  RSDS  PDB 7.0: a GUID, an age and the PDB's file name (what linkers write
        today, our binaries included)
  NB10  PDB 2.0: an offset (0), a timestamp signature, an age and the PDB's
        file name
  BpEL  an ELF build id, as Breakpad's client on Linux writes it into the
        module list of its dumps (the value 0x4270454C, so the bytes "LEpB")

Both come from outside, so every size and offset is checked before it is
used: a damaged record raises DumpError, and a record of another kind, or
too short for its kind, UnknownRecord (a DumpError too), which a reader of
a dump takes as a fact about that module, not as damage to the dump."""

import struct
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

from .bounded import Bytes, DumpError
from .pe import HEADER_BYTES, MAX_SECTIONS, pe_signature_offset

# The kinds by their signature, the record's first 32 bits (little-endian).
RSDS = 0x53445352  # b"RSDS"
NB10 = 0x3031424E  # b"NB10"
BPEL = 0x4270454C  # b"LEpB"
KIND_NAMES = {RSDS: "RSDS", NB10: "NB10", BPEL: "BpEL"}
RSDS_HEADER_SIZE = 24  # signature, GUID, age; the name follows
# Signature, offset, timestamp signature, age; the name follows.
NB10_HEADER_SIZE = 16
# The signature, then the build id: at least a byte of it.
BPEL_MINIMUM_SIZE = 5
# Far above any real record (a PDB path of 260 characters, in UTF-8); a
# record claiming more is refused, not read.
MAX_RECORD_BYTES = 4096
# Cut to what a path on Windows can be.
MAX_NAME_BYTES = 1024

# The headers sit in the first HEADER_BYTES; the record may lie further in,
# in a section of its own (read up to MAX_LOOKUP_BYTES).
MAX_LOOKUP_BYTES = 1 << 30

DEBUG_DIRECTORY = 6  # the data directory of the debug directory entries
DEBUG_ENTRY_SIZE = 28
DEBUG_TYPE_CODEVIEW = 2
# A debug directory with more entries than this is damaged (linkers write a
# handful at most).
MAX_DEBUG_ENTRIES = 64


class UnknownRecord(DumpError):
    """A CodeView record of a kind this reader does not know, or too short
    for its kind: it names no build, but the file that holds it may be
    whole."""


@dataclass(frozen=True)
class CodeView:
    # The 16 bytes as stored (Data1, Data2, Data3 little-endian); of an ELF
    # build id its first 16 bytes, zero-padded; none in an NB10 record.
    guid: bytes
    age: int
    pdb_name: str  # "" in an ELF build id's record
    kind: str = "RSDS"  # "RSDS", "NB10" or "BpEL"
    signature: int = 0  # NB10: the PDB's timestamp signature
    build_id: bytes = b""  # BpEL: the whole ELF build id

    def guid_text(self) -> str:
        """The GUID as Windows prints it: 8-4-4-4-12 hex digits (of an
        RSDS or BpEL record)."""
        data1, data2, data3 = struct.unpack_from("<IHH", self.guid)
        rest = self.guid[8:].hex().upper()
        return f"{data1:08X}-{data2:04X}-{data3:04X}-{rest[:4]}-{rest[4:]}"

    @property
    def identifier(self) -> str:
        """The debug identifier symbol stores file the symbols under, as
        Breakpad forms it: the GUID's 32 hex digits (upper case, no dashes),
        then the age in hex (upper case, no leading zeros); of an NB10
        record the timestamp signature's 8 hex digits, then the age. An ELF
        build id's GUID is its first 16 bytes, its age 0."""
        if self.kind == "NB10":
            return f"{self.signature:08X}{self.age:X}"
        return self.guid_text().replace("-", "") + f"{self.age:X}"

    @property
    def pdb_file(self) -> str:
        """The PDB's file name without any folder the record names."""
        return self.pdb_name.replace("/", "\\").rpartition("\\")[2]


def parse_code_view(data: bytes, what: str) -> CodeView:
    """A CodeView record of one of the three kinds. RSDS: signature, GUID,
    age, then the PDB's name ending in a zero byte (or at the record's end);
    NB10: signature, offset, timestamp signature, age, then the name; BpEL:
    signature, then the build id, the rest of the record. Raises
    UnknownRecord for another kind or a record too short for its kind."""
    if len(data) > MAX_RECORD_BYTES:
        raise DumpError(f"{what}: {len(data)} bytes, more than the "
                        f"{MAX_RECORD_BYTES} a CodeView record may have")
    if len(data) < 4:
        raise UnknownRecord(f"{what}: {len(data)} bytes, too short for a "
                            f"CodeView record's signature")
    kind = struct.unpack_from("<I", data)[0]
    minimum = {RSDS: RSDS_HEADER_SIZE, NB10: NB10_HEADER_SIZE,
               BPEL: BPEL_MINIMUM_SIZE}.get(kind)
    if minimum is None:
        raise UnknownRecord(f"{what}: of an unknown type {bytes(data[:4])!r}"
                            f" (this reader knows RSDS, NB10 and BpEL)")
    if len(data) < minimum:
        raise UnknownRecord(f"{what}: {len(data)} bytes, too short for a "
                            f"CodeView {KIND_NAMES[kind]} record ({minimum} "
                            f"at least)")
    if kind == BPEL:
        build_id = bytes(data[4:])
        return CodeView(build_id[:16].ljust(16, b"\0"), 0, "", "BpEL",
                        build_id=build_id)
    name = data[minimum:minimum + MAX_NAME_BYTES].split(b"\0")[0]
    name = name.decode("utf-8", errors="replace")
    if kind == NB10:
        signature, age = struct.unpack_from("<II", data, 8)
        return CodeView(b"", age, name, "NB10", signature=signature)
    age = struct.unpack_from("<I", data, 20)[0]
    return CodeView(bytes(data[4:20]), age, name)


def rva_to_offset(rva: int, sections: list) -> Optional[int]:
    """The file offset of an RVA, from (rva, virtual size, file offset, file
    size) per section; None when no section's file contents hold it."""
    for start, virtual_size, offset, size in sections:
        if offset and start <= rva < start + min(virtual_size or size, size):
            return offset + rva - start
    return None


def debug_directory(head: bytes, name: str) -> Optional[Tuple[int, int]]:
    """Where a PE file (its first bytes) keeps its debug directory: (file
    offset, entry count), or None when it has none. Raises DumpError when the
    headers are damaged."""
    raw = Bytes(head)
    what = f"PE header of {name}"
    pe = pe_signature_offset(raw, name)
    section_count, optional_size = raw.unpack("2xH12xH", pe + 4, what)
    optional = pe + 24
    magic = raw.unpack("H", optional, what)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    count = raw.u32(directories - 4, what)
    if count <= DEBUG_DIRECTORY or \
            directories + 8 * DEBUG_DIRECTORY + 8 > optional + optional_size:
        return None
    rva, size = raw.unpack("II", directories + 8 * DEBUG_DIRECTORY, what)
    if rva == 0 or size < DEBUG_ENTRY_SIZE:
        return None
    table = optional + optional_size
    sections = []
    for index in range(min(section_count, MAX_SECTIONS)):
        virtual, start, file_size, offset = raw.unpack(
            "8xIIII", table + 40 * index, what)
        sections.append((start, virtual, offset, file_size))
    offset = rva_to_offset(rva, sections)
    if offset is None:
        raise DumpError(f"{name}: its debug directory (RVA {rva:#x}) lies in "
                        f"no section the file holds")
    return offset, min(size // DEBUG_ENTRY_SIZE, MAX_DEBUG_ENTRIES)


def read_code_view(read: Callable[[int], bytes], name: str,
                   limit: int = MAX_LOOKUP_BYTES) -> Optional[CodeView]:
    """The CodeView record of a PE file, None when it carries none. `read(n)`
    gives the file's first n bytes (fewer when it is shorter); nothing past
    `limit` is read. Raises DumpError when the file is damaged, OSError when
    it is unreadable."""
    head = read(HEADER_BYTES)
    found = debug_directory(head, name)
    if found is None:
        return None
    directory, entries = found

    def first(size: int) -> Bytes:
        nonlocal head
        if size > len(head):
            if size > limit:
                raise DumpError(f"{name}: its CodeView record lies past the "
                                f"{limit} bytes this reader reads")
            head = read(size)
        return Bytes(head)

    raw = first(directory + entries * DEBUG_ENTRY_SIZE)
    for index in range(entries):
        kind, size, _, offset = raw.unpack(
            "12xIIII", directory + index * DEBUG_ENTRY_SIZE,
            f"debug directory of {name}")
        if kind != DEBUG_TYPE_CODEVIEW:
            continue
        if size > MAX_RECORD_BYTES:
            raise DumpError(f"{name}: a CodeView record of {size} bytes, more "
                            f"than the {MAX_RECORD_BYTES} one may have")
        what = f"CodeView record of {name}"
        return parse_code_view(first(offset + size).take(offset, size, what),
                               what)
    return None
