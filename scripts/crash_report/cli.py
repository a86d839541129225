"""The command: scripts/crash-report DUMP [DEBUG_FOLDER | DEBUG_ZIP]."""

import argparse
import os
import sys
from pathlib import Path
from typing import List

from binary_readers.bounded import DumpError
from binary_readers.minidump import parse
from binary_readers.unwind import walk_threads

from .binaries import Binaries
from .report import format_report
from .symbols import Symbolizer


def main(argv: List[str]) -> int:
    root = Path(__file__).resolve().parent.parent.parent
    parser = argparse.ArgumentParser(
        prog="crash-report",
        description="Prints what a VELKO crash dump says: the exception, the "
        "crashing thread's stack symbolized against the build's debug files, "
        "the other threads and the modules.")
    parser.add_argument("dump", type=Path, help="the .dmp file")
    parser.add_argument(
        "debug_folder", type=Path, nargs="?",
        default=root / "build" / "windows" / "package-debug",
        help="the folder of <binary>.debug files of the build that crashed, "
        "or the zip archive of them (VELKO-<version>-x64-debug.zip) "
        "(default: build/windows/package-debug of this checkout)")
    parser.add_argument(
        "--binaries", type=Path, action="append", default=[],
        metavar="FOLDER",
        help="a folder of the shipped binaries (VELKO.exe, the DLLs) of the "
        "build that crashed, for their unwind data when the dump holds no "
        "walked stack (default: the package folder next to the debug folder "
        "and build/windows/package of this checkout); may be repeated, e.g. "
        "for a folder of system DLLs")
    args = parser.parse_args(argv)
    try:
        data = args.dump.read_bytes()
    except OSError as error:
        print(f"crash-report: cannot read {args.dump}: "
              f"{error.strerror or error}", file=sys.stderr)
        return 1
    try:
        dump = parse(data)
    except DumpError as error:
        print(f"crash-report: {args.dump}: {error}", file=sys.stderr)
        return 1
    symbolizer = Symbolizer(args.debug_folder, source_root=root)
    try:
        # Every thread VELKO's writer did not walk, the reader walks.
        folders = args.binaries or [
            args.debug_folder.parent / "package",
            root / "build" / "windows" / "package"]
        binaries = Binaries(folders, symbolizer)
        walks = walk_threads(dump, data, binaries.image_for,
                             set(dump.stacks or ()))
        sys.stdout.write(format_report(dump, symbolizer, walks))
    finally:
        symbolizer.close()
    if dump.problems:
        print(f"crash-report: {args.dump} is damaged: "
              f"{'; '.join(dump.problems)}", file=sys.stderr)
        return 1
    return 0


def run() -> None:
    """The command's entry: never a traceback for a closed pipe or ^C."""
    sys.stdout.reconfigure(errors="replace")
    try:
        status = main(sys.argv[1:])
        sys.stdout.flush()
    except BrokenPipeError:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        status = 1
    except KeyboardInterrupt:
        status = 130
    sys.exit(status)
