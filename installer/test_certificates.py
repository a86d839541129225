"""Throwaway certificates for the signing tests, made with openssl at run
time in a temporary folder (no key is ever kept)."""

import subprocess
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path
from typing import Optional, Tuple

PASSWORD = "velko test password\n"
# A signing certificate's own authority for certificates with chosen dates:
# `openssl ca -selfsign` signs a request with its own key.
_CA_CONFIG = """\
[ca]
default_ca = throwaway
[throwaway]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
x509_extensions = extensions
unique_subject = no
[anything]
commonName = supplied
[extensions]
extendedKeyUsage = critical,{usage}
keyUsage = critical,digitalSignature
"""


@dataclass
class Certificate:
    pkcs12: Path
    password_file: Path
    pem: Path  # the certificate alone, to verify signatures against

    def environment(self) -> dict:
        return {"VELKO_SIGN_PKCS12": str(self.pkcs12),
                "VELKO_SIGN_PASSWORD_FILE": str(self.password_file)}


def _openssl(*args: str, cwd: Optional[Path] = None):
    subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=cwd)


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


def self_signed_during(folder: Path, name: str, usage: str,
                       valid: Tuple[datetime, datetime]) -> tuple:
    """As self_signed, valid from valid[0] to valid[1] (UTC)."""
    work = folder / f"{name}-ca"
    work.mkdir()
    (work / "ca.cnf").write_text(_CA_CONFIG.format(usage=usage))
    (work / "index.txt").write_text("")
    (work / "serial").write_text("01\n")
    key, pem = folder / f"{name}.key", folder / f"{name}.pem"
    _openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
             str(key), "-out", "request.csr", "-subj", f"/CN=VELKO {name} test",
             cwd=work)
    start, end = (t.strftime("%Y%m%d%H%M%SZ") for t in valid)
    _openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile",
             str(key), "-in", "request.csr", "-out", str(pem), "-notext",
             "-startdate", start, "-enddate", end, cwd=work)
    return key, pem


def make(folder: Path, name: str = "signing", usage: str = "codeSigning",
         valid: Optional[Tuple[datetime, datetime]] = None) -> Certificate:
    """A self-signed certificate with the extended key usage `usage` (valid
    for two days from now, or during `valid`), and its key, as a PKCS#12
    file protected by PASSWORD."""
    password_file = folder / f"{name}.password"
    password_file.write_text(PASSWORD)
    if valid:
        key, pem = self_signed_during(folder, name, usage, valid)
    else:
        key, pem = self_signed(folder, name, usage)
    pkcs12 = folder / f"{name}.p12"
    _openssl("pkcs12", "-export", "-inkey", str(key), "-in", str(pem), "-out",
             str(pkcs12), "-passout", f"file:{password_file}")
    key.unlink()
    return Certificate(pkcs12, password_file, pem)
