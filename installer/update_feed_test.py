"""Tests of the release's update feed (update_feed.py) without a build: a
feed written with a throwaway key made by openssl at run time verifies with
openssl and reads back as runner/updates reads it; the key built into a
stand-in VELKO.exe must match; the password reaches openssl on its standard
input only; bad settings are refused with one line."""

import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import update_feed  # noqa: E402
from update_feed import FeedError, FeedSettings, UpdateKey  # noqa: E402
from version import Version  # noqa: E402

PASSWORD = "velko update test password"
RELEASED = 1797552000  # 2026-12-18T00:00:00Z
# The feed that runner/updates' tests read (and the fuzzer's seed), signed
# with a throwaway test key whose public half is below.
SAMPLE = HERE.parent / "fuzz" / "corpus" / "update_feed_fuzzer" / \
    "signed_sample.feed"
SAMPLE_TEST_PUBLIC_KEY = """\
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEwFW16l58HXsZxdk41Hh0/FEriajO
it4yT38Cy4x/awKHbKO/IFz9FFhBGdPUXTS+ejXiwzdA0hcWAWfuaBJL8g==
-----END PUBLIC KEY-----
"""


def utf16(text: str) -> bytes:
    return (text + "\0").encode("utf-16-le")


def stand_in_exe(path: Path, key_hex: str = None):
    """Bytes laid out as a version resource (as ExecutableVersionTest in
    dist_test.py), with the update key's value when given."""
    numbers = struct.pack("<4I", 0xFEEF04BD, 0x10000, (1 << 16) | 6, 2056)
    resource = (utf16("VS_VERSION_INFO") + b"\0\0" + numbers + b"\0" * 44 +
                utf16("ProductVersion") + b"\0\0" + utf16("1.6.0+2056"))
    if key_hex is not None:
        resource += utf16("UpdatePublicKey") + b"\0\0" + utf16(key_hex)
    path.write_bytes(b"MZ" + b"\0" * 62 + resource + b"\0" * 16)


def make_key(folder: Path, name: str, algorithm=("EC", "ec_paramgen_curve:P-256")):
    """A throwaway private key, encrypted with PASSWORD; returns the key, its
    password file and its public PEM."""
    password_file = folder / f"{name}.pass"
    password_file.write_text(PASSWORD + "\n")
    key = folder / f"{name}.pem"
    subprocess.run(["openssl", "genpkey", "-algorithm", algorithm[0],
                    "-pkeyopt", algorithm[1], "-aes-256-cbc", "-pass",
                    f"file:{password_file}", "-out", str(key)],
                   check=True, capture_output=True)
    public = folder / f"{name}.pub.pem"
    subprocess.run(["openssl", "pkey", "-in", str(key), "-passin",
                    f"file:{password_file}", "-pubout", "-out", str(public)],
                   check=True, capture_output=True)
    return key, password_file, public


def public_hex(public: Path) -> str:
    der = subprocess.run(["openssl", "pkey", "-pubin", "-in", str(public),
                          "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return der[-64:].hex()


def split(feed: bytes):
    """(signed bytes, signature r and s) as SplitSignedFeed splits them."""
    assert feed.endswith(b"\n")
    at = feed.rindex(b"\n", 0, len(feed) - 1) + 1
    line = feed[at:-1]
    assert line.startswith(b"signature "), line
    return feed[:at], base64.b64decode(line[len(b"signature "):],
                                       validate=True)


def openssl_verifies(public: Path, signed: bytes, signature: bytes,
                     folder: Path) -> bool:
    (folder / "body").write_bytes(signed)
    (folder / "signature.der").write_bytes(
        update_feed.der_signature(signature))
    result = subprocess.run(
        ["openssl", "dgst", "-sha256", "-verify", str(public), "-signature",
         str(folder / "signature.der"), str(folder / "body")],
        capture_output=True, text=True)
    return result.returncode == 0 and "Verified OK" in result.stdout


def fields(signed: bytes) -> dict:
    """The fields of a feed's signed bytes, notes joined with LF."""
    lines = signed.decode("utf-8").split("\n")[:-1]
    values = {"format": lines[0]}
    notes = []
    for line in lines[1:]:
        name, _, value = line.partition(" ")
        if name == "note":
            notes.append(value)
        else:
            values[name] = value
    values["notes"] = "\n".join(notes)
    return values


class UpdateFeedTest(unittest.TestCase):

    def setUp(self):
        self._temp = tempfile.TemporaryDirectory(prefix="velko-feed-test-")
        self.temp = Path(self._temp.name)
        self.key, self.password_file, self.public = make_key(self.temp, "key")
        self.exe = self.temp / "VELKO.exe"
        stand_in_exe(self.exe, public_hex(self.public))
        self.msi = self.temp / "VELKO-1.7.0+2060-x64.msi"
        self.msi.write_bytes(b"an installer\n" * 1000)

    def tearDown(self):
        self._temp.cleanup()

    def write(self, settings=FeedSettings(), released=RELEASED,
              now=RELEASED + 60) -> bytes:
        key = UpdateKey(self.key, self.password_file, settings)
        key.check(self.exe, released, now)
        feed = self.temp / "feed"
        key.write_feed(feed, self.msi, Version.parse("1.7.0+2060"), released,
                       now)
        return feed.read_bytes()

    def test_the_feed_verifies_with_openssl_and_says_what_the_msi_is(self):
        notes = self.temp / "notes.txt"
        notes.write_bytes("VELKO 1.7.0\r\n\r\n- Gr\u00fc\u00dfe,\t\u2713\r\n"
                          .encode())
        feed = self.write(FeedSettings(expiry_days=30,
                                       minimum_version="1.5.0+2000",
                                       rollout=25, notes=notes))
        signed, signature = split(feed)
        self.assertEqual(len(signature), 64)
        self.assertTrue(openssl_verifies(self.public, signed, signature,
                                         self.temp))
        self.assertEqual(fields(signed), {
            "format": "velko-update-feed 1", "version": "1.7.0+2060",
            "msi": self.msi.name, "size": str(self.msi.stat().st_size),
            "sha256": hashlib.sha256(self.msi.read_bytes()).hexdigest(),
            "released": "2026-12-18T00:00:00Z",
            "expires": "2027-01-17T00:00:00Z",
            "minimum-version": "1.5.0+2000", "rollout": "25",
            "notes": "VELKO 1.7.0\n\n- Gr\u00fc\u00dfe,\t\u2713\n"})
        # Any other byte, or another key, does not verify.
        changed = signed.replace(b"rollout 25", b"rollout 95")
        self.assertFalse(openssl_verifies(self.public, changed, signature,
                                          self.temp))
        _, _, other = make_key(self.temp, "other")
        self.assertFalse(openssl_verifies(other, signed, signature, self.temp))

    def test_defaults_and_the_format_runner_updates_reads(self):
        signed, _ = split(self.write())
        values = fields(signed)
        self.assertEqual(values["minimum-version"], "0.0.0+0")
        self.assertEqual(values["expires"], "2027-01-17T00:00:00Z")
        self.assertNotIn("rollout", values)
        self.assertNotIn(b"note", signed)
        # The sample that runner/updates' tests read is what this writer
        # writes for the same release, and its signature is openssl's.
        sample_signed, sample_signature = split(SAMPLE.read_bytes())
        body = update_feed.feed_body(
            Version.parse("1.7.0+2060"), "VELKO-1.7.0+2060-x64.msi", 48234496,
            hashlib.sha256(b"x").hexdigest(), RELEASED,
            FeedSettings(minimum_version="1.5.0+2000", rollout=25),
            "VELKO 1.7.0\n\n- Gr\u00fc\u00dfe, \u2713")
        self.assertEqual(body, sample_signed)
        public = self.temp / "sample.pub.pem"
        public.write_text(SAMPLE_TEST_PUBLIC_KEY)
        self.assertTrue(openssl_verifies(public, sample_signed,
                                         sample_signature, self.temp))

    def test_the_password_reaches_openssl_on_standard_input_only(self):
        tools = self.temp / "tools"
        tools.mkdir()
        log = self.temp / "command-lines"
        wrapper = tools / "openssl"
        wrapper.write_text(f'#!/bin/sh\necho "$0 $*" >> "{log}"\n'
                           f'exec {shutil.which("openssl")} "$@"\n')
        wrapper.chmod(0o755)
        path = os.environ["PATH"]
        os.environ["PATH"] = f"{tools}{os.pathsep}{path}"
        try:
            signed, signature = split(self.write())
        finally:
            os.environ["PATH"] = path
        self.assertTrue(openssl_verifies(self.public, signed, signature,
                                         self.temp))
        lines = log.read_text()
        self.assertIn(" ec -passin file:/dev/stdin -in ", lines)
        self.assertIn(" dgst -passin file:/dev/stdin -sha256 -sign ", lines)
        self.assertEqual(lines.count("file:/dev/stdin"), 2)
        self.assertNotIn(PASSWORD, lines)
        self.assertNotIn("pass:", lines)

    def test_a_key_that_is_not_the_built_in_one_is_refused(self):
        other, other_password, other_public = make_key(self.temp, "other")
        p384, p384_password, _ = make_key(
            self.temp, "p384", ("EC", "ec_paramgen_curve:P-384"))
        rsa, rsa_password, _ = make_key(
            self.temp, "rsa", ("RSA", "rsa_keygen_bits:1024"))
        wrong_password = self.temp / "wrong.pass"
        wrong_password.write_text("not the password\n")
        no_key = self.temp / "no-key.exe"
        stand_in_exe(no_key)
        bad_key = self.temp / "bad-key.exe"
        stand_in_exe(bad_key, "00" * 63)
        cases = [
            ("another key", other, other_password, self.exe,
             "is not the one built into"),
            ("P-384", p384, p384_password, self.exe,
             "is not an ECDSA P-256 key"),
            ("RSA", rsa, rsa_password, self.exe, "is not an ECDSA P-256 key"),
            ("wrong password", self.key, wrong_password, self.exe,
             "wrong password"),
            ("no such key", self.temp / "none.pem", self.password_file,
             self.exe, "VELKO_UPDATE_KEY: no file"),
            ("no built-in key", self.key, self.password_file, no_key,
             "has no update key built in"),
            ("a damaged built-in key", self.key, self.password_file, bad_key,
             "is not 64 bytes in hexadecimal"),
        ]
        for name, key, password, exe, message in cases:
            with self.subTest(name):
                with self.assertRaises(FeedError) as refused:
                    UpdateKey(key, password).check(exe, RELEASED,
                                                   RELEASED + 60)
                self.assertIn(message, str(refused.exception))
                self.assertNotIn("\n", str(refused.exception))
        # The one built into the stand-in for `other` is accepted.
        stand_in_exe(no_key, public_hex(other_public))
        UpdateKey(other, other_password).check(no_key, RELEASED, RELEASED)

    def test_bad_settings_are_refused(self):
        notes = self.temp / "notes"
        cases = [
            ("expiry 0", dict(expiry_days="0"), "not a number of days"),
            ("expiry 3651", dict(expiry_days="3651"), "not a number of days"),
            ("expiry -1", dict(expiry_days="-1"), "not a number of days"),
            ("rollout 101", dict(rollout="101"), "not a percentage"),
            ("rollout 05", dict(rollout="05"), "not a percentage"),
            ("rollout 2.5", dict(rollout="2.5"), "not a percentage"),
            ("minimum 1.7", dict(minimum_version="1.7"),
             "minimum version: version '1.7'"),
        ]
        for name, arguments, message in cases:
            with self.subTest(name):
                texts = dict(expiry_days=None, minimum_version=None,
                             rollout=None, notes=None)
                texts.update(arguments)
                with self.assertRaises(FeedError) as refused:
                    FeedSettings.parse(**texts)
                self.assertIn(message, str(refused.exception))
        written = [
            ("minimum above the release", FeedSettings(
                minimum_version="1.7.0+2061"), None, "is above the release's"),
            ("a lone CR", FeedSettings(notes=notes), b"a\rb",
             "control character '\\r'"),
            ("an escape", FeedSettings(notes=notes), b"\x1b[31mred",
             "control character '\\x1b'"),
            ("not UTF-8", FeedSettings(notes=notes), b"caf\xe9",
             "are not UTF-8"),
            ("a long line", FeedSettings(notes=notes), b"x" * 1020,
             "longer than 1019 bytes"),
            ("too much", FeedSettings(notes=notes),
             (b"x" * 1000 + b"\n") * 70, "would be over 65536 bytes"),
            ("no notes file", FeedSettings(notes=self.temp / "none"), None,
             "the release notes"),
        ]
        for name, settings, text, message in written:
            with self.subTest(name):
                if text is not None:
                    notes.write_bytes(text)
                with self.assertRaises(FeedError) as refused:
                    self.write(settings)
                self.assertIn(message, str(refused.exception))
        # The longest line passes.
        notes.write_bytes(b"x" * 1019)
        self.write(FeedSettings(notes=notes))

    def test_a_feed_that_would_have_expired_is_refused(self):
        with self.assertRaises(FeedError) as refused:
            self.write(FeedSettings(expiry_days=30),
                       now=RELEASED + 30 * 86400)
        self.assertIn("would have expired at 2027-01-17T00:00:00Z",
                      str(refused.exception))
        self.write(FeedSettings(expiry_days=31), now=RELEASED + 30 * 86400)

    def test_the_key_comes_from_both_variables_or_none(self):
        self.assertIsNone(UpdateKey.from_environment({}))
        for env in ({"VELKO_UPDATE_KEY": str(self.key)},
                    {"VELKO_UPDATE_KEY_PASSWORD_FILE": str(self.password_file)}):
            with self.subTest(sorted(env)):
                with self.assertRaises(FeedError):
                    UpdateKey.from_environment(env)
        key = UpdateKey.from_environment({
            "VELKO_UPDATE_KEY": str(self.key),
            "VELKO_UPDATE_KEY_PASSWORD_FILE": str(self.password_file)})
        self.assertEqual(key.key, self.key)

    def test_signatures_convert_between_der_and_r_s(self):
        for r, s in [(1, 1), (2**255, 2**256 - 1), (0x7F, 0x80),
                     (int.from_bytes(b"\x00\x80" + b"\x01" * 30, "big"), 5)]:
            raw = r.to_bytes(32, "big") + s.to_bytes(32, "big")
            self.assertEqual(update_feed.raw_signature(
                update_feed.der_signature(raw)), raw)
        good = update_feed.der_signature(bytes(31) + b"\x01" + bytes(31) +
                                         b"\x02")
        for name, der in [("empty", b""), ("cut short", good[:-1]),
                          ("a byte more", good + b"\0"),
                          ("not a sequence", b"\x31" + good[1:]),
                          ("three integers", b"\x30\x09" + good[2:] +
                           b"\x02\x01\x03"),
                          ("r too large", b"\x30\x26\x02\x21\x01" +
                           bytes(32) + b"\x02\x01\x01")]:
            with self.subTest(name):
                with self.assertRaises(FeedError):
                    update_feed.raw_signature(der)


class BuildKeyTest(unittest.TestCase):
    """The build's reading of VELKO_UPDATE_PUBLIC_KEY
    (cmake/update_public_key.cmake) takes a P-256 public key as X and Y and
    refuses anything else, as the configure would."""

    def test_only_a_p256_public_key_is_built_in(self):
        with tempfile.TemporaryDirectory(prefix="velko-build-key-") as temp:
            temp = Path(temp)
            key, _, public = make_key(temp, "p256")
            _, _, p384 = make_key(temp, "p384",
                                  ("EC", "ec_paramgen_curve:P-384"))
            _, _, rsa = make_key(temp, "rsa", ("RSA", "rsa_keygen_bits:1024"))
            garbage = temp / "garbage.pem"
            garbage.write_text("-----BEGIN PUBLIC KEY-----\nAAAA\n"
                               "-----END PUBLIC KEY-----\n")
            cases = [("P-256", public, public_hex(public)),
                     ("P-384", p384, "not an ECDSA public key on the curve P-256"),
                     ("RSA", rsa, "not an ECDSA public key on the curve P-256"),
                     ("a private key", key, "a private key is refused too"),
                     ("garbage", garbage, "is not a PEM public key"),
                     ("no file", temp / "none.pem", "no file")]
            for name, pem, expected in cases:
                with self.subTest(name):
                    result = subprocess.run(
                        ["cmake", f"-DPEM={pem}", "-P",
                         str(HERE.parent / "cmake" / "update_public_key.cmake")],
                        capture_output=True, text=True, cwd=temp)
                    self.assertEqual(result.returncode == 0, name == "P-256",
                                     result.stderr)
                    self.assertIn(expected, " ".join(result.stderr.split()))
                    self.assertNotIn(PASSWORD, result.stderr)


if __name__ == "__main__":
    unittest.main()
