#!/usr/bin/env python3
"""What the crash writer standing by costs: resident memory and idle CPU of
VELKO.exe and of its writer under Wine.

Starts the package in live mode (waiting for steps, otherwise idle), waits
until the start-up trace says the writer stands by (or, for a package without
one, a few seconds), lets both settle, then reads /proc of each Wine process
of the package's VELKO.exe: VmRSS, RssAnon and RssFile, and the CPU time
(utime + stime) spent over --idle seconds. Run it for two packages (before and
after) to compare.

  bench/crash_writer_cost.py --package DIR [--idle SECONDS]

Environment: WINEPREFIX (a ready prefix), DISPLAY.
"""

import argparse
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "runner" / "e2e"))
import velko_e2e as e2e  # noqa: E402

STANDING_BY = "startup: crash writer standing by"


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--idle", type=float, default=10.0)
    options = parser.parse_args()
    os.environ["VELKO_PACKAGE_DIR"] = str(Path(options.package).resolve())
    with e2e.LiveProgram(env={"VELKO_STARTUP_TRACE": "1"}) as program:
        deadline = time.monotonic() + 10
        while (STANDING_BY not in program.stderr() and
               time.monotonic() < deadline):
            time.sleep(0.05)
        time.sleep(3)  # settle
        pids = e2e.live_pids(program.root)
        names = {pid: ("VELKO" if pid == program.process.pid else "writer")
                 for pid in pids}
        before = {pid: cpu_ticks(pid) for pid in pids}
        time.sleep(options.idle)
        after = {pid: cpu_ticks(pid) for pid in pids}
        hertz = os.sysconf("SC_CLK_TCK")
        total = 0
        for pid in sorted(pids, key=lambda p: names[p] != "VELKO"):
            memory = e2e.memory_kb(pid)
            total += memory["VmRSS"]
            print(f"{names[pid]:7} pid {pid}: VmRSS {memory['VmRSS']} kB, "
                  f"RssAnon {memory['RssAnon']} kB, "
                  f"RssFile {memory['RssFile']} kB; CPU over "
                  f"{options.idle:.0f} s idle: "
                  f"{(after[pid] - before[pid]) / hertz:.2f} s")
        print(f"total VmRSS {total} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
