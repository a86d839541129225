"""The <binary>.debug files of a build: a folder of them (package-debug/), or
the zip archive a release ships them in (VELKO-<version>-x64-debug.zip, the
files at its top or in one folder inside it).

An archive comes from wherever the user found it, so it is read with care: a
member is extracted only when a module matches it, under a name of our own in
a temporary folder (never under the member's path), and only up to the size
its entry declares, which is itself capped, and only while all extracted
from the archive stays within a total: a crafted archive (deflate packs about
1000:1) whose members many modules name cannot fill the disk."""

import shutil
import tempfile
import zipfile
from pathlib import Path, PurePosixPath
from typing import Dict, List, Optional

# Far above any .debug file of ours (VELKO.exe's is a few MB, the engine's
# some hundreds); a member claiming more is refused, not extracted.
MAX_MEMBER_BYTES = 4 << 30
# All members extracted from one archive together: a release's .debug files
# (tens of MB, the engine's the largest) fit many times over, and a crafted
# archive fills at most this much of the temporary folder however many
# modules of the dump name its members.
MAX_TOTAL_BYTES = 4 << 30
COPY_CHUNK = 1 << 20


class ExtractionStopped(OSError):
    """The archive's total was reached: nothing more is extracted from it
    (the notes say so once)."""


class DebugFiles:
    """Finds <binary>.debug files by name (any case) and hands out their first
    bytes and a path addr2line can read. `notes` says what went wrong."""

    def __init__(self, path: Optional[Path]):
        self.path = path
        self.notes: List[str] = []
        self.files: Dict[str, Path] = {}  # folder: lower-case name -> file
        self.members: Dict[str, zipfile.ZipInfo] = {}  # archive: name -> entry
        self.archive: Optional[zipfile.ZipFile] = None
        self.extracted: Dict[str, Path] = {}
        self.extracted_bytes = 0
        self.stopped = False
        self.temporary: Optional[tempfile.TemporaryDirectory] = None
        if path is None:
            self.notes.append("no debug folder given")
        elif path.is_dir():
            for file in sorted(path.iterdir()):
                if file.name.lower().endswith(".debug") and file.is_file():
                    self.files[file.name.lower()] = file
        elif path.is_file():
            self._open_archive(path)
        else:
            self.notes.append(f"debug folder {path} not found: frames are "
                              f"shown as module+offset")

    def _open_archive(self, path: Path) -> None:
        try:
            self.archive = zipfile.ZipFile(path)
            entries = self.archive.infolist()
        except (OSError, zipfile.BadZipFile, ValueError) as error:
            self.notes.append(f"debug archive {path} unreadable ({error}): "
                              f"frames are shown as module+offset")
            self.archive = None
            return
        for entry in entries:
            name = PurePosixPath(entry.filename.replace("\\", "/")).name
            if entry.is_dir() or not name.lower().endswith(".debug"):
                continue
            # The shallowest member of a name wins (the archive's own layout
            # puts each file once, at its top or in one folder).
            key = name.lower()
            if key not in self.members or entry.filename.count("/") < \
                    self.members[key].filename.count("/"):
                self.members[key] = entry

    def __bool__(self) -> bool:
        return bool(self.files or self.members)

    def display_name(self, key: str) -> str:
        if key in self.files:
            return self.files[key].name
        if key in self.members:
            return PurePosixPath(self.members[key].filename).name
        return key

    def has(self, key: str) -> bool:
        return key in self.files or key in self.members

    def head(self, key: str, size: int) -> bytes:
        """The file's first `size` bytes. Raises OSError when unreadable."""
        if key in self.files:
            with open(self.files[key], "rb") as file:
                return file.read(size)
        entry = self.members[key]
        self._check_size(entry)
        try:
            with self.archive.open(entry) as member:
                return member.read(size)
        except (zipfile.BadZipFile, ValueError, RuntimeError,
                NotImplementedError, EOFError) as error:
            raise OSError(f"{entry.filename} in {self.path.name}: {error}")

    def local_path(self, key: str) -> Path:
        """A path to the file on disk, extracting it from the archive on first
        use. Raises OSError when it cannot be had."""
        if key in self.files:
            return self.files[key]
        if key not in self.extracted:
            self.extracted[key] = self._extract(self.members[key])
        return self.extracted[key]

    def _check_size(self, entry: zipfile.ZipInfo) -> None:
        if entry.file_size > MAX_MEMBER_BYTES:
            raise OSError(f"{entry.filename} in {self.path.name} claims "
                          f"{entry.file_size} bytes, more than the "
                          f"{MAX_MEMBER_BYTES} a .debug file may have")

    def _extract(self, entry: zipfile.ZipInfo) -> Path:
        self._check_size(entry)
        if self.stopped or \
                self.extracted_bytes + entry.file_size > MAX_TOTAL_BYTES:
            if not self.stopped:
                self.stopped = True
                self.notes.append(
                    f"debug archive {self.path.name}: extracting "
                    f"{entry.filename} ({entry.file_size} bytes) would pass "
                    f"the {MAX_TOTAL_BYTES} bytes this reader extracts from "
                    f"one archive; it and later members are not used")
            raise ExtractionStopped(f"{entry.filename} not extracted: the "
                                    f"archive's total was reached")
        if self.temporary is None:
            self.temporary = tempfile.TemporaryDirectory(
                prefix="crash-report-")
        # A name of our own: the member's path never reaches the file system.
        target = Path(self.temporary.name) / f"{len(self.extracted)}.debug"
        written = 0
        try:
            with self.archive.open(entry) as member, \
                    open(target, "wb") as out:
                while True:
                    chunk = member.read(COPY_CHUNK)
                    if not chunk:
                        break
                    written += len(chunk)
                    if written > entry.file_size:
                        raise OSError("it holds more than its entry says")
                    out.write(chunk)
        except (zipfile.BadZipFile, ValueError, RuntimeError,
                NotImplementedError, EOFError, OSError) as error:
            target.unlink(missing_ok=True)
            raise OSError(f"cannot extract {entry.filename} from "
                          f"{self.path.name}: {error}")
        self.extracted_bytes += written
        return target

    def close(self) -> None:
        if self.archive is not None:
            self.archive.close()
        if self.temporary is not None:
            shutil.rmtree(self.temporary.name, ignore_errors=True)
            self.temporary.cleanup()
            self.temporary = None
