"""Source locations of addresses in our binaries: each module's .debug file
(from a folder or a zip archive of them), matched by debug identifier (the
CodeView record), or by PE timestamp where the dump or the file has none, looked up
with the MinGW addr2line."""

import os
import shutil
import subprocess
from dataclasses import dataclass
from pathlib import Path, PurePath
from typing import Dict, List, Optional, Tuple

from binary_readers.addr2line import Location, parse_addr2line
from binary_readers.bounded import DumpError
from binary_readers.codeview import read_code_view
from binary_readers.minidump import Module
from binary_readers.pe import HEADER_BYTES, parse_pe_header

from .debug_files import DebugFiles, ExtractionStopped

ADDR2LINE = "x86_64-w64-mingw32-addr2line"
ADDR2LINE_TIMEOUT_SECONDS = 60


@dataclass
class DebugMatch:
    """Which .debug file holds a module's symbols (its lower-case name), or
    why none does."""
    key: Optional[str]
    image_base: int = 0
    status: str = "no .debug file"


class Symbolizer:
    """Finds each module's .debug file in the debug folder and looks addresses
    up in it with the MinGW addr2line. Without the folder or the tool, every
    lookup comes back empty and `notes` says why."""

    def __init__(self, debug_folder: Optional[Path],
                 addr2line: Optional[str] = ADDR2LINE,
                 source_root: Optional[Path] = None):
        """debug_folder: a folder of .debug files, or a zip archive of them."""
        self.source_root = source_root
        self.short_paths: Dict[str, str] = {}
        self.matches: Dict[Tuple[str, int], DebugMatch] = {}
        # A module file name -> its .debug file's name, made once per name
        # however many modules share it.
        self.debug_names: Dict[str, str] = {}
        self.debug_files = DebugFiles(debug_folder)
        self.notes: List[str] = self.debug_files.notes
        self.addr2line = (shutil.which(addr2line)
                          if addr2line and self.debug_files else None)
        if addr2line and self.addr2line is None and self.debug_files:
            self.notes.append(
                f"{addr2line} not found (Debian: binutils-mingw-w64-x86-64): "
                f"frames are shown as module+offset")

    def close(self) -> None:
        """Removes what was extracted from a debug archive."""
        self.debug_files.close()

    def match(self, module: Module) -> DebugMatch:
        key = (module.name, module.base)
        if key not in self.matches:
            self.matches[key] = self._match(module)
        return self.matches[key]

    def _match(self, module: Module) -> DebugMatch:
        key = self.debug_names.get(module.file_name)
        if key is None:
            key = module.file_name.lower() + ".debug"
            self.debug_names[module.file_name] = key
        if not self.debug_files.has(key):
            return DebugMatch(None)
        name = self.debug_files.display_name(key)
        try:
            pe = parse_pe_header(self.debug_files.head(key, HEADER_BYTES),
                                 name)
            code_view = read_code_view(
                lambda size: self.debug_files.head(key, size), name)
        except (OSError, DumpError) as error:
            return DebugMatch(None, status=f"unreadable {name}: {error}")
        # The debug identifier names the build where both carry one; the
        # timestamp serves for dumps and files of builds without it.
        if module.code_view is not None and code_view is not None:
            if module.code_view.identifier == code_view.identifier:
                return DebugMatch(key, pe.image_base, f"matched {name}")
            return DebugMatch(
                None, status=f"{name} is from another build (identifier "
                f"{code_view.identifier}, the module's "
                f"{module.code_view.identifier})")
        if module.timestamp or pe.timestamp:
            if module.timestamp == pe.timestamp:
                return DebugMatch(key, pe.image_base, f"matched {name}")
            return DebugMatch(
                None, status=f"{name} is from another build (timestamp "
                f"{pe.timestamp:#010x}, the module's {module.timestamp:#010x})")
        if (module.size, module.checksum) == (pe.size_of_image, pe.checksum):
            return DebugMatch(key, pe.image_base,
                              f"matched {name} by size and checksum")
        return DebugMatch(None, status=f"{name} is from another build (size "
                          f"and checksum differ)")

    def lookup(self, module: Module,
               offsets: List[int]) -> Dict[int, List[Location]]:
        """Source locations of offsets into the module, innermost first (more
        than one when a function was inlined); offsets without symbols are
        left out."""
        match = self.match(module)
        if match.key is None or self.addr2line is None or not offsets:
            return {}
        name = self.debug_files.display_name(match.key)
        addresses = [match.image_base + offset for offset in offsets]
        try:
            path = self.debug_files.local_path(match.key)
            result = subprocess.run(
                [self.addr2line, "-a", "-f", "-C", "-i", "-e", str(path)],
                input="".join(f"{address:#x}\n" for address in addresses),
                capture_output=True, text=True, errors="replace",
                timeout=ADDR2LINE_TIMEOUT_SECONDS)
        except ExtractionStopped:
            return {}  # the debug files' notes say so once
        except (OSError, subprocess.TimeoutExpired) as error:
            self.notes.append(f"addr2line failed on {name}: {error}")
            return {}
        if result.returncode != 0:
            self.notes.append(f"addr2line failed on {name}: "
                              f"{result.stderr.strip()}")
            return {}
        by_address = parse_addr2line(result.stdout)
        found = {}
        for offset, address in zip(offsets, addresses):
            locations = by_address.get(address)
            if locations:
                found[offset] = [self._shorten(location)
                                 for location in locations]
        return found

    def _shorten(self, location: Location) -> Location:
        """A source file of this checkout is printed relative to it, wherever
        the build that made the .debug file sat: the longest tail of its path
        (two parts at least, such as runner/main.cc) that names a file here.
        Other paths are printed normalized."""
        if self.source_root is None:
            return location
        if location.file not in self.short_paths:
            short = os.path.normpath(location.file)
            parts = PurePath(short).parts
            for start in range(len(parts) - 1):
                tail = PurePath(*parts[start:])
                if tail.is_absolute() or ".." in tail.parts:
                    continue
                if (self.source_root / tail).is_file():
                    short = tail.as_posix()
                    break
            self.short_paths[location.file] = short
        return Location(location.function, self.short_paths[location.file],
                        location.line)
