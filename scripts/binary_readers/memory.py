"""The process memory a dump holds (the stacks, and everything in a full
dump), looked up by address."""

import bisect
from typing import List, Optional, Tuple


class Memory:
    """Bounded reads of the dumped process's memory: ranges are (address,
    size, file offset), each inside the file."""

    def __init__(self, data: bytes, ranges: List[Tuple[int, int, int]]):
        self.data = data
        self.ranges = sorted(ranges)
        self.starts = [start for start, _, _ in self.ranges]

    def read(self, address: int, size: int) -> Optional[bytes]:
        """The bytes at the address, or None when the dump lacks any of
        them (a read may not span two ranges)."""
        index = bisect.bisect_right(self.starts, address) - 1
        if index < 0 or size < 0:
            return None
        start, length, rva = self.ranges[index]
        if address + size > start + length:
            return None
        offset = rva + address - start
        if offset + size > len(self.data):
            return None
        return self.data[offset:offset + size]

    def u64(self, address: int) -> Optional[int]:
        data = self.read(address, 8)
        return None if data is None else int.from_bytes(data, "little")
