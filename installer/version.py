"""The app's version ("1.6.0+2056": MAJOR.MINOR.PATCH+BUILD) and the product
version Windows Installer compares.

Windows Installer compares three fields, MAJOR (0-255), MINOR (0-255) and a
third (0-65535), and ignores a fourth. The installer's product version is
MAJOR.MINOR.BUILD: the build number grows with every release, so any later
build is an upgrade; the patch number is in the version resource and the
installer's comments, not in the comparison. cmake/version.cmake holds the
same rules for the build.
"""

import re
import struct
from dataclasses import dataclass
from pathlib import Path

_TEXT = re.compile(r"(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})\.(0|[1-9][0-9]{0,4})"
                   r"\+(0|[1-9][0-9]{0,4})")
LIMITS = (("major", 255), ("minor", 255), ("patch", 65535), ("build", 65535))
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD


class VersionError(ValueError):
    pass


@dataclass(frozen=True)
class Version:
    major: int
    minor: int
    patch: int
    build: int

    @staticmethod
    def parse(text: str) -> "Version":
        match = _TEXT.fullmatch(text)
        if not match:
            raise VersionError(
                f"version {text!r} is not MAJOR.MINOR.PATCH+BUILD "
                "(decimal numbers, e.g. 1.6.0+2056)")
        version = Version(*(int(g) for g in match.groups()))
        for name, limit in LIMITS:
            if getattr(version, name) > limit:
                raise VersionError(
                    f"version {text}: {name} {getattr(version, name)} is over "
                    f"{limit}, the most Windows Installer and the version "
                    "resource hold")
        return version

    def __str__(self) -> str:
        return f"{self.major}.{self.minor}.{self.patch}+{self.build}"

    @property
    def product_version(self) -> str:
        """The installer's ProductVersion."""
        return f"{self.major}.{self.minor}.{self.build}"


def _utf16_value(data: bytes, key: str, start: int) -> str:
    """The value of a String entry of a version resource: the key in UTF-16,
    its terminator, padding to 4 bytes, then the value up to its terminator.
    Looked for from `start`, the version resource's fixed file info."""
    needle = (key + "\0").encode("utf-16-le")
    at = data.find(needle, start)
    if at < 0:
        raise VersionError(f"no {key} in the version resource")
    at += len(needle)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def _fixed_file_info(data: bytes) -> int:
    """Where the version resource's fixed file info starts: its signature
    right after the key "VS_VERSION_INFO" (and up to 3 bytes of padding), so
    the same bytes elsewhere in the file (a text in the code, say) never
    count."""
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    signature = struct.pack("<I", FIXED_FILE_INFO_SIGNATURE)
    at = data.find(key)
    while at >= 0:
        after = at + len(key)
        found = data.find(signature, after, after + 3 + len(signature))
        if found >= 0:
            return found
        at = data.find(key, at + 1)
    return -1


def of_executable(path: Path) -> Version:
    """The version in an executable's version resource; its fixed file info
    (four 16-bit numbers) and its ProductVersion text must agree."""
    data = path.read_bytes()
    at = _fixed_file_info(data)
    if at < 0:
        raise VersionError(f"{path.name} has no version resource")
    _, _, high, low = struct.unpack_from("<4I", data, at)
    fixed = Version(high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF)
    text = _utf16_value(data, "ProductVersion", at)
    if Version.parse(text) != fixed:
        raise VersionError(f"{path.name}: version text {text} and numbers "
                           f"{fixed} disagree")
    return fixed
