"""Stamps a linked PE file with a timestamp derived from its own contents:

    python3 pe_timestamp.py FILE...
    python3 pe_timestamp.py --link LINK COMMAND... -o FILE ...

The second form is the build's linker launcher: it runs the link, then
stamps the file it wrote. The binaries are linked with --no-insert-timestamp,
so the link leaves 0 where it would write the wall-clock time. The timestamp a PE file carries is
what crash dumps record for each module and what scripts/crash-report matches
a module's .debug file by, so it must name the build: here the first four
bytes of the SHA-256 of the file, read with its timestamp and checksum
fields as zero (as Microsoft's linker does with /Brepro). The same source and
toolchain then give the same value anywhere, and two builds that differ in
any byte of the binary, debug information included, get different values
(but for a chance of one in 2**32). The PE checksum, which covers the
timestamp, is written again. Stamping a stamped file changes nothing."""

import array
import hashlib
import struct
import subprocess
import sys
from pathlib import Path


class PeError(ValueError):
    pass


def field_offsets(data: bytes) -> tuple:
    """The file offsets of the COFF header's TimeDateStamp and the optional
    header's CheckSum."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise PeError("no PE file")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 24 + 68:
        raise PeError("no PE file")
    return pe + 8, pe + 24 + 64


def pe_checksum(data: bytes, checksum_offset: int) -> int:
    """The PE image checksum: the file's 16-bit words summed with the carry
    folded back in, the checksum field left out, plus the file's length."""
    words = array.array("H", data + b"\0" * (len(data) % 2))
    if sys.byteorder == "big":
        words.byteswap()
    skip = checksum_offset // 2
    total = sum(words) - words[skip] - words[skip + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def content_timestamp(data: bytes) -> int:
    timestamp_offset, checksum_offset = field_offsets(data)
    neutral = bytearray(data)
    neutral[timestamp_offset:timestamp_offset + 4] = bytes(4)
    neutral[checksum_offset:checksum_offset + 4] = bytes(4)
    value = int.from_bytes(hashlib.sha256(neutral).digest()[:4], "little")
    return value or 1  # 0 would read as "no timestamp"


def stamp(path: Path) -> int:
    data = bytearray(path.read_bytes())
    timestamp_offset, checksum_offset = field_offsets(data)
    timestamp = content_timestamp(data)
    struct.pack_into("<I", data, timestamp_offset, timestamp)
    struct.pack_into("<I", data, checksum_offset,
                     pe_checksum(bytes(data), checksum_offset))
    path.write_bytes(data)
    return timestamp


def linked_file(command) -> str:
    """The output of a link command line (its -o argument)."""
    for option, value in zip(command, command[1:]):
        if option == "-o":
            return value
    raise PeError("the link command names no output (-o)")


def main(argv) -> int:
    names = argv[1:]
    if names[:1] == ["--link"]:
        status = subprocess.run(names[1:]).returncode
        if status != 0:
            return status
        try:
            names = [linked_file(names[1:])]
        except PeError as error:
            print(f"pe_timestamp: {error}", file=sys.stderr)
            return 1
    for name in names:
        try:
            stamp(Path(name))
        except (OSError, PeError) as error:
            print(f"pe_timestamp: {name}: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
