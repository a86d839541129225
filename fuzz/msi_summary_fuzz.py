#!/usr/bin/env python3
"""Feeds the release's MSI summary information editor (installer/
msi_summary.py) damaged installers: a small installer built by wixl, before
and after its summary was set, mutated as crash_report_fuzz.py mutates
dumps (bits flipped, cut short, header fields and sizes overwritten, pieces
spliced and repeated). Each input is edited in this process; the run fails
on any exception but the editor's own MsiError, on a refused input whose
bytes were changed anyway, on an edit that changed the file's size, and on
any input that takes longer than the time bound. The run is the same every
time for one seed.

  fuzz/msi_summary_fuzz.py                  # 20000 inputs, seed 1
  fuzz/msi_summary_fuzz.py -n 200000 -s 7   # more inputs, another seed

A failing input is saved in build/fuzz/msi_summary/ (or --artifacts).
"""

import argparse
import hashlib
import random
import signal
import sys
import tempfile
import time
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "installer"))

import msi_summary  # noqa: E402
import msi_summary_test  # noqa: E402
from crash_report_fuzz import Timeout, mutate  # noqa: E402


def seeds() -> list:
    with tempfile.TemporaryDirectory(prefix="msi-summary-fuzz-") as folder:
        built = bytearray(msi_summary_test.tiny_msi(Path(folder)))
    edited = bytearray(built)
    msi_summary.rewrite_summary(edited, msi_summary_test.CODE,
                                msi_summary_test.TIME)
    return [bytes(built), bytes(edited)]


def run_one(data: bytes, limit: float) -> str:
    """'refused' or 'edited'; raises on a fault."""
    edited = bytearray(data)
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        msi_summary.rewrite_summary(edited, msi_summary_test.CODE,
                                    msi_summary_test.TIME)
    except msi_summary.MsiError:
        if edited != data:
            raise AssertionError("a refused input was changed")
        return "refused"
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    if len(edited) != len(data):
        raise AssertionError("the edit changed the file's size")
    return "edited"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-n", "--count", type=int, default=20000,
                        help="mutated inputs to run (default 20000)")
    parser.add_argument("-s", "--seed", type=int, default=1)
    parser.add_argument("-t", "--time-limit", type=float, default=1.0,
                        help="seconds one input may take (default 1)")
    parser.add_argument("--artifacts", type=Path,
                        default=ROOT / "build" / "fuzz" / "msi_summary")
    args = parser.parse_args()

    def on_alarm(signum, frame):
        raise Timeout()
    signal.signal(signal.SIGALRM, on_alarm)

    rng = random.Random(args.seed)
    originals = seeds()
    # Every cut of the first seed at a sector boundary, then the mutations.
    inputs = [(f"first seed cut to {size} bytes", originals[0][:size])
              for size in range(0, len(originals[0]), 64)]
    inputs += [(f"seed {index}", seed) for index, seed in enumerate(originals)]
    outcomes = {"refused": 0, "edited": 0}
    start = time.monotonic()
    for index in range(len(inputs) + args.count):
        if index < len(inputs):
            name, data = inputs[index]
        else:
            name = f"input {index - len(inputs)} of seed {args.seed}"
            data = mutate(rng.choice(originals), originals, rng)
        try:
            outcomes[run_one(data, args.time_limit)] += 1
        except Exception:  # anything but MsiError is a fault
            args.artifacts.mkdir(parents=True, exist_ok=True)
            saved = args.artifacts / (
                "crash-" + hashlib.sha1(data).hexdigest()[:16] + ".msi")
            saved.write_bytes(data)
            print(f"msi_summary_fuzz: {name} failed; saved as {saved}",
                  file=sys.stderr)
            traceback.print_exc()
            return 1
    print(f"msi_summary_fuzz: {len(inputs) + args.count} inputs in "
          f"{time.monotonic() - start:.1f} s: {outcomes['refused']} refused, "
          f"{outcomes['edited']} edited")
    return 0


if __name__ == "__main__":
    sys.exit(main())
