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

The reader is split by concept: minidump (the format), pe (PE headers),
codeview (the debug identifier: CodeView records of modules and PE files),
memory (the process memory in the dump), debug_files (a folder or zip
archive of .debug files), symbols (matching them and addr2line), binaries
(the shipped PE files, for unwind data), unwind (the stack walk from
registers and stack memory), epilog (whether a frame stopped in an
epilog), report (the printed report) and cli
(the command). scripts/crash-report is the command; crash_report_test.py holds
the tests and fuzz/crash_report_fuzz.py mutates dumps against parse and
format_report.
"""


from .binaries import Binaries  # noqa: F401
from .cli import main, run  # noqa: F401
from .memory import Memory  # noqa: F401
from .codeview import CodeView, parse_code_view, read_code_view  # noqa: F401
from .debug_files import DebugFiles  # noqa: F401
from .minidump import *  # noqa: F401,F403
from .minidump import Bytes, DumpError, Dump, Module, Thread  # noqa: F401
from .pe import (PeHeader, PeImage, parse_pe_header,  # noqa: F401
                 read_pe_header)
from .report import *  # noqa: F401,F403
from .symbols import *  # noqa: F401,F403
from .unwind import Frame, Unwinder, Walks, walk_threads  # noqa: F401
from .minidump import REGISTER_NAMES  # noqa: F401
from . import debug_files, unwind  # noqa: F401
