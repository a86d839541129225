"""Reads a crash dump of VELKO.exe (a Windows minidump) and prints what
crashed: the exception, the crashing thread's stack, the other threads and the
modules, with every frame in one of our binaries symbolized to function, file
and line by the MinGW addr2line against its .debug file.

The dump comes from a customer's machine, so every count, size and offset in it
is untrusted: each read is checked against the end of the file before it is
made, so a damaged dump ends in a DumpError or a problem listed in the report,
never in an exception of the reader itself, and no loop runs longer than the
file has bytes.

  dump = parse(data)                 # DumpError when the file is no minidump
  print(format_report(dump, Symbolizer(debug_folder)))
  dump.problems                      # damaged streams, one line each

The file formats are read by the package binary_readers beside this one
(scripts/binary_readers/: the minidump, PE headers and unwind data, CodeView
records, the stack walk, addr2line's output), which the release
(installer/dist.py, installer/breakpad_symbols.py) reads our binaries with
too; it imports nothing of this package. This package is the crash report
itself: debug_files (a folder or zip archive of .debug files), symbols
(matching them to modules, and addr2line), binaries (the shipped PE files,
for unwind data), report (the printed report) and cli (the command). Both
packages are found by name from scripts/ on the module path: the command
scripts/crash-report puts it there. crash_report_test.py holds the tests and
fuzz/crash_report_fuzz.py mutates dumps against parse and format_report.

The names of both that the tests and the fuzz harness use are exported
here, so `crash_report.parse`, `crash_report.PeImage` and the like are the
readers' own.
"""


from binary_readers.codeview import (CodeView, parse_code_view,  # noqa: F401
                                     read_code_view)
from binary_readers.memory import Memory  # noqa: F401
from binary_readers.minidump import *  # noqa: F401,F403
from binary_readers.bounded import Bytes, DumpError  # noqa: F401
from binary_readers.minidump import (REGISTER_NAMES, Dump,  # noqa: F401
                                     Module, Thread)
from binary_readers.pe import (PeHeader, PeImage,  # noqa: F401
                               parse_pe_header, read_pe_header)
from binary_readers.unwind import (Frame, Unwinder, Walks,  # noqa: F401
                                   walk_threads)

from .binaries import Binaries  # noqa: F401
from .cli import main, run  # noqa: F401
from .debug_files import DebugFiles  # noqa: F401
from .report import *  # noqa: F401,F403
from .symbols import *  # noqa: F401,F403
from . import debug_files  # noqa: F401
