"""Writes a release of VELKO from the built package: the installer
VELKO-<version>-x64.msi, the package as VELKO-<version>-x64.zip, its
binaries' symbols as VELKO-<version>-x64-debug.zip (the .debug files) and as
VELKO-<version>-x64-symbols.zip (Breakpad symbol files in a symbol store's
layout, for crash services; see breakpad_symbols.py), and, with an update
key (VELKO_UPDATE_KEY, see update_feed.py), the signed update feed
VELKO-<version>-x64.feed.

    dist.py --package DIR --debug DIR --version 1.6.0+2056 --out DIR

Everything is made in a staging folder beside the output folder (binaries
signed there when VELKO_SIGN_PKCS12 is set, see signing.py; the package folder
is never changed), together with the output folder's new contents: what it
held, linked, and the four files. One exchange of the two folders publishes
the release, so whatever fails, the output folder holds the whole release or
is as it was. SIGTERM and SIGINT remove the staging folder; one left by a
killed run is removed by the next. Any error is one line on standard error
and exit code 1 (128 + the signal's number when interrupted).

The same package gives the same bytes (unsigned): the archives list their
entries in one order whatever order the file system lists them in (the bytes
of their names, see entry_order) with fixed permissions, every time in the
archives and the installer is the release time (SOURCE_DATE_EPOCH, which
scripts/dist sets to the commit's time; else RELEASE_TIME_DEFAULT), and the
installer's package code is derived from its contents and the version.
"""

import argparse
import contextlib
import ctypes
import errno
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
import zipfile
from pathlib import Path
from typing import Optional

if __name__ == "__main__":
    # Run as a program (scripts/dist): our binaries are read with the
    # package binary_readers in scripts/. An importer puts it on the path.
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from binary_readers.bounded import DumpError  # noqa: E402
from binary_readers.pe import read_pe_header  # noqa: E402
from breakpad_symbols import SymbolError, store_path, symbol_file  # noqa: E402
from msi_summary import MsiError, set_summary  # noqa: E402
import package_files  # noqa: E402
from package_files import PackageError  # noqa: E402
from signing import SignError, Signer  # noqa: E402
import update_feed  # noqa: E402
from update_feed import FeedError, FeedSettings, UpdateKey  # noqa: E402
from version import Version, VersionError, of_executable  # noqa: E402

WXS = Path(__file__).resolve().parent / "VELKO.wxs"
ICON = Path(__file__).resolve().parents[1] / "runner" / "resources" / "app_icon.ico"
UPGRADE_CODE = uuid.UUID("6E1D4C2A-9B3F-4F57-A0C8-5D2E7B41C93A")
# What VELKO cannot run without: the binaries it loads and the app.
REQUIRED = ["VELKO.exe", "flutter_windows.dll",
            "flutter_secure_storage_windows_plugin.dll",
            "local_notifier_plugin.dll", "url_launcher_windows_plugin.dll",
            "data/app.so", "data/icudtl.dat", "data/flutter_assets"]
# The release time without SOURCE_DATE_EPOCH: 1980-01-01 00:00:00 UTC, the
# earliest time a zip archive holds.
RELEASE_TIME_DEFAULT = 315532800


RELEASE_NAME = re.compile(r"VELKO-(.+)-x64(?:-debug)?\.(?:msi|zip)")


class DistError(RuntimeError):
    pass


class Interrupted(Exception):
    """SIGTERM or SIGINT arrived; args[0] is the signal's number."""


def _interrupt(signum, _frame):
    raise Interrupted(signum)


def names(version: Version) -> dict:
    stem = f"VELKO-{version}-x64"
    return {"msi": f"{stem}.msi", "zip": f"{stem}.zip",
            "debug": f"{stem}-debug.zip", "symbols": f"{stem}-symbols.zip"}


def check_product_version(out: Path, version: Version):
    """Refuses a version whose product version (MAJOR.MINOR.BUILD) a release
    in `out` has with another patch number: Windows Installer would take the
    two for one product. Releases made elsewhere are not seen."""
    if not out.is_dir():
        return
    for entry in sorted(out.iterdir()):
        match = RELEASE_NAME.fullmatch(entry.name)
        try:
            other = Version.parse(match.group(1)) if match else None
        except VersionError:
            continue
        if other and other != version and \
                other.product_version == version.product_version:
            raise DistError(
                f"{out} holds {entry.name}, of the same product version "
                f"{version.product_version} as {version}: Windows Installer "
                "takes them for one product; raise the build number")


def pe_timestamp(path: Path) -> int:
    try:
        return read_pe_header(path).timestamp
    except (OSError, DumpError) as error:
        raise PackageError(f"{path.name}: {error}") from None


def binaries(package: Path):
    return sorted(p for p in package.iterdir()
                  if p.suffix.lower() in (".exe", ".dll") and p.is_file())


def check_inputs(package: Path, debug: Path, version: Version):
    if not package.is_dir():
        raise PackageError(f"no package folder {package}")
    for relative in REQUIRED:
        if not (package / relative).exists():
            raise PackageError(f"the package {package} lacks {relative}")
    package_files.files(package)  # plain files and folders only
    built = of_executable(package / "VELKO.exe")
    if built != version:
        raise PackageError(f"VELKO.exe in {package} is version {built}, not "
                           f"{version}: build the package of this version")
    for binary in binaries(package):
        symbols = debug / (binary.name + ".debug")
        if not symbols.is_file():
            raise PackageError(f"no symbols {symbols} for {binary.name}")
        if pe_timestamp(symbols) != pe_timestamp(binary):
            raise PackageError(f"{symbols} belongs to another build of "
                               f"{binary.name} (PE timestamps differ)")


def release_time(environ) -> int:
    """Seconds since 1970 (UTC) of every time the release holds."""
    text = environ.get("SOURCE_DATE_EPOCH", "")
    if not text:
        return RELEASE_TIME_DEFAULT
    if not text.isdigit() or not \
            RELEASE_TIME_DEFAULT <= int(text) < 4102444800:
        raise DistError(f"SOURCE_DATE_EPOCH {text!r} is not a time from 1980 "
                        "to 2099 in seconds since 1970")
    return int(text)


def entry_order(name: str) -> bytes:
    """The archives' order of entries: by the bytes of the name as the
    archive holds it (UTF-8; a folder's with its closing '/'), so that no
    file system's listing, locale or case rule reaches the archive. A folder
    comes before what it holds; "data.txt" comes before "data/"."""
    return name.encode("utf-8")


def misordered_entry(path: Path) -> Optional[str]:
    """None when the zip archive `path` lists its entries in entry_order,
    each name once; else what is wrong, in one line."""
    try:
        with zipfile.ZipFile(path) as archive:
            names = [entry.filename for entry in archive.infolist()]
    except (OSError, zipfile.BadZipFile, ValueError,
            NotImplementedError) as error:  # a name not UTF-8; a later format
        return f"{path.name} is not a zip archive that can be read: {error}"
    for before, name in zip(names, names[1:]):
        if name == before:
            return f"{path.name}: entry {name!r} twice"
        if entry_order(name) < entry_order(before):
            return (f"{path.name}: entry {name!r} comes after {before!r}, "
                    "not in the byte order of the names")
    return None


def write_zip(path: Path, files, when: int):
    """files: [(source path, name in the archive)], in any order: the
    archive lists them in entry_order, each with the release time (UTC) and
    fixed permissions: folders 755, binaries 755, other files 644."""
    entries = sorted(((name + "/" * source.is_dir(), source)
                      for source, name in files),
                     key=lambda item: entry_order(item[0]))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, source in entries:
            folder = name.endswith("/")
            entry = zipfile.ZipInfo(name, date_time=time.gmtime(when)[:6])
            entry.create_system = 3  # Unix: the permissions below
            executable = folder or source.suffix.lower() in (".exe", ".dll")
            mode = (0o40000 if folder else 0o100000) | \
                (0o755 if executable else 0o644)
            entry.external_attr = mode << 16 | (0x10 if folder else 0)
            if folder:
                archive.writestr(entry, b"")
                continue
            entry.compress_type = zipfile.ZIP_DEFLATED
            with open(source, "rb") as data, archive.open(entry, "w") as out:
                shutil.copyfileobj(data, out)


def breakpad_store(shipped, debug: Path, folder: Path):
    """Writes each binary's Breakpad symbol file into `folder`; returns
    [(file, name in the archive)], the names in a symbol store's layout
    (VELKO.pdb/<identifier>/VELKO.sym)."""
    files = []
    for binary in shipped:
        try:
            name = store_path(binary)
            text = symbol_file(binary, debug / (binary.name + ".debug"))
        except (SymbolError, DumpError) as error:
            raise DistError(f"symbols of {binary.name}: {error}")
        target = folder / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text, encoding="utf-8")
        files.append((target, name))
    return files


def build_msi(package: Path, version: Version, output: Path, when: int):
    """Builds the MSI of `package`, a folder named VELKO in a work folder."""
    work = package.parent
    fragment = work / "files.wxs"
    fragment.write_text(package_files.fragment(package, package.name + "/"),
                        encoding="utf-8")
    shutil.copy2(ICON, work / ICON.name)
    # The cabinet takes each file's time from the file.
    for path in [work / ICON.name, *package.rglob("*")]:
        os.utime(path, (when, when), follow_symlinks=False)
    size_kb = -(-sum(p.stat().st_size for p in package.rglob("*")
                     if p.is_file()) // 1024)
    # What Windows Installer compares is the product: builds that differ only
    # in the patch number are one product, so the second is refused (1638)
    # rather than installed beside the first.
    product_code = str(uuid.uuid5(UPGRADE_CODE, version.product_version)).upper()
    result = subprocess.run(
        ["wixl", "-a", "x64", "-D", f"Version={version.product_version}",
         "-D", f"VersionText={version}", "-D", f"ProductCode={product_code}",
         "-D", f"SizeKb={size_kb}", "-o", str(output), str(WXS),
         str(fragment)],
        cwd=work, capture_output=True, text=True)
    if result.returncode != 0 or not output.is_file():
        lines = [l for l in result.stderr.splitlines()
                 if l.strip() and "GLib" not in l]
        raise DistError("wixl failed: " + (lines[-1] if lines else
                                           f"exit code {result.returncode}"))
    stamp_msi(output, version, when)


def stamp_msi(path: Path, version: Version, when: int):
    """Replaces what wixl takes from the clock and a random number: both
    times of the summary information become the release time, and the
    package code, which must differ between any two different installers,
    a hash of the version and of the file itself (with a nil package code)."""
    try:
        set_summary(path, uuid.UUID(int=0), when)
        digest = hashlib.sha256(path.read_bytes()).hexdigest()
        set_summary(path, uuid.uuid5(UPGRADE_CODE, f"{version} {digest}"),
                    when)
    except MsiError as e:
        raise DistError(f"{path.name}: {e}")


def staging_prefix(out: Path) -> str:
    return f".staging-{out.name}-"


def remove_left_over_staging(out: Path):
    """Removes the staging folders of runs killed before they could: a
    running release holds a lock on its own, which keeps it."""
    for left in out.parent.glob(staging_prefix(out) + "*"):
        try:
            descriptor = os.open(left, os.O_RDONLY | os.O_DIRECTORY)
        except OSError:
            continue
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(left, ignore_errors=True)
        except BlockingIOError:
            pass
        finally:
            os.close(descriptor)


@contextlib.contextmanager
def staging_folder(out: Path):
    """A new folder beside `out`, locked while this run lives, and removed
    at the end whatever happens (signals held while it is removed)."""
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
        if out.exists() and not out.is_dir():
            raise NotADirectoryError(errno.ENOTDIR, "not a folder")
        remove_left_over_staging(out)
        staging = Path(tempfile.mkdtemp(prefix=staging_prefix(out),
                                        dir=out.parent))
    except OSError as e:
        raise DistError(f"cannot write to {out}: {e.strerror or e}")
    descriptor = os.open(staging, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield staging
    finally:
        held = signal.pthread_sigmask(signal.SIG_BLOCK,
                                      {signal.SIGINT, signal.SIGTERM})
        try:
            shutil.rmtree(staging, ignore_errors=True)
            os.close(descriptor)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


def link_or_copy(source: str, target: str):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)


_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def publish(release: Path, out: Path):
    """Makes the folder `release` the folder `out` in one step: renameat2
    exchanges the two (the old contents are then at `release`)."""
    if not out.exists():
        os.rename(release, out)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.renameat2(_AT_FDCWD, os.fsencode(release), _AT_FDCWD,
                      os.fsencode(out), _RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        raise DistError(f"cannot replace {out} in one step: "
                        f"{os.strerror(code)} (the build folder needs a file "
                        "system that exchanges folders, e.g. ext4, xfs, btrfs, "
                        "tmpfs)")


def make_release(package: Path, debug: Path, version: Version, out: Path,
                 signer, when: int = RELEASE_TIME_DEFAULT,
                 update_key: Optional[UpdateKey] = None) -> dict:
    check_inputs(package, debug, version)
    check_product_version(out, version)
    if signer:
        signer.check()
    if update_key:
        update_key.check(package / "VELKO.exe", when, time.time())
    files = names(version)
    if update_key:
        files["feed"] = update_feed.feed_name(version)
    with staging_folder(out) as staging:
        staged = staging / "VELKO"
        shutil.copytree(package, staged, symlinks=True)
        if signer:
            for binary in binaries(staged):
                signer.sign(binary)
        # The output folder's new contents: what it held but this release's
        # names, and the release.
        release = staging / "release"
        if out.is_dir():
            shutil.copytree(out, release, symlinks=True,
                            copy_function=link_or_copy,
                            ignore=lambda folder, _: (
                                set(files.values()) if Path(folder) == out
                                else set()))
        else:
            release.mkdir()
        build_msi(staged, version, release / files["msi"], when)
        if signer:
            signer.sign(release / files["msi"])
        if update_key:
            update_key.write_feed(release / files["feed"], release / files["msi"],
                                  version, when, time.time())
        write_zip(release / files["zip"],
                  [(p, p.relative_to(staging).as_posix())
                   for p in staged.rglob("*")], when)
        write_zip(release / files["debug"],
                  [(debug / (b.name + ".debug"), b.name + ".debug")
                   for b in binaries(staged)], when)
        write_zip(release / files["symbols"],
                  breakpad_store(binaries(staged), debug, staging / "symbols"),
                  when)
        publish(release, out)
    return {key: out / name for key, name in files.items()}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--package", required=True, type=Path)
    parser.add_argument("--debug", required=True, type=Path)
    parser.add_argument("--version", required=True)
    parser.add_argument("--out", required=True, type=Path)
    # The update feed's contents (update_feed.py), written only with an
    # update key (VELKO_UPDATE_KEY).
    for option, variable, text in [
            ("--update-expiry-days", "VELKO_UPDATE_EXPIRY_DAYS",
             "days from the release time to the feed's expiry (default 30)"),
            ("--update-minimum-version", "VELKO_UPDATE_MINIMUM_VERSION",
             "the lowest version that may update to this one directly"),
            ("--update-rollout", "VELKO_UPDATE_ROLLOUT",
             "the percentage of installations offered this release"),
            ("--update-notes", "VELKO_UPDATE_NOTES",
             "a UTF-8 file of release notes")]:
        parser.add_argument(option, default=os.environ.get(variable) or None,
                            help=f"{text}; default ${variable}")
    args = parser.parse_args(argv)
    started = time.monotonic()
    signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, _interrupt)
    try:
        version = Version.parse(args.version)
        signer = Signer.from_environment(os.environ)
        settings = FeedSettings.parse(
            args.update_expiry_days, args.update_minimum_version,
            args.update_rollout, args.update_notes)
        update_key = UpdateKey.from_environment(os.environ, settings)
        if update_key is None and settings != FeedSettings():
            raise DistError("the update feed's settings are given, but no "
                            "update key (VELKO_UPDATE_KEY) to sign a feed with")
        made = make_release(args.package.resolve(), args.debug.resolve(),
                            version, args.out.resolve(), signer,
                            release_time(os.environ), update_key)
    except (VersionError, PackageError, SignError, DistError,
            FeedError) as e:
        print(f"dist: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"dist: {e.filename or ''}: {e.strerror or e}", file=sys.stderr)
        return 1
    except Interrupted as e:
        number = e.args[0]
        print(f"dist: interrupted by {signal.Signals(number).name}",
              file=sys.stderr)
        return 128 + number
    for path in made.values():
        print(f"{path}  ({path.stat().st_size} bytes)")
    print(f"dist: {version}{' signed' if signer else ''}"
          f"{' with an update feed' if update_key else ''} in "
          f"{time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
