"""Readers of the binary files of a crash and of a release: minidumps, PE
files (headers, sections, x64 unwind data), CodeView records (the debug
identifier), and the x64 stack walk from a dump's registers and memory. The
crash reader (scripts/crash_report) reads dumps with them; the release
(installer/dist.py, installer/breakpad_symbols.py) reads our binaries with
them, so both name a build and find a caller the same way.

Every file comes from outside, so each read goes through bounded.Bytes and a
damaged file ends in bounded.DumpError, never in an exception of Python's
own. The modules, each importing only those before it:

  bounded    Bytes (bounds-checked reads) and DumpError
  pe         PE headers, sections and .pdata (PeImage)
  codeview   CodeView records: of PE files and of a dump's modules
  minidump   the minidump format, read into a Dump
  memory     the dumped process's memory, by address
  epilog     whether code is an x64 epilog
  unwind     the stack walk (Unwinder, walk_threads)
  addr2line  the MinGW addr2line's answers

They are imported by name (`from binary_readers.pe import PeImage`) with
scripts/ on the module path; this file imports none of them, so a program
pays only for the readers it uses.
"""
