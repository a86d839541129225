#!/usr/bin/env python3
"""A long run of VELKO.exe in live mode under Wine: memory and throughput.

Creates a few apps, then feeds MESSAGES live steps through standard input: a
fixed mix of every host method of the Firebase core plugin (on the apps that
exist), messages the codec cannot decode, malformed steps and echo lines. It
checks that every step is answered, in order (a reply on the step's channel,
the echo's word, the error of the malformed step) and that equal messages get
equal replies, and prints
  - messages per second, and the time per message against the floor of any
    windowed host measured in the same run: line_echo_window.exe, whose
    reader thread posts each line of standard input to its window, which
    writes one line back;
  - the private memory of the Wine process running VELKO.exe (RssAnon from
    /proc/PID/status) after the first tenth of the messages and at the end,
    and the growth between them.

With --max-growth-kb it fails (exit code 1) when the growth is larger: memory
that grows with the number of messages is a fault. Throughput never fails it.

  bench/soak_benchmark.py --package DIR --floor EXE [--messages N]
                          [--max-growth-kb KB]

Environment: WINEPREFIX (a ready prefix, see scripts/wine-prefix), DISPLAY.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "runner" / "e2e"))
import velko_e2e as e2e  # noqa: E402

TIMEOUT_SECONDS = 1800
POLL_SECONDS = 0.005
APPS = 20
TENTH_MARK = "soak-tenth"
END_MARK = "soak-end"


def app_names():
    return [f"soak-{i}" for i in range(APPS)]


def options(name):
    return e2e.Options(f"key-{name}", f"1:2:windows:{name}", "sender", "project",
                       database_url=f"https://{name}.example")


class Step:
    """A live step and the line that answers it: (kind, key)."""

    def __init__(self, text, answer):
        self.text = text
        self.answer = answer


def send_step(channel, payload):
    return Step(e2e.send(channel, payload), ("reply", channel))


def mix(count, seed=20240601):
    """`count` live steps: a fixed mix, reproducible from `seed`."""
    rng = random.Random(seed)
    names = app_names()
    kinds = [
        lambda: send_step(e2e.INITIALIZE_CORE, None),
        lambda: send_step(e2e.INITIALIZE_APP,
                          [rng.choice(names), options("ignored")]),
        lambda: send_step(e2e.OPTIONS_FROM_RESOURCE, None),
        lambda: send_step(e2e.SET_DATA_COLLECTION,
                          [rng.choice(names), rng.random() < 0.5]),
        lambda: send_step(e2e.SET_RESOURCE_MANAGEMENT,
                          [rng.choice(names), rng.random() < 0.5]),
        lambda: send_step(e2e.DELETE, [rng.choice(names)]),
        # Undecodable: a list that claims more items than it holds, a
        # custom type byte without its value, or random bytes.
        lambda: send_step(rng.choice(e2e.ALL_CHANNELS), b"\x0c\x05\x07\x01a"),
        lambda: send_step(rng.choice(e2e.ALL_CHANNELS), b"\x0c\x02\x07\x01a\x81"),
        lambda: send_step(rng.choice(e2e.ALL_CHANNELS),
                          bytes(rng.randrange(256) for _ in range(rng.randrange(1, 24)))),
        lambda: Step("send " + e2e.INITIALIZE_CORE + " 0G", ("error", None)),
        lambda: Step(f"echo e{rng.randrange(1 << 30)}", ("echo", None)),
    ]
    steps = []
    for i in range(count):
        step = rng.choice(kinds)()
        if step.answer[0] == "echo":
            step.answer = ("echo", step.text[5:])
        steps.append(step)
    return steps


def answer_of(line):
    """(kind, key) of an output line of VELKO, or None."""
    words = line.split(" ")
    if line.startswith(("dart: reply ", "dart: noreply ")):
        return ("reply", words[2])
    if line.startswith("dart: echo "):
        return ("echo", words[2])
    if line.startswith("dart: error "):
        return ("error", None)
    return None


def velko_process(pid):
    """The Wine process that runs VELKO.exe: the one started as `pid` (wine
    execs into it), not the crash writer, a second VELKO.exe it started."""
    try:
        cmdline = Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        cmdline = b""
    if b"VELKO.exe" not in cmdline:
        raise RuntimeError(f"process {pid} does not run VELKO.exe: {cmdline!r}")
    return pid


class Output:
    """A program's standard output file, read as it grows."""

    def __init__(self, path):
        self.path = path
        self.data = b""

    def read(self):
        with open(self.path, "rb") as out:
            out.seek(len(self.data))
            self.data += out.read()
        return self.data

    def wait_for(self, marker, process, timeout=TIMEOUT_SECONDS):
        """Seconds since the epoch of monotonic() when `marker` showed."""
        needle = marker.encode()
        deadline = time.monotonic() + timeout
        # Only the part not searched yet, less what a marker can straddle.
        start = 0
        while True:
            data = self.read()
            if needle in data[start:]:
                return time.monotonic()
            start = max(0, len(data) - len(needle))
            if process.poll() is not None:
                if needle in self.read():
                    return time.monotonic()
                raise RuntimeError(f"the program ended (exit code "
                                   f"{process.returncode}) before {marker!r}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"no {marker!r} within {timeout} s")
            time.sleep(POLL_SECONDS)


def feed(stdin, data, close=True):
    """Writes `data` on a thread of its own, then closes the input unless
    told not to."""

    def write():
        try:
            stdin.write(data)
            stdin.flush()
            if close:
                stdin.close()
        except (OSError, ValueError):
            pass  # the program is gone; the reader reports it

    thread = threading.Thread(target=write, daemon=True)
    thread.start()
    return thread


def start(command, cwd, env):
    out = open(cwd / "stdout.txt", "wb")
    err = open(cwd / "stderr.txt", "wb")
    with out, err:
        return subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                stdout=out, stderr=err, start_new_session=True)


def finish(process, cwd):
    try:
        process.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    if process.returncode != 0:
        raise RuntimeError(
            f"exit code {process.returncode}; standard error (end):\n"
            f"{(cwd / 'stderr.txt').read_text(errors='replace')[-3000:]}")


def run_floor(floor, lines, temp):
    """Seconds per line of line_echo_window.exe for `lines`."""
    cwd = Path(temp) / "floor"
    cwd.mkdir()
    process = start(["wine", str(floor)], cwd, e2e.wine_env())
    try:
        output = Output(cwd / "stdout.txt")
        output.wait_for("ready", process, timeout=60)
        started = time.monotonic()
        writer = feed(process.stdin, "".join(l + "\n" for l in lines).encode())
        ended = output.wait_for(f"line {len(lines)} ", process)
        writer.join()
        finish(process, cwd)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
    return (ended - started) / len(lines)


def run_velko(package, steps, temp):
    """(seconds per message, RssAnon KB after the first tenth, at the end,
    VELKO's output lines)."""
    head = [e2e.send(e2e.INITIALIZE_APP, [name, options(name)])
            for name in app_names()]
    program = e2e.Package(e2e.script(*head, "echo start", "live", "close"))
    cwd = program.root
    tenth = max(1, len(steps) // 10)
    lines = [s.text for s in steps[:tenth]] + [f"echo {TENTH_MARK}"]
    lines += [s.text for s in steps[tenth:]] + [f"echo {END_MARK}"]
    # Wine's heap checks cost time and memory of their own: off here. The
    # start-up trace tells when crash reporting stands by.
    env = e2e.wine_env()
    env["WINEDEBUG"] = "-all"
    env["VELKO_STARTUP_TRACE"] = "1"
    process = start(["wine", str(cwd / "VELKO.exe")], cwd, env)
    try:
        output = Output(cwd / "stdout.txt")
        output.wait_for("dart: echo start", process, timeout=120)
        # Half a second after the first frame VELKO starts its crash reporting
        # thread and writer, a one-time megabyte: measuring starts after it.
        Output(cwd / "stderr.txt").wait_for("standing by", process, timeout=60)
        pid = velko_process(process.pid)
        started = time.monotonic()
        # The input stays open until the memory is read: its end closes VELKO.
        writer = feed(process.stdin, "".join(l + "\n" for l in lines).encode(),
                      close=False)
        output.wait_for(f"dart: echo {TENTH_MARK}", process)
        after_tenth = e2e.memory_kb(pid)["RssAnon"]
        ended = output.wait_for(f"dart: echo {END_MARK}", process)
        at_end = e2e.memory_kb(pid)["RssAnon"]
        writer.join()
        process.stdin.close()
        finish(process, cwd)
        text = output.read().decode("utf-8", errors="replace")
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        program.close()
    return (ended - started) / len(steps), after_tenth, at_end, text


def check_answers(steps, text):
    """Every step answered, in order, and equal messages equally."""
    marker = "dart: echo start"
    body = text[text.index(marker) + len(marker):].splitlines()
    answers = [l for l in body if answer_of(l) is not None]
    answers = [l for l in answers
               if l not in (f"dart: echo {TENTH_MARK}", f"dart: echo {END_MARK}")]
    if len(answers) != len(steps):
        raise AssertionError(f"{len(steps)} steps, {len(answers)} answers")
    replies = {}
    for index, (step, line) in enumerate(zip(steps, answers)):
        if answer_of(line) != step.answer:
            raise AssertionError(
                f"step {index + 1} {step.text[:120]!r} was answered by "
                f"{line[:160]!r}")
        if step.answer[0] == "reply":
            first = replies.setdefault(step.text, line)
            if first != line:
                raise AssertionError(f"step {index + 1} {step.text[:120]!r}: "
                                     f"{line[:160]!r}, before {first[:160]!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, type=Path)
    parser.add_argument("--floor", required=True, type=Path)
    parser.add_argument("--messages", type=int, default=100000)
    parser.add_argument("--max-growth-kb", type=int)
    args = parser.parse_args()
    if args.messages < 10:
        parser.error("--messages: at least 10")

    os.environ["VELKO_PACKAGE_DIR"] = str(args.package)
    steps = mix(args.messages)
    with tempfile.TemporaryDirectory(prefix="velko-soak-") as temp:
        floor_lines = [s.text for s in steps[:min(len(steps), 20000)]]
        floor_before = run_floor(args.floor, floor_lines, temp)
        per_message, after_tenth, at_end, text = run_velko(
            args.package, steps, temp)
        shutil.rmtree(Path(temp) / "floor")
        floor_after = run_floor(args.floor, floor_lines, temp)
    check_answers(steps, text)
    floor = min(floor_before, floor_after)
    growth = at_end - after_tenth
    print(f"messages             {args.messages} (every one answered, in order)")
    print(f"VELKO live input     {1 / per_message:9.0f} messages/s  "
          f"{per_message * 1e6:7.1f} us/message")
    print(f"floor (window loop)  {1 / floor:9.0f} lines/s     "
          f"{floor * 1e6:7.1f} us/line "
          f"(best of two runs of {len(floor_lines)} lines)")
    print(f"ratio                {per_message / floor:9.2f} x the floor's time")
    print(f"RssAnon after 1/10   {after_tenth / 1024:9.1f} MB")
    print(f"RssAnon at the end   {at_end / 1024:9.1f} MB")
    print(f"growth               {growth:+9d} KB "
          f"({growth * 1024 / (args.messages - args.messages // 10):+.1f} "
          f"bytes/message)")
    if args.max_growth_kb is not None and growth > args.max_growth_kb:
        print(f"FAIL: private memory grew by {growth} KB, more than "
              f"{args.max_growth_kb} KB")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
