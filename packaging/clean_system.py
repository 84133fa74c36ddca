#!/usr/bin/env python3
"""Build a release from its source archive in a fresh Debian system made for it.

    clean_system.py --source ARCHIVE --out DIR [--build-path PATH]
    clean_system.py --from-buildinfo FILE --source ARCHIVE --out DIR [--build-path PATH]
                    [--snapshot YYYYMMDDTHHMMSSZ]
    clean_system.py --list FILE

mmdebstrap makes the system of packaging/data/debian-release, from the
machine's apt mirrors, for its architecture and those that build-depends
names (NAME:ARCH): of the essential packages, apt and build-depends, at the
versions served now; or of exactly the buildinfo's Installed-Build-Depends
(--list prints them as NAME=VERSION; this is their one reader). A version no
longer served is taken from the packages that earlier systems downloaded
($XDG_CACHE_HOME/duration-adder/clean-system/archives), as the signed lists
they read (lists/ beside them) vouch for it; else it stops, naming them, and
--snapshot adds Debian's snapshot archive at that moment. The hooks unpack
the source archive at PATH (/build), run packaging/make-release there as
root with no network, and bring out its dist/ and its builds' records into
DIR. debrebuild, Debian's rebuilder, runs dpkg-buildpackage on a Debian
source package, which this release, built by make-release with foreign
architectures and Wine, is not: hence this program.
"""

import argparse
import functools
import glob
import os
import re
import shlex
import subprocess
import sys
import tempfile

import debian_archive
from debian_archive import KEYRING, Apt, cache_dir, debian_archives, native_architecture, sha256
from targets import build_depends, debian_release, foreign_architectures

ARCHITECTURES = list(dict.fromkeys([native_architecture()] + foreign_architectures()))
CACHE = cache_dir("clean-system")
# A snapshot's lists are signed but long past their Valid-Until.
SNAPSHOT_SETTINGS = {"Acquire::Check-Valid-Until": "false"}


def fail(message):
    sys.exit(f"clean_system.py: {message}")


def listed(buildinfo):
    """["name=version"] of Installed-Build-Depends in a .buildinfo."""
    with open(buildinfo, encoding="utf-8") as f:
        field = re.search(r"^Installed-Build-Depends:\n((?: .*\n)+)", f.read(), re.M)
    if not field:
        fail(f"{buildinfo} has no Installed-Build-Depends")
    packages = []
    for entry in field.group(1).split(","):
        match = re.fullmatch(r"\s*(\S+) \(= (\S+)\)\s*", entry)
        if not match:
            fail(f"{buildinfo}: not an exact version in Installed-Build-Depends: {entry.strip()}")
        packages.append(f"{match.group(1)}={match.group(2)}")
    return packages


def not_served(packages):
    """The name=version entries that Debian's archive does not list now."""
    apt = Apt(ARCHITECTURES, SNAPSHOT_SETTINGS)
    apt.update("the packages that the buildinfo lists")
    _, _, error = apt.run(["apt-get", "download", "--print-uris", "-q"] + packages)
    missing = {f"{name}={version}" for version, name in
               re.findall(r"Version '([^']+)' for '([^']+)' was not found", error)}
    unknown = re.findall(r"Unable to locate package (\S+)", error)
    return [entry for entry in packages if entry in missing or entry.split("=")[0] in unknown]


@functools.lru_cache(maxsize=None)
def vouched_for(lists):
    """{(name, version, architecture): SHA-256} of every package that a kept
    set of lists names, through apt's chain: the InRelease that Debian's
    keyring signed gives each Packages file's SHA-256, which gives the
    package's."""
    found = {}
    for release in glob.glob(os.path.join(lists, "*_InRelease")):
        result = subprocess.run(["gpgv", "--keyring", KEYRING, "--output", "-", release],
                                capture_output=True)
        sums = re.search(r"^SHA256:\n((?: .*\n)+)", result.stdout.decode(), re.M)
        if result.returncode != 0 or not sums:
            continue
        for digest, index in re.findall(r"^ (\S+) +\d+ (\S+/binary-[^/]+/Packages)$",
                                        sums.group(1), re.M):
            packages = release.removesuffix("InRelease") + index.replace("/", "_")
            if os.path.exists(packages) and sha256(packages) == digest:
                with open(packages, encoding="utf-8") as f:
                    for stanza in f.read().split("\n\n"):
                        fields = dict(re.findall(r"^(\S+): (.*)$", stanza, re.M))
                        found.setdefault((fields.get("Package"), fields.get("Version"),
                                          fields.get("Architecture")), fields.get("SHA256"))
    return found


def from_cache(entry):
    """The path of a kept package for name[:arch]=version that a kept set of
    signed lists vouches for, or None."""
    name, version = entry.split("=", 1)
    name, _, architecture = name.partition(":")
    for path in glob.glob(os.path.join(CACHE, "archives",
                                       f"{name}_{version.replace(':', '%3a')}_*.deb")):
        found = path.removesuffix(".deb").rsplit("_", 1)[1]
        # A name without a qualifier is the machine's architecture's, or all.
        if found not in ([architecture] if architecture else [native_architecture(), "all"]):
            continue
        digest = sha256(path)
        if any(vouched_for(lists).get((name, version, found)) == digest
               for lists in glob.glob(os.path.join(CACHE, "lists", "*"))):
            return path
    return None


def resolve(packages, scratch):
    """The packages for mmdebstrap: each name=version that the archive
    serves, and a checked copy in scratch of each that it no longer does."""
    kept = {entry: from_cache(entry) for entry in not_served(packages)}
    lacking = [entry for entry, path in kept.items() if path is None]
    if lacking:
        fail("neither Debian's archive nor the packages that earlier systems downloaded hold "
             f"these versions that the buildinfo lists: {', '.join(lacking)}. Take them from "
             "Debian's snapshot archive (CONTRIBUTING.md, \"Rebuilding a release\")")
    for entry, path in kept.items():
        subprocess.run(["cp", path, scratch], check=True)
        print(f"clean_system.py: {entry} is no longer in Debian's lists; the copy kept from an "
              "earlier system, checked against the signed lists it came with, is taken")
    return [os.path.join(scratch, os.path.basename(kept[e])) if e in kept else e
            for e in packages]


def make_system(packages, buildinfo, source, build_path, out, scratch):
    cache, q = os.path.join(CACHE, "archives"), shlex.quote
    os.makedirs(cache, exist_ok=True)
    # The lists this system read, kept for a later one: a folder for each
    # set of InRelease files, named by their SHA-256.
    lists = q(os.path.join(CACHE, "lists")) + \
        '/$(cat "$1"/var/lib/apt/lists/*_InRelease | sha256sum | cut -c 1-16)'
    # The cache is shared with the system's apt cache by hard links where
    # the two are on one file system (apt replaces a file, it does not write
    # into one), by copies where they are not.
    archives = '"$1"/var/cache/apt/archives'
    share_in = (f"mkdir -p {archives} && find {q(cache)} -name '*.deb' -exec sh -c "
                f"'cp -l \"$@\" \"$0\" 2>/dev/null || cp \"$@\" \"$0\"' {archives} {{}} +")
    share_out = (f"find {archives} -name '*.deb' -exec sh -c "
                 f"'cp -ln \"$@\" \"$0\" 2>/dev/null || cp -n \"$@\" \"$0\"' {q(cache)} {{}} + && "
                 f"lists={lists} && {{ [ -d \"$lists\" ] || {{ mkdir -p \"$lists.new\" && cp "
                 f"\"$1\"/var/lib/apt/lists/*_InRelease \"$1\"/var/lib/apt/lists/*_Packages "
                 f"\"$lists.new\" && mv \"$lists.new\" \"$lists\"; }}; }}")
    top = os.path.join(build_path, os.path.basename(source).removesuffix(".tar.gz"))
    build = ("unshare --net --mount --pid --fork --mount-proc=\"$1/proc\" chroot \"$1\" "
             "env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin DURATION_ADDER_IN_CLEAN_SYSTEM=1 "
             f"sh -c {q('cd ' + q(top) + ' && exec packaging/make-release')}")
    records = (f"mkdir -p {q(out + '/build')} && cd \"$1\"{q(top + '/build')} && find . "
               "-maxdepth 2 -type f \\( -name duration-adder -o -name duration-adder.exe -o -name "
               "duration-adder.map -o -name THIRD-PARTY-NOTICES -o -name linked-libraries.json "
               f"-o -name '*.log' \\) -exec cp --parents -t {q(out + '/build')} {{}} +")
    command = [
        "mmdebstrap", "--mode=root", "--architectures=" + ",".join(ARCHITECTURES),
        "--skip=essential/unlink", "--setup-hook=" + share_in,
        # A kept package's copy, at the same path inside, where dpkg takes it from.
        f"--setup-hook=mkdir -p \"$1\"{q(scratch)} && cp -a {q(scratch)}/. \"$1\"{q(scratch)}",
        # Only what is asked for, and what it depends on: the same set again
        # from the same lists. The system is thrown away: dpkg need not sync.
        '--aptopt=APT::Install-Recommends "false"', "--dpkgopt=force-unsafe-io"]
    if packages is not None:
        command += ["--variant=custom", "--include=" + ",".join(packages)]
        command += [f'--aptopt={key} "{value}"' for key, value in SNAPSHOT_SETTINGS.items()]
    else:
        command += ["--variant=apt", "--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND="
                    "noninteractive apt-get satisfy -y -q --no-install-recommends "
                    + q(build_depends())]
    command += [
        "--customize-hook=" + share_out,
        f"--customize-hook=mkdir -p \"$1\"{q(build_path)}",
        f"--customize-hook=copy-in {q(source)} " + (f"{q(buildinfo)} " if buildinfo else "")
        + q(build_path),
        f"--customize-hook=chroot \"$1\" tar -xzf "
        f"{q(os.path.join(build_path, os.path.basename(source)))} -C {q(build_path)}",
        "--customize-hook=" + build, "--customize-hook=" + records,
        f"--customize-hook=sync-out {q(top + '/dist')} {q(out + '/dist')}",
        debian_release()[0], "/dev/null"] + [f"deb {archive}" for archive in debian_archives()]
    return subprocess.run(command).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--from-buildinfo")
    parser.add_argument("--list", metavar="BUILDINFO", help="print its packages, NAME=VERSION")
    parser.add_argument("--source", help="the source archive to build")
    parser.add_argument("--out", help="where dist/ and the build records go")
    parser.add_argument("--build-path", default="/build", help="where it is unpacked inside")
    parser.add_argument("--snapshot", help="a moment of Debian's snapshot archive to read too, "
                                           "YYYYMMDDTHHMMSSZ")
    args = parser.parse_args()
    if args.list:
        print("\n".join(listed(args.list)))
        return
    if not args.source or not args.out:
        parser.error("--source and --out are needed")
    if args.snapshot:
        if not re.fullmatch(r"\d{8}T\d{6}Z", args.snapshot):
            fail(f"--snapshot takes a moment as YYYYMMDDTHHMMSSZ, not {args.snapshot}")
        debian_archive.snapshot = args.snapshot
    if os.geteuid() != 0:
        fail("a clean system is made and entered as root")
    scratch = tempfile.mkdtemp(prefix="duration-adder-clean-system-")
    try:
        packages = resolve(listed(args.from_buildinfo), scratch) if args.from_buildinfo else None
        os.makedirs(os.path.join(args.out, "dist"), exist_ok=True)
        status = make_system(packages, args.from_buildinfo and os.path.abspath(args.from_buildinfo),
                             os.path.abspath(args.source), args.build_path,
                             os.path.abspath(args.out), scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch], check=True)
    if status != 0:
        fail("the release could not be built in a fresh system (mmdebstrap's output above says why)")


if __name__ == "__main__":
    main()
