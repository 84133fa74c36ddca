#!/usr/bin/env python3
"""A rebuild takes a package version that Debian's lists no longer name from
the packages that an earlier clean system downloaded, and only where the
signed lists kept from that system vouch for its bytes, as apt checks them.

The fixture data/kept-system is such a system's root: apt's lists, naming
one package, demo 1.0, whose InRelease is signed by the key of keyring.gpg
(made for this test alone, standing for Debian's) and gives the SHA-256 of
the Packages file, which gives the package's; and the package, in apt's
cache. clean_system's hook keeps them; each case then changes one byte of
what is kept, or nothing, and asks an apt of its own, reading the sources
that clean_system.kept_mirrors() gives, for the package, as mmdebstrap's apt
is asked in a rebuild.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "packaging"))
import clean_system  # noqa: E402

FIXTURE = os.path.join(HERE, "data", "kept-system")
PACKAGE = os.path.join("archives", "demo_1.0_all.deb")
LISTS = os.path.join("mirrors", "*", "dists", "trixie")


def run_keep_hook(root):
    subprocess.run(["sh", "-c", clean_system.keep_hook(), "sh", root], check=True)


def add_kept_mirror_lists(root):
    """Lists in root as a system reads them from a kept mirror, which apt
    names after the mirror's path."""
    lists = os.path.join(root, "var", "lib", "apt", "lists")
    os.makedirs(lists, exist_ok=True)
    with open(os.path.join(lists, "_var_cache_mirrors_old_dists_trixie_InRelease"), "w",
              encoding="utf-8") as f:
        f.write("lists of another time\n")


def apt_takes(cache, entry):
    """Whether apt, reading the kept mirrors of cache alone, can fetch entry
    (NAME[:ARCH]=VERSION)."""
    root = os.path.join(cache, "apt")
    for folder in ("etc/apt/apt.conf.d", "etc/apt/preferences.d", "etc/apt/sources.list.d",
                   "var/lib/apt/lists/partial", "var/cache/apt/archives/partial", "var/lib/dpkg"):
        os.makedirs(os.path.join(root, folder))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    with open(os.path.join(root, "etc/apt/sources.list"), "w", encoding="utf-8") as f:
        f.writelines(line + "\n" for line in clean_system.kept_mirrors())
    settings = {"Dir": root + "/", "Dir::State::status": root + "/var/lib/dpkg/status",
                "APT::Architecture": "amd64", "APT::Architectures::": "armhf",
                "Acquire::Languages": "none", "Debug::NoLocking": "true",
                "APT::Sandbox::User": "root" if os.geteuid() == 0 else ""}
    options = [word for key, value in settings.items() for word in ("-o", f"{key}={value}")]
    environment = dict(os.environ, APT_CONFIG=os.devnull, LC_ALL="C.UTF-8")
    for words in (["apt-get", "update", "-q", "--error-on=any"],
                  ["apt-get", "install", "-q", "-y", "--download-only", entry]):
        if subprocess.run(words + options, env=environment, capture_output=True).returncode:
            return False
    return True


class KeptPackages(unittest.TestCase):
    def keep(self, cache, keyring=None):
        """Keeps the fixture's system into cache, as its hook does."""
        shutil.copytree(FIXTURE, cache, dirs_exist_ok=True)
        clean_system.CACHE = cache
        clean_system.KEYRING = keyring or os.path.join(cache, "keyring.gpg")
        run_keep_hook(os.path.join(cache, "root"))
        shutil.rmtree(os.path.join(cache, "root"))

    # (what the case shows, the kept file changed, its bytes and what they
    # become, the keyring that stands for Debian's, whether it is taken)
    CASES = [
        ("the kept package, as the lists vouch for it", None, None, None, None, True),
        ("the package with a byte changed", PACKAGE, b"debian-binary", b"debian-binarz", None,
         False),
        ("the Packages file with a byte added, so InRelease no longer vouches for it",
         os.path.join(LISTS, "main", "binary-amd64", "Packages"), b"\n\n", b"\n\n\n", None,
         False),
        ("InRelease with its signed text changed", os.path.join(LISTS, "InRelease"),
         b"Suite: stable", b"Suite: stablf", None, False),
        ("lists signed by a key that the keyring does not hold", None, None, None, os.devnull,
         False),
    ]

    def test_a_kept_package_is_taken_only_as_its_signed_lists_vouch_for_it(self):
        for name, changed, old, new, keyring, taken in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as cache:
                self.keep(cache, keyring)
                if changed:
                    path, = glob.glob(os.path.join(cache, changed))
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertIn(old, data)
                    with open(path, "wb") as f:
                        f.write(data.replace(old, new, 1))
                self.assertEqual(apt_takes(cache, "demo=1.0"), taken)

    def test_another_version_or_architecture_is_not_taken(self):
        for entry in ("demo=1.1", "demo:armhf=1.0", "other=1.0"):
            with self.subTest(entry), tempfile.TemporaryDirectory() as cache:
                self.keep(cache)
                self.assertFalse(apt_takes(cache, entry))

    def test_a_system_that_read_the_same_lists_keeps_them_once(self):
        """Nor does it keep the lists that it read from a kept mirror."""
        with tempfile.TemporaryDirectory() as cache:
            self.keep(cache)
            root = os.path.join(cache, "root")
            shutil.copytree(os.path.join(FIXTURE, "root"), root)
            add_kept_mirror_lists(root)
            run_keep_hook(root)
            self.assertEqual(len(os.listdir(os.path.join(cache, "mirrors"))), 1)
            self.assertTrue(apt_takes(cache, "demo=1.0"))

    def test_a_mirror_that_a_stopped_system_left_half_made_is_not_read(self):
        with tempfile.TemporaryDirectory() as cache:
            self.keep(cache)
            os.makedirs(os.path.join(cache, "mirrors", "0" * 16 + ".new", "dists", "trixie",
                                     "main"))
            self.assertTrue(apt_takes(cache, "demo=1.0"))

    def test_a_system_that_read_kept_mirrors_alone_keeps_no_lists(self):
        with tempfile.TemporaryDirectory() as cache:
            clean_system.CACHE = cache
            root = os.path.join(cache, "root")
            add_kept_mirror_lists(root)
            os.makedirs(os.path.join(root, "var", "cache", "apt", "archives"))
            run_keep_hook(root)
            self.assertFalse(os.path.exists(os.path.join(cache, "mirrors")))


if __name__ == "__main__":
    unittest.main()
