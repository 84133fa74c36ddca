"""Debian's archive as the packaging scripts reach it: the mirrors of the
release of packaging/data/debian-release, as the machine's apt knows them."""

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

