"""Checks that a commit's release is reproducible: two clean clones of it
each build the release (scripts/dist, unsigned), the second on a builder that
differs from the first in all that a build must not depend on, and every file
of both releases must be equal byte for byte, as must the package and its
.debug files in both build trees. The first difference is printed: the file
and its first differing byte, and for an archive or the installer, the first
differing member, table or stream.

    reproducible_check.py [--commit REV] [--keep] [--no-cache] [--source DIR]

What differs between the two builds, as Debian's reprotest varies them (see
BUILDERS), for the clone as for the build:

    the folder     one/velko          second-clone/of/velko (name, length, depth)
    the clock      the machine's      400 days ahead and running (faketime)
    the time zone  UTC                UTC+14, Kiritimati's (TZ=<+14>-14)
    the umask      0022               0002
    the locale     C.UTF-8            fr_FR.UTF-8 (LC_ALL and LANG; another
                                      collation, a decimal comma, French messages)

Before each build a small program run the same way must see all of it, so a
variation that does not take cannot pass for one that does (a locale missing
from the machine would fall back to C without a word; scripts/install-deps
makes fr_FR.UTF-8). Not varied: the user, the host name, the kernel, the
number of cores, the order in which the file system lists a folder (both
clones are on one file system): for the last, every zip of both releases must
list its entries in the release's own order (dist.entry_order).

The compiler cache is shared by both builds (each clone is ccache's base
folder, so a file compiled by one is a hit for the other), and .deps/ of
the checkout is linked into each clone when there is one. The clock, the time
zone and the umask are not part of ccache's keys; the locale is (LANG, LC_ALL,
LC_CTYPE, LC_MESSAGES: they may change a compiler's messages, never what it
writes), so each build finds ccache through a wrapper first in its PATH that
runs ccache in the locale this check was started in, that of the developer's
own builds, whose objects it then finds, and the compiler on a miss in the
build's own (CCACHE_PREFIX). A hit hands the second build what the first
compiled, paths included, so equal bytes alone would not show a path of the
first clone that reached an object file: every file of both builds (and every
member of the zips) is also searched for either clone's folder. --no-cache
compiles everything in both clones (CCACHE_DISABLE, and no wrapper), which
also shows a compiler that is not deterministic or that writes what the
builder's differences reach.
Exit code 0: the releases are equal; 1: they differ or a build failed; 2: a
wrong command line.
"""

import argparse
import filecmp
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

if __name__ == "__main__":
    # Run as a program (scripts/dist --check-reproducible): dist reads our
    # binaries with the package binary_readers in scripts/. An importer puts
    # it on the path.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from dist import misordered_entry  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
BUILT = ("build/windows/dist", "build/windows/package",
         "build/windows/package-debug")
# The locale variables that are part of ccache's keys.
CACHE_LOCALE = ("LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES")


class CheckError(RuntimeError):
    pass


@dataclass(frozen=True)
class Builder:
    """How one of the two builds runs."""
    folder: str       # the clone's folder, below the temporary one
    clock_days: int   # how far ahead the wall clock is; 0: the machine's
    timezone: str     # TZ
    utc_offset: str   # what the time zone makes of the time (%z)
    umask: int
    locale: str       # LC_ALL and LANG

    def command(self, command: List[str]) -> List[str]:
        if not self.clock_days:
            return command
        # An offset, so the clock runs: a stopped one hangs whatever waits
        # for time to pass. The monotonic clocks move with it: Debian 12's
        # libfaketime (0.9.10) turns a sleep until a time of a monotonic clock
        # it does not move into an invalid one, which fails every time.sleep
        # of Python 3.11. What it does not intercept would wait the lead: a
        # wait with a deadline on the monotonic clock (Python's lock and
        # event timeouts, sem_clockwait, pthread_cond_clockwait), which the
        # release's tools make none of.
        return ["faketime", "-f", f"+{self.clock_days}d", *command]

    def describe(self) -> str:
        clock = f"the clock {self.clock_days} days ahead" \
            if self.clock_days else "the machine's clock"
        return (f"{clock}, TZ {self.timezone} ({self.utc_offset}), umask "
                f"{self.umask:04o}, locale {self.locale}")


BUILDERS = (
    Builder("one/velko", 0, "UTC", "+0000", 0o022, "C.UTF-8"),
    # Another folder name, length and depth, so that a path reaching a build
    # shows as a difference. UTC+14 as a POSIX rule, which needs no zone
    # files. The locale is made by scripts/install-deps.
    Builder("second-clone/of/velko", 400, "<+14>-14", "+1400", 0o002,
            "fr_FR.UTF-8"),
)


def run_as(builder: Builder, command: List[str], **arguments):
    """subprocess.run of the command with the builder's clock and umask."""
    return subprocess.run(builder.command(command), umask=builder.umask,
                          **arguments)


def run(command: List[str], log: Path, cwd: Path, env: dict,
        builder: Builder) -> None:
    with open(log, "ab") as out:
        result = run_as(builder, command, cwd=cwd, env=env, stdout=out,
                        stderr=subprocess.STDOUT)
    if result.returncode != 0:
        tail = log.read_text(errors="replace").splitlines()[-15:]
        raise CheckError(f"{' '.join(command)} failed (exit code "
                         f"{result.returncode}) in {cwd}; the end of "
                         f"{log}:\n  " + "\n  ".join(tail))


def environment(builder: Builder, clone: Path, cache: bool,
                tools: Optional[Path]) -> dict:
    """The build's environment: the check's, but for the release's own
    settings, the time zone and the locale, which are the builder's."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("VELKO_", "LC_")) and
           k not in ("SOURCE_DATE_EPOCH", "TZ", "LANG", "LANGUAGE")}
    env.update(TZ=builder.timezone, LANG=builder.locale, LC_ALL=builder.locale,
               CCACHE_BASEDIR=str(clone), CCACHE_NOHASHDIR="1")
    if not cache:
        env["CCACHE_DISABLE"] = "1"
    elif tools:
        env["PATH"] = f"{tools}{os.pathsep}{env.get('PATH', '')}"
    return env


def cache_wrapper(folder: Path, builder: Builder) -> Optional[Path]:
    """A folder with a `ccache` that runs the real one in the check's own
    locale, which ccache keys on, and the compiler in the builder's; None
    without ccache."""
    ccache = shutil.which("ccache")
    if not ccache:
        return None
    folder.mkdir(parents=True)
    unset = "unset " + " ".join(CACHE_LOCALE) + "\n"
    compiler = folder / "in-build-locale"
    compiler.write_text(
        "#!/bin/sh\n" + unset +
        f"export LANG={shlex.quote(builder.locale)} "
        f"LC_ALL={shlex.quote(builder.locale)}\n" + 'exec "$@"\n')
    check_locale = "".join(f"export {name}={shlex.quote(os.environ[name])}\n"
                           for name in CACHE_LOCALE if name in os.environ)
    wrapper = folder / "ccache"
    wrapper.write_text(
        "#!/bin/sh\n" + unset + check_locale +
        f'export CCACHE_PREFIX="{compiler} ${{CCACHE_PREFIX:-}}"\n'
        f'exec {shlex.quote(ccache)} "$@"\n')
    for script in (compiler, wrapper):
        script.chmod(0o755)
    return folder


# Run as the build runs, it prints what it sees of the builder.
PROBE = """import locale, os, time
try:
    seen = locale.setlocale(locale.LC_ALL, "")
except locale.Error:
    seen = "missing"
start = time.time()
time.sleep(0.05)
print(int(start), time.time() > start, time.strftime("%z"), oct(os.umask(0)),
      seen)
"""


@dataclass(frozen=True)
class Seen:
    """What a program run as a build sees."""
    lead_days: float  # its clock against the machine's
    moves: bool       # its clock runs
    utc_offset: str
    umask: int
    locale: str


def probe(builder: Builder, env: dict, cwd: Path) -> Seen:
    """What a program run as the build is sees; fails unless it is the
    builder's clock (running), time zone, umask and locale."""
    try:
        result = run_as(builder, [sys.executable, "-c", PROBE], env=env,
                        cwd=cwd, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        raise CheckError(f"a program run with {builder.describe()} did not "
                         "end in 60 s: its sleep of 0.05 s never did")
    except FileNotFoundError as error:
        raise CheckError(f"no {error.filename} to run a build with "
                         f"{builder.describe()} (scripts/install-deps "
                         "installs it)")
    try:
        now, moves, offset, umask, locale = result.stdout.split()
        seen = Seen((int(now) - time.time()) / 86400, moves == "True", offset,
                    int(umask, 8), locale)
    except ValueError:
        output = (result.stdout + result.stderr).strip()[-400:]
        raise CheckError(f"a program run with {builder.describe()} did not "
                         f"say what it sees: {output or 'no output'}")
    wrong = []
    if abs(seen.lead_days - builder.clock_days) > 1 / 24:
        wrong.append(f"its clock is {seen.lead_days:+.1f} days from the "
                     "machine's")
    if not seen.moves:
        wrong.append("its clock stands still")
    if seen.utc_offset != builder.utc_offset:
        wrong.append(f"its time zone is {seen.utc_offset}")
    if seen.umask != builder.umask:
        wrong.append(f"its umask is {seen.umask:04o}")
    if seen.locale != builder.locale:
        wrong.append(f"the locale {builder.locale} is not on this machine "
                     "(scripts/install-deps makes it)" if locale == "missing"
                     else f"its locale is {seen.locale}")
    if wrong:
        raise CheckError(f"a build meant to run with {builder.describe()} "
                         f"would not: {'; '.join(wrong)}")
    return seen


def clone_and_build(source: Path, commit: str, clone: Path, log: Path,
                    cache: bool, builder: Builder, tools: Path) -> None:
    clone.parent.mkdir(parents=True)
    env = environment(builder, clone, cache,
                      cache_wrapper(tools, builder) if cache else None)
    probe(builder, env, clone.parent)
    run(["git", "clone", "--quiet", "--no-checkout", str(source), str(clone)],
        log, clone.parent, env, builder)
    run(["git", "checkout", "--quiet", "--detach", commit], log, clone, env,
        builder)
    deps = source / ".deps"
    if deps.is_dir():
        (clone / ".deps").symlink_to(deps.resolve())
    run([str(clone / "scripts" / "dist")], log, clone, env, builder)


def first_byte_difference(a: bytes, b: bytes) -> str:
    for offset, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first at byte {offset:#x}: {x:#04x} against {y:#04x}"
    return f"sizes {len(a)} and {len(b)} bytes"


def zip_difference(a: Path, b: Path) -> Optional[str]:
    """The first entry whose name, time, permissions or bytes differ."""
    with zipfile.ZipFile(a) as first, zipfile.ZipFile(b) as second:
        entries_a, entries_b = first.infolist(), second.infolist()
        for x, y in zip(entries_a, entries_b):
            if x.filename != y.filename:
                return f"entry {x.filename} against {y.filename}"
            if (x.date_time, x.external_attr) != (y.date_time, y.external_attr):
                return (f"{x.filename}: time {x.date_time} and permissions "
                        f"{x.external_attr >> 16:o} against {y.date_time} "
                        f"and {y.external_attr >> 16:o}")
            data_a, data_b = first.read(x), second.read(y)
            if data_a != data_b:
                return f"{x.filename}: {first_byte_difference(data_a, data_b)}"
        if len(entries_a) != len(entries_b):
            return f"{len(entries_a)} entries against {len(entries_b)}"
    return None


def msi_difference(a: Path, b: Path, work: Path) -> Optional[str]:
    """The first table or stream (msidump) that differs, else the summary
    information (msiinfo suminfo)."""
    dumps = []
    for index, msi in enumerate((a, b)):
        folder = work / f"msi-{index}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        subprocess.run(["msidump", "--tables", "--streams", "-d", str(folder),
                        str(msi)], check=True, capture_output=True)
        dumps.append(folder)
    difference = folder_difference(dumps[0], dumps[1], work)
    if difference:
        return difference
    info = [subprocess.run(["msiinfo", "suminfo", str(msi)], check=True,
                           capture_output=True, text=True).stdout.splitlines()
            for msi in (a, b)]
    for x, y in zip(*info):
        if x != y:
            return f"summary information: {x!r} against {y!r}"
    return None


def file_difference(a: Path, b: Path, work: Path, name: str) -> Optional[str]:
    if filecmp.cmp(a, b, shallow=False):
        return None
    inside = None
    if a.suffix == ".zip":
        inside = zip_difference(a, b)
    elif a.suffix == ".msi":
        inside = msi_difference(a, b, work)
    where = first_byte_difference(a.read_bytes(), b.read_bytes())
    return f"{name} differs, {where}" + (f"; inside: {inside}" if inside else "")


def folder_difference(a: Path, b: Path, work: Path) -> Optional[str]:
    names_a = sorted(p.relative_to(a) for p in a.rglob("*"))
    names_b = sorted(p.relative_to(b) for p in b.rglob("*"))
    if names_a != names_b:
        only = sorted(set(names_a) ^ set(names_b))
        return f"{a} and {b} hold different files: {', '.join(map(str, only[:5]))}"
    for name in names_a:
        if (a / name).is_file():
            difference = file_difference(a / name, b / name, work,
                                         name.as_posix())
            if difference:
                return difference
    return None


def leaked_path(folder: Path, paths: List[bytes]) -> Optional[str]:
    """The first file (or zip member) below the folder holding one of the
    paths."""
    for file in sorted(p for p in folder.rglob("*") if p.is_file()):
        contents = [(file.name, file.read_bytes())]
        if file.suffix == ".zip":
            with zipfile.ZipFile(file) as archive:
                contents += [(f"{file.name}: {entry}", archive.read(entry))
                             for entry in archive.namelist()]
        for name, data in contents:
            for path in paths:
                if path in data:
                    return f"{name} holds the build's path {path.decode()}"
    return None


def compare(clones: List[Path], work: Path) -> Optional[str]:
    """The first difference between the two builds, or what either holds
    that it must not: a zip whose entries are out of the release's order,
    either clone's folder."""
    for built in BUILT:
        difference = folder_difference(clones[0] / built, clones[1] / built,
                                       work)
        if difference:
            return f"{built}: {difference}"
    # Two builds on one file system get a folder's listing in one order: a
    # zip in that order would be equal in both.
    for clone in clones:
        for archive in sorted((clone / BUILT[0]).glob("*.zip")):
            misordered = misordered_entry(archive)
            if misordered:
                return f"{clone / BUILT[0]}: {misordered}"
    # Either clone's folder, in either build: a cache hit carries a path of
    # the first clone into the second's build.
    paths = [str(clone).encode() for clone in clones]
    for clone in clones:
        for built in BUILT:
            leaked = leaked_path(clone / built, paths)
            if leaked:
                return f"{clone / built}: {leaked}"
    return None


def check(source: Path, commit: str, temporary: Path,
          cache: bool) -> Optional[str]:
    started = time.monotonic()
    clones = [temporary / builder.folder for builder in BUILDERS]
    for number, (builder, clone) in enumerate(zip(BUILDERS, clones), 1):
        log = temporary / f"build-{number}.log"
        begun = time.monotonic()
        print(f"reproducible: building {commit[:12]} in {clone}, with "
              f"{builder.describe()}", flush=True)
        clone_and_build(source, commit, clone, log, cache, builder,
                        temporary / f"tools-{number}")
        print(f"reproducible: built in {time.monotonic() - begun:.0f} s",
              flush=True)
    difference = compare(clones, temporary / "compare")
    if difference:
        return difference
    files = sorted(p.name for p in (clones[0] / BUILT[0]).iterdir())
    print(f"reproducible: equal: {', '.join(files)} and the package, in "
          f"{time.monotonic() - started:.0f} s")
    return None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="scripts/dist --check-reproducible",
        description="Builds the release of a commit twice, from clean clones "
                    "in two folders, the second with another clock, time "
                    "zone, umask and locale, and compares them byte for "
                    "byte.")
    parser.add_argument("--commit", default="HEAD",
                        help="the commit to build (default: HEAD)")
    parser.add_argument("--source", type=Path, default=ROOT,
                        help="the repository to clone (default: this one)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the clones and their logs")
    parser.add_argument("--no-cache", action="store_true",
                        help="compile everything in both clones, without "
                             "the compiler cache")
    args = parser.parse_args(argv)
    try:
        commit = subprocess.run(
            ["git", "-C", str(args.source), "rev-parse", "--verify",
             args.commit + "^{commit}"], check=True, capture_output=True,
            text=True).stdout.strip()
    except subprocess.CalledProcessError as error:
        print(f"reproducible: no commit {args.commit}: "
              f"{error.stderr.strip()}", file=sys.stderr)
        return 2
    if subprocess.run(["git", "-C", str(args.source), "status", "--porcelain",
                       "--untracked-files=no"], capture_output=True,
                      text=True).stdout.strip():
        print("reproducible: note: uncommitted changes are not part of the "
              "check, which builds the commit")
    temporary = Path(tempfile.mkdtemp(prefix="velko-reproducible-"))
    try:
        difference = check(args.source.resolve(), commit, temporary,
                           not args.no_cache)
    except (CheckError, OSError, subprocess.CalledProcessError) as error:
        print(f"reproducible: {error}", file=sys.stderr)
        difference = ""
    finally:
        if args.keep:
            print(f"reproducible: the clones stay in {temporary}")
        else:
            shutil.rmtree(temporary, ignore_errors=True)
    if difference is None:
        return 0
    if difference:
        print(f"reproducible: NOT reproducible: {difference}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
