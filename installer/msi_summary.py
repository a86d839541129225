"""Rewrites three fields of an MSI file's summary information in place: the
package code (the revision number) and the created and last-saved times.
wixl fills them from a random number and the clock, so every build of the
installer would differ; the release sets them from its contents and its
release time instead (dist.py).

An MSI file is a compound file (MS-CFB): sectors of a fixed size chained by
a file allocation table (FAT), a directory of named streams, and streams
shorter than a cutoff kept in 64-byte mini sectors (chained by the mini FAT)
inside the root entry's stream. The summary information is the stream
"\\x05SummaryInformation", a property set (MS-OLEPS). Each of the three
fields keeps its size (a GUID in braces, two FILETIMEs), so only their bytes
change and the file's layout stays wixl's.

The file is read as untrusted: every offset, count and chain is checked
against the file before it is followed, and a file that does not hold
together is refused with MsiError. Nothing is written then."""

import struct
import uuid
from pathlib import Path
from typing import Dict, List

SIGNATURE = bytes.fromhex("D0CF11E0A1B11AE1")
HEADER_SIZE = 512
HEADER_DIFAT_ENTRIES = 109
MINI_SECTOR_SIZE = 64
END_OF_CHAIN = 0xFFFFFFFE
MAX_SECTOR = 0xFFFFFFFA  # larger values mark free, FAT and DIFAT sectors
DIRECTORY_ENTRY_SIZE = 128
STREAM, ROOT = 2, 5
SUMMARY_STREAM = "\x05SummaryInformation"
SUMMARY_FORMAT = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9")

PID_REVNUMBER = 9  # the package code
PID_CREATE_DTM = 12
PID_LASTSAVE_DTM = 13
VT_LPSTR = 30
VT_FILETIME = 64
# Seconds from the FILETIME epoch (1601-01-01) to the Unix epoch.
FILETIME_UNIX_OFFSET = 11644473600


class MsiError(ValueError):
    pass


def _u32(data, offset: int, what: str) -> int:
    if offset < 0 or offset + 4 > len(data):
        raise MsiError(f"{what} lies outside the file")
    return struct.unpack_from("<I", data, offset)[0]


class CompoundFile:
    """The sectors, FAT and directory of a compound file in memory."""

    def __init__(self, data: bytearray):
        self.data = data
        if len(data) < HEADER_SIZE or data[:8] != SIGNATURE:
            raise MsiError("not an MSI file (no compound file signature)")
        major, byte_order, sector_shift, mini_shift = struct.unpack_from(
            "<HHHH", data, 26)
        if byte_order != 0xFFFE or (major, sector_shift) not in ((3, 9), (4, 12)) \
                or mini_shift != 6:
            raise MsiError(f"unknown compound file layout (version {major}, "
                           f"sectors of 2**{sector_shift} bytes)")
        self.sector_size = 1 << sector_shift
        self.sector_count = (len(data) - self.sector_size) // self.sector_size
        (fat_sectors, first_directory, _, self.cutoff, first_mini_fat,
         _, first_difat, _) = struct.unpack_from("<8I", data, 44)
        self.fat = self._table(self._fat_sectors(fat_sectors, first_difat))
        self.entries = self._directory(first_directory)
        self.mini_fat = self._table(self.chain(first_mini_fat))

    def offset(self, sector: int) -> int:
        if sector >= self.sector_count:
            raise MsiError(f"sector {sector} lies outside the file")
        return (sector + 1) * self.sector_size

    def _fat_sectors(self, count: int, first_difat: int) -> List[int]:
        """The FAT's own sectors: the header's DIFAT, then the DIFAT chain."""
        if count > self.sector_count:
            raise MsiError(f"{count} FAT sectors in a file of "
                           f"{self.sector_count}")
        listed = list(struct.unpack_from(f"<{HEADER_DIFAT_ENTRIES}I",
                                         self.data, 76))
        per_sector = self.sector_size // 4 - 1
        difat = first_difat
        while len(listed) < count:
            if difat > MAX_SECTOR:
                raise MsiError("the DIFAT ends before the FAT it lists")
            start = self.offset(difat)
            entries = struct.unpack_from(f"<{per_sector + 1}I", self.data, start)
            listed += entries[:per_sector]
            difat = entries[per_sector]
        return listed[:count]

    def _table(self, sectors: List[int]) -> List[int]:
        """The 32-bit entries of a table kept in the sectors."""
        table: List[int] = []
        for sector in sectors:
            start = self.offset(sector)
            table += struct.unpack_from(f"<{self.sector_size // 4}I",
                                        self.data, start)
        return table

    def chain(self, start: int, fat=None) -> List[int]:
        """The sectors of a chain, in order (an empty chain: none)."""
        fat = self.fat if fat is None else fat
        sectors: List[int] = []
        sector = start
        while sector != END_OF_CHAIN:
            if sector >= len(fat):
                raise MsiError(f"a sector chain leaves its table at "
                               f"{sector:#x}")
            if len(sectors) >= len(fat):
                raise MsiError("a sector chain runs in a loop")
            sectors.append(sector)
            sector = fat[sector]
        return sectors

    def _directory(self, first: int) -> Dict[str, tuple]:
        """name -> (type, start sector, size) of each directory entry."""
        entries = {}
        per_sector = self.sector_size // DIRECTORY_ENTRY_SIZE
        for index, sector in enumerate(self.chain(first)):
            for slot in range(per_sector):
                at = self.offset(sector) + slot * DIRECTORY_ENTRY_SIZE
                name_size, kind = struct.unpack_from("<HB", self.data, at + 64)
                start, size = struct.unpack_from("<IQ", self.data, at + 116)
                if kind not in (STREAM, ROOT) or not 2 <= name_size <= 64:
                    continue
                name = bytes(self.data[at:at + name_size - 2]).decode(
                    "utf-16-le", "replace")
                if self.sector_size == 512:
                    size &= 0xFFFFFFFF  # version 3 keeps 32 bits
                key = "" if index == 0 and slot == 0 else name
                entries[key] = (kind, start, size)
        if entries.get("", (None,))[0] != ROOT:
            raise MsiError("the directory has no root entry")
        return entries

    def stream(self, name: str) -> "Stream":
        if name not in self.entries or self.entries[name][0] != STREAM:
            raise MsiError(f"no stream {name!r}")
        _, start, size = self.entries[name]
        if size >= self.cutoff:
            units = [self.offset(s) for s in self.chain(start)]
            return Stream(self.data, units, self.sector_size, size)
        # A small stream: mini sectors inside the root entry's stream.
        _, root_start, root_size = self.entries[""]
        root = [self.offset(s) for s in self.chain(root_start)]
        units = []
        for mini in self.chain(start, self.mini_fat):
            position = mini * MINI_SECTOR_SIZE
            if position + MINI_SECTOR_SIZE > min(root_size,
                                                 len(root) * self.sector_size):
                raise MsiError(f"mini sector {mini} lies outside the mini "
                               f"stream")
            units.append(root[position // self.sector_size] +
                         position % self.sector_size)
        return Stream(self.data, units, MINI_SECTOR_SIZE, size)


class Stream:
    """A stream's bytes, read and written where its sectors lie."""

    def __init__(self, data: bytearray, units: List[int], unit: int,
                 size: int):
        if size > len(units) * unit:
            raise MsiError(f"a stream of {size} bytes in "
                           f"{len(units) * unit} bytes of sectors")
        self.data, self.units, self.unit, self.size = data, units, unit, size

    def _where(self, position: int, count: int, what: str) -> List[int]:
        if position < 0 or position + count > self.size:
            raise MsiError(f"{what} lies outside its stream")
        return [self.units[p // self.unit] + p % self.unit
                for p in range(position, position + count)]

    def read(self, position: int, count: int, what: str) -> bytes:
        return bytes(self.data[at] for at in
                     self._where(position, count, what))

    def u32(self, position: int, what: str) -> int:
        return struct.unpack("<I", self.read(position, 4, what))[0]

    def write(self, position: int, value: bytes, what: str) -> None:
        for at, byte in zip(self._where(position, len(value), what), value):
            self.data[at] = byte


def properties(stream: Stream) -> Dict[int, int]:
    """property id -> position of its value (type first) in the summary
    information's first section."""
    if stream.read(0, 2, "the property set header") != b"\xfe\xff":
        raise MsiError("the summary information is no property set")
    if stream.u32(24, "the section count") < 1:
        raise MsiError("the summary information has no section")
    if uuid.UUID(bytes_le=stream.read(28, 16, "the section's format")) != \
            SUMMARY_FORMAT:
        raise MsiError("the summary information's section is of another "
                       "format")
    section = stream.u32(44, "the section offset")
    size = stream.u32(section, "the section size")
    count = stream.u32(section + 4, "the property count")
    if count > size // 8:
        raise MsiError(f"{count} properties in a section of {size} bytes")
    found = {}
    for index in range(count):
        entry = section + 8 + 8 * index
        pid = stream.u32(entry, "a property id")
        found[pid] = section + stream.u32(entry + 4, "a property offset")
    return found


def filetime(unix_seconds: int) -> bytes:
    return struct.pack("<Q", (unix_seconds + FILETIME_UNIX_OFFSET) * 10**7)


def set_summary(path: Path, package_code: uuid.UUID, time: int) -> None:
    """Sets the package code and both times (seconds since 1970, UTC) of the
    MSI file."""
    data = bytearray(path.read_bytes())
    rewrite_summary(data, package_code, time)
    path.write_bytes(data)


def rewrite_summary(data: bytearray, package_code: uuid.UUID,
                    time: int) -> None:
    """set_summary on the file's bytes in memory; they are left unchanged
    when MsiError is raised."""
    stream = CompoundFile(data).stream(SUMMARY_STREAM)
    found = properties(stream)
    code = ("{" + str(package_code).upper() + "}").encode("ascii")
    writes = []  # checked all before any is made
    for pid, kind, value in ((PID_REVNUMBER, VT_LPSTR, code),
                             (PID_CREATE_DTM, VT_FILETIME, filetime(time)),
                             (PID_LASTSAVE_DTM, VT_FILETIME, filetime(time))):
        if pid not in found:
            raise MsiError(f"the summary information lacks property {pid}")
        at = found[pid]
        if stream.u32(at, f"property {pid}") & 0xFFFF != kind:
            raise MsiError(f"property {pid} is not of type {kind}")
        at += 4
        if kind == VT_LPSTR:
            # A string: its size (with the closing NUL), then its bytes.
            if stream.u32(at, f"property {pid}") != len(code) + 1:
                raise MsiError(f"property {pid} is not a GUID in braces")
            at += 4
        stream.read(at, len(value), f"property {pid}")
        writes.append((at, value, f"property {pid}"))
    for write in writes:
        stream.write(*write)
