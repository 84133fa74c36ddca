"""Debian's archive as the packaging scripts reach it: the mirrors of the
release of packaging/data/debian-release, as the machine's apt knows them,
and an apt of their own that reads that release's lists without touching
the machine's (the CVE check asks it)."""

import functools
import hashlib
import os
import re
import subprocess
import sys

from targets import debian_release

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# Debian's snapshot archive, which keeps every version that Debian's archive
# has served, at a moment YYYYMMDDTHHMMSSZ; debian_archives() adds it where
# one is set (clean_system.py --snapshot). Its lists are signed but long past
# their Valid-Until.
SNAPSHOTS = [
    "[check-valid-until=no] http://snapshot.debian.org/archive/debian/{moment}/ {codename} main",
    "[check-valid-until=no] http://snapshot.debian.org/archive/debian-security/{moment}/ "
    "{codename}-security main"]
snapshot = None


def fail(message):
    sys.exit(f"{os.path.basename(sys.argv[0])}: {message}")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


@functools.cache
def native_architecture():
    """The machine's Debian architecture."""
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True).stdout.strip()


def cache_dir(part):
    """This project's cache folder for part, below $XDG_CACHE_HOME, or ~/.cache."""
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "duration-adder", part)


def debian_archives():
    """["URI SUITE COMPONENT"] of the release, its -updates and -security
    suites, on the mirrors of the Debian archives that the machine's apt
    lists: a suite of the machine's own release stands for the same suite of
    that one; and the snapshot archive's, where a moment is set."""
    try:
        result = subprocess.run(["apt-get", "indextargets", "--format",
                                 "$(REPO_URI) $(RELEASE) $(COMPONENT)", "Origin: Debian",
                                 "Created-By: Packages"], capture_output=True, text=True)
    except FileNotFoundError:
        fail("apt-get is not here, and Debian's archive is read with apt")
    if result.returncode != 0:
        fail(f"apt-get indextargets failed: {result.stderr.strip()}")
    with open("/etc/os-release", encoding="utf-8") as f:
        machine = re.search(r"^VERSION_CODENAME=(\S*)$", f.read(), re.M)
    codename = debian_release()[0]
    archives = {f"{uri} {codename}{suffix} {component}"
                for uri, suite, component in map(str.split, result.stdout.splitlines())
                for suffix in ("", "-updates", "-security")
                if suite in (codename + suffix, (machine.group(1) if machine else "") + suffix)}
    if not archives:
        fail("the machine's apt knows no Debian archive: run apt-get update first")
    if snapshot:
        archives.update(line.format(moment=snapshot, codename=codename) for line in SNAPSHOTS)
    return sorted(archives)


class Apt:
    """apt-get and apt-cache with their own lists, cache and state in the
    cache folder, reading debian_archives() for the architectures asked for."""

    def __init__(self, architectures, settings=None):
        self.root = os.path.join(cache_dir("apt"), debian_release()[0])
        self.config = os.path.join(self.root, "apt.conf")
        self.architectures, self.settings, self.updated = architectures, settings or {}, False

    def write_config(self):
        for folder in ("lists/partial", "cache/archives/partial", "preferences.d"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        sources = os.path.join(self.root, "sources.list")
        with open(sources, "w", encoding="utf-8") as f:
            f.writelines(f"deb [signed-by={KEYRING}] {archive}\n" for archive in debian_archives())
        open(os.path.join(self.root, "status"), "a").close()
        settings = {"Dir::Etc::SourceList": sources, "Dir::State": self.root,
                    "Dir::Etc::SourceParts": os.path.join(self.root, "sources.list.d"),
                    "Dir::Etc::Preferences": os.path.join(self.root, "preferences"),
                    "Dir::Etc::PreferencesParts": os.path.join(self.root, "preferences.d"),
                    "Dir::State::Lists": os.path.join(self.root, "lists"),
                    "Dir::State::status": os.path.join(self.root, "status"),
                    "Dir::Cache": os.path.join(self.root, "cache"),
                    "APT::Architecture": self.architectures[0],
                    # Without a network, say so at once.
                    "Acquire::Retries": "0",
                    # The downloads go to the cache folder, which apt's own
                    # user may not be able to write to.
                    "APT::Sandbox::User": "root" if os.geteuid() == 0 else "", **self.settings}
        with open(self.config, "w", encoding="utf-8") as f:
            f.writelines(f'{key} "{value}";\n' for key, value in settings.items() if value)
            f.write("APT::Architectures { " + " ".join(f'"{a}";' for a in self.architectures)
                    + " };\n")

    def run(self, words, cwd=None):
        """Runs apt-get or apt-cache; returns (status, output, error)."""
        result = subprocess.run(words, cwd=cwd, capture_output=True, text=True,
                                env=dict(os.environ, APT_CONFIG=self.config, LC_ALL="C.UTF-8"))
        return result.returncode, result.stdout, result.stderr

    def update(self, what):
        """Reads the archive's lists, once; fails naming what they were wanted for."""
        if self.updated:
            return
        self.write_config()
        status, _, error = self.run(["apt-get", "update", "-q"])
        problems = [line for line in error.splitlines()
                    if line.startswith("E:") or "Failed to fetch" in line]
        if status != 0 or problems:
            fail(f"{what} cannot be had: the lists of Debian's archive cannot be read "
                 f"({' '.join(problems) or error.strip()})")
        self.updated = True
