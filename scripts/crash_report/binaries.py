"""The PE files of the build that crashed, for their unwind data: the
shipped binaries (build/windows/package/ of the checkout, the package folder
next to the debug folder, or folders given on the command line), or a .debug
file when it kept its .pdata and .xdata contents (objcopy --only-keep-debug
keeps their headers only). A file is used only when its PE timestamp equals
the module's, as for symbols."""

from pathlib import Path
from typing import Dict, List, Optional, Tuple

from binary_readers.bounded import DumpError
from binary_readers.minidump import Module
from binary_readers.pe import PeImage, read_pe_image

from .symbols import Symbolizer

# Far above any binary of ours or of the system.
MAX_BINARY_BYTES = 1 << 30


class Binaries:
    def __init__(self, folders: List[Path],
                 symbolizer: Optional[Symbolizer] = None):
        self.symbolizer = symbolizer
        self.files: Dict[str, List[Path]] = {}
        self.images: Dict[Tuple[str, int], Optional[PeImage]] = {}
        self.notes: List[str] = []
        for folder in folders:
            if not folder.is_dir():
                continue
            for path in sorted(folder.iterdir()):
                if path.suffix.lower() in (".exe", ".dll") and path.is_file():
                    self.files.setdefault(path.name.lower(), []).append(path)

    def image_for(self, module: Module) -> Optional[PeImage]:
        key = (module.name, module.base)
        if key not in self.images:
            self.images[key] = self._find(module)
        return self.images[key]

    def _find(self, module: Module) -> Optional[PeImage]:
        candidates = list(self.files.get(module.file_name.lower(), []))
        if self.symbolizer is not None:
            match = self.symbolizer.match(module)
            if match.key is not None:
                try:
                    candidates.append(
                        self.symbolizer.debug_files.local_path(match.key))
                except OSError:
                    pass
        for path in candidates:
            try:
                image = read_pe_image(path, MAX_BINARY_BYTES)
            except (OSError, DumpError) as error:
                self.notes.append(f"cannot read {path.name}: {error}")
                continue
            if image.header.timestamp == module.timestamp and image.functions:
                return image
        return None
