"""Tests of scripts/crash-report: the report of a well-formed dump, a table of
damaged dumps, and symbols looked up in a small program built with the MinGW
compiler. The dumps are made in memory by DumpBuilder (the fuzz harness
fuzz/crash_report_fuzz.py mutates the same ones)."""

import contextlib
import io
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import unittest.mock
import zipfile
from pathlib import Path

import binary_readers.bounded
import binary_readers.epilog
import binary_readers.unwind
import crash_report
from crash_report import (EXCEPTION_STREAM, HANDLE_DATA_STREAM, HANG_CODE,
                          HANG_STREAM, MEMORY_LIST_STREAM, MODULE_LIST_STREAM,
                          STACK_STREAM, SYSTEM_INFO_STREAM,
                          THREAD_LIST_STREAM)

SCRIPTS = Path(__file__).resolve().parent

CONTEXT_SIZE = 0x4D0


class DumpBuilder:
    """Lays out a minidump: header, then each blob 4-byte aligned, then the
    stream directory. `rva[kind]` and `directory_rva` say where things went,
    for tests that damage them."""

    # Room for the directory right after the header, as dbghelp lays it out,
    # so a truncated file keeps its directory and loses streams.
    DIRECTORY_ROOM = 8

    def __init__(self):
        self.directory_rva = 32
        self.data = bytearray(32 + 12 * self.DIRECTORY_ROOM)
        self.directory = []  # [kind, size, rva]
        self.rva = {}

    def blob(self, data: bytes) -> int:
        self.data += b"\0" * (-len(self.data) % 4)
        rva = len(self.data)
        self.data += data
        return rva

    def string(self, text: str) -> int:
        encoded = text.encode("utf-16-le")
        return self.blob(struct.pack("<I", len(encoded)) + encoded + b"\0\0")

    def context(self, ip: int, sp: int) -> tuple:
        context = bytearray(CONTEXT_SIZE)
        struct.pack_into("<Q", context, 0x98, sp)
        struct.pack_into("<Q", context, 0xF8, ip)
        return (CONTEXT_SIZE, self.blob(bytes(context)))

    def stream(self, kind: int, data: bytes) -> None:
        rva = self.blob(data)
        self.rva[kind] = rva
        self.directory.append([kind, len(data), rva])

    def system_info(self, architecture: int = 9, platform: int = 2,
                    version: tuple = (10, 0, 19045), text: str = "") -> None:
        text_rva = self.string(text) if text else 0
        self.stream(SYSTEM_INFO_STREAM, struct.pack(
            "<3HBB5IHH24s", architecture, 6, 0x3A09, 8, 1, *version, platform,
            text_rva, 0x100, 0, b""))

    def threads(self, threads: list, stacks: dict = None) -> None:
        """threads: (id, ip, sp) each; stacks: thread id -> the bytes of its
        stack from sp on (without, the thread entry names no stack)."""
        entries = b""
        blobs = {}  # threads with equal stacks name one
        for thread_id, ip, sp in threads:
            context = self.context(ip, sp)
            stack = (stacks or {}).get(thread_id, b"")
            if stack and stack not in blobs:
                blobs[stack] = self.blob(stack)
            stack_rva = blobs.get(stack, 0)
            entries += struct.pack("<4IQQ4I", thread_id, 0, 0x20, 0, 0x3000,
                                   sp, len(stack), stack_rva, *context)
        self.stream(THREAD_LIST_STREAM,
                    struct.pack("<I", len(threads)) + entries)

    def modules(self, modules: list) -> None:
        """modules: (path, base, size, timestamp[, CodeView record]) each."""
        entries = b""
        for path, base, size, timestamp, *code_view in modules:
            record = (len(code_view[0]), self.blob(code_view[0])) \
                if code_view else (0, 0)
            entries += struct.pack("<Q4I", base, size, 0x1234, timestamp,
                                   self.string(path)) + bytes(52) + \
                struct.pack("<2I", *record) + bytes(108 - 84)
        self.stream(MODULE_LIST_STREAM,
                    struct.pack("<I", len(modules)) + entries)

    def exception(self, thread_id: int, code: int, address: int,
                  parameters: list, ip: int) -> None:
        context = self.context(ip, 0x3F00)
        self.stream(EXCEPTION_STREAM, struct.pack(
            "<4IQQII15Q2I", thread_id, 0, code, 0, 0, address,
            len(parameters), 0, *(parameters + [0] * (15 - len(parameters))),
            *context))

    def stacks(self, stacks: dict, version: int = 1) -> None:
        data = struct.pack("<II", version, len(stacks))
        for thread_id, frames in stacks.items():
            data += struct.pack(f"<II{len(frames)}Q", thread_id, len(frames),
                                *frames)
        self.stream(STACK_STREAM, data)

    def build(self) -> bytes:
        assert len(self.directory) <= self.DIRECTORY_ROOM
        for index, entry in enumerate(self.directory):
            struct.pack_into("<3I", self.data, 32 + 12 * index, *entry)
        struct.pack_into("<6IQ", self.data, 0, 0x504D444D, 0xA793,
                         len(self.directory), self.directory_rva, 0,
                         1765900000, 0x1806)
        return bytes(self.data)


VELKO_BASE = 0x7FF6_1000_0000
ENGINE_BASE = 0x7FF8_2000_0000
NTDLL_BASE = 0x7FFB_3000_0000
TIMESTAMP = 0x6760_1234
CRASHING, WORKER, IDLE = 100, 200, 300


def rsds(guid: bytes, age: int, name: bytes) -> bytes:
    """A CodeView record: signature, GUID, age, the PDB's name."""
    return b"RSDS" + guid + struct.pack("<I", age) + name + b"\0"


def nb10(signature: int, age: int, name: bytes) -> bytes:
    """A PDB 2.0 CodeView record: signature, offset (0), timestamp
    signature, age, the PDB's name."""
    return b"NB10" + struct.pack("<3I", 0, signature, age) + name + b"\0"


def bpel(build_id: bytes) -> bytes:
    """An ELF build id's record as Breakpad's client on Linux writes it: the
    signature 0x4270454C ("BpEL"), little-endian, then the build id."""
    return b"LEpB" + build_id


VELKO_GUID = bytes.fromhex("78563412cdab3412" "0123456789abcdef")
VELKO_CODE_VIEW = rsds(VELKO_GUID, 3, b"VELKO.pdb")
VELKO_IDENTIFIER = "12345678ABCD12340123456789ABCDEF3"
# A GNU build id (20 bytes, SHA-1) and a short one (8 bytes, xxHash).
BUILD_ID = bytes.fromhex("0102030405060708090a0b0c0d0e0f1011121314")
SHORT_BUILD_ID = bytes.fromhex("b1b2b3b4b5b6b7b8")


def sample(stacks=True, velko_timestamp=TIMESTAMP, velko_path=None,
           velko_offsets=(0x1534, 0x1557), velko_code_view=VELKO_CODE_VIEW,
           hang=None):
    """A dump of an access violation (a write to 0x10) in VELKO.exe on thread
    100, with three modules and three threads, the third one absent from the
    stack stream. Returns the builder and the bytes. hang: a hang dump of the
    same stacks instead, thread 100 being the UI thread: "record" with the
    exception record and the hang stream, "exception" with the record
    alone."""
    builder = DumpBuilder()
    builder.system_info()
    builder.threads([(CRASHING, VELKO_BASE + 0x9999, 0x3F00),
                     (WORKER, NTDLL_BASE + 0x10, 0x5F00),
                     (IDLE, NTDLL_BASE + 0x77, 0x7F00)])
    builder.modules([
        (velko_path or r"C:\Program Files\VELKO\VELKO.exe", VELKO_BASE,
         0xD000, velko_timestamp) +
        ((velko_code_view,) if velko_code_view else ()),
        (r"C:\Program Files\VELKO\flutter_windows.dll", ENGINE_BASE, 0x40000,
         TIMESTAMP + 1),
        (r"C:\windows\system32\ntdll.dll", NTDLL_BASE, 0x200000, 0x11223344),
    ])
    crash = VELKO_BASE + velko_offsets[0]
    if hang:
        builder.exception(CRASHING, HANG_CODE, crash, [5230, 5000], crash)
    else:
        builder.exception(CRASHING, 0xC0000005, crash, [1, 0x10], crash)
    if hang == "record":
        builder.stream(HANG_STREAM, struct.pack("<4I", 1, CRASHING, 5230,
                                                5000))
    if stacks:
        builder.stacks({
            CRASHING: [crash, VELKO_BASE + velko_offsets[1],
                       NTDLL_BASE + 0x50],
            WORKER: [NTDLL_BASE + 0x10, ENGINE_BASE + 0x20,
                     VELKO_BASE + 0x30, VELKO_BASE + 0x40],
        })
    builder.stream(MEMORY_LIST_STREAM, struct.pack("<IQII", 1, 0x3000, 0x1000,
                                                   0))
    builder.stream(HANDLE_DATA_STREAM, struct.pack("<4I", 16, 32, 2, 0) +
                   bytes(64))
    return builder, builder.build()


def linux_dump(modules: list) -> bytes:
    """A dump of a SIGSEGV in an x64 Linux process, as Breakpad's client
    writes one; modules: (path, CodeView record) each."""
    builder = DumpBuilder()
    builder.system_info(platform=0x8201, version=(0, 0, 0),
                        text="Linux 6.1.0-18-amd64 #1 SMP x86_64")
    builder.threads([(7, 0x5555_5555_1123, 0x7FFF_FFFF_E000)])
    builder.modules([(path, 0x5555_5555_0000 + 0x100000 * index, 0x4000, 0,
                      record)
                     for index, (path, record) in enumerate(modules)])
    builder.exception(7, 11, 0x5555_5555_1123, [], 0x5555_5555_1123)
    return builder.build()


def run_command(data: bytes, debug_folder=None) -> tuple:
    """Runs crash-report's main on the bytes as a file: (status, stdout,
    stderr)."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "crash.dmp")
        path.write_bytes(data)
        out, err = io.StringIO(), io.StringIO()
        args = [str(path), str(debug_folder or Path(folder, "no-such-folder"))]
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = crash_report.main(args)
        return status, out.getvalue(), err.getvalue()


def patched(data: bytes, offset: int, layout: str, *values) -> bytes:
    damaged = bytearray(data)
    struct.pack_into("<" + layout, damaged, offset, *values)
    return bytes(damaged)


def directory_entry(builder: DumpBuilder, kind: int) -> int:
    """The file offset of the stream directory's entry for `kind`."""
    index = [entry[0] for entry in builder.directory].index(kind)
    return builder.directory_rva + 12 * index


class ReportTest(unittest.TestCase):

    def test_report_of_an_access_violation(self):
        status, out, err = run_command(sample()[1])
        self.assertEqual((status, err), (0, ""))
        velko = f"{VELKO_BASE + 0x1534:#018x}  VELKO.exe+0x1534"
        expected = [
            "Dump written 2025-12-16 15:46:40 UTC on Windows 10.0.19045, x64, "
            "8 processors",
            "Note: debug folder * not found: frames are shown as "
            "module+offset",
            "Exception 0xC0000005 EXCEPTION_ACCESS_VIOLATION: write to "
            "0x0000000000000010",
            f"  at {velko}",
            "Crashing thread 100:",
            f"  #0  {velko}",
            f"  #1  {VELKO_BASE + 0x1557:#018x}  VELKO.exe+0x1557",
            f"  #2  {NTDLL_BASE + 0x50:#018x}  ntdll.dll+0x50",
            "Other threads (2):",
            "  thread 200: 4 frames, top 3",
            f"    #0  {NTDLL_BASE + 0x10:#018x}  ntdll.dll+0x10",
            f"    #1  {ENGINE_BASE + 0x20:#018x}  flutter_windows.dll+0x20",
            f"    #2  {VELKO_BASE + 0x30:#018x}  VELKO.exe+0x30",
            "  thread 300: stack not recorded: the dump holds no memory at its "
            f"stack pointer, at {NTDLL_BASE + 0x77:#018x}  ntdll.dll+0x77",
            "Modules (3):",
            f"  {VELKO_BASE:#018x}  0x0000d000  0x67601234 2024-12-16 "
            f"11:42:44 UTC  VELKO.exe  VELKO.pdb {VELKO_IDENTIFIER}  "
            "[no .debug file]",
            f"  {ENGINE_BASE:#018x}  * flutter_windows.dll  -  "
            "[no .debug file]",
            "Also in the dump: 1 memory ranges, 4096 bytes, 2 handles",
        ]
        position = 0
        for line in expected:  # whole lines, in this order; * is any text
            pattern = ".*".join(map(re.escape, line.split("*")))
            match = re.compile(f"^{pattern}$", re.M).search(out, position)
            self.assertIsNotNone(match, f"{line!r} not found in:\n{out}")
            position = match.end()
        self.assertNotIn(hex(VELKO_BASE + 0x40), out)  # beyond the top 3

    def test_without_a_stack_stream_the_report_says_so(self):
        status, out, _ = run_command(sample(stacks=False)[1])
        self.assertEqual(status, 0)
        self.assertIn("Crashing thread 100:\n  (walked by this reader", out)
        self.assertIn("Exception 0xC0000005", out)
        # Other threads still show where they were, from their contexts.
        self.assertIn(f"thread 200: stack not recorded: the dump holds no "
                      f"memory at its stack pointer, at "
                      f"{NTDLL_BASE + 0x10:#018x}  ntdll.dll+0x10", out)

    def test_a_hang_dump_says_so_and_shows_the_ui_thread_first(self):
        velko = f"{VELKO_BASE + 0x1534:#018x}  VELKO.exe+0x1534"
        summary = ("VELKO was not responding: a message had waited 5.2 s for "
                   "its UI thread when this dump was written (threshold "
                   "5.0 s).")
        for kind in ("record", "exception"):
            with self.subTest(kind):
                status, out, err = run_command(sample(hang=kind)[1])
                self.assertEqual((status, err), (0, ""))
                self.assertIn(f"\n{summary}\nA hang dump: VELKO was not "
                              f"stopped", out)
                self.assertIn(f"UI thread 100 (not responding):\n  #0  "
                              f"{velko}\n", out)
                self.assertNotIn("Crashing thread", out)
                self.assertNotIn("EXCEPTION_ACCESS_VIOLATION", out)
                self.assertIn("Exception 0x6048414E VELKO not responding "
                              "(hang dump)\n", out)
        # A crash dump says nothing of hangs.
        _, out, _ = run_command(sample()[1])
        self.assertNotIn("not responding", out)

    def test_exception_texts(self):
        cases = [
            (0xC0000005, [0, 0x1234], "0xC0000005 EXCEPTION_ACCESS_VIOLATION: "
             "read from 0x0000000000001234"),
            (0xC0000005, [8, 0x1234], "EXCEPTION_ACCESS_VIOLATION: execute at"
             " 0x0000000000001234"),
            (0xC0000005, [], "0xC0000005 EXCEPTION_ACCESS_VIOLATION\n"),
            (0xC00000FD, [1, 0x10], "0xC00000FD EXCEPTION_STACK_OVERFLOW\n"),
            (0x40000015, [], "0x40000015 STATUS_FATAL_APP_EXIT\n"),
            (0xC0000417, [], "STATUS_INVALID_CRUNTIME_PARAMETER"),
            (0xC000000D, [], "0xC000000D STATUS_INVALID_PARAMETER\n"),
            (0xC0000374, [], "0xC0000374 STATUS_HEAP_CORRUPTION\n"),
            (0xC0000409, [7], "0xC0000409 STATUS_STACK_BUFFER_OVERRUN"),
            (0xC0000602, [], "STATUS_FAIL_FAST_EXCEPTION"),
            (0xE06D7363, [], "MSVC C++ exception"),
            (0xC0000135, [], "STATUS_DLL_NOT_FOUND"),
            (0x80000003, [], "EXCEPTION_BREAKPOINT"),
            (0x12345678, [], "0x12345678 unknown exception code"),
        ]
        for code, parameters, text in cases:
            with self.subTest(hex(code)):
                exception = crash_report.ExceptionInfo(1, code, 0, 0,
                                                       parameters)
                self.assertIn(text,
                              crash_report.exception_summary(exception) + "\n")


    def test_the_system_is_named_by_its_platform(self):
        cases = [
            (2, (10, 0, 19045), "", "on Windows 10.0.19045, x64",
             "0xC0000005 EXCEPTION_ACCESS_VIOLATION"),
            (2, (6, 1, 7601), "Service Pack 1",
             "on Windows 6.1.7601 Service Pack 1, x64",
             "0xC0000005 EXCEPTION_ACCESS_VIOLATION"),
            (0x8201, (0, 0, 0), "Linux 4.9.0 #1 SMP x86_64",
             "on Linux 0.0.0 (Linux 4.9.0 #1 SMP x86_64), x64", "11 SIGSEGV"),
            (0x8101, (10, 15, 7), "19H2", "on macOS 10.15.7 (19H2), x64",
             "1 EXC_BAD_ACCESS"),
            (0x8203, (0, 0, 0), "", "on Android 0.0.0, x64", "11 SIGSEGV"),
            (0x9999, (1, 2, 3), "", "on an unknown system (platform "
             "0x9999) 1.2.3, x64", "0xc0000005 (a code of a system this "
             "reader does not know)"),
        ]
        codes = {0x8201: 11, 0x8203: 11, 0x8101: 1}
        for platform, version, text, expected, exception in cases:
            with self.subTest(hex(platform)):
                builder = DumpBuilder()
                builder.system_info(platform=platform, version=version,
                                    text=text)
                builder.threads([(1, 0x401000, 0x12FF00)])
                builder.modules([("/usr/lib/libc.so.6", 0x400000, 0x1000, 0)])
                builder.exception(1, codes.get(platform, 0xC0000005),
                                  0x401000, [], 0x401000)
                status, out, err = run_command(builder.build())
                self.assertEqual(status, 0, err)
                self.assertIn(expected + ", 8 processors\n", out)
                self.assertIn(f"Exception {exception}", out)
                if platform != 2:
                    self.assertNotIn("Windows", out)
                    self.assertIn("Note: a dump of another system", out)
                self.assertIn("libc.so.6  -  [no .debug file]", out)

    def test_a_shared_string_is_decoded_once(self):
        # Every module names one string, and the system info another: two
        # decodes however many modules there are.
        builder = DumpBuilder()
        builder.system_info(text="Service Pack 1")
        name = builder.string(r"C:\app\shared.dll")
        builder.stream(MODULE_LIST_STREAM, struct.pack("<I", 50) + b"".join(
            struct.pack("<Q4I", 0x10000 * (i + 1), 0x1000, 0, 5, name) +
            bytes(84) for i in range(50)))
        builder.exception(1, 0xC0000005, 0x10010, [], 0x10010)
        decode = binary_readers.bounded.decode_utf16
        with unittest.mock.patch.object(binary_readers.bounded,
                                        "decode_utf16",
                                        side_effect=decode) as counted:
            dump = crash_report.parse(builder.build())
            crash_report.format_report(dump, crash_report.Symbolizer(None))
        self.assertEqual(len(dump.modules), 50)
        self.assertEqual(dump.modules[49].file_name, "shared.dll")
        self.assertEqual(counted.call_count, 2)


class DamagedDumpTest(unittest.TestCase):
    """Each damage ends in a message naming what is wrong and status 1; the
    readable rest of the dump is still reported."""

    def test_damaged_dumps(self):
        builder, good = sample()
        size = len(good)
        module_list = builder.rva[MODULE_LIST_STREAM]
        stack = builder.rva[STACK_STREAM]
        velko_name = struct.unpack_from("<I", good, module_list + 4 + 20)[0]
        velko_code_view = module_list + 4 + 76
        hang_builder, hang_dump = sample(hang="record")
        cases = [
            ("empty file", b"", "truncated: 0 bytes, shorter than the 32-byte "
             "minidump header"),
            ("truncated header", good[:20], "truncated: 20 bytes"),
            ("bad signature", b"MDMX" + good[4:],
             "not a minidump: the file starts with b'MDMX'"),
            ("other version", patched(good, 4, "I", 0xA792),
             "unsupported minidump version 0xa792"),
            ("directory past the end", patched(good, 12, "I", size - 8),
             "stream directory of 7 entries at offset"),
            ("huge stream count", patched(good, 8, "I", 0xFFFFFFFF),
             "stream directory of 4294967295 entries"),
            ("stream RVA past the end",
             patched(good, directory_entry(builder, MODULE_LIST_STREAM) + 8,
                     "I", size),
             "module list stream: 328 bytes at offset"),
            ("stream size past the end",
             patched(good, directory_entry(builder, THREAD_LIST_STREAM) + 4,
                     "I", 0xFFFFFFF0),
             "thread list stream: 4294967280 bytes at offset"),
            ("truncated file", good[:size // 2], "past the end of the file"),
            ("huge module count", patched(good, module_list, "I", 0xFFFFFFFF),
             "module list stream: 4294967295 modules of 108 bytes do not fit"),
            ("huge thread count",
             patched(good, builder.rva[THREAD_LIST_STREAM], "I", 1000),
             "thread list stream: 1000 threads of 48 bytes do not fit"),
            ("short exception stream",
             patched(good, directory_entry(builder, EXCEPTION_STREAM) + 4,
                     "I", 100),
             "exception stream: 100 bytes, shorter than its 168-byte header"),
            ("wrong-typed streams: exception and module list swapped",
             patched(patched(good, directory_entry(builder, EXCEPTION_STREAM),
                             "I", MODULE_LIST_STREAM),
                     directory_entry(builder, MODULE_LIST_STREAM), "I",
                     EXCEPTION_STREAM),
             "module list stream: 100 modules of 108 bytes do not fit"),
            ("system info too short",
             patched(good, directory_entry(builder, SYSTEM_INFO_STREAM) + 4,
                     "I", 8),
             "system info stream: 8 bytes, shorter than its 56-byte header"),
            ("name length overruns the file",
             patched(good, velko_name, "I", 0x7FFFFFF0),
             "module list stream: name of module 0: 2147483632 bytes"),
            ("odd name length", patched(good, velko_name, "I", 7),
             "name of module 0: odd UTF-16 byte length 7"),
            ("CodeView record past the end",
             patched(good, velko_code_view + 4, "I", size - 8),
             "CodeView record of VELKO.exe: 34 bytes at offset"),
            ("oversized CodeView record",
             patched(good, velko_code_view, "I", 0xFFFFFFFF),
             "CodeView record of VELKO.exe: 4294967295 bytes, more than the "
             "4096"),
            ("thread context past the end",
             patched(good, builder.rva[THREAD_LIST_STREAM] + 4 + 44, "I",
                     size),
             "thread list stream: context of thread 100"),
            ("stack stream of another version", patched(good, stack, "I", 2),
             "VELKO stack stream: version 2"),
            ("huge stack thread count", patched(good, stack + 4, "I", 1 << 31),
             "VELKO stack stream: 2147483648 threads, but the stream ends "
             "after 2"),
            ("huge frame count", patched(good, stack + 12, "I", 0xFFFFFFFF),
             "VELKO stack stream: 4294967295 frames of thread 100"),
            ("short hang stream",
             patched(hang_dump, directory_entry(hang_builder, HANG_STREAM) + 4,
                     "I", 12),
             "VELKO hang stream: 12 bytes, shorter than its 16-byte header"),
            ("hang stream of another version",
             patched(hang_dump, hang_builder.rva[HANG_STREAM], "I", 2),
             "VELKO hang stream: version 2"),
            ("missing exception stream",
             patched(good, directory_entry(builder, EXCEPTION_STREAM), "I", 0),
             "the dump has no exception stream"),
            ("stream listed twice",
             patched(good, directory_entry(builder, HANDLE_DATA_STREAM), "I",
                     MEMORY_LIST_STREAM),
             "memory list stream: appears more than once"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                status, out, err = run_command(data)
                self.assertEqual(status, 1, out + err)
                self.assertIn(message, err)
                self.assertNotIn("Traceback", out + err)
                # Either no report at all (no header or directory to read),
                # or the readable rest and a list of what is damaged.
                if out:
                    self.assertIn("\nThe dump is damaged:\n", out)

    def test_a_damaged_module_name_keeps_the_rest(self):
        builder, good = sample()
        name = struct.unpack_from(
            "<I", good, builder.rva[MODULE_LIST_STREAM] + 4 + 20)[0]
        _, out, _ = run_command(patched(good, name, "I", 0x7FFFFFF0))
        self.assertIn("<module 0: unreadable name>+0x1534", out)
        self.assertIn("ntdll.dll+0x50", out)

    def test_the_command_reports_without_a_traceback(self):
        with tempfile.TemporaryDirectory() as folder:
            dump = Path(folder, "crash.dmp")
            for data, status in ((sample()[1], 0), (b"MDMP" + bytes(8), 1),
                                 (sample()[1][:900], 1)):
                dump.write_bytes(data)
                result = subprocess.run(
                    [sys.executable, str(SCRIPTS / "crash-report"), str(dump),
                     folder], capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertTrue(result.stderr.startswith("crash-report: ")
                                if status else result.stderr == "",
                                result.stderr)


class CodeViewKindsTest(unittest.TestCase):
    """A module's CodeView record names its build whatever kind it is: PDB
    7.0 (RSDS), PDB 2.0 (NB10), or the ELF build id of a Linux dump (BpEL);
    a record this reader cannot read is a note on its module, not damage to
    the dump. The identifiers are written out as Breakpad prints them."""

    def test_each_kind_names_its_build(self):
        cases = [  # path, record: the module's debug file and identifier
            ("/home/user/crash", bpel(BUILD_ID),
             "crash  crash 0403020106050807090A0B0C0D0E0F100 (build id "
             "0102030405060708090a0b0c0d0e0f1011121314)"),
            ("/usr/lib/x86_64-linux-gnu/libz.so.1", bpel(SHORT_BUILD_ID),
             "libz.so.1  libz.so.1 B4B3B2B1B6B5B8B700000000000000000 "
             "(build id b1b2b3b4b5b6b7b8)"),
            ("C:\\old\\legacy.dll",
             nb10(0x3A5B7C9D, 2, b"D:\\legacy.pdb"),
             "legacy.dll  legacy.pdb 3A5B7C9D2"),
            ("C:\\app\\VELKO.exe", VELKO_CODE_VIEW,
             "VELKO.exe  VELKO.pdb 12345678ABCD12340123456789ABCDEF3"),
            # Ages of two hex digits: in hex, upper case, no leading zeros.
            ("C:\\app\\VELKO.exe", rsds(VELKO_GUID, 0x1A, b"VELKO.pdb"),
             "VELKO.exe  VELKO.pdb 12345678ABCD12340123456789ABCDEF1A"),
            ("C:\\old\\legacy.dll", nb10(0x3A5B7C9D, 0x1A, b"legacy.pdb"),
             "legacy.dll  legacy.pdb 3A5B7C9D1A"),
        ]
        for path, record, listed in cases:
            with self.subTest(listed):
                status, out, err = run_command(linux_dump([(path, record)]))
                self.assertEqual((status, err), (0, ""), out)
                self.assertRegex(out, f"(?m)^  0x0000555555550000  .*  "
                                      f"{re.escape(listed)}  \\[")
                self.assertNotIn("damaged", out)
                self.assertNotIn("note:", out)

    def test_a_record_it_cannot_read_is_a_note_on_its_module(self):
        cases = [  # record: the note
            (VELKO_CODE_VIEW[:23], "23 bytes, too short for a CodeView RSDS "
             "record (24 at least)"),
            (nb10(0x3A5B7C9D, 2, b"legacy.pdb")[:15], "15 bytes, too short "
             "for a CodeView NB10 record (16 at least)"),
            (bpel(b""), "4 bytes, too short for a CodeView BpEL record (5 at "
             "least)"),
            (b"RSD", "3 bytes, too short for a CodeView record's signature"),
            (b"NB09" + bytes(20), "of an unknown type b'NB09' (this reader "
             "knows RSDS, NB10 and BpEL)"),
            (b"\xff" * 24, "of an unknown type b'\\xff\\xff\\xff\\xff'"),
        ]
        for record, note in cases:
            with self.subTest(note):
                status, out, err = run_command(linux_dump(
                    [("/home/user/crash", record),
                     ("/usr/lib/libz.so.1", bpel(SHORT_BUILD_ID))]))
                self.assertEqual((status, err), (0, ""), out)
                self.assertRegex(out, "(?m)^  0x0000555555550000  .*  crash  "
                                      "-  \\[.*\\]\n    note: CodeView "
                                      "record of crash: " + re.escape(note))
                self.assertIn("; no debug identifier\n", out)
                # The other module keeps its identifier.
                self.assertIn("libz.so.1 B4B3B2B1B6B5B8B700000000000000000",
                              out)
                self.assertNotIn("damaged", out)


def fake_pe(timestamp: int, image_base: int = 0x140000000,
            code_view: bytes = None, debug_rva: int = 0x1000,
            record_size: int = None) -> bytes:
    """The headers of a PE file, as far as matching reads them; with a
    CodeView record, also a section (RVA 0x1000, at 0x200 in the file) that
    holds the debug directory (at debug_rva) and the record after it."""
    data = bytearray(0x200)
    data[0:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, 0x80)
    data[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<I", data, 0x88, timestamp)
    struct.pack_into("<HQ", data, 0x98, 0x20B, image_base)
    struct.pack_into("<Q", data, 0x98 + 24, image_base)
    if code_view is None:
        return bytes(data)
    struct.pack_into("<H", data, 0x86, 1)  # one section
    struct.pack_into("<H", data, 0x94, 0xF0)  # the optional header's size
    struct.pack_into("<I", data, 0x98 + 108, 16)  # data directories
    struct.pack_into("<II", data, 0x98 + 112 + 8 * 6, debug_rva, 28)
    struct.pack_into("<8sIIII", data, 0x98 + 0xF0, b".buildid", 0x200,
                     0x1000, 0x200, 0x200)
    section = bytearray(0x200)
    struct.pack_into("<12xIIII", section, 0, 2,
                     len(code_view) if record_size is None else record_size,
                     0x101C, 0x21C)
    section[0x1C:0x1C + len(code_view)] = code_view
    return bytes(data + section)


def code_view_of(path: Path):
    data = path.read_bytes()
    return crash_report.read_code_view(lambda size: data[:size], path.name)


def write_zip(path: Path, members: dict) -> Path:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path


class DebugFilesTest(unittest.TestCase):
    """.debug files come from a folder or a zip archive of them; a module
    uses one only when the PE timestamps are equal."""

    def setUp(self):
        self.folder = Path(self.enterContext(tempfile.TemporaryDirectory()))

    def sources(self, data: bytes) -> dict:
        folder = self.folder / "package-debug"
        folder.mkdir(exist_ok=True)
        (folder / "VELKO.exe.debug").write_bytes(data)
        return {
            "folder": folder,
            "zip": write_zip(self.folder / "VELKO-1.0-x64-debug.zip",
                             {"VELKO-1.0-x64-debug/VELKO.exe.debug": data}),
            "flat zip": write_zip(self.folder / "flat.zip",
                                  {"velko.EXE.debug": data}),
        }

    def test_a_debug_file_matches_only_its_own_timestamp(self):
        module = crash_report.Module(r"C:\app\VELKO.exe", VELKO_BASE, 0xD000,
                                     0x1234, TIMESTAMP)
        cases = [
            (TIMESTAMP - 1, "is from another build (timestamp 0x67601233, "
             "the module's 0x67601234)"),
            (TIMESTAMP, "matched"),
            (TIMESTAMP + 1, "is from another build (timestamp 0x67601235, "
             "the module's 0x67601234)"),
        ]
        for timestamp, status in cases:
            for source, path in self.sources(fake_pe(timestamp)).items():
                with self.subTest(timestamp=hex(timestamp), source=source):
                    symbolizer = crash_report.Symbolizer(path, None)
                    match = symbolizer.match(module)
                    self.assertIn(status, match.status)
                    self.assertEqual(match.key is not None,
                                     timestamp == TIMESTAMP)
                    symbolizer.close()

    def test_the_debug_identifier_names_the_build_where_both_carry_one(self):
        module = crash_report.Module(r"C:\app\VELKO.exe", VELKO_BASE, 0xD000,
                                     0x1234, TIMESTAMP)
        module.code_view = crash_report.parse_code_view(VELKO_CODE_VIEW, "m")
        other = rsds(VELKO_GUID, 4, b"VELKO.pdb")
        cases = [  # the file's timestamp, its record: the status
            (TIMESTAMP + 1, VELKO_CODE_VIEW, "matched"),
            (TIMESTAMP, other, "is from another build (identifier "
             f"{VELKO_IDENTIFIER[:-1]}4, the module's {VELKO_IDENTIFIER})"),
            (TIMESTAMP, None, "matched"),  # a file of a build before records
            (TIMESTAMP + 1, None, "is from another build (timestamp"),
        ]
        for timestamp, record, status in cases:
            for source, path in self.sources(
                    fake_pe(timestamp, code_view=record)).items():
                with self.subTest(status=status, source=source):
                    symbolizer = crash_report.Symbolizer(path, None)
                    match = symbolizer.match(module)
                    self.assertIn(status, match.status)
                    self.assertEqual(match.key is not None,
                                     status == "matched")
                    symbolizer.close()

    def test_damaged_debug_directories_match_nothing(self):
        module = crash_report.Module(r"C:\app\VELKO.exe", VELKO_BASE, 0xD000,
                                     0x1234, TIMESTAMP)
        module.code_view = crash_report.parse_code_view(VELKO_CODE_VIEW, "m")
        good = fake_pe(TIMESTAMP, code_view=VELKO_CODE_VIEW)
        cases = [
            ("file cut inside the record", good[:0x21C + 10],
             "34 bytes at offset 0x21c run past the end"),
            ("file cut inside the directory", good[:0x210],
             "run past the end"),
            ("truncated record",
             fake_pe(TIMESTAMP, code_view=VELKO_CODE_VIEW, record_size=20),
             "20 bytes, too short"),
            ("oversized record",
             fake_pe(TIMESTAMP, code_view=VELKO_CODE_VIEW,
                     record_size=0x7FFFFFFF),
             "more than the 4096"),
            ("record of an unknown type",
             fake_pe(TIMESTAMP, code_view=b"NB09" + VELKO_CODE_VIEW[4:]),
             "of an unknown type b'NB09'"),
            ("directory in no section",
             fake_pe(TIMESTAMP, code_view=VELKO_CODE_VIEW, debug_rva=0x9000),
             "lies in no section"),
        ]
        for name, data, status in cases:
            for source, path in self.sources(data).items():
                with self.subTest(name, source=source):
                    symbolizer = crash_report.Symbolizer(path, None)
                    match = symbolizer.match(module)
                    self.assertIsNone(match.key)
                    self.assertIn("unreadable", match.status)
                    self.assertIn(status, match.status)
                    symbolizer.close()

    def test_archive_members_are_extracted_under_names_of_our_own(self):
        escape = self.folder / "escape.exe.debug"
        archive = write_zip(self.folder / "debug.zip", {
            "../escape.exe.debug": b"up",
            str(self.folder / "absolute.dll.debug"): b"absolute",
            "a/b/deep.dll.debug": b"deep",
            "deep.dll.debug": b"shallow",
            "readme.txt": b"not a .debug file",
        })
        files = crash_report.DebugFiles(archive)
        self.assertEqual(sorted(files.members),
                         ["absolute.dll.debug", "deep.dll.debug",
                          "escape.exe.debug"])
        paths = [files.local_path(key) for key in sorted(files.members)]
        temporary = Path(files.temporary.name)
        self.assertEqual([path.parent for path in paths], [temporary] * 3)
        self.assertEqual([path.read_bytes() for path in paths],
                         [b"absolute", b"shallow", b"up"])
        self.assertFalse(escape.exists())
        files.close()
        self.assertFalse(temporary.exists())

    def test_archives_that_cannot_be_used(self):
        good = write_zip(self.folder / "good.zip",
                         {"VELKO.exe.debug": fake_pe(TIMESTAMP) * 64})
        damaged = good.read_bytes()[:-30]  # its central directory cut
        crc = bytearray(write_zip(self.folder / "crc.zip", {
            "VELKO.exe.debug": fake_pe(TIMESTAMP) + bytes(100000)})
            .read_bytes())
        data_at = crc.index(b"VELKO.exe.debug") + len("VELKO.exe.debug")
        crc[data_at + 200] ^= 0xFF  # a compressed byte past the headers
        module = crash_report.Module("VELKO.exe", VELKO_BASE, 0xD000, 0,
                                     TIMESTAMP)
        cases = [
            ("no zip", b"VELKO.exe.debug", "unreadable", None),
            ("no central directory", damaged, "unreadable", None),
            ("damaged data", bytes(crc), None, "cannot extract"),
        ]
        for name, data, note, extract_error in cases:
            with self.subTest(name):
                path = self.folder / f"{name}.zip"
                path.write_bytes(data)
                files = crash_report.DebugFiles(path)
                if note:
                    self.assertRegex(" ".join(files.notes),
                                     f"debug archive .* {note}")
                    self.assertFalse(files)
                else:
                    with self.assertRaisesRegex(OSError, extract_error):
                        files.local_path("velko.exe.debug")
                files.close()
        # A member claiming more than a .debug file may have is refused.
        limit = crash_report.debug_files.MAX_MEMBER_BYTES
        crash_report.debug_files.MAX_MEMBER_BYTES = 1000
        try:
            symbolizer = crash_report.Symbolizer(good, None)
            self.assertRegex(symbolizer.match(module).status,
                             "unreadable VELKO.exe.debug: .*claims 32768 "
                             "bytes, more than the 1000")
            with self.assertRaisesRegex(OSError, "claims"):
                symbolizer.debug_files.local_path("velko.exe.debug")
            symbolizer.close()
        finally:
            crash_report.debug_files.MAX_MEMBER_BYTES = limit

    def test_extraction_stops_at_the_archive_total(self):
        # Members that each fit the cap of one member but together pass the
        # total: the third stops the extraction with one note, and nothing
        # after it is extracted, however small.
        names = ["a", "b", "c", "d"]
        archive = write_zip(self.folder / "bomb.zip", {
            f"{name}.dll.debug": fake_pe(TIMESTAMP) if name == "d"
            else fake_pe(TIMESTAMP).ljust(1000, b"\0") for name in names})
        limits = (crash_report.debug_files.MAX_MEMBER_BYTES,
                  crash_report.debug_files.MAX_TOTAL_BYTES)
        crash_report.debug_files.MAX_MEMBER_BYTES = 1000
        # d (512 bytes) would still fit after a and b: only the stop keeps it.
        crash_report.debug_files.MAX_TOTAL_BYTES = 2600
        try:
            # A stand-in addr2line that prints nothing: lookups extract.
            symbolizer = crash_report.Symbolizer(archive, "true")
            for name in names:
                module = crash_report.Module(f"{name}.dll", VELKO_BASE, 0x1000,
                                             0, TIMESTAMP)
                self.assertIn("matched", symbolizer.match(module).status)
                self.assertEqual(symbolizer.lookup(module, [0x10]), {})
            files = symbolizer.debug_files
            self.assertEqual(sorted(files.extracted),
                             ["a.dll.debug", "b.dll.debug"])
            self.assertEqual(symbolizer.notes, [
                "debug archive bomb.zip: extracting c.dll.debug (1000 bytes) "
                "would pass the 2600 bytes this reader extracts from one "
                "archive; it and later members are not used"])
            self.assertEqual(sum(path.stat().st_size for path in
                                 Path(files.temporary.name).iterdir()), 2000)
            symbolizer.close()
        finally:
            (crash_report.debug_files.MAX_MEMBER_BYTES,
             crash_report.debug_files.MAX_TOTAL_BYTES) = limits


class PeBuilder:
    """A PE file with code (.text at RVA 0x1000) and unwind data (.rdata at
    RVA 0x2000: the RUNTIME_FUNCTION table, then the UNWIND_INFOs)."""

    TEXT, RDATA, SIZE = 0x1000, 0x2000, 0x1000

    def __init__(self, timestamp: int = TIMESTAMP):
        self.timestamp = timestamp
        self.text = bytearray(b"\xCC" * self.SIZE)
        self.infos = bytearray()
        self.functions = []
        self.inside = set()  # RVAs inside an instruction of code()

    def unwind_info(self, codes: list, frame: int = 0, frame_offset: int = 0,
                    chained: tuple = None, version: int = 1,
                    prolog_size: int = 0x20) -> int:
        """codes: (code offset, operation, info, extra 16-bit slots...) in
        the order the unwind data lists them (the prolog's last first).
        Returns its RVA (the RUNTIME_FUNCTION table takes the first 0x400
        bytes)."""
        slots = b"".join(struct.pack("<BB", offset, op | info << 4) +
                         struct.pack(f"<{len(extra)}H", *extra)
                         for offset, op, info, *extra in codes)
        count = len(slots) // 2
        slots += b"\0\0" * (count % 2)
        flags = 4 if chained else 0
        info = struct.pack("<4B", version | flags << 3, prolog_size, count,
                           frame | (frame_offset // 16) << 4) + slots
        if chained:
            info += struct.pack("<3I", *chained)
        rva = self.RDATA + 0x400 + len(self.infos)
        self.infos += info
        return rva

    def code(self, rva: int, code: str) -> None:
        """Instructions at the RVA, as hex bytes, a space between two."""
        data = bytes.fromhex(code)
        self.text[rva - self.TEXT:rva - self.TEXT + len(data)] = data
        for instruction in code.split():
            length = len(instruction) // 2
            self.inside.update(range(rva + 1, rva + length))
            self.inside.difference_update([rva])
            rva += length

    def instruction_starts(self) -> list:
        """The RVAs where instructions start: each byte of the code but
        those inside the instructions code() put there (the rest is int3)."""
        return [rva for rva in range(self.TEXT, self.TEXT + self.SIZE)
                if rva not in self.inside]

    def function(self, begin: int, end: int, info: int) -> tuple:
        self.functions.append((begin, end, info))
        return (begin, end, info)

    def build(self) -> bytes:
        pdata = b"".join(struct.pack("<3I", *f) for f in self.functions)
        rdata = pdata.ljust(0x400, b"\0") + self.infos
        rdata = rdata.ljust(self.SIZE, b"\0")
        head = bytearray(fake_pe(self.timestamp, 0x140000000).ljust(0x400,
                                                                   b"\0"))
        struct.pack_into("<HHIIIHH", head, 0x84, 0x8664, 2,
                         self.timestamp, 0, 0, 240, 0x22)
        struct.pack_into("<I", head, 0x98 + 56, 0x3000)  # SizeOfImage
        struct.pack_into("<I", head, 0x98 + 108, 16)
        struct.pack_into("<II", head, 0x98 + 112 + 24, self.RDATA, len(pdata))
        for index, (name, rva, offset, flags) in enumerate([
                (b".text", self.TEXT, 0x400, 0x60000020),
                (b".rdata", self.RDATA, 0x1400, 0x40000040)]):
            struct.pack_into("<8sIIII12xI", head, 0x188 + 40 * index, name,
                             self.SIZE, rva, self.SIZE, offset, flags)
        return bytes(head) + bytes(self.text) + rdata


PUSH, ALLOC_LARGE, ALLOC_SMALL, SET_FPREG = 0, 1, 2, 3
SAVE, SAVE_FAR, EPILOG, SAVE_XMM, SAVE_XMM_FAR, MACHFRAME = 4, 5, 6, 8, 9, 10
RBX, RBP, RSI, RDI, R12 = 3, 5, 6, 7, 12
STACK = 0x10000  # where the test stacks lie
NTDLL_CALL_SITE = NTDLL_BASE + 0x4321


def unwind_image() -> PeBuilder:
    """VELKO.exe's code: three functions that call each other and others
    whose unwind data the single-frame cases need."""
    pe = PeBuilder()
    push = pe.unwind_info([(6, ALLOC_SMALL, 4), (2, PUSH, RBP),
                           (1, PUSH, RBX)])
    pe.function(0x1200, 0x1280, push)  # push rbx; push rbp; sub rsp, 0x28
    # push rbp; push rsi; sub rsp, 0x100; mov [rsp+0x20], rdi;
    # movaps [rsp+0x30], xmm6; lea rbp, [rsp+0x80]
    pe.function(0x1300, 0x1380, pe.unwind_info(
        [(27, SET_FPREG, 0), (19, SAVE_XMM, 6, 3), (14, SAVE, RDI, 4),
         (9, ALLOC_LARGE, 0, 0x20), (2, PUSH, RSI), (1, PUSH, RBP)],
        frame=RBP, frame_offset=0x80))
    # A part of the first function, moved away: its own sub rsp, 0x10, then
    # the prolog of the part it belongs to.
    pe.function(0x1400, 0x1480, pe.unwind_info(
        [(4, ALLOC_SMALL, 1)], chained=(0x1200, 0x1280, push)))
    pe.function(0x1500, 0x1510, pe.unwind_info([(0, MACHFRAME, 0)]))
    pe.function(0x1510, 0x1520, pe.unwind_info([(0, MACHFRAME, 1)]))
    # sub rsp, 0x10010 (the large allocation's 32-bit form); mov
    # [rsp+0x10008], r12; movaps [rsp+0x10020], xmm6 then push rbx.
    pe.function(0x1520, 0x1530, pe.unwind_info([(0, ALLOC_LARGE, 1, 0x10, 1)]))
    pe.function(0x1550, 0x1560, pe.unwind_info(
        [(0, SAVE_FAR, R12, 0x8, 1)]))
    pe.function(0x1560, 0x1570, pe.unwind_info(
        [(9, PUSH, RBX), (8, SAVE_XMM_FAR, 6, 0x20, 1)]))
    # Version 2: an epilog code (the epilog's size, at the function's end)
    # before the prolog's push.
    pe.function(0x1570, 0x1580, pe.unwind_info(
        [(1, EPILOG, 1), (1, PUSH, RBX)], version=2))
    pe.function(0x1580, 0x1590, pe.unwind_info(
        [(0, SAVE_FAR, R12, 0, 0x7FFF)]))  # far beyond the stack
    pe.function(0x1530, 0x1540, pe.unwind_info([(1, 12, 0)]))  # unknown op
    pe.function(0x1540, 0x1550, pe.unwind_info(
        [(1, ALLOC_SMALL, 0)], chained=(0x1540, 0x1550, 0)))  # to itself
    pe.text[0x1600 - 5 - pe.TEXT] = 0xE8  # a call returning to 0x1600
    # push r12; push rbx; sub rsp, 0x100; then epilogs: add rsp, 0x100;
    # pop rbx; pop r12; ret at 0x1720, the same ending in a jmp out of the
    # function (a tail call) at 0x1730, and pop rbx; rep ret at 0x172C. In
    # the body at 0x1710, pops ending in a jmp inside the function: no
    # epilog.
    pe.code(0x1700, "4154 53 4881EC00010000")
    pe.code(0x1710, "5B 415C EBF0")
    pe.code(0x1720, "4881C400010000 5B 415C C3")
    pe.code(0x172C, "5B F3C3")
    pe.code(0x1730, "4881C400010000 5B 415C E9" +
            struct.pack("<i", 0x1000 - 0x173F).hex())
    pe.function(0x1700, 0x1740, pe.unwind_info(
        [(10, ALLOC_LARGE, 0, 0x20), (3, PUSH, RBX), (2, PUSH, R12)],
        prolog_size=10))
    # push rbp; sub rsp, 0x20; lea rbp, [rsp+0x10]; the epilog at 0x1768:
    # lea rsp, [rbp+0x10]; pop rbp; ret.
    pe.code(0x1750, "55 4883EC20 488D6C2410")
    pe.code(0x1768, "488D6510 5D C3")
    pe.function(0x1750, 0x1770, pe.unwind_info(
        [(10, SET_FPREG, 0), (5, ALLOC_SMALL, 3), (1, PUSH, RBP)],
        frame=RBP, frame_offset=0x10, prolog_size=10))
    return pe


def stack_dump(stack: dict, rip: int, rsp: int, registers: dict = None,
               size: int = 0x1000) -> tuple:
    """A dump of an access violation at `rip` whose only memory is `size`
    bytes of stack (address -> 64-bit value, the rest zero) at STACK: the
    builder and the bytes."""
    builder = DumpBuilder()
    builder.system_info()
    builder.modules([
        (r"C:\app\VELKO.exe", VELKO_BASE, 0x3000, TIMESTAMP),
        (r"C:\windows\system32\ntdll.dll", NTDLL_BASE, 0x200000, 0x11)])
    memory = bytearray(size)
    for address, value in stack.items():
        struct.pack_into("<Q", memory, address - STACK, value)
    memory_rva = builder.blob(bytes(memory))
    builder.threads([(CRASHING, rip, rsp)])
    context = bytearray(CONTEXT_SIZE)
    for number, value in (registers or {}).items():
        struct.pack_into("<Q", context, 0x78 + 8 * number, value)
    struct.pack_into("<Q", context, 0x98, rsp)
    struct.pack_into("<Q", context, 0xF8, rip)
    context_rva = builder.blob(bytes(context))
    builder.stream(EXCEPTION_STREAM, struct.pack(
        "<4IQQII15Q2I", CRASHING, 0, 0xC0000005, 0, 0, rip, 2, 0, 1, 0x10,
        *[0] * 13, CONTEXT_SIZE, context_rva))
    builder.stream(MEMORY_LIST_STREAM, struct.pack(
        "<IQII", 1, STACK, size, memory_rva))
    return builder, builder.build()


def image_lookup(data: bytes):
    image = crash_report.PeImage(data, "VELKO.exe")
    return lambda module: image if module.file_name == "VELKO.exe" else None


def walk_stack() -> dict:
    """The stack of a crash in 0x1330 (the frame-pointer function) called
    from 0x1240 (the pushing one), called from 0x1420 (the chained part),
    called from ntdll, with a stale VELKO.exe address and a value in VELKO's
    data on the way to an ntdll return address found by scanning."""
    b = STACK + 0x100  # rsp after 0x1310's prolog; its body has alloca'd
    c = b + 0x118  # 0x1240's
    d = c + 0x40  # 0x1420's
    return {
        "rip": VELKO_BASE + 0x1330, "rsp": b - 0x40,
        "registers": {RBP: b + 0x80},
        "stack": {
            b + 0x20: 0xD1D1, b + 0x100: 0x5151, b + 0x108: 0xB0B0,
            b + 0x110: VELKO_BASE + 0x1240,
            c + 0x28: 0xB1B1, c + 0x30: 0xB2B2, c + 0x38: VELKO_BASE + 0x1420,
            d + 0x38: 0xB3B3, d + 0x40: 0xB4B4, d + 0x48: NTDLL_CALL_SITE,
            d + 0x50: VELKO_BASE + 0x2010,  # data, not code
            d + 0x58: VELKO_BASE + 0x1380,  # code, but no call before it
            d + 0x60: VELKO_BASE + 0x1600,  # a call before it
            d + 0x68: NTDLL_BASE + 0x99,
        },
    }


class UnwindTest(unittest.TestCase):
    """The stack walk over unwind data made by PeBuilder."""

    def walk(self, case: dict, image=None):
        _, data = stack_dump(case["stack"], case["rip"], case["rsp"],
                             case.get("registers"))
        dump = crash_report.parse(data)
        image = image or unwind_image().build()
        walks = crash_report.walk_threads(dump, data, image_lookup(image))
        return dump, next(iter(walks.frames.items()))

    def test_a_walk_through_unwind_data_then_by_scanning(self):
        _, (thread_id, frames) = self.walk(walk_stack())
        self.assertEqual(thread_id, CRASHING)
        self.assertEqual(
            [(frame.address - VELKO_BASE if frame.address < NTDLL_BASE else
              hex(frame.address), frame.found_by) for frame in frames],
            [(0x1330, "context"), (0x1240, "unwind"), (0x1420, "unwind"),
             (hex(NTDLL_CALL_SITE), "unwind"), (0x1600, "scan"),
             # 0x1600 has no unwind data: a leaf, its return address next.
             (hex(NTDLL_BASE + 0x99), "unwind")])

    def test_the_report_shows_the_walk(self):
        case = walk_stack()
        _, data = stack_dump(case["stack"], case["rip"], case["rsp"],
                             case["registers"])
        with tempfile.TemporaryDirectory() as folder:
            package = Path(folder, "package")
            package.mkdir()
            (package / "VELKO.exe").write_bytes(unwind_image().build())
            status, out, err = run_command(data, Path(folder, "package-debug"))
        self.assertEqual(status, 0, err)
        self.assertIn(
            "Crashing thread 100:\n  (walked by this reader from the "
            "registers and stack memory in the dump;", out)
        self.assertIn(f"  #2  {VELKO_BASE + 0x1420:#018x}  VELKO.exe+0x1420\n"
                      f"  #3  {NTDLL_CALL_SITE:#018x}  ntdll.dll+0x4321\n"
                      f"  #4  {VELKO_BASE + 0x1600:#018x}  VELKO.exe+0x1600  "
                      f"(scanned)\n", out)

    def test_single_frames(self):
        """Each operation, from the registers at the function's RVA to the
        caller's rip, rsp and restored registers."""
        s = STACK + 0x100
        cases = [
            ("leaf: no unwind data", 0x1100, {s: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 8}),
            ("pushes and a small allocation", 0x1240,
             {s + 0x28: 1, s + 0x30: 2, s + 0x38: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 0x40, "rbp": 1, "rbx": 2}),
            ("inside the prolog: after push rbx only", 0x1201,
             {s: 2, s + 8: 0xAA}, {}, {"rip": 0xAA, "rsp": s + 16, "rbx": 2}),
            ("the prolog not begun", 0x1200, {s: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 8}),
            ("machine frame", 0x1500, {s: 0xAA, s + 24: s + 0x200}, {},
             {"rip": 0xAA, "rsp": s + 0x200}),
            ("machine frame with an error code", 0x1510,
             {s + 8: 0xAA, s + 32: s + 0x200}, {},
             {"rip": 0xAA, "rsp": s + 0x200}),
            ("frame pointer, saves and a large allocation", 0x1330,
             {s + 0x20: 0xD1D1, s + 0x100: 0x5151, s + 0x108: 0xB0B0,
              s + 0x110: 0xAA}, {"rsp": s - 0x40, "rbp": s + 0x80},
             {"rip": 0xAA, "rsp": s + 0x118, "rdi": 0xD1D1, "rsi": 0x5151,
              "rbp": 0xB0B0}),
            ("large allocation, its 32-bit form", 0x1520, {s + 0x10010: 0xAA},
             {}, {"rip": 0xAA, "rsp": s + 0x10018}),
            ("far save", 0x1550, {s: 0xAA, s + 0x10008: 0x1212}, {},
             {"rip": 0xAA, "rsp": s + 8, "r12": 0x1212}),
            ("far save of an xmm register, then a push", 0x156A,
             {s: 2, s + 8: 0xAA}, {}, {"rip": 0xAA, "rsp": s + 16, "rbx": 2}),
            ("an epilog code, then a push", 0x1575, {s: 2, s + 8: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 16, "rbx": 2}),
            # In the chained part after its own allocation: the part it
            # belongs to has done all of its prolog.
            ("chained, early in the part", 0x1405,
             {s + 0x38: 1, s + 0x40: 2, s + 0x48: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 0x50, "rbp": 1, "rbx": 2}),
            ("a save beyond the memory", 0x1580, {s: 0xAA}, {},
             {"rip": None}),
        ]
        self.check_single_frames(cases)

    def check_single_frames(self, cases: list):
        s = STACK + 0x100
        image = crash_report.PeImage(unwind_image().build(), "VELKO.exe")
        for name, rva, stack, registers, expected in cases:
            with self.subTest(name):
                _, data = stack_dump(stack, VELKO_BASE + rva, s,
                                     size=0x11000)
                dump = crash_report.parse(data)
                unwinder = crash_report.Unwinder(
                    dump, crash_report.Memory(data, dump.memory),
                    lambda module: image)
                start = dict({name: 0 for name in crash_report.REGISTER_NAMES},
                             rip=VELKO_BASE + rva, rsp=s)
                start.update(registers)
                if expected["rip"] is None:  # beyond the dump's memory
                    with self.assertRaises(binary_readers.unwind.UnwindFailed):
                        unwinder.unwind(image, rva, start)
                    continue
                caller = unwinder.unwind(image, rva, start)
                for register, value in expected.items():
                    self.assertEqual(caller[register], value, register)

    def test_epilogs(self):
        """In an epilog the rest of it is done (the prolog's work is partly
        undone already); elsewhere the prolog is undone."""
        s = STACK + 0x100
        frame = {s + 0x100: 2, s + 0x108: 3, s + 0x110: 0xAA}
        cases = [
            ("at the add", 0x1720, frame, {},
             {"rip": 0xAA, "rsp": s + 0x118, "rbx": 2, "r12": 3}),
            ("at the first pop", 0x1727, {s: 2, s + 8: 3, s + 0x10: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 0x18, "rbx": 2, "r12": 3}),
            ("at a pop with a REX prefix", 0x1728, {s: 3, s + 8: 0xAA},
             {"rbx": 2}, {"rip": 0xAA, "rsp": s + 0x10, "rbx": 2, "r12": 3}),
            ("at the ret", 0x172A, {s: 0xAA}, {"rbx": 2, "r12": 3},
             {"rip": 0xAA, "rsp": s + 8, "rbx": 2, "r12": 3}),
            ("at a rep ret", 0x172D, {s: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 8}),
            ("at a pop before a tail call", 0x1738, {s: 3, s + 8: 0xAA},
             {"rbx": 2}, {"rip": 0xAA, "rsp": s + 0x10, "r12": 3}),
            ("at a tail call", 0x173A, {s: 0xAA}, {},
             {"rip": 0xAA, "rsp": s + 8}),
            ("pops before a jmp inside the function: the body", 0x1710,
             {**frame, s: 0xB0, s + 8: 0xB1, s + 0x10: 0xB2}, {},
             {"rip": 0xAA, "rsp": s + 0x118, "rbx": 2, "r12": 3}),
            ("at the lea of a frame pointer", 0x1768,
             {s: 1, s + 8: 0xAA}, {"rsp": s - 0x80, "rbp": s - 0x10},
             {"rip": 0xAA, "rsp": s + 0x10, "rbp": 1}),
            ("at the ret after the frame pointer's pop", 0x176D,
             {s: 0xAA}, {"rbp": 1}, {"rip": 0xAA, "rsp": s + 8, "rbp": 1}),
        ]
        self.check_single_frames(cases)

    def test_damaged_unwind_data_falls_back_to_scanning(self):
        s = STACK + 0x100
        stack = {s + 8: NTDLL_BASE + 0x99}
        for name, rva in [("unknown operation", 0x1530),
                          ("chained to itself", 0x1540)]:
            with self.subTest(name):
                _, (_, frames) = self.walk(
                    {"rip": VELKO_BASE + rva, "rsp": s, "stack": stack})
                self.assertEqual(
                    [(frame.address, frame.found_by) for frame in frames],
                    [(VELKO_BASE + rva, "context"),
                     (NTDLL_BASE + 0x99, "scan")])
        # Unwind info and a function table pointing outside the file.
        pe = unwind_image()
        pe.function(0x1600, 0x1700, 0x7FFFFFF0)
        pe.functions.sort()
        data = bytearray(pe.build())
        struct.pack_into("<II", data, 0x98 + 112 + 24, 0x2000, 0x7FFFFFF0)
        _, (_, frames) = self.walk(
            {"rip": VELKO_BASE + 0x1650, "rsp": s, "stack": stack},
            bytes(data))
        self.assertEqual(frames[-1].address, NTDLL_BASE + 0x99)

    def test_the_walk_is_capped(self):
        # Every slot a return address into ntdll: MAX_FRAMES frames.
        s = STACK
        stack = {s + 8 * i: NTDLL_BASE + 0x10 + i for i in range(0x200)}
        _, (_, frames) = self.walk({"rip": NTDLL_BASE, "rsp": s,
                                    "stack": stack})
        self.assertEqual(len(frames), binary_readers.unwind.MAX_FRAMES)


class EpilogTest(unittest.TestCase):
    """Which bytes the reader takes for an epilog, and its steps: only the
    forms the x64 rules allow, each instruction whole."""

    def test_epilog_forms(self):
        # The code at 0x1080 of a function spanning [0x1000, 0x1100) whose
        # frame register is rbp (5) unless the case names another.
        def jump(opcode: str, target: int, at: int = 0x1080) -> str:
            """A jmp rel32 (E9) or rel8 (EB) at `at` to the target."""
            size = 4 if opcode == "E9" else 1
            return opcode + (target - at - 1 - size).to_bytes(
                size, "little", signed=True).hex()
        add, pop, ret = ("add", 0x28, 0), ("pop", RBX, 0), []
        cases = [
            ("ret", "C3", RBP, ret),
            ("rep ret", "F3C3", RBP, ret),
            ("add imm8, pops, ret", "4883C428 5B 415C C3", RBP,
             [add, pop, ("pop", R12, 0)]),
            ("add imm32", "4881C400010000 C3", RBP, [("add", 0x100, 0)]),
            ("add of a negative imm8", "4883C4F8 C3", RBP, [("add", -8, 0)]),
            ("lea from the frame register", "488D6510 5D C3", RBP,
             [("lea", RBP, 0x10), ("pop", RBP, 0)]),
            ("lea from r13, disp32", "498DA500010000 C3", 13,
             [("lea", 13, 0x100)]),
            ("lea from r12 through a SIB byte", "498D642408 C3", R12,
             [("lea", R12, 8)]),
            # lea is an epilog's only with the function's frame register.
            ("lea from another register", "488D6308 5B C3", RBP, None),
            ("lea without a frame register", "488D6510 5D C3", 0, None),
            ("lea with an index register", "488D642808 C3", RBP, None),
            ("jmp rel32 out of the function", jump("E9", 0x2000), RBP,
             ret),
            ("jmp rel32 to the function's end", jump("E9", 0x1100), RBP,
             ret),
            ("pops, then a jmp rel32 out", "5B" + jump("E9", 0x1200, 0x1081),
             RBP, [pop]),
            # A jump inside the function is its body's.
            ("jmp rel32 inside", jump("E9", 0x1010), RBP, None),
            ("jmp rel32 to the function's start", jump("E9", 0x1000),
             RBP, None),
            ("pops, then a jmp rel32 inside",
             "5B" + jump("E9", 0x10F0, 0x1081), RBP, None),
            ("jmp rel8 out", jump("EB", 0x1100), RBP, ret),
            ("jmp rel8 inside", jump("EB", 0x1090), RBP, None),
            ("jmp [rip+disp32]", "FF2500100000", RBP, ret),
            ("REX.W jmp [rip+disp32]", "48FF2500100000", RBP, ret),
            ("REX.W jmp rax", "5B 48FFE0", RBP, [pop]),
            ("REX.WB jmp r11", "49FFE3", RBP, ret),
            # Every other jmp through FF /4: a switch's jump (jmp rax
            # without REX.W, jmp [table + index*8]) or a jump through
            # memory other than an import's address.
            ("jmp rax without REX.W", "FFE0", RBP, None),
            ("REX.B jmp r11 without REX.W", "41FFE3", RBP, None),
            ("jmp [rax]", "FF20", RBP, None),
            ("REX.W jmp [rax]", "48FF20", RBP, None),
            ("jmp [rax*8 + disp32]", "FF24C500100000", RBP, None),
            ("jmp [rax + disp8]", "FF6008", RBP, None),
            ("jmp [rbp + disp32]", "FFA500010000", RBP, None),
            ("call [rip+disp32]", "FF1500100000", RBP, None),
            ("pop rsp", "5C C3", RBP, None),
            ("16-bit pop", "665B C3", RBP, None),
            ("add esp (32-bit)", "83C428 C3", RBP, None),
            ("add to another register", "4883C028 C3", RBP, None),
            # Cut short: the instruction's bytes end before it does.
            ("add imm8 cut short", "4883C4", RBP, None),
            ("add imm32 cut short", "4881C40001", RBP, None),
            ("lea cut short", "488D65", RBP, None),
            ("REX prefix of a pop, then nothing", "5B 41", RBP, None),
            ("jmp rel32 cut short", "E90000", RBP, None),
            ("jmp [rip+disp32] cut short", "FF250010", RBP, None),
            ("nothing", "", RBP, None),
        ]
        for name, code, frame_register, expected in cases:
            with self.subTest(name):
                self.assertEqual(binary_readers.epilog.parse_epilog(
                    bytes.fromhex(code), 0x1080, 0x1000, 0x1100,
                    frame_register), expected)

    def test_epilogs_past_the_prolog_within_the_bytes_it_reads(self):
        # push rbx; mov ebx, eax; lea rbp, [rsp+0x20] (frame register rbp,
        # offset 0x20): the C3 of the mov, in the prolog, is no ret; an
        # epilog longer than the bytes the reader looks at (an add, 70 pops)
        # is none, its last 16 pops are one; an add with 4 pops is one; a
        # lea from rbp is one.
        pe = PeBuilder()
        pe.code(0x1200, "53 89C3 488D6C2420 5B C3")
        pe.code(0x1210, "4883C428" + "5B" * 70 + "C3")
        pe.code(0x1280, "4883C428" + "5B" * 4 + "C3")
        pe.code(0x1290, "488D6510 5B C3")
        function = pe.function(0x1200, 0x1300, pe.unwind_info(
            [(8, SET_FPREG, 0), (1, PUSH, RBX)], frame=RBP,
            frame_offset=0x20, prolog_size=8))
        image = crash_report.PeImage(pe.build(), "VELKO.exe")
        for rva, expected in [(0x1200, None), (0x1202, None),
                              (0x1208, [("pop", RBX, 0)]), (0x1209, []),
                              (0x1210, None),
                              (0x1210 + 74 - 16, [("pop", RBX, 0)] * 16),
                              (0x1280, [("add", 0x28, 0)] +
                               [("pop", RBX, 0)] * 4),
                              (0x1290, [("lea", RBP, 0x10),
                                        ("pop", RBX, 0)])]:
            with self.subTest(rva=hex(rva)):
                self.assertEqual(binary_readers.epilog.epilog_at(
                    image, rva, function), expected)
        # Asked at every RVA in turn, up and down, it answers as asked at
        # each alone; it reads the code a window at a time, here one that
        # ends (from the first RVA past the prolog) inside the add at 0x1280.
        epilogs = binary_readers.epilog.FunctionEpilogs(
            image, function, 0x1282 - 0x1208)
        for rva in list(range(0x1200, 0x1300)) + \
                list(range(0x12FF, 0x11FF, -1)):
            with self.subTest(rva=hex(rva)):
                self.assertEqual(epilogs.at(rva), binary_readers.epilog.
                                 epilog_at(image, rva, function))


KERNEL32_BASE = 0x7FFB_2000_0000


def threads_dump(threads: list, code: int, stacks: dict) -> bytes:
    """A dump without a stack stream of the threads (id, ip, sp) whose
    stacks (thread id -> 64-bit values from sp on) it holds, the first
    thread's exception `code` at its ip, and VELKO.exe, ntdll and kernel32
    loaded."""
    builder = DumpBuilder()
    builder.system_info()
    builder.modules([
        (r"C:\app\VELKO.exe", VELKO_BASE, 0x3000, TIMESTAMP),
        (r"C:\windows\system32\ntdll.dll", NTDLL_BASE, 0x200000, 0x11),
        (r"C:\windows\system32\kernel32.dll", KERNEL32_BASE, 0x100000, 0x11)])
    builder.threads(threads, {
        thread_id: struct.pack(f"<{len(values)}Q", *values) + bytes(64)
        for thread_id, values in stacks.items()})
    thread_id, ip, _ = threads[0]
    builder.exception(thread_id, code, ip, [], ip)
    # The exception's context has the thread list's registers.
    context = builder.rva[EXCEPTION_STREAM] + 160
    struct.pack_into("<II", builder.data, context,
                     *struct.unpack_from("<II", builder.data,
                                         builder.rva[THREAD_LIST_STREAM] +
                                         4 + 40))
    return builder.build()


class ThreadsTest(unittest.TestCase):
    """Every thread whose stack the dump holds is walked; a debugger's
    break-in is told apart from a crash."""

    MAIN, BREAK_IN, NO_STACK = 1, 2, 3

    def report(self, code: int, break_in_stack: list) -> str:
        main = [NTDLL_BASE + 0x20, NTDLL_BASE + 0x30, NTDLL_BASE + 0x40,
                VELKO_BASE + 0x1600, NTDLL_BASE + 0x99]
        data = threads_dump(
            [(self.BREAK_IN, NTDLL_BASE + 0x5000, 0x20000),
             (self.MAIN, NTDLL_BASE + 0x10, 0x30000),
             (self.NO_STACK, NTDLL_BASE + 0x60, 0x40000)],
            code, {self.MAIN: main, self.BREAK_IN: break_in_stack})
        with tempfile.TemporaryDirectory() as folder:
            package = Path(folder, "package")
            package.mkdir()
            (package / "VELKO.exe").write_bytes(unwind_image().build())
            status, out, err = run_command(data, Path(folder, "debug"))
        self.assertEqual(status, 0, err)
        self.assertNotIn("stack not recorded: the dump holds no VELKO", out)
        self.assertIn(f"thread {self.NO_STACK}: stack not recorded: the dump "
                      f"holds no memory at its stack pointer, at", out)
        return out

    def test_a_debuggers_break_in_shows_every_thread_in_full(self):
        system = [KERNEL32_BASE + 0x100, NTDLL_BASE + 0x200]
        out = self.report(0x80000003, system)
        self.assertIn("\nA debugger's break-in, not a crash: the debugger that "
                      "wrote the dump stopped the process with a breakpoint "
                      "on a thread of its own (2); every thread is shown in "
                      "full\n", out)
        self.assertIn("\nBreak-in thread 2:\n", out)
        self.assertIn(f"  thread 1: 6 frames, walked by this reader\n"
                      f"    #0  {NTDLL_BASE + 0x10:#018x}  ntdll.dll+0x10\n",
                      out)
        self.assertIn(f"    #4  {VELKO_BASE + 0x1600:#018x}  VELKO.exe+0x1600"
                      f"  (scanned)\n"
                      f"    #5  {NTDLL_BASE + 0x99:#018x}  ntdll.dll+0x99\n",
                      out)

    def test_other_breakpoints_and_crashes_are_no_break_in(self):
        system = [KERNEL32_BASE + 0x100, NTDLL_BASE + 0x200]
        cases = [
            ("an access violation", 0xC0000005, system),
            ("a breakpoint of the app's own code", 0x80000003,
             system + [VELKO_BASE + 0x1600]),
        ]
        for name, code, stack in cases:
            with self.subTest(name):
                out = self.report(code, stack)
                self.assertNotIn("break-in", out)
                self.assertIn("\nCrashing thread 2:\n", out)
                # The other threads' top frames, walked all the same.
                self.assertIn("  thread 1: 6 frames, top 3, walked by this "
                              "reader\n", out)
                self.assertNotIn("VELKO.exe+0x1600  (scanned)\n  thread 3",
                                 out)

    def test_the_walks_stop_at_their_budget(self):
        # Threads sharing one stack whose every slot is a likely return
        # address: each walk takes MAX_FRAMES frames, and together they pass
        # the budget, which grows with the dump's size, not its threads'.
        count = 400
        stack = [NTDLL_BASE + 0x20 + i for i in range(0x200)]
        data = threads_dump([(i, NTDLL_BASE + 0x10, 0x20000)
                             for i in range(1, count + 1)], 0xC0000005,
                            {i: stack for i in range(1, count + 1)})
        dump = crash_report.parse(data)
        self.assertEqual(len({thread.stack.rva for thread in dump.threads}),
                         1)
        walks = crash_report.walk_threads(dump, data, lambda module: None)
        self.assertEqual(len(walks.frames[1]), binary_readers.unwind.MAX_FRAMES)
        self.assertIsNotNone(walks.cut)
        self.assertEqual(list(walks.frames)[-1], walks.cut)
        # Each frame after the first cost a step, and its scanned slot one.
        self.assertLessEqual(
            2 * sum(len(frames) - 1 for frames in walks.frames.values()),
            walks.budget)
        out = crash_report.format_report(dump, None, walks)
        self.assertIn(f"Note: the reader's stack walks stopped at their "
                      f"budget of {walks.budget} steps (it grows with the "
                      f"dump's size) in thread {walks.cut}: its stack is cut "
                      f"there, and the threads after it are not walked\n",
                      out)
        self.assertIn(f"  thread {count}: stack not walked: the reader's "
                      f"budget ran out before it, at", out)


class Addr2lineOutputTest(unittest.TestCase):

    def test_inlined_frames_and_paths_of_another_checkout(self):
        output = (
            "0x0000000140001530\n"
            "Inner()\n/other/checkout/build/windows/../../scripts/"
            "crash_report/cli.py:12 (discriminator 3)\n"
            "Outer(int)\n/usr/include/c++/12/bits/stl_vector.h:1123\n"
            "0x0000000140001600\n??\n??:0\n"
            "0x0000000140001650\n??\nCRT_fp10.c:?\n"
            "0x0000000140001700\nNoLine\n??:?\n")
        symbolizer = crash_report.Symbolizer(None, source_root=SCRIPTS.parent)
        found = crash_report.parse_addr2line(output)
        self.assertEqual(sorted(found), [0x140001530, 0x140001600,
                                         0x140001650, 0x140001700])
        inner, outer = [symbolizer._shorten(location)
                        for location in found[0x140001530]]
        self.assertEqual((inner.function, inner.file, inner.line),
                         ("Inner()", "scripts/crash_report/cli.py", 12))
        self.assertEqual(
            (outer.function, outer.file, outer.line),
            ("Outer(int)", "/usr/include/c++/12/bits/stl_vector.h", 1123))
        elsewhere = symbolizer._shorten(
            crash_report.Location("F", "/b/w/../../x/not_here.cc", 3))
        self.assertEqual(elsewhere.file, "/x/not_here.cc")
        self.assertEqual(found[0x140001600], [])
        self.assertEqual(found[0x140001650], [])  # a file name guessed
        self.assertEqual(
            [(location.function, location.line)
             for location in found[0x140001700]], [("NoLine", 0)])
        # As printed: no ":0" for an unknown line, no "??" for a function.
        self.assertEqual(str(inner), "Inner()  scripts/crash_report/cli.py:12")
        self.assertEqual(str(found[0x140001700][0]), "NoLine  ??")
        self.assertEqual(str(crash_report.Location("??", "a.cc", 0)), "a.cc")


class ReaderPackageTest(unittest.TestCase):
    """The release imports the readers one by one: each module of
    binary_readers imports on its own (a circle among them fails so) and
    without the crash report."""

    def test_each_reader_imports_on_its_own(self):
        names = sorted(path.stem for path in
                       (SCRIPTS / "binary_readers").glob("*.py"))
        self.assertIn("codeview", names)
        for name in names:
            with self.subTest(name):
                result = subprocess.run(
                    [sys.executable, "-c",
                     f"import sys, binary_readers.{name}; print(sorted("
                     f"m for m in sys.modules if 'crash_report' in m))"],
                    cwd=SCRIPTS, capture_output=True, text=True, timeout=60)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, "[]\n"), result.stderr)


class PeTimestampTest(unittest.TestCase):
    """cmake/pe_timestamp.py refuses what is no PE file and leaves it as it
    was; a failed link is passed on, never stamped."""

    def test_bad_input_is_refused_unchanged(self):
        sys.path.insert(0, str(STAMP.parent))
        import pe_timestamp
        head = bytearray(0x200)
        head[:2] = b"MZ"
        struct.pack_into("<I", head, 0x3C, 0x80)
        head[0x80:0x84] = b"PE\0\0"
        far = bytearray(head)
        struct.pack_into("<I", far, 0x3C, 0xFFFFFFF0)
        cases = [("empty", b""), ("MZ only", b"MZ"),
                 ("no PE signature", bytes(head).replace(b"PE\0\0", b"NE\0\0")),
                 ("headers cut short", bytes(head[:0x90])),
                 ("a header offset past the end", bytes(far))]
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "x.dll"
            for what, data in cases:
                with self.subTest(what), \
                        contextlib.redirect_stderr(io.StringIO()) as error:
                    path.write_bytes(data)
                    self.assertEqual(pe_timestamp.main(["", str(path)]), 1)
                    self.assertIn("no PE file", error.getvalue())
                    self.assertEqual(path.read_bytes(), data)
            path.write_bytes(bytes(head))  # a valid header: stamped
            self.assertEqual(pe_timestamp.main(["", str(path)]), 0)
            self.assertNotEqual(path.read_bytes()[0x88:0x8C], bytes(4))
            failing = [sys.executable, "-c", "import sys; sys.exit(3)"]
            self.assertEqual(pe_timestamp.main(["", "--link", *failing, "-o",
                                                str(path)]), 3)
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(pe_timestamp.main(
                    ["", "--link", sys.executable, "-c", ""]), 1)


GCC = "x86_64-w64-mingw32-gcc"
OBJCOPY = "x86_64-w64-mingw32-objcopy"
NM = "x86_64-w64-mingw32-nm"
OBJDUMP = "x86_64-w64-mingw32-objdump"
STAMP = SCRIPTS.parent / "cmake" / "pe_timestamp.py"

# caller()'s last call returns to the code of its closing brace: the return
# address has the next line, the call before it the line that called.
PROGRAM = """\
int inner(volatile int *p) {
  return *p + 1;  /* the faulting line */
}
__attribute__((noinline)) void stop(void) { for (;;) {} }
void caller(void) {
  inner(0);
  stop();  /* the last call */
}
int main(void) {
  caller();
  return 0;
}
"""


@unittest.skipUnless(shutil.which(GCC) and shutil.which(OBJCOPY) and
                     shutil.which(NM) and shutil.which(OBJDUMP) and
                     shutil.which(crash_report.ADDR2LINE) and
                     shutil.which("cmake"),
                     "the MinGW cross compiler and binutils are not installed")
class SymbolTest(unittest.TestCase):
    """Frames in a program packaged as ours are (stripped, its symbols in a
    .debug file, both made by cmake/package_binary.cmake) come out as
    function, file and line."""

    LINK_TIMESTAMP = 0x5F5E1000  # long before the test runs

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        folder = Path(cls.folder.name)
        source = folder / "tiny.c"
        source.write_text(PROGRAM)
        binary = folder / "tiny.exe"
        subprocess.run([GCC, "-g", "-O0", "-o", str(binary), str(source)],
                       check=True)
        with open(binary, "r+b") as file:
            head = file.read(4096)
            pe = struct.unpack_from("<I", head, 0x3C)[0]
            cls.image_base = struct.unpack_from("<Q", head, pe + 24 + 24)[0]
            # As if linked long ago: packaging must keep the link's timestamp
            # rather than stamp its copies with the time they were made.
            file.seek(pe + 8)
            file.write(struct.pack("<I", cls.LINK_TIMESTAMP))
        cls.debug = folder / "debug"
        cls.debug.mkdir()
        shipped = folder / "shipped.exe"
        subprocess.run(
            ["cmake", f"-DOBJCOPY={shutil.which(OBJCOPY)}",
             f"-DINPUT={binary}", f"-DSHIPPED={shipped}",
             f"-DSYMBOLS={cls.debug / 'tiny.exe.debug'}", "-P",
             str(SCRIPTS.parent / "cmake" / "package_binary.cmake")],
            check=True)
        with open(shipped, "rb") as file:
            cls.timestamp = struct.unpack_from("<I", file.read(4096),
                                               pe + 8)[0]
        symbols = subprocess.run([NM, str(binary)], check=True,
                                 capture_output=True, text=True).stdout
        cls.symbols = {name: int(address, 16) for address, kind, name in
                       (line.split() for line in symbols.splitlines()
                        if len(line.split()) == 3)}
        # The instruction after caller()'s call of stop().
        code = subprocess.run([OBJDUMP, "-d", "--disassemble=caller",
                               str(binary)], check=True, capture_output=True,
                              text=True).stdout
        after = re.search(r"call .*<stop>\n\s*([0-9a-f]+):", code)
        cls.returns_to = int(after.group(1), 16)
        cls.lines = {marker: PROGRAM.splitlines().index(line) + 1
                     for line in PROGRAM.splitlines()
                     for marker in ("faulting", "last call") if marker in line}

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def report(self, timestamp=None, addr2line=crash_report.ADDR2LINE,
               debug=None, code_view=None):
        # Loaded elsewhere than its preferred base, as Windows often does.
        inner = self.symbols["inner"] + 8 - self.image_base
        returns_to = self.returns_to - self.image_base
        _, data = sample(
            velko_timestamp=self.timestamp if timestamp is None else timestamp,
            velko_path=r"C:\app\TINY.EXE", velko_offsets=(inner, returns_to),
            velko_code_view=code_view)
        symbolizer = crash_report.Symbolizer(debug or self.debug, addr2line)
        try:
            return crash_report.format_report(crash_report.parse(data),
                                              symbolizer)
        finally:
            symbolizer.close()

    def test_frames_come_out_as_function_file_and_line(self):
        self.assertEqual(self.timestamp, self.LINK_TIMESTAMP)
        archive = write_zip(Path(self.folder.name, "TINY-1.0-x64-debug.zip"), {
            "TINY-1.0-x64-debug/tiny.exe.debug":
                (self.debug / "tiny.exe.debug").read_bytes()})
        for source in (self.debug, archive):
            with self.subTest(source=source.name):
                self.check_symbols(self.report(debug=source))

    def check_symbols(self, out: str):
        faulting = re.compile(
            r"  #0  0x[0-9a-f]{16}  TINY.EXE\+0x[0-9a-f]+  inner  "
            rf"\S*tiny\.c:{self.lines['faulting']}$", re.M)
        self.assertRegex(out, faulting)
        self.assertRegex(out, rf"  at 0x[0-9a-f]{{16}}  TINY.EXE\+0x[0-9a-f]+"
                         rf"  inner  \S*tiny\.c:{self.lines['faulting']}\n")
        # A return address's line is the one of the call before it.
        self.assertRegex(out, rf"  #1  0x[0-9a-f]{{16}}  TINY.EXE\+0x[0-9a-f]+"
                         rf"  caller  \S*tiny\.c:{self.lines['last call']}\n")
        # Frames in modules without a .debug file stay module+offset.
        self.assertRegex(out, r"  #2  0x[0-9a-f]{16}  ntdll.dll\+0x50\n")
        self.assertRegex(out, r"TINY.EXE  -  \[matched tiny.exe.debug\]")

    def test_a_debug_file_of_another_build_is_not_used(self):
        out = self.report(timestamp=self.timestamp + 1)
        self.assertNotIn("inner", out)
        self.assertRegex(out, r"  #0  0x[0-9a-f]{16}  TINY.EXE\+0x[0-9a-f]+\n")
        self.assertIn(f"[tiny.exe.debug is from another build (timestamp "
                      f"{self.timestamp:#010x}, the module's "
                      f"{self.timestamp + 1:#010x})]", out)

    def test_the_timestamp_tells_two_builds_apart_and_a_rebuild_matches(self):
        # The build's own stamping (cmake/pe_timestamp.py, the linker
        # launcher) and packaging: the same source built in another folder
        # gets the same timestamp, debug identifier and bytes, one changed
        # line another timestamp and identifier, and the reader then refuses
        # its .debug file. The record the linker writes survives the stamping
        # and both copies packaging makes.
        builds = {}
        for name, text in (("release", PROGRAM), ("rebuild", PROGRAM),
                           ("changed", PROGRAM.replace("*p + 1", "*p + 2"))):
            where = Path(self.folder.name) / "builds" / name
            (where / "debug").mkdir(parents=True)
            (where / "tiny.c").write_text(text)
            binary, shipped = where / "tiny.exe", where / "shipped.exe"
            subprocess.run(
                [sys.executable, str(STAMP), "--link", GCC, "-g", "-O0",
                 f"-ffile-prefix-map={where}=.", "-Wl,--no-insert-timestamp",
                 "-Wl,--pdb=tiny.pdb", "-o", str(binary), "tiny.c"],
                check=True, cwd=where)
            subprocess.run(
                ["cmake", f"-DOBJCOPY={shutil.which(OBJCOPY)}",
                 f"-DINPUT={binary}", f"-DSHIPPED={shipped}",
                 f"-DSYMBOLS={where / 'debug' / 'tiny.exe.debug'}", "-P",
                 str(SCRIPTS.parent / "cmake" / "package_binary.cmake")],
                check=True)
            timestamp = crash_report.read_pe_header(shipped).timestamp
            self.assertEqual(
                crash_report.read_pe_header(binary).timestamp, timestamp)
            records = {code_view_of(path) for path in
                       (binary, shipped, where / "debug" / "tiny.exe.debug")}
            self.assertEqual(len(records), 1, records)
            record = records.pop()
            self.assertEqual(record.pdb_name, "tiny.pdb")
            builds[name] = (timestamp, shipped.read_bytes(), where / "debug",
                            record)
        release, rebuild, changed = (builds[name] for name in
                                     ("release", "rebuild", "changed"))
        self.assertNotEqual(release[0], 0)
        self.assertEqual(rebuild[:2], release[:2])
        self.assertEqual(rebuild[3], release[3])
        self.assertNotEqual(changed[0], release[0])
        self.assertNotEqual(changed[3].guid, release[3].guid)
        self.assertIn("[matched tiny.exe.debug]",
                      self.report(timestamp=release[0], debug=rebuild[2]))
        self.assertIn(f"[tiny.exe.debug is from another build (timestamp "
                      f"{changed[0]:#010x}, the module's {release[0]:#010x})]",
                      self.report(timestamp=release[0], debug=changed[2]))
        # A dump that carries the module's record: matched by it.
        record = rsds(release[3].guid, release[3].age, b"tiny.pdb")
        out = self.report(timestamp=release[0], debug=rebuild[2],
                          code_view=record)
        self.assertIn(f"TINY.EXE  tiny.pdb {release[3].identifier}  "
                      f"[matched tiny.exe.debug]", out)
        self.assertIn(f"[tiny.exe.debug is from another build (identifier "
                      f"{changed[3].identifier}, the module's "
                      f"{release[3].identifier})]",
                      self.report(timestamp=release[0], debug=changed[2],
                                  code_view=record))

    def test_without_addr2line_frames_stay_module_and_offset(self):
        out = self.report(addr2line="no-such-addr2line")
        self.assertIn("Note: no-such-addr2line not found", out)
        self.assertNotIn("inner", out)
        self.assertRegex(out, r"  #0  0x[0-9a-f]{16}  TINY.EXE\+0x[0-9a-f]+\n")


if __name__ == "__main__":
    unittest.main()
