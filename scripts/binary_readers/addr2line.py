"""The MinGW addr2line's answers (`addr2line -a -f -i`, with -C for
demangled names): function, source file and line of each address, the
inlined functions first. The crash reader symbolizes frames with them and the
release names the functions of its Breakpad symbol files by them, so both
print one name for one function."""

from dataclasses import dataclass
from typing import Dict, List, Optional


@dataclass
class Location:
    function: str  # "??" when unknown
    file: str
    line: int  # 0 when unknown

    def __str__(self) -> str:
        function = "" if self.function == "??" else self.function + "  "
        return f"{function}{self.file}{f':{self.line}' if self.line else ''}"


def parse_addr2line(output: str) -> Dict[int, List[Location]]:
    """addr2line -a -f -i: an address line, then function and file:line pairs
    for it (the inlined function first, then each function it sits in)."""
    found: Dict[int, List[Location]] = {}
    current: Optional[List[Location]] = None
    lines = output.splitlines()
    index = 0
    while index < len(lines):
        line = lines[index]
        if line.startswith("0x"):
            try:
                current = found.setdefault(int(line, 16), [])
            except ValueError:
                current = None
            index += 1
            continue
        function = line
        where = lines[index + 1] if index + 1 < len(lines) else "??:0"
        index += 2
        if current is None:
            continue
        where = where.split(" (discriminator")[0]
        file, _, number = where.rpartition(":")
        line_number = int(number) if number.isdigit() else 0
        # Without a function or a line, the file name is only a guess from
        # the nearest symbol (code without debug information, such as the
        # runtime's assembly): not worth printing.
        if function == "??" and not line_number:
            continue
        current.append(Location(function, file or "??", line_number))
    return found
