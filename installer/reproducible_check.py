"""Checks that a commit's release is reproducible: two clean clones of it, in
two different temporary folders, each build the release (scripts/dist,
unsigned), and every file of both releases must be equal byte for byte, as
must the package and its .debug files in both build trees. The first
difference is printed: the file and its first differing byte, and for an
archive or the installer, the first differing member, table or stream.

    reproducible_check.py [--commit REV] [--keep] [--no-cache] [--source DIR]

The compiler cache is shared by both builds (each clone is ccache's base
folder, so a file compiled by one is a hit for the other), and .deps/ of
the checkout is linked into each clone when there is one. A hit hands the
second build what the first compiled, paths included, so equal bytes alone
would not show a path of the first clone that reached an object file: every
file of both builds (and every member of the zips) is also searched for
either clone's folder. --no-cache compiles everything in both clones
(CCACHE_DISABLE), which also shows a compiler that is not deterministic.
Exit code 0: the releases are equal; 1: they differ or a build failed; 2: a
wrong command line.
"""

import argparse
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from typing import List, Optional

ROOT = Path(__file__).resolve().parents[1]
# Two clone folders that differ in name, length and depth, so that a path
# reaching a build shows as a difference.
CLONES = ("one/velko", "second-clone/of/velko")
BUILT = ("build/windows/dist", "build/windows/package",
         "build/windows/package-debug")


class CheckError(RuntimeError):
    pass


def run(command: List[str], log: Path, cwd: Path, env=None) -> None:
    with open(log, "ab") as out:
        result = subprocess.run(command, cwd=cwd, env=env, stdout=out,
                                stderr=subprocess.STDOUT)
    if result.returncode != 0:
        tail = log.read_text(errors="replace").splitlines()[-15:]
        raise CheckError(f"{' '.join(command)} failed (exit code "
                         f"{result.returncode}) in {cwd}; the end of "
                         f"{log}:\n  " + "\n  ".join(tail))


def clone_and_build(source: Path, commit: str, clone: Path, log: Path,
                    cache: bool) -> None:
    clone.parent.mkdir(parents=True)
    run(["git", "clone", "--quiet", "--no-checkout", str(source), str(clone)],
        log, clone.parent)
    run(["git", "checkout", "--quiet", "--detach", commit], log, clone)
    deps = source / ".deps"
    if deps.is_dir():
        (clone / ".deps").symlink_to(deps.resolve())
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELKO_") and k != "SOURCE_DATE_EPOCH"}
    env.update(CCACHE_BASEDIR=str(clone), CCACHE_NOHASHDIR="1")
    if not cache:
        env["CCACHE_DISABLE"] = "1"
    run([str(clone / "scripts" / "dist")], log, clone, env)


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


def check(source: Path, commit: str, temporary: Path,
          cache: bool) -> Optional[str]:
    started = time.monotonic()
    clones = [temporary / name for name in CLONES]
    for number, clone in enumerate(clones, 1):
        log = temporary / f"build-{number}.log"
        begun = time.monotonic()
        print(f"reproducible: building {commit[:12]} in {clone}", flush=True)
        clone_and_build(source, commit, clone, log, cache)
        print(f"reproducible: built in {time.monotonic() - begun:.0f} s",
              flush=True)
    for built in BUILT:
        difference = folder_difference(clones[0] / built, clones[1] / built,
                                       temporary / "compare")
        if difference:
            return f"{built}: {difference}"
    # Either clone's folder, in either build: a cache hit carries a path of
    # the first clone into the second's build.
    paths = [str(clone).encode() for clone in clones]
    for clone in clones:
        for built in BUILT:
            leaked = leaked_path(clone / built, paths)
            if leaked:
                return f"{clone / built}: {leaked}"
    files = sorted(p.name for p in (clones[0] / BUILT[0]).iterdir())
    print(f"reproducible: equal: {', '.join(files)} and the package, in "
          f"{time.monotonic() - started:.0f} s")
    return None


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="scripts/dist --check-reproducible",
        description="Builds the release of a commit twice, from clean clones "
                    "in two folders, and compares them byte for byte.")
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
