#!/usr/bin/env python3
"""A rebuild takes a package version that Debian's lists no longer name from
the packages that an earlier clean system downloaded, and only where the
signed lists kept beside them vouch for its bytes.

The fixture data/kept-cache is such a cache: one package, demo 1.0, and the
lists that named it, an InRelease signed by the key of keyring.gpg (made for
this test alone, standing for Debian's) that gives the SHA-256 of the
Packages file, which gives the package's. Each case changes one byte of it,
or nothing, and asks clean_system.from_cache for the package.
"""

import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import clean_system  # noqa: E402

FIXTURE = os.path.join(HERE, "data", "kept-cache")
PACKAGE = os.path.join("archives", "demo_1.0_all.deb")
LISTS = os.path.join("lists", "kept", "example.org_debian_dists_trixie_")


class KeptPackages(unittest.TestCase):
    def use_cache(self, cache, keyring=None):
        shutil.copytree(FIXTURE, cache, dirs_exist_ok=True)
        clean_system.CACHE = cache
        clean_system.KEYRING = keyring or os.path.join(cache, "keyring.gpg")

    # (what the case shows, the file changed, its bytes and what they become,
    # the keyring that stands for Debian's, whether the package is taken)
    CASES = [
        ("the kept package, as the lists vouch for it", None, None, None, None, True),
        ("the package with a byte changed", PACKAGE, b"replaced", b"replacee", None, False),
        ("the Packages file with a byte added, so InRelease no longer vouches for it",
         LISTS + "main_binary-all_Packages", b"\n\n", b"\n\n\n", None, False),
        ("InRelease with its signed text changed", LISTS + "InRelease", b"Suite: stable",
         b"Suite: stablf", None, False),
        ("lists signed by a key that the keyring does not hold", None, None, None, os.devnull,
         False),
    ]

    def test_a_kept_package_is_taken_only_as_its_signed_lists_vouch_for_it(self):
        for name, changed, old, new, keyring, taken in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as cache:
                self.use_cache(cache, keyring)
                if changed:
                    path = os.path.join(cache, changed)
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertIn(old, data)
                    with open(path, "wb") as f:
                        f.write(data.replace(old, new, 1))
                found = clean_system.from_cache("demo=1.0")
                self.assertEqual(found, os.path.join(cache, PACKAGE) if taken else None)

    def test_another_version_or_architecture_is_not_taken(self):
        with tempfile.TemporaryDirectory() as cache:
            self.use_cache(cache)
            for entry in ("demo=1.1", "demo:armhf=1.0", "other=1.0"):
                with self.subTest(entry):
                    self.assertIsNone(clean_system.from_cache(entry))


if __name__ == "__main__":
    unittest.main()
