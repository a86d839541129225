"""Throwaway certificates for the signing tests, made with openssl at run
time in a temporary folder (no key is ever kept)."""

import subprocess
from dataclasses import dataclass
from pathlib import Path

PASSWORD = "velko test password\n"


@dataclass
class Certificate:
    pkcs12: Path
    password_file: Path
    pem: Path  # the certificate alone, to verify signatures against

    def environment(self) -> dict:
        return {"VELKO_SIGN_PKCS12": str(self.pkcs12),
                "VELKO_SIGN_PASSWORD_FILE": str(self.password_file)}


def _openssl(*args: str):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def self_signed(folder: Path, name: str, usage: str) -> tuple:
    """(key, certificate): PEM files of a self-signed certificate whose
    extended key usage is `usage` alone, critical, valid for two days."""
    key, pem = folder / f"{name}.key", folder / f"{name}.pem"
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             str(key), "-out", str(pem), "-days", "2", "-subj",
             f"/CN=VELKO {name} test", "-addext",
             f"extendedKeyUsage=critical,{usage}", "-addext",
             "keyUsage=critical,digitalSignature")
    return key, pem


def make(folder: Path, name: str = "signing",
         usage: str = "codeSigning") -> Certificate:
    """A self-signed certificate with the extended key usage `usage`, and its
    key, as a PKCS#12 file protected by PASSWORD."""
    password_file = folder / f"{name}.password"
    password_file.write_text(PASSWORD)
    key, pem = self_signed(folder, name, usage)
    pkcs12 = folder / f"{name}.p12"
    _openssl("pkcs12", "-export", "-inkey", str(key), "-in", str(pem), "-out",
             str(pkcs12), "-passout", f"file:{password_file}")
    key.unlink()
    return Certificate(pkcs12, password_file, pem)
