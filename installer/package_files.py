"""The installer's list of files, written from the package folder at build
time, so that a file added to the package cannot be left out of the
installer: a WiX fragment with one component per file (and one per empty
folder) in ComponentGroup PackageFiles, below INSTALLDIR."""

import uuid
from pathlib import Path
from typing import List
from xml.sax.saxutils import quoteattr

# Component GUIDs derive from the file's path in the package, so that each
# file keeps its component from one version to the next.
_NAMESPACE = uuid.UUID("0B7C5E4A-2D61-4C8F-9E13-7A4F0D2B6C85")
# The files the installer itself refers to by id.
KNOWN_IDS = {"VELKO.exe": "VelkoExe"}


class PackageError(ValueError):
    pass


def _guid(relative: str) -> str:
    return str(uuid.uuid5(_NAMESPACE, relative)).upper()


def files(package: Path) -> List[str]:
    """Every file of the package, as relative paths with '/', sorted.
    Anything but plain files and folders is refused."""
    out = []
    for path in sorted(package.rglob("*")):
        relative = path.relative_to(package).as_posix()
        if path.is_symlink() or not (path.is_file() or path.is_dir()):
            raise PackageError(f"{relative} in the package is not a plain file "
                               "or folder")
        if path.is_file():
            out.append(relative)
    return out


def fragment(package: Path, source_prefix: str = "") -> str:
    """The fragment; each file's source is `source_prefix` + its path in the
    package (wixl takes relative sources only)."""
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             "<!-- Generated from the package folder by installer/package_files.py. -->",
             '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">',
             "  <Fragment>"]
    components = []
    counter = [0]

    def folder(path: Path, directory_id: str, depth: int):
        pad = "  " * depth
        entries = sorted(path.iterdir())
        if not entries:
            counter[0] += 1
            cid = f"c{counter[0]}"
            components.append(cid)
            relative = path.relative_to(package).as_posix() + "/"
            lines.append(f'{pad}<Component Id="{cid}" Guid="{_guid(relative)}">')
            lines.append(f"{pad}  <CreateFolder/>")
            lines.append(f'{pad}  <RemoveFolder Id="r{cid}" On="uninstall"/>')
            lines.append(f"{pad}</Component>")
        for entry in entries:
            relative = entry.relative_to(package).as_posix()
            counter[0] += 1
            if entry.is_dir():
                did = f"d{counter[0]}"
                lines.append(f"{pad}<Directory Id=\"{did}\" Name={quoteattr(entry.name)}>")
                folder(entry, did, depth + 1)
                lines.append(f"{pad}</Directory>")
                continue
            cid = f"c{counter[0]}"
            fid = KNOWN_IDS.get(relative, f"f{counter[0]}")
            components.append(cid)
            lines.append(f'{pad}<Component Id="{cid}" Guid="{_guid(relative)}">')
            lines.append(f'{pad}  <File Id="{fid}" Name={quoteattr(entry.name)} '
                         f'Source={quoteattr(source_prefix + relative)} KeyPath="yes"/>')
            # Each folder goes with its last file.
            lines.append(f'{pad}  <RemoveFolder Id="r{cid}" On="uninstall"/>')
            lines.append(f"{pad}</Component>")

    files(package)  # refuses what is not a file or folder
    lines.append('    <DirectoryRef Id="INSTALLDIR">')
    folder(package, "INSTALLDIR", 3)
    lines.append("    </DirectoryRef>")
    lines.append('    <ComponentGroup Id="PackageFiles">')
    lines += [f'      <ComponentRef Id="{c}"/>' for c in components]
    lines += ["    </ComponentGroup>", "  </Fragment>", "</Wix>", ""]
    return "\n".join(lines)
