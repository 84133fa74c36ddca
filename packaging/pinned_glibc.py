#!/usr/bin/env python3
"""Fetch, check and unpack the one GNU C Library that the Linux programs link.

    pinned_glibc.py fetch                     every architecture's packages and the source
    pinned_glibc.py unpack --architecture A --into DIR
    pinned_glibc.py copy-source --into DIR    the Debian source package, as published
    pinned_glibc.py served                    the versions Debian's archive serves now
    pinned_glibc.py lock GLIBC_VERSION LINUX_VERSION
                                              rewrite the lock for those versions

packaging/glibc.lock names the glibc version and, for each architecture,
the Debian packages the programs are built against (libc6-dev, and
linux-libc-dev for the kernel's headers), each with its version and SHA-256,
and the SHA-256 of the source package's .dsc, which gives those of the other
source files. What is fetched is kept in a cache outside the build tree,
$XDG_CACHE_HOME/duration-adder/glibc (~/.cache by default), and every file
is checked against the lock, or the .dsc, each time it is used.

apt fetches them with a configuration of its own: its own lists, cache and
state in the cache folder, the deb and deb-src lines of the Debian release
that packaging/debian-release names, from the mirrors that the machine's apt
uses, and the architecture of every Linux target that the release carries
(packaging/targets). The machine's apt is left as it is. apt is asked only
when something is not in the cache yet. apt fetches and dpkg-deb unpacks; no
standard tool holds packages of several architectures to a lock of their
checksums, which is why this is a program of its own.
"""

import argparse
import hashlib
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
from urllib.parse import quote

from targets import debian_release, released_linux_architectures

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOCK = os.path.join(SOURCE_DIR, "packaging", "glibc.lock")
ARCHITECTURES = released_linux_architectures()
PACKAGES = ["libc6-dev", "linux-libc-dev"]
# Debian 13's kernel headers are one package for every architecture.
ARCHITECTURE_INDEPENDENT = {"linux-libc-dev"}
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# Where unpack records what it unpacked, inside the folder it unpacks into.
RECORD = "pinned-packages"


def fail(message):
    sys.exit(f"pinned_glibc.py: {message}")


def ways_on(wanted=None):
    """What to do where a version cannot be had: the permanent address in
    Debian's snapshot archive of each wanted source version (the lock's,
    unless others are asked for), or moving the lock."""
    if wanted is None:
        lock = read_lock()
        wanted = [("glibc", lock["glibc"])] + [("linux", v) for name, v, _, _ in lock["packages"]
                                              if name == "linux-libc-dev"]
    pages = sorted({f"https://snapshot.debian.org/package/{source}/{quote(version, safe='')}/"
                    for source, version in wanted})
    return ("Two ways on. Debian's snapshot archive keeps every version for good: "
            + " and ".join(pages) + " list their files, and a line for the snapshot of a day "
            "that served them in the machine's apt sources lets apt fetch them "
            "(CONTRIBUTING.md, \"Rebuilding a release\"). Or take versions that are served: "
            "packaging/pinned_glibc.py served lists them, and the newest that every "
            "architecture has, and packaging/pinned_glibc.py lock GLIBC_VERSION LINUX_VERSION "
            "moves packaging/glibc.lock to them (CONTRIBUTING.md, \"Moving to another glibc\").")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def read_lock():
    """{"glibc": version, "dsc": (name, sha256), "packages": [(name, version, arch, sha256)]}"""
    lock = {"packages": []}
    with open(LOCK, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "glibc" and len(words) == 2:
                lock["glibc"] = words[1]
            elif words[0] == "source" and len(words) == 3:
                lock["dsc"] = (words[1], words[2])
            elif words[0] == "package" and len(words) == 5:
                lock["packages"].append(tuple(words[1:]))
            else:
                fail(f"{LOCK}:{number}: not a line of the lock: {line.strip()}")
    if "glibc" not in lock or "dsc" not in lock:
        fail(f"{LOCK} names no glibc version or no source package")
    return lock


def cache_dir(part="glibc", base=None):
    """This program's cache folder for part (the pinned glibc's, by default),
    below base: $XDG_CACHE_HOME, or ~/.cache."""
    base = base or os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"),
                                                                     ".cache")
    return os.path.join(base, "duration-adder", part)


def cache_subfolder(name):
    """A folder of the pinned glibc's cache, made where it is missing."""
    folder = os.path.join(cache_dir(), name)
    os.makedirs(folder, exist_ok=True)
    return folder


def deb_name(name, version, architecture):
    # Debian's file names leave out an epoch; none of these versions has one.
    return f"{name}_{version}_{architecture}.deb"


def machine_codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M)
    if not found:
        fail("/etc/os-release names no release (VERSION_CODENAME)")
    return found.group(1)


def debian_archives():
    """["URI SUITE COMPONENT"] of the release that packaging/debian-release
    names, its -updates and -security suites, on the mirrors of the Debian
    archives that the machine's apt uses, as its lists name them: a suite of
    the machine's own release stands for the same suite of that one, and one
    of that release (a snapshot's, say) is taken as it is."""
    if shutil.which("apt-get") is None:
        fail("apt-get is not here, and the pinned glibc is fetched with Debian's apt")
    result = subprocess.run(["apt-get", "indextargets", "--format",
                             "$(REPO_URI) $(RELEASE) $(COMPONENT)",
                             "Origin: Debian", "Created-By: Packages"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"apt-get indextargets failed: {result.stderr.strip()}")
    codename, machine = debian_release()[0], machine_codename()
    archives = set()
    for line in result.stdout.splitlines():
        uri, suite, component = line.split()
        for suffix in ("", "-updates", "-security"):
            if suite in (machine + suffix, codename + suffix):
                archives.add(f"{uri} {codename}{suffix} {component}")
    if not archives:
        fail("the machine's apt knows no Debian archive: run apt-get update first")
    return sorted(archives)


class Apt:
    """apt-get and apt-cache with the cache folder's own configuration."""

    def __init__(self, settings=None):
        self.root = os.path.join(cache_dir(), "apt")
        self.config = os.path.join(self.root, "apt.conf")
        self.settings = settings or {}
        self.updated = False
        # The source versions that a failure's ways on name; the lock's by default.
        self.wanted = None

    def write_config(self):
        archives = debian_archives()
        for folder in ("lists/partial", "cache/archives/partial", "preferences.d"):
            os.makedirs(os.path.join(self.root, folder), exist_ok=True)
        sources = os.path.join(self.root, "sources.list")
        with open(sources, "w", encoding="utf-8") as f:
            for archive in archives:
                for kind in ("deb", "deb-src"):
                    f.write(f"{kind} [signed-by={KEYRING}] {archive}\n")
        open(os.path.join(self.root, "status"), "a").close()
        settings = {
            "Dir::Etc::SourceList": sources,
            "Dir::Etc::SourceParts": os.path.join(self.root, "sources.list.d"),
            "Dir::Etc::Preferences": os.path.join(self.root, "preferences"),
            "Dir::Etc::PreferencesParts": os.path.join(self.root, "preferences.d"),
            "Dir::State": self.root,
            "Dir::State::Lists": os.path.join(self.root, "lists"),
            "Dir::State::status": os.path.join(self.root, "status"),
            "Dir::Cache": os.path.join(self.root, "cache"),
            "APT::Architecture": ARCHITECTURES[0],
            # Without a network, say so at once.
            "Acquire::Retries": "0",
            # The downloads go to the cache folder, which apt's own user may
            # not be able to write to.
            "APT::Sandbox::User": "root" if os.geteuid() == 0 else "",
            **self.settings,
        }
        with open(self.config, "w", encoding="utf-8") as f:
            for key, value in settings.items():
                if value:
                    f.write(f'{key} "{value}";\n')
            f.write("APT::Architectures { " + " ".join(f'"{a}";' for a in ARCHITECTURES)
                    + " };\n")

    def run(self, words, cwd=None):
        """Runs apt-get or apt-cache; returns (status, output, error)."""
        environment = dict(os.environ, APT_CONFIG=self.config, LC_ALL="C.UTF-8")
        result = subprocess.run(words, cwd=cwd, env=environment, capture_output=True, text=True)
        return result.returncode, result.stdout, result.stderr

    def update(self, what):
        if self.updated:
            return
        self.write_config()
        status, _, error = self.run(["apt-get", "update", "-q"])
        problems = [line for line in error.splitlines()
                    if line.startswith("E:") or "Failed to fetch" in line]
        if status != 0 or problems:
            fail(f"{what} cannot be had: the lists of Debian's archive cannot be read "
                 f"({' '.join(problems) or error.strip()}). " + ways_on(self.wanted))
        self.updated = True

    def fetch(self, what, words, folder):
        """apt-get WORDS in folder, after one update; fails naming what."""
        self.update(what)
        status, _, error = self.run(["apt-get", "-q"] + words, cwd=folder)
        if status != 0:
            problems = [line for line in error.splitlines() if line.startswith("E:")]
            fail(f"{what} cannot be had from Debian's archive "
                 f"({' '.join(problems) or error.strip()}). " + ways_on(self.wanted))


def checked(path, expected, what):
    actual = sha256(path)
    if actual != expected:
        fail(f"{what}: {path} has SHA-256 {actual}, where {LOCK} gives {expected}. " + ways_on())
    return path


def fetch_packages(lock, apt, architectures):
    """The paths of the architectures' packages in the cache, fetched where missing."""
    wanted = [entry for entry in lock["packages"] if entry[2] in architectures + ["all"]]
    missing = set(architectures) - {architecture for _, _, architecture, _ in wanted}
    if missing:
        fail(f"{LOCK} names no package for {', '.join(sorted(missing))}")
    folder = download([entry[:3] for entry in wanted], apt, keep=True)
    return [(name, version, architecture,
             checked(os.path.join(folder, deb_name(name, version, architecture)), digest,
                     f"the package {name} {version} for {architecture}"))
            for name, version, architecture, digest in wanted]


def download(packages, apt, keep):
    """Downloads the (name, version, architecture) packages into the cache's
    folder of packages, in one call of apt, those already there only where
    keep is false; returns the folder."""
    folder = cache_subfolder("packages")
    paths = {entry: os.path.join(folder, deb_name(*entry)) for entry in packages}
    missing = [entry for entry in packages if not (keep and os.path.isfile(paths[entry]))]
    if missing:
        for entry in missing:
            if os.path.exists(paths[entry]):
                os.remove(paths[entry])
        by_version = {}
        for name, version, architecture in missing:
            by_version.setdefault((name, version), []).append(architecture)
        names = "; ".join(f"{name} {version} for {', '.join(architectures)}"
                          for (name, version), architectures in by_version.items())
        apt.fetch(f"the packages {names}", ["download"] + [
            f"{name}={version}" if architecture == "all" else f"{name}:{architecture}={version}"
            for name, version, architecture in missing], folder)
    return folder


def download_source(apt, version):
    """Downloads the glibc source package of that version into the cache's
    folder of sources; returns the folder."""
    folder = cache_subfolder("source")
    apt.fetch(f"the source package glibc {version}",
              ["source", "--download-only", f"glibc={version}"], folder)
    return folder


def dsc_files(dsc):
    """[(name, sha256)] of the files the .dsc lists under Checksums-Sha256."""
    files, inside = [], False
    with open(dsc, encoding="utf-8") as f:
        for line in f:
            if line.startswith("Checksums-Sha256:"):
                inside = True
            elif inside and line.startswith(" "):
                digest, _, name = line.split()
                files.append((name, digest))
            else:
                inside = False
    if not files:
        fail(f"{dsc} lists no files under Checksums-Sha256")
    return files


def fetch_source(lock, apt):
    """The paths of the source package's files in the cache, the .dsc first."""
    folder = cache_subfolder("source")
    dsc_name, dsc_digest = lock["dsc"]
    what = f"the source package glibc {lock['glibc']}"
    dsc = os.path.join(folder, dsc_name)
    listed = []
    if os.path.isfile(dsc) and sha256(dsc) == dsc_digest:
        listed = dsc_files(dsc)
    if not listed or not all(os.path.isfile(os.path.join(folder, name)) for name, _ in listed):
        download_source(apt, lock["glibc"])
        checked(dsc, dsc_digest, what)
        listed = dsc_files(dsc)
    for name, digest in listed:
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or sha256(path) != digest:
            fail(f"{what}: {path} does not match the SHA-256 its .dsc gives")
    return [dsc] + [os.path.join(folder, name) for name, _ in listed]


def deb_members(path):
    """The control fields and the file names of a Debian package."""
    control = subprocess.run(["dpkg-deb", "-f", path], capture_output=True, text=True)
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", path], capture_output=True)
    if control.returncode != 0 or data.returncode != 0:
        fail(f"dpkg-deb cannot read {path}: {control.stderr.strip() or data.stderr.decode().strip()}")
    with tarfile.open(fileobj=io.BytesIO(data.stdout)) as archive:
        names = [os.path.normpath("/" + member.name) for member in archive if not member.isdir()]
    return control.stdout, names


def unpack(lock, apt, architecture, into):
    """Unpacks the architecture's packages into a fresh folder, and records in
    it, for each package, its control fields and the files it holds."""
    packages = fetch_packages(lock, apt, [architecture])
    shutil.rmtree(into, ignore_errors=True)
    record = os.path.join(into, RECORD)
    os.makedirs(record)
    for name, version, _, path in packages:
        result = subprocess.run(["dpkg-deb", "-x", path, into], capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"dpkg-deb cannot unpack {path}: {result.stderr.strip()}")
        control, names = deb_members(path)
        with open(os.path.join(record, name + ".control"), "w", encoding="utf-8") as f:
            f.write(control)
        with open(os.path.join(record, name + ".list"), "w", encoding="utf-8") as f:
            f.write("".join(n + "\n" for n in names))
        for member in names:
            if member.endswith(".a"):
                point_linker_script_here(into + member)


def point_linker_script_here(path):
    """A static library that is a linker script (amd64's libm.a) names its
    archives by their absolute paths, which are the machine's own: it is made
    to name them alone, so that the linker looks for them on its library
    path, on which the unpacked folder comes first."""
    with open(path, "rb") as f:
        text = f.read()
    if not text.startswith(b"/* GNU ld script"):
        return
    with open(path, "wb") as f:
        f.write(re.sub(rb"(?<=[ (])/[^ ()]*/([^/ ()]+)(?=[ )])", rb"\1", text))


def copy_source(lock, apt, into):
    os.makedirs(into, exist_ok=True)
    for path in fetch_source(lock, apt):
        shutil.copyfile(path, os.path.join(into, os.path.basename(path)))


def served(apt):
    """Prints the versions served, newest first, as apt-cache madison lists them."""
    apt.update("the lists of the versions served")
    _, output, _ = apt.run(["apt-cache", "showsrc", "glibc"])
    versions = sorted({line.split()[1] for line in output.splitlines()
                       if line.startswith("Version:")})
    print("glibc source versions:", " ".join(versions))
    for name in PACKAGES:
        lists = []
        for architecture in ["all"] if name in ARCHITECTURE_INDEPENDENT else ARCHITECTURES:
            query = name if architecture == "all" else f"{name}:{architecture}"
            _, output, _ = apt.run(["apt-cache", "madison", query])
            lists.append(list(dict.fromkeys(line.split("|")[1].strip()
                                            for line in output.splitlines())))
            print(f"{query}:", " ".join(lists[-1]) or "none")
        everywhere = [v for v in lists[0] if all(v in versions for versions in lists)]
        print(f"{name}, the newest on every architecture:", everywhere[0] if everywhere else "none")


def write_lock(apt, glibc_version, linux_version):
    """Fetches the packages of those versions for every architecture, and
    the source, and writes the lock that names them."""
    apt.wanted = [("glibc", glibc_version), ("linux", linux_version)]
    entries = [(name, glibc_version, architecture) for architecture in ARCHITECTURES
               for name in PACKAGES if name not in ARCHITECTURE_INDEPENDENT]
    entries += [(name, linux_version, "all") for name in ARCHITECTURE_INDEPENDENT]
    folder = download(entries, apt, keep=False)
    lines = [f"package {name} {version} {architecture} "
             f"{sha256(os.path.join(folder, deb_name(name, version, architecture)))}\n"
             for name, version, architecture in entries]
    # Only the new version's source files are left in the cache.
    shutil.rmtree(os.path.join(cache_dir(), "source"), ignore_errors=True)
    source = download_source(apt, glibc_version)
    dsc = f"glibc_{glibc_version}.dsc"
    with open(LOCK, encoding="utf-8") as f:
        header = [line for line in f if line.startswith("#")]
    with open(LOCK, "w", encoding="utf-8") as f:
        f.writelines(header)
        f.write(f"glibc {glibc_version}\n")
        f.write(f"source {dsc} {sha256(os.path.join(source, dsc))}\n")
        f.writelines(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("fetch")
    unpack_parser = commands.add_parser("unpack")
    unpack_parser.add_argument("--architecture", required=True, choices=ARCHITECTURES)
    unpack_parser.add_argument("--into", required=True)
    copy_parser = commands.add_parser("copy-source")
    copy_parser.add_argument("--into", required=True)
    commands.add_parser("served")
    lock_parser = commands.add_parser("lock")
    lock_parser.add_argument("glibc_version")
    lock_parser.add_argument("linux_version")
    args = parser.parse_args()

    apt = Apt()
    if args.command == "served":
        served(apt)
    elif args.command == "lock":
        write_lock(apt, args.glibc_version, args.linux_version)
    else:
        lock = read_lock()
        if args.command == "fetch":
            fetch_packages(lock, apt, ARCHITECTURES)
            fetch_source(lock, apt)
        elif args.command == "unpack":
            unpack(lock, apt, args.architecture, args.into)
        else:
            copy_source(lock, apt, args.into)


if __name__ == "__main__":
    main()
