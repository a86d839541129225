#!/usr/bin/env python3
"""Feeds scripts/crash-report's reader damaged crash dumps: well-formed dumps
(made by the tests' DumpBuilder, plus the files in fuzz/corpus/crash_report/)
with bits flipped, cut short, counts and offsets overwritten, and pieces of
two dumps spliced together. Each input is parsed and reported in this
process; the run fails on any exception but the reader's own DumpError, and
on any input that takes longer than the time bound (a loop the file's size
does not bound). The run is the same every time for one seed.

  fuzz/crash_report_fuzz.py                  # 20000 inputs, seed 1
  fuzz/crash_report_fuzz.py -n 200000 -s 7   # more inputs, another seed

A failing input is saved in build/fuzz/crash_report/ (or --artifacts) so it
can be replayed with scripts/crash-report.
"""

import argparse
import hashlib
import random
import signal
import struct
import sys
import time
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


class Timeout(Exception):
    pass


def seeds() -> list:
    dumps = [crash_report_test.sample()[1],
             crash_report_test.sample(stacks=False)[1]]
    builder = crash_report_test.DumpBuilder()
    builder.system_info(architecture=0)  # a 32-bit dump: no x64 contexts
    builder.threads([(1, 0x401000, 0x12FF00)])
    builder.modules([("a.exe", 0x400000, 0x1000, 5)])
    builder.exception(1, 0xC0000094, 0x401000, [], 0x401000)
    dumps.append(builder.build())
    corpus = ROOT / "fuzz" / "corpus" / "crash_report"
    if corpus.is_dir():
        dumps += [path.read_bytes() for path in sorted(corpus.iterdir())
                  if path.is_file()]
    return dumps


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


def run_one(data: bytes, limit: float) -> str:
    """Parses and reports the input within `limit` seconds: "fatal" (no
    report), "damaged" or "clean"; raises anything else."""
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        dump = crash_report.parse(data)
        crash_report.format_report(dump, crash_report.Symbolizer(None))
        return "damaged" if dump.problems else "clean"
    except crash_report.DumpError:
        return "fatal"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)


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
    # Every cut of the first seed, then the mutated inputs.
    inputs = [(f"first seed cut to {size} bytes", originals[0][:size])
              for size in range(len(originals[0]))]
    outcomes = {"fatal": 0, "damaged": 0, "clean": 0}
    start = time.monotonic()
    for index in range(len(inputs) + args.count):
        if index < len(inputs):
            name, data = inputs[index]
        else:
            name = f"input {index - len(inputs)} of seed {args.seed}"
            data = mutate(rng.choice(originals), originals, rng)
        try:
            outcomes[run_one(data, args.time_limit)] += 1
        except Exception as error:  # anything but DumpError is a fault
            args.artifacts.mkdir(parents=True, exist_ok=True)
            saved = args.artifacts / (
                "crash-" + hashlib.sha1(data).hexdigest()[:16] + ".dmp")
            saved.write_bytes(data)
            what = (f"took longer than {args.time_limit} s"
                    if isinstance(error, Timeout) else "raised")
            print(f"crash_report_fuzz: {name} {what}; saved as {saved}",
                  file=sys.stderr)
            if not isinstance(error, Timeout):
                traceback.print_exc()
            return 1
    print(f"crash_report_fuzz: {len(inputs) + args.count} inputs in "
          f"{time.monotonic() - start:.1f} s: {outcomes['fatal']} unreadable, "
          f"{outcomes['damaged']} damaged, {outcomes['clean']} clean")
    return 0


if __name__ == "__main__":
    sys.exit(main())
