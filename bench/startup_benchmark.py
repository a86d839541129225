#!/usr/bin/env python3
"""Start-up of VELKO.exe under Wine against a bare Win32 window.

Measures, under the same Wine prefix and X server, the median time
  - from launching VELKO.exe (the package, with a channel script whose only
    step closes the window) to its "dart: done" line: the script starts once
    the window is visible after the first frame, and
  - from launching bare_window.exe to its "painted" line (a 1280 x 720 window
    painted once),
alternating the two, and prints both medians and their ratio. Never fails on
the figures: it reports them. Both programs end on their own after the line
(a killed Wine process slows down the next start), and each run starts only
after the previous one has ended.

  bench/startup_benchmark.py --package DIR --bare EXE [--runs N]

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


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    return env


def time_to_line(command, cwd, marker):
    """Seconds from launch until `marker` appears on standard output."""
    out_path = Path(cwd) / "bench-stdout.txt"
    with open(out_path, "wb") as out:
        started = time.monotonic()
        process = subprocess.Popen(command, cwd=cwd, env=wine_env(),
                                   stdin=subprocess.DEVNULL, stdout=out,
                                   stderr=subprocess.DEVNULL,
                                   start_new_session=True)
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
        raise RuntimeError(f"{command[1]} never printed {marker!r}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, type=Path)
    parser.add_argument("--bare", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=15)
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

    velko_ms = statistics.median(velko) * 1000
    floor_ms = statistics.median(floor) * 1000
    print(f"bare window, launch to first paint:   median {floor_ms:7.1f} ms "
          f"over {args.runs} runs")
    print(f"VELKO, launch to first frame (done):  median {velko_ms:7.1f} ms "
          f"over {args.runs} runs")
    print(f"ratio VELKO / bare window: {velko_ms / floor_ms:.2f}")


if __name__ == "__main__":
    main()
