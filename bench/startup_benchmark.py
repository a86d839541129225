#!/usr/bin/env python3
"""Start-up of VELKO.exe under Wine against a bare Win32 window.

Measures, under the same Wine prefix and X server, the median time
  - from launching VELKO.exe (the package, with a channel script whose only
    step closes the window) to its "dart: done" line: the script starts once
    the window is visible after the first frame, and
  - from launching bare_window.exe to its "painted" line (a 1280 x 720 window
    painted once),
alternating the two, and prints both medians and their ratio (and the median
of the ratios within each bare-then-VELKO pair). Never fails on the figures:
it reports them; a run that never prints its line stops it with that run's
exit code and output. Both programs end on their own after the line
(a killed Wine process slows down the next start), and each run starts only
after the previous one has ended.

Then it runs each program --trace-runs more times with VELKO_STARTUP_TRACE=1
(kept apart from the timed runs) and prints the median of each start-up phase,
in milliseconds since the process was created.

  bench/startup_benchmark.py --package DIR --bare EXE [--runs N] [--trace-runs N]

Environment: WINEPREFIX (a ready prefix, see scripts/wine-prefix), DISPLAY.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

POLL_SECONDS = 0.002
TIMEOUT_SECONDS = 60


TRACE_VARIABLE = "VELKO_STARTUP_TRACE"
TRACE_PREFIX = "startup: "


def wine_env(trace=False):
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env.pop(TRACE_VARIABLE, None)
    if trace:
        env[TRACE_VARIABLE] = "1"
    return env


def time_to_line(command, cwd, marker, trace=False):
    """Seconds from launch until `marker` appears on standard output; with
    `trace`, also the start-up trace as {phase: milliseconds}."""
    out_path = Path(cwd) / "bench-stdout.txt"
    err_path = Path(cwd) / "bench-stderr.txt"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        started = time.monotonic()
        process = subprocess.Popen(command, cwd=cwd, env=wine_env(trace),
                                   stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=err, start_new_session=True)
        elapsed = None
        while time.monotonic() - started < TIMEOUT_SECONDS:
            if marker in out_path.read_bytes():
                elapsed = time.monotonic() - started
                break
            if process.poll() is not None:
                if marker in out_path.read_bytes():
                    elapsed = time.monotonic() - started
                break
            time.sleep(POLL_SECONDS)
        try:
            process.wait(timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    if elapsed is None:
        raise RuntimeError(
            f"{command[1]} never printed {marker!r} (exit code "
            f"{process.returncode}); standard output:\n"
            f"{out_path.read_text(errors='replace')}standard error:\n"
            f"{err_path.read_text(errors='replace')}")
    if not trace:
        return elapsed
    return elapsed, parse_trace(err_path.read_text(errors="replace"))


def parse_trace(text):
    """{phase: milliseconds} from lines "startup: PHASE MS ms", in order."""
    phases = {}
    for line in text.splitlines():
        if not line.startswith(TRACE_PREFIX) or not line.endswith(" ms"):
            continue
        phase, _, value = line[len(TRACE_PREFIX):-len(" ms")].rpartition(" ")
        phases[phase] = float(value)
    return phases


def print_breakdown(title, traces):
    """Median of each phase over `traces`, in the order of the first one."""
    if not traces:
        return
    print(f"{title} (ms since the process was created, median of "
          f"{len(traces)} traced runs):")
    for phase in traces[0]:
        values = [t[phase] for t in traces if phase in t]
        print(f"  {phase:<20} {statistics.median(values):7.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, type=Path)
    parser.add_argument("--bare", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--trace-runs", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="velko-bench-") as temp:
        package = Path(temp) / "package"
        shutil.copytree(args.package, package)
        (package / "data" / "app.so").write_text("close\n")
        bare_dir = Path(temp) / "bare"
        bare_dir.mkdir()
        bare = bare_dir / args.bare.name
        shutil.copy2(args.bare, bare)

        velko_cmd = ["wine", str(package / "VELKO.exe")]
        bare_cmd = ["wine", str(bare)]
        # Warm-up: the prefix's server and helper processes start once.
        time_to_line(bare_cmd, bare_dir, b"painted")
        time_to_line(velko_cmd, package, b"dart: done")

        velko, floor = [], []
        for _ in range(args.runs):
            floor.append(time_to_line(bare_cmd, bare_dir, b"painted"))
            velko.append(time_to_line(velko_cmd, package, b"dart: done"))

        floor_traces, velko_traces = [], []
        for _ in range(args.trace_runs):
            floor_traces.append(
                time_to_line(bare_cmd, bare_dir, b"painted", trace=True)[1])
            velko_traces.append(
                time_to_line(velko_cmd, package, b"dart: done", trace=True)[1])

    velko_ms = statistics.median(velko) * 1000
    floor_ms = statistics.median(floor) * 1000
    print(f"bare window, launch to first paint:   median {floor_ms:7.1f} ms "
          f"over {args.runs} runs")
    print(f"VELKO, launch to first frame (done):  median {velko_ms:7.1f} ms "
          f"over {args.runs} runs")
    print(f"ratio VELKO / bare window: {velko_ms / floor_ms:.2f}")
    # Each VELKO run follows its bare run at once, so the ratio within a pair
    # shrugs off slow changes in the machine's load.
    pairs = statistics.median(v / f for v, f in zip(velko, floor))
    print(f"median ratio within a pair (bare run, then VELKO run): {pairs:.2f}")
    print_breakdown("bare window start-up trace", floor_traces)
    print_breakdown("VELKO start-up trace", velko_traces)


if __name__ == "__main__":
    main()
