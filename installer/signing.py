"""Authenticode signing with osslsigncode, optional.

VELKO_SIGN_PKCS12 names the PKCS#12 file holding the certificate and its key,
VELKO_SIGN_PASSWORD_FILE a file whose first line is its password, and
VELKO_SIGN_TIMESTAMP_URL, when set, an RFC 3161 time-stamping service. The
password only ever travels as that file's name: osslsigncode reads it with
-readpass, openssl with -passin file:."""

import os
import subprocess
import tempfile
from pathlib import Path
from typing import Mapping, Optional


class SignError(RuntimeError):
    pass


def _last_line(text: str) -> str:
    lines = [l.strip() for l in text.splitlines() if l.strip()]
    return lines[-1] if lines else "no message"


class Signer:

    def __init__(self, pkcs12: Path, password_file: Path,
                 timestamp_url: Optional[str] = None):
        self.pkcs12 = pkcs12
        self.password_file = password_file
        self.timestamp_url = timestamp_url or None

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
        """Fails unless the certificate opens with the password and is for
        code signing; nothing is signed before this passes."""
        for path, what in ((self.pkcs12, "VELKO_SIGN_PKCS12"),
                           (self.password_file, "VELKO_SIGN_PASSWORD_FILE")):
            if not path.is_file():
                raise SignError(f"{what}: no file {path}")
        with tempfile.TemporaryDirectory(prefix="velko-sign-") as temp:
            certificate = Path(temp) / "certificate.pem"
            opened = subprocess.run(
                ["openssl", "pkcs12", "-in", str(self.pkcs12), "-passin",
                 f"file:{self.password_file}", "-nokeys", "-clcerts", "-out",
                 str(certificate)],
                capture_output=True, text=True)
            if opened.returncode != 0:
                raise SignError(f"cannot open {self.pkcs12}: wrong password "
                                "or not a PKCS#12 file")
            usage = subprocess.run(
                ["openssl", "x509", "-in", str(certificate), "-noout", "-ext",
                 "extendedKeyUsage"], capture_output=True, text=True)
        if usage.returncode != 0 or "Code Signing" not in usage.stdout:
            raise SignError(f"the certificate in {self.pkcs12} is not for code "
                            "signing (its extended key usage lacks Code Signing)")

    def sign(self, path: Path, description: str = "VELKO"):
        """Signs `path` (a PE file or an MSI) in place with SHA-256."""
        signed = path.with_name(path.name + ".signed")
        command = ["osslsigncode", "sign", "-pkcs12", str(self.pkcs12),
                   "-readpass", str(self.password_file), "-h", "sha256",
                   "-n", description]
        if self.timestamp_url:
            command += ["-ts", self.timestamp_url]
        command += ["-in", str(path), "-out", str(signed)]
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            signed.unlink(missing_ok=True)
            raise SignError(f"signing {path.name} failed: "
                            f"{_last_line(result.stderr + result.stdout)}")
        os.replace(signed, path)
