"""Authenticode signing with osslsigncode, optional.

VELKO_SIGN_PKCS12 names the PKCS#12 file holding the certificate and its key,
VELKO_SIGN_PASSWORD_FILE a file whose first line is its password, and
VELKO_SIGN_TIMESTAMP_URL, when set, an RFC 3161 time-stamping service.

The password file is read once: its first line, without the line's end (LF or
CR LF). Both tools get that password the same way, on their standard input
(openssl -passin file:/dev/stdin, osslsigncode -readpass /dev/stdin): never
on a command line, never in another file."""

import os
import ssl
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Mapping, Optional


class SignError(RuntimeError):
    pass


def read_password(path: Path) -> bytes:
    """The first line of the file, without its LF or CR LF."""
    first = path.read_bytes().split(b"\n", 1)[0]
    return first.rstrip(b"\r")


def _utc(seconds: float) -> str:
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))


def check_validity(not_before: str, not_after: str, what: str,
                   now: float) -> None:
    """Fails unless `now` lies in the validity period, given as openssl
    prints it (e.g. "Jan  1 00:00:00 2021 GMT")."""
    start = ssl.cert_time_to_seconds(not_before)
    end = ssl.cert_time_to_seconds(not_after)
    period = f"valid {_utc(start)} to {_utc(end)}"
    if now > end:
        raise SignError(f"the certificate in {what} expired on {_utc(end)} "
                        f"({period})")
    if now < start:
        raise SignError(f"the certificate in {what} is not valid yet "
                        f"({period})")


def _last_line(text: str) -> str:
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return lines[-1] if lines else "no message"


class Signer:

    def __init__(self, pkcs12: Path, password_file: Path,
                 timestamp_url: Optional[str] = None):
        self.pkcs12 = pkcs12
        self.password_file = password_file
        self.timestamp_url = timestamp_url or None
        self._password = None  # bytes, once read

    def _run(self, command: list) -> subprocess.CompletedProcess:
        """Runs a tool that reads the password from /dev/stdin."""
        if self._password is None:
            self._password = read_password(self.password_file)
        return subprocess.run(command, input=self._password + b"\n",
                              capture_output=True)

    @staticmethod
    def from_environment(env: Mapping[str, str]) -> Optional["Signer"]:
        """None when signing is off (neither variable set)."""
        pkcs12 = env.get("VELKO_SIGN_PKCS12", "")
        password = env.get("VELKO_SIGN_PASSWORD_FILE", "")
        if not pkcs12 and not password:
            return None
        if not pkcs12 or not password:
            raise SignError("VELKO_SIGN_PKCS12 and VELKO_SIGN_PASSWORD_FILE "
                            "are set together or not at all")
        return Signer(Path(pkcs12), Path(password),
                      env.get("VELKO_SIGN_TIMESTAMP_URL"))

    def check(self):
        """Fails unless the certificate opens with the password, is valid
        now and is for code signing; nothing is signed before this passes."""
        for path, what in ((self.pkcs12, "VELKO_SIGN_PKCS12"),
                           (self.password_file, "VELKO_SIGN_PASSWORD_FILE")):
            if not path.is_file():
                raise SignError(f"{what}: no file {path}")
        with tempfile.TemporaryDirectory(prefix="velko-sign-") as temp:
            certificate = Path(temp) / "certificate.pem"
            opened = self._run(
                ["openssl", "pkcs12", "-in", str(self.pkcs12), "-passin",
                 "file:/dev/stdin", "-nokeys", "-clcerts", "-out",
                 str(certificate)])
            if opened.returncode != 0:
                raise SignError(f"cannot open {self.pkcs12}: wrong password "
                                "or not a PKCS#12 file")
            described = subprocess.run(
                ["openssl", "x509", "-in", str(certificate), "-noout",
                 "-startdate", "-enddate", "-ext", "extendedKeyUsage"],
                capture_output=True, text=True)
        fields = dict(line.split("=", 1) for line in
                      described.stdout.splitlines() if "=" in line)
        if described.returncode != 0 or not {"notBefore", "notAfter"} <= set(fields):
            raise SignError(f"cannot read the certificate in {self.pkcs12}")
        check_validity(fields["notBefore"], fields["notAfter"],
                       str(self.pkcs12), time.time())
        if "Code Signing" not in described.stdout:
            raise SignError(f"the certificate in {self.pkcs12} is not for code "
                            "signing (its extended key usage lacks Code Signing)")

    def sign(self, path: Path, description: str = "VELKO"):
        """Signs `path` (a PE file or an MSI) in place with SHA-256."""
        signed = path.with_name(path.name + ".signed")
        command = ["osslsigncode", "sign", "-pkcs12", str(self.pkcs12),
                   "-readpass", "/dev/stdin", "-h", "sha256",
                   "-n", description]
        if self.timestamp_url:
            command += ["-ts", self.timestamp_url]
        command += ["-in", str(path), "-out", str(signed)]
        result = self._run(command)
        if result.returncode != 0:
            signed.unlink(missing_ok=True)
            output = (result.stderr + result.stdout).decode(errors="replace")
            raise SignError(f"signing {path.name} failed: {_last_line(output)}")
        os.replace(signed, path)
