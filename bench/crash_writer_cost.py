#!/usr/bin/env python3
"""What the crash writer standing by and the hang watcher cost: resident
memory, idle CPU and wake-ups of VELKO.exe and of its writer under Wine.

Starts the package in live mode (waiting for steps, otherwise idle), waits
until the start-up trace says the writer stands by (or, for a package without
one, a few seconds), lets both settle (and any background role started at
start-up, such as the updater's check, end: its CPU over its life is printed
too), then reads /proc of each Wine process
of the package's VELKO.exe: VmRSS, RssAnon and RssFile, and the CPU time
(utime + stime) spent over --idle seconds, and the wake-ups over that time:
the context switches of all the process's threads (voluntary and not), per
second. Run it for two packages (before and after) to compare;
`scripts/bench idle` runs it for the build's package over a minute.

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


def context_switches(pid: int) -> int:
    """Every switch of every thread of the process so far."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            status = (task / "status").read_text()
        except OSError:
            continue  # ended meanwhile
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:",
                                "nonvoluntary_ctxt_switches:")):
                total += int(line.split()[1])
    return total


def settle(root: Path):
    """Waits until the package's processes stay the same for 3 s (a
    background role started at start-up, such as the updater's check, has
    ended). Returns the processes left, and the CPU ticks last seen of each
    one that ended meanwhile."""
    seen = {}
    current = set()
    stable_since = time.monotonic()
    deadline = stable_since + 60
    while time.monotonic() < deadline:
        pids = set(e2e.live_pids(root))
        for pid in pids:
            try:
                seen[pid] = cpu_ticks(pid)
            except OSError:
                pass  # ended meanwhile
        if pids != current:
            current, stable_since = pids, time.monotonic()
        elif time.monotonic() - stable_since >= 3:
            break
        time.sleep(0.1)
    return sorted(current), {pid: ticks for pid, ticks in seen.items()
                             if pid not in current}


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
        pids, ended = settle(program.root)
        hertz = os.sysconf("SC_CLK_TCK")
        for pid, ticks in sorted(ended.items()):
            print(f"role    pid {pid}: ended after start-up, CPU over its "
                  f"life at least {ticks / hertz:.2f} s")
        names = {pid: ("VELKO" if pid == program.process.pid else "writer")
                 for pid in pids}
        before = {pid: cpu_ticks(pid) for pid in pids}
        switches = {pid: context_switches(pid) for pid in pids}
        time.sleep(options.idle)
        after = {pid: cpu_ticks(pid) for pid in pids}
        woken = {pid: context_switches(pid) - switches[pid] for pid in pids}
        total = 0
        for pid in sorted(pids, key=lambda p: names[p] != "VELKO"):
            memory = e2e.memory_kb(pid)
            total += memory["VmRSS"]
            print(f"{names[pid]:7} pid {pid}: VmRSS {memory['VmRSS']} kB, "
                  f"RssAnon {memory['RssAnon']} kB, "
                  f"RssFile {memory['RssFile']} kB; CPU over "
                  f"{options.idle:.0f} s idle: "
                  f"{(after[pid] - before[pid]) / hertz:.2f} s, "
                  f"{woken[pid] / options.idle:.2f} wake-ups a second")
        print(f"total VmRSS {total} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
