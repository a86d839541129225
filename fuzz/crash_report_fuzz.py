#!/usr/bin/env python3
"""Feeds scripts/crash-report's reader damaged crash dumps: well-formed dumps
(made by the tests' DumpBuilder, plus the files in fuzz/corpus/crash_report/)
with bits flipped, cut short, counts and offsets overwritten, and pieces of
two dumps spliced together. Each input is parsed and reported in this
process, every thread's stack is walked against a small PE file with unwind
data (mutated too, now and then), and the debug identifier (CodeView record)
of a small .debug file is read (mutated too); the run fails on any exception
but the reader's own DumpError, and on any input that takes longer than the
time bound (a loop the file's size does not bound).

Work must grow at most linearly with the input: dumps whose entries share one
offset (2000 modules naming one long string, thousands of threads naming one
large context or one deep stack) are seeds too; before the run, such dumps at one size and at
GROWTH_SCALE times it must take at most GROWTH_LIMIT times as much CPU time
(a backstop: crash_report_test.py counts that a shared string is decoded
once); and every input
must finish within a time budget per KB of input, and every BUDGET_EVERY-th
input (and every seed) within a budget of memory (tracemalloc's peak) per KB.
The run is the same every time for one seed.

  fuzz/crash_report_fuzz.py                  # 20000 inputs, seed 1
  fuzz/crash_report_fuzz.py -n 200000 -s 7   # more inputs, another seed

A failing input is saved in build/fuzz/crash_report/ (or --artifacts) so it
can be replayed with scripts/crash-report.
"""

import argparse
import gc
import hashlib
import random
import signal
import struct
import sys
import time
import tracemalloc
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))

import crash_report  # noqa: E402
import crash_report_test  # noqa: E402

# Values that break sizes and offsets: zero, one, the largest ones, and those
# just around the end of the input (filled in per input).
INTERESTING = [0, 1, 2, 4, 7, 8, 0x30, 0x6C, 0x7F, 0x80, 0xFF, 0x100, 0x4D0,
               0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000,
               0xFFFFFFFE, 0xFFFFFFFF]


# The budgets: far above what linear work takes (about 0.1 ms and 10 KB of
# Python objects per KB of dump), far below what work growing with the square
# of shared entries takes on the seeds below (seconds, hundreds of MB).
TIME_BASE_SECONDS = 0.25
TIME_PER_KB_SECONDS = 0.002
MEMORY_BASE_BYTES = 4 << 20
MEMORY_PER_KB_BYTES = 64 << 10
BUDGET_EVERY = 50
# Linear work grows GROWTH_SCALE (8) times, work growing with the square of
# the shared entries 64 times (measured: 7 to 9 times, and 80 to 95 times
# without the string cache); the limit lies about three times from either,
# so neither a loaded machine nor a small regression decides the outcome.
GROWTH_SCALE = 8
GROWTH_LIMIT = 24

# The headers of a .debug file with a debug directory and a CodeView record,
# as matching reads them (mutated too, now and then).
DEBUG_FILE = crash_report_test.fake_pe(
    crash_report_test.TIMESTAMP, code_view=crash_report_test.VELKO_CODE_VIEW)


class Timeout(Exception):
    pass


class OverBudget(Exception):
    pass


def shared_name_dump(modules: int = 200, name_chars: int = 5000) -> bytes:
    """Every module names one long string."""
    builder = crash_report_test.DumpBuilder()
    builder.system_info()
    name = builder.string("N" * name_chars)
    entries = b"".join(
        struct.pack("<Q4I", 0x10000 * (i + 1), 0x1000, 0, 5, name) +
        bytes(84) for i in range(modules))
    builder.stream(crash_report.MODULE_LIST_STREAM,
                   struct.pack("<I", modules) + entries)
    builder.exception(1, 0xC0000005, 0x10010, [], 0x10010)
    return builder.build()


def shared_context_dump(threads: int = 400,
                        context_bytes: int = 1 << 16) -> bytes:
    """Every thread names one large context record and one stack."""
    builder = crash_report_test.DumpBuilder()
    builder.system_info()
    context = builder.blob(bytes(context_bytes))
    entries = b"".join(
        struct.pack("<4IQQ4I", i, 0, 0, 0, 0, 0x3000, context_bytes, context,
                    context_bytes, context) for i in range(threads))
    builder.stream(crash_report.THREAD_LIST_STREAM,
                   struct.pack("<I", threads) + entries)
    return builder.build()


def shared_stack_dump(threads: int = 50, stack_bytes: int = 1 << 16) -> bytes:
    """Every thread walks one stack holding a likely return address every
    1024 slots: each walk would scan all of it, were it not for the walks'
    budget."""
    values = [0] * (stack_bytes // 8)
    for index in range(0, len(values), 1024):
        values[index] = crash_report_test.NTDLL_BASE + 0x20
    return crash_report_test.threads_dump(
        [(i, crash_report_test.NTDLL_BASE + 0x10, 0x20000)
         for i in range(1, threads + 1)], 0xC0000005,
        {i: values for i in range(1, threads + 1)})


def seeds() -> list:
    dumps = [crash_report_test.sample()[1],
             crash_report_test.sample(stacks=False)[1],
             crash_report_test.sample(hang="record")[1]]
    builder = crash_report_test.DumpBuilder()
    builder.system_info(architecture=0)  # a 32-bit dump: no x64 contexts
    builder.threads([(1, 0x401000, 0x12FF00)])
    builder.modules([("a.exe", 0x400000, 0x1000, 5)])
    builder.exception(1, 0xC0000094, 0x401000, [], 0x401000)
    dumps.append(builder.build())
    case = crash_report_test.walk_stack()
    dumps.append(crash_report_test.stack_dump(
        case["stack"], case["rip"], case["rsp"], case["registers"])[1])
    dumps += [shared_name_dump(), shared_context_dump(), shared_stack_dump(),
              code_view_kinds_dump()]
    corpus = ROOT / "fuzz" / "corpus" / "crash_report"
    if corpus.is_dir():
        dumps += [path.read_bytes() for path in sorted(corpus.iterdir())
                  if path.is_file()]
    return dumps


CODE_VIEW_KINDS = [("/home/user/crash", crash_report_test.bpel(
                       crash_report_test.BUILD_ID)),
                   ("legacy.dll", crash_report_test.nb10(
                       0x3A5B7C9D, 0x1A, b"legacy.pdb"))]


def code_view_kinds_dump() -> bytes:
    """A Linux dump whose modules carry an ELF build id's record and a PDB
    2.0 one."""
    return crash_report_test.linux_dump(CODE_VIEW_KINDS)


def code_view_sizes() -> list:
    """The first seed and the .debug file with their CodeView record's
    declared size at every value from 0 to past its end, and so the records
    of the other kinds in their dump."""
    builder, dump = crash_report_test.sample()
    entry = builder.rva[crash_report.MODULE_LIST_STREAM] + 4 + 76
    inputs = []
    for size in range(len(crash_report_test.VELKO_CODE_VIEW) + 2):
        cut = bytearray(dump)
        struct.pack_into("<I", cut, entry, size)
        inputs.append((f"CodeView record of {size} bytes", bytes(cut),
                       crash_report_test.fake_pe(
                           crash_report_test.TIMESTAMP,
                           code_view=crash_report_test.VELKO_CODE_VIEW,
                           record_size=size)))
    dump = code_view_kinds_dump()
    count, directory = struct.unpack_from("<2I", dump, 8)
    modules = next(rva for kind, _, rva in (
        struct.unpack_from("<3I", dump, directory + 12 * index)
        for index in range(count)) if kind == crash_report.MODULE_LIST_STREAM)
    for index, (_, record) in enumerate(CODE_VIEW_KINDS):
        entry = modules + 4 + 108 * index + 76
        for size in range(len(record) + 2):
            cut = bytearray(dump)
            struct.pack_into("<I", cut, entry, size)
            inputs.append((f"{record[:4]!r} record of {size} bytes",
                           bytes(cut), DEBUG_FILE))
    return inputs


def mutate(data: bytes, others: list, rng: random.Random) -> bytes:
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.randrange(7)
        if choice == 0 and data:  # flip bits
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        elif choice == 1 and data:  # cut short
            del data[rng.randrange(len(data)):]
        elif choice in (2, 3) and len(data) >= 4:  # a count, size or offset
            if choice == 2 or len(data) < 32 + 12:
                offset = rng.randrange(0, len(data) - 3) & ~3
            else:  # a header field or a directory entry's
                offset = rng.choice([8, 12] + [32 + 4 * i for i in range(24)])
                offset = min(offset, len(data) - 4)
            value = rng.choice(INTERESTING + [
                len(data) + rng.randint(-16, 16) & 0xFFFFFFFF,
                rng.getrandbits(32)])
            struct.pack_into("<I", data, offset, value)
        elif choice == 4:  # splice with another dump
            other = rng.choice(others)
            cut = rng.randrange(len(data) + 1)
            data[cut:] = other[rng.randrange(len(other) + 1):]
        elif choice == 5 and data:  # repeat a piece
            start = rng.randrange(len(data))
            piece = data[start:start + rng.randint(1, 256)]
            at = rng.randrange(len(data) + 1)
            data[at:at] = piece
        elif data:  # random bytes over a piece
            start = rng.randrange(len(data))
            for index in range(start, min(len(data),
                                          start + rng.randint(1, 32))):
                data[index] = rng.getrandbits(8)
    return bytes(data)


def image_lookup(image: bytes):
    """The VELKO.exe module's PE image, as crash-report's Binaries finds it
    (an unreadable one is no image)."""
    try:
        pe = crash_report.PeImage(image, "VELKO.exe")
    except crash_report.DumpError:
        pe = None
    return lambda module: pe if module.file_name == "VELKO.exe" else None


def read_debug_identifier(debug_file: bytes) -> None:
    """Reads the CodeView record of a .debug file as matching does (a
    damaged one is no record)."""
    try:
        crash_report.read_code_view(lambda size: debug_file[:size],
                                    "VELKO.exe.debug")
    except crash_report.DumpError:
        pass


def run_one(data: bytes, image: bytes, limit: float,
            debug_file: bytes = DEBUG_FILE) -> str:
    """Parses, walks and reports the input within `limit` seconds, and reads
    the debug identifier of `debug_file`: "fatal" (no report), "damaged" or
    "clean"; raises anything else."""
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        read_debug_identifier(debug_file)
        dump = crash_report.parse(data)
        walked = crash_report.walk_threads(dump, data, image_lookup(image))
        crash_report.format_report(dump, crash_report.Symbolizer(None),
                                   walked)
        return "damaged" if dump.problems else "clean"
    except crash_report.DumpError:
        return "fatal"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


def growth_check(image: bytes) -> None:
    """Raises OverBudget when work on the shared-offset dumps grows faster
    than their size: each is read at one size and at GROWTH_SCALE times it
    (that many times the entries sharing an offset that many times as large;
    the shared name stays below the 32767-character cut, past which the
    work on it stops growing). Each time is the best of three, in CPU time
    with the garbage collector off: neither other processes nor collections
    of earlier inputs' objects are the reader's work."""
    for name, make, small in (
            ("modules sharing a name", shared_name_dump, (1000, 4000)),
            ("threads sharing a context", shared_context_dump,
             (1000, 1 << 17)),
            ("threads sharing a stack", shared_stack_dump, (50, 1 << 16))):
        times = []
        for scale in (1, GROWTH_SCALE):
            data = make(*(value * scale for value in small))
            best = None
            for _ in range(3):
                gc.collect()
                gc.disable()
                try:
                    start = time.process_time()
                    run_one(data, image, 60)
                    took = time.process_time() - start
                finally:
                    gc.enable()
                best = took if best is None else min(best, took)
            times.append(best)
        if times[1] > GROWTH_LIMIT * max(times[0], 0.001):
            raise OverBudget(f"{name}: {times[0]:.3f} s at one size, "
                             f"{times[1]:.3f} s at {GROWTH_SCALE} times it")


def run_within_budget(data: bytes, image: bytes, limit: float,
                      measure_memory: bool,
                      debug_file: bytes = DEBUG_FILE) -> str:
    """run_one, and OverBudget when it took more time (or memory) than the
    input's size allows."""
    kb = (len(data) + len(image)) / 1024
    start = time.perf_counter()
    if measure_memory:
        tracemalloc.start()
    try:
        outcome = run_one(data, image, limit, debug_file)
        peak = tracemalloc.get_traced_memory()[1] if measure_memory else 0
    finally:
        if measure_memory:
            tracemalloc.stop()
    took = time.perf_counter() - start
    if not measure_memory and took > TIME_BASE_SECONDS + \
            TIME_PER_KB_SECONDS * kb:
        raise OverBudget(f"took {took:.2f} s for {kb:.0f} KB")
    if peak > MEMORY_BASE_BYTES + MEMORY_PER_KB_BYTES * kb:
        raise OverBudget(f"used {peak >> 20} MB at its peak for "
                         f"{kb:.0f} KB")
    return outcome


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--count", type=int, default=20000,
                        help="mutated inputs to run (default 20000)")
    parser.add_argument("-s", "--seed", type=int, default=1)
    parser.add_argument("-t", "--time-limit", type=float, default=2.0,
                        help="seconds one input may take (default 2)")
    parser.add_argument("--artifacts", type=Path,
                        default=ROOT / "build" / "fuzz" / "crash_report")
    args = parser.parse_args()

    def on_alarm(signum, frame):
        raise Timeout()
    signal.signal(signal.SIGALRM, on_alarm)

    rng = random.Random(args.seed)
    originals = seeds()
    image = crash_report_test.unwind_image().build()
    # Every cut of the first seed, every size of a CodeView record (in the
    # dump and in the .debug file), then the mutated inputs.
    inputs = [(f"first seed cut to {size} bytes", originals[0][:size],
               DEBUG_FILE) for size in range(len(originals[0]))]
    inputs += code_view_sizes()
    inputs += [(f"seed {index}", seed, DEBUG_FILE)
               for index, seed in enumerate(originals)]
    outcomes = {"fatal": 0, "damaged": 0, "clean": 0}
    start = time.monotonic()
    try:
        growth_check(image)
    except OverBudget as error:
        print(f"crash_report_fuzz: work grows faster than the input: {error}",
              file=sys.stderr)
        return 1
    for index in range(len(inputs) + args.count):
        pe, debug_file = image, DEBUG_FILE
        if index < len(inputs):
            name, data, debug_file = inputs[index]
        else:
            name = f"input {index - len(inputs)} of seed {args.seed}"
            data = mutate(rng.choice(originals), originals, rng)
            if rng.randrange(4) == 0:
                pe = mutate(image, [image], rng)
            if rng.randrange(4) == 0:
                debug_file = mutate(DEBUG_FILE, [DEBUG_FILE, image], rng)
        measure = index < len(inputs) and inputs[index][0].startswith(
            "seed") or index % BUDGET_EVERY == 0
        try:
            if measure:  # memory, without tracemalloc slowing the timing
                run_within_budget(data, pe, args.time_limit, True,
                                  debug_file)
            outcomes[run_within_budget(data, pe, args.time_limit,
                                       False, debug_file)] += 1
        except Exception as error:  # anything but DumpError is a fault
            args.artifacts.mkdir(parents=True, exist_ok=True)
            saved = args.artifacts / (
                "crash-" + hashlib.sha1(data).hexdigest()[:16] + ".dmp")
            saved.write_bytes(data)
            if debug_file is not DEBUG_FILE:
                saved.with_suffix(".debug").write_bytes(debug_file)
            what = (f"took longer than {args.time_limit} s"
                    if isinstance(error, Timeout) else
                    f"went over its budget: {error}"
                    if isinstance(error, OverBudget) else "raised")
            print(f"crash_report_fuzz: {name} {what}; saved as {saved}",
                  file=sys.stderr)
            if not isinstance(error, (Timeout, OverBudget)):
                traceback.print_exc()
            return 1
    print(f"crash_report_fuzz: {len(inputs) + args.count} inputs in "
          f"{time.monotonic() - start:.1f} s: {outcomes['fatal']} unreadable, "
          f"{outcomes['damaged']} damaged, {outcomes['clean']} clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
