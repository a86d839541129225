"""The update feed of a release: the file a shipped VELKO reads to learn of
this release, signed with the release's update key (ECDSA P-256), whose
public half is built into VELKO.exe (CMake's VELKO_UPDATE_PUBLIC_KEY).
runner/updates/update_feed.h describes the format and reads it:

    velko-update-feed 1
    version 1.7.0+2060
    msi VELKO-1.7.0+2060-x64.msi
    size 48234496
    sha256 <the MSI's SHA-256, 64 lower-case hex digits>
    released 2026-12-18T00:00:00Z
    expires 2027-01-17T00:00:00Z
    minimum-version 0.0.0+0
    rollout 25                       (only when set)
    note <each line of the release notes> (only with notes)
    signature <base64 of r and s, 32 bytes each>

The signature covers exactly the bytes before its line.

The key is handed over as the code-signing certificate is (signing.py):
VELKO_UPDATE_KEY names a PEM file with the ECDSA P-256 private key, and
VELKO_UPDATE_KEY_PASSWORD_FILE a file whose first line is its password. The
password is read once and given to openssl on its standard input only
(-passin file:/dev/stdin): never on a command line, never in another file.
Without both variables no feed is written, and the release is as it was.

What the feed says, besides the MSI's name, size and SHA-256 and the
release time (SOURCE_DATE_EPOCH):
  VELKO_UPDATE_EXPIRY_DAYS      days from the release time to the feed's
                                expiry (1 to 3650, default 30)
  VELKO_UPDATE_MINIMUM_VERSION  the lowest version that may update to this
                                one directly (default 0.0.0+0: any)
  VELKO_UPDATE_ROLLOUT          the percentage of installations offered the
                                release (0 to 100; unset: all, no field)
  VELKO_UPDATE_NOTES            a UTF-8 file of release notes (CR LF or LF)
dist.py takes the same as --update-expiry-days, --update-minimum-version,
--update-rollout and --update-notes.
"""

import base64
import datetime
import hashlib
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Mapping, Optional

from signing import read_password
from version import Version, VersionError, _fixed_file_info

FORMAT_LINE = "velko-update-feed 1"
MAX_FEED_BYTES = 64 * 1024
MAX_LINE_BYTES = 1024
MAX_MSI_BYTES = 4 << 30
DEFAULT_EXPIRY_DAYS = 30
# The DER of every P-256 public key (SubjectPublicKeyInfo) up to the point:
# the identifiers of EC public keys and of the curve, the bit string's head,
# then 0x04 (uncompressed), X and Y. cmake/update_public_key.cmake checks the
# same.
P256_DER_PREFIX = bytes.fromhex(
    "3059301306072a8648ce3d020106082a8648ce3d030107034200")
# The key in VELKO.exe's version resource.
RESOURCE_KEY = "UpdatePublicKey"
ENVIRONMENT = ("VELKO_UPDATE_KEY", "VELKO_UPDATE_KEY_PASSWORD_FILE",
               "VELKO_UPDATE_EXPIRY_DAYS", "VELKO_UPDATE_MINIMUM_VERSION",
               "VELKO_UPDATE_ROLLOUT", "VELKO_UPDATE_NOTES")


class FeedError(RuntimeError):
    pass


def feed_name(version: Version) -> str:
    return f"VELKO-{version}-x64.feed"


def format_time(seconds: int) -> str:
    return datetime.datetime.fromtimestamp(
        seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def raw_public_key(der: bytes, what: str) -> bytes:
    """X and Y (64 bytes) of a P-256 public key in DER."""
    if len(der) != len(P256_DER_PREFIX) + 65 or \
            not der.startswith(P256_DER_PREFIX + b"\x04"):
        raise FeedError(f"{what} is not an ECDSA P-256 key")
    return der[len(P256_DER_PREFIX) + 1:]


def built_in_key(exe: Path) -> Optional[bytes]:
    """The update key (X and Y) in the version resource of `exe`, None when
    it has none. Raises FeedError for one that is not 64 bytes in hex."""
    data = exe.read_bytes()
    start = _fixed_file_info(data)
    if start < 0:
        raise FeedError(f"{exe.name} has no version resource")
    needle = (RESOURCE_KEY + "\0").encode("utf-16-le")
    at = data.find(needle, start)
    if at < 0:
        return None
    at += len(needle)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while end < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    text = data[at:end].decode("utf-16-le", errors="replace")
    if len(text) != 128 or any(c not in "0123456789abcdef" for c in text):
        raise FeedError(f"{exe.name}: its {RESOURCE_KEY} is not 64 bytes in "
                        "hexadecimal")
    return bytes.fromhex(text)


def der_integer(data: bytes, at: int):
    """(value, next offset) of a DER INTEGER at `at` (short lengths)."""
    if at + 2 > len(data) or data[at] != 0x02 or data[at + 1] > 33 or \
            at + 2 + data[at + 1] > len(data) or data[at + 1] == 0:
        raise FeedError("openssl wrote a signature that is not DER")
    length = data[at + 1]
    return int.from_bytes(data[at + 2:at + 2 + length], "big"), at + 2 + length


def raw_signature(der: bytes) -> bytes:
    """r and s (32 bytes each, big-endian) of an ECDSA signature in DER."""
    if len(der) < 2 or der[0] != 0x30 or der[1] != len(der) - 2:
        raise FeedError("openssl wrote a signature that is not DER")
    r, at = der_integer(der, 2)
    s, at = der_integer(der, at)
    if at != len(der) or r >= 1 << 256 or s >= 1 << 256:
        raise FeedError("openssl wrote a signature that is not DER")
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def der_signature(raw: bytes) -> bytes:
    """The DER form of r and s, as openssl verifies it."""
    def integer(value: bytes) -> bytes:
        value = value.lstrip(b"\0") or b"\0"
        if value[0] & 0x80:
            value = b"\0" + value
        return bytes([0x02, len(value)]) + value
    body = integer(raw[:32]) + integer(raw[32:])
    return bytes([0x30, len(body)]) + body


def note_lines(text: str, what: str) -> list:
    """The lines of release notes: CR LF or LF ends a line; any other
    control character but tab, a line over the feed's line length, is
    refused."""
    lines = text.replace("\r\n", "\n").split("\n") if text else []
    for number, line in enumerate(lines, 1):
        bad = [c for c in line if (ord(c) < 0x20 and c != "\t") or
               ord(c) == 0x7F]
        if bad:
            raise FeedError(f"{what} line {number}: holds the control "
                            f"character {bad[0]!r}")
        if len(("note " + line).encode("utf-8")) > MAX_LINE_BYTES:
            raise FeedError(f"{what} line {number}: longer than "
                            f"{MAX_LINE_BYTES - 5} bytes")
    return lines


@dataclass
class FeedSettings:
    expiry_days: int = DEFAULT_EXPIRY_DAYS
    minimum_version: str = "0.0.0+0"
    rollout: Optional[int] = None
    notes: Optional[Path] = None

    @staticmethod
    def parse(expiry_days: Optional[str], minimum_version: Optional[str],
              rollout: Optional[str], notes: Optional[str]) -> "FeedSettings":
        """From the options' or variables' texts (None or "": the default)."""
        settings = FeedSettings()
        if expiry_days:
            if not expiry_days.isdigit() or not 1 <= int(expiry_days) <= 3650:
                raise FeedError(f"the feed's expiry {expiry_days!r} is not a "
                                "number of days from 1 to 3650")
            settings.expiry_days = int(expiry_days)
        if minimum_version:
            try:
                Version.parse(minimum_version)
            except VersionError as e:
                raise FeedError(f"the feed's minimum version: {e}")
            settings.minimum_version = minimum_version
        if rollout:
            if not rollout.isdigit() or int(rollout) > 100 or \
                    (len(rollout) > 1 and rollout[0] == "0"):
                raise FeedError(f"the rollout {rollout!r} is not a percentage "
                                "from 0 to 100")
            settings.rollout = int(rollout)
        if notes:
            settings.notes = Path(notes)
        return settings


def feed_body(version: Version, msi_name: str, msi_size: int,
              msi_sha256: str, released: int, settings: FeedSettings,
              notes: str = "") -> bytes:
    """The signed bytes of the feed."""
    minimum = Version.parse(settings.minimum_version)
    as_tuple = lambda v: (v.major, v.minor, v.patch, v.build)  # noqa: E731
    if as_tuple(minimum) > as_tuple(version):
        raise FeedError(f"the feed's minimum version {minimum} is above the "
                        f"release's {version}")
    if not 0 < msi_size <= MAX_MSI_BYTES:
        raise FeedError(f"{msi_name}: {msi_size} bytes, not 1 to "
                        f"{MAX_MSI_BYTES}")
    lines = [FORMAT_LINE, f"version {version}", f"msi {msi_name}",
             f"size {msi_size}", f"sha256 {msi_sha256}",
             f"released {format_time(released)}",
             f"expires {format_time(released + settings.expiry_days * 86400)}",
             f"minimum-version {minimum}"]
    if settings.rollout is not None:
        lines.append(f"rollout {settings.rollout}")
    lines += [f"note {line}" if line else "note"
              for line in note_lines(notes, "the release notes")]
    body = "".join(line + "\n" for line in lines).encode("utf-8")
    if len(body) + 100 > MAX_FEED_BYTES:
        raise FeedError(f"the feed would be over {MAX_FEED_BYTES} bytes: "
                        "shorten the release notes")
    return body


class UpdateKey:
    """The release's update key; openssl does everything with it."""

    def __init__(self, key: Path, password_file: Path,
                 settings: Optional[FeedSettings] = None):
        self.key = key
        self.password_file = password_file
        self.settings = settings or FeedSettings()
        self._password = None  # bytes, once read

    @staticmethod
    def from_environment(env: Mapping[str, str],
                         settings: Optional[FeedSettings] = None
                         ) -> Optional["UpdateKey"]:
        """None when no feed is to be written (neither variable set)."""
        key = env.get("VELKO_UPDATE_KEY", "")
        password = env.get("VELKO_UPDATE_KEY_PASSWORD_FILE", "")
        if not key and not password:
            return None
        if not key or not password:
            raise FeedError("VELKO_UPDATE_KEY and VELKO_UPDATE_KEY_PASSWORD_FILE "
                            "are set together or not at all")
        return UpdateKey(Path(key), Path(password), settings)

    def _openssl(self, arguments: list) -> subprocess.CompletedProcess:
        """openssl with the key, its password on standard input."""
        if self._password is None:
            self._password = read_password(self.password_file)
        return subprocess.run(
            ["openssl", arguments[0], "-passin", "file:/dev/stdin",
             *arguments[1:]],
            input=self._password + b"\n", capture_output=True)

    def public_key(self) -> bytes:
        """X and Y of the key's public half."""
        for path, what in ((self.key, "VELKO_UPDATE_KEY"),
                           (self.password_file,
                            "VELKO_UPDATE_KEY_PASSWORD_FILE")):
            if not path.is_file():
                raise FeedError(f"{what}: no file {path}")
        result = self._openssl(["ec", "-in", str(self.key), "-pubout",
                                "-outform", "DER", "-conv_form",
                                "uncompressed"])
        if result.returncode != 0:
            raise FeedError(f"cannot open {self.key}: wrong password or not a "
                            "PEM EC private key")
        return raw_public_key(result.stdout, f"the key in {self.key}")

    def check_expiry(self, released: int, now: float):
        """Fails when the feed would have expired by `now`."""
        expires = released + self.settings.expiry_days * 86400
        if expires <= now:
            raise FeedError(
                f"the feed would have expired at {format_time(expires)}, "
                f"{self.settings.expiry_days} days after the release time "
                f"{format_time(released)}: set SOURCE_DATE_EPOCH or "
                "VELKO_UPDATE_EXPIRY_DAYS")

    def check(self, exe: Path, released: int, now: float):
        """Fails unless the feed would not have expired by `now`, the key
        opens and its public half is the key built into `exe` (VELKO.exe):
        a feed signed otherwise would be refused by every VELKO of this
        release."""
        self.check_expiry(released, now)
        built_in = built_in_key(exe)
        if built_in is None:
            raise FeedError(
                f"{exe} has no update key built in, so no VELKO of this "
                "release could verify its feed: configure the build with "
                "-DVELKO_UPDATE_PUBLIC_KEY=<the key's public PEM>")
        if self.public_key() != built_in:
            raise FeedError(
                f"the update key {self.key} is not the one built into {exe} "
                "(their public keys differ): VELKO would refuse its feed")

    def sign(self, body: bytes) -> bytes:
        """r and s of the key's ECDSA signature of SHA-256(body)."""
        with tempfile.TemporaryDirectory(prefix="velko-feed-") as temp:
            data = Path(temp) / "feed-body"
            data.write_bytes(body)
            signature = Path(temp) / "signature.der"
            result = self._openssl(["dgst", "-sha256", "-sign", str(self.key),
                                    "-out", str(signature), str(data)])
            if result.returncode != 0 or not signature.is_file():
                raise FeedError(f"signing the feed with {self.key} failed")
            return raw_signature(signature.read_bytes())

    def write_feed(self, path: Path, msi: Path, version: Version,
                   released: int, now: float):
        """Writes the signed feed of `msi` to `path`. Refuses a feed that
        would have expired by `now`."""
        self.check_expiry(released, now)
        notes = ""
        if self.settings.notes is not None:
            try:
                notes = self.settings.notes.read_bytes().decode("utf-8")
            except UnicodeDecodeError:
                raise FeedError(f"the release notes {self.settings.notes} are "
                                "not UTF-8")
            except OSError as e:
                raise FeedError(f"the release notes {self.settings.notes}: "
                                f"{e.strerror or e}")
        digest = hashlib.sha256()
        with open(msi, "rb") as data:
            for block in iter(lambda: data.read(1 << 20), b""):
                digest.update(block)
        body = feed_body(version, msi.name, msi.stat().st_size,
                         digest.hexdigest(), released, self.settings, notes)
        signature = base64.b64encode(self.sign(body)).decode("ascii")
        path.write_bytes(body + f"signature {signature}\n".encode("ascii"))


def settings_from_environment(env: Mapping[str, str]) -> FeedSettings:
    return FeedSettings.parse(env.get("VELKO_UPDATE_EXPIRY_DAYS"),
                              env.get("VELKO_UPDATE_MINIMUM_VERSION"),
                              env.get("VELKO_UPDATE_ROLLOUT"),
                              env.get("VELKO_UPDATE_NOTES"))
