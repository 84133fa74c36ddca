#!/usr/bin/env python3
"""Build a release from its source archive in a fresh Debian system made for it.

    clean_system.py --build-depends FILE --source ARCHIVE --out DIR [--build-path PATH]
    clean_system.py --from-buildinfo FILE --source ARCHIVE --out DIR [--build-path PATH]
                    [--snapshot YYYYMMDDTHHMMSSZ]

The system is made with mmdebstrap, of the Debian release that
packaging/data/debian-release names, from the mirrors that the machine's apt
uses (its lists name them), for the machine's architecture with i386 added
(Wine's 32-bit half) and the architecture of every released Linux target
(packaging/data/targets), whose C library it installs. It holds either the
essential packages, apt and the packages that --build-depends FILE declares
in the form of Debian's Build-Depends (installed with apt-get satisfy, at
the versions the archive serves now), or exactly the packages that
Installed-Build-Depends of --from-buildinfo FILE lists, each at its version.
A listed version that the archive's lists no longer name (an update has
replaced it since) is taken from the packages that an earlier system
downloaded, each checked as apt checked it then: against the signed lists
that that system read, which are kept beside them; where a version can be
had neither way, it stops first and names them all; then --snapshot adds
Debian's snapshot archive at that moment (the buildinfo's Build-Date, in
UTC) to the archives that this program's own apt and mmdebstrap read,
leaving the machine's apt sources as they are. mmdebstrap's hooks bring
in the source archive, unpacked at PATH (/build by default), then run
packaging/make-release there as root, in network, mount and process
namespaces of its own: no network, and no process left behind. They bring
out its dist/ into DIR/dist, and into DIR/build the logs, link maps,
notices, records of what is linked, and tested programs of its builds; then the system is thrown away (mmdebstrap's target is
/dev/null). The packages that mmdebstrap downloads are kept in
$XDG_CACHE_HOME/duration-adder/clean-system/archives (~/.cache by default),
so that the next system downloads only what is new, and the lists it read
(each suite's signed InRelease and its Packages files) in lists/ beside
them, one folder for each set of lists. A system made from a buildinfo
also gets that buildinfo beside the source archive, so that make-release
names it in the SBOMs, as the release did.

debrebuild, the standard tool that reads a buildinfo's package list, builds
a Debian source package with dpkg-buildpackage; this release is built from
its own source archive by make-release, with foreign architectures and
Wine's 32-bit half beside it, which debrebuild has no way to take. So this
is a program of its own: mmdebstrap makes the system, apt is asked whether
each listed version is served, gpgv checks the kept lists, and the hooks do
the rest.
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
from debian_archive import KEYRING, Apt, cache_dir, debian_archives, sha256
from targets import debian_release, released_linux_architectures

# The machine's, Wine's 32-bit half, and every released Linux program's.
ARCHITECTURES = list(dict.fromkeys(["amd64", "i386"] + released_linux_architectures()))
CACHE = cache_dir("clean-system")
# A system made from a buildinfo may take old versions from a snapshot of
# Debian's archive, whose lists are signed but long past their Valid-Until.
SNAPSHOT_SETTINGS = {"Acquire::Check-Valid-Until": "false"}


def fail(message):
    sys.exit(f"clean_system.py: {message}")


def declared(path):
    """The Build-Depends of a file of them, comments left out."""
    with open(path, encoding="utf-8") as f:
        text = " ".join(line.strip() for line in f if not line.startswith("#"))
    return text.strip().rstrip(",")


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
    missing |= {entry for entry in packages
                if entry.split("=")[0] in re.findall(r"Unable to locate package (\S+)", error)}
    return [entry for entry in packages if entry in missing]


def signed_text(path):
    """The text that a clear-signed file holds, where Debian's keyring signed it."""
    result = subprocess.run(["gpgv", "--keyring", KEYRING, "--output", "-", path],
                            capture_output=True)
    return result.stdout.decode() if result.returncode == 0 else None


@functools.lru_cache(maxsize=None)
def vouched_for(lists):
    """{(name, version, architecture): SHA-256} of every package that a kept
    set of lists names, through the chain that apt follows: the signed
    InRelease gives each Packages file's SHA-256, which gives the package's.
    Each set is read once, however many packages are looked up in it."""
    found = {}
    for release in glob.glob(os.path.join(lists, "*_InRelease")):
        text = signed_text(release)
        if text is None:
            continue
        prefix = release.removesuffix("InRelease")
        sums = re.search(r"^SHA256:\n((?: .*\n)+)", text, re.M)
        for digest, _, index in re.findall(r"^ (\S+) +(\d+) (\S+/binary-[^/]+/Packages)$",
                                           sums.group(1) if sums else "", re.M):
            packages = prefix + index.replace("/", "_")
            if not os.path.exists(packages) or sha256(packages) != digest:
                continue
            with open(packages, encoding="utf-8") as f:
                for stanza in f.read().split("\n\n"):
                    fields = dict(re.findall(r"^(\S+): (.*)$", stanza, re.M))
                    key = (fields.get("Package"), fields.get("Version"), fields.get("Architecture"))
                    found.setdefault(key, fields.get("SHA256"))
    return found


def from_cache(entry):
    """The path of a kept package for a name=version (name:arch=version), and
    None where none is kept that a kept set of signed lists vouches for."""
    name, version = entry.split("=", 1)
    name, _, architecture = name.partition(":")
    archive_version = version.replace(":", "%3a")
    for path in glob.glob(os.path.join(CACHE, "archives", f"{name}_{archive_version}_*.deb")):
        found = path.removesuffix(".deb").rsplit("_", 1)[1]
        # A name without a qualifier is the machine's architecture's, or all.
        if found not in ([architecture] if architecture else [ARCHITECTURES[0], "all"]):
            continue
        digest = sha256(path)
        for lists in glob.glob(os.path.join(CACHE, "lists", "*")):
            if vouched_for(lists).get((name, version, found)) == digest:
                return path
    return None


def resolve(packages, scratch):
    """The packages for mmdebstrap: each name=version that the archive
    serves, and the path of a checked copy of each that it no longer does,
    in scratch; fails, naming them, where some can be had neither way."""
    missing = not_served(packages)
    kept = {entry: from_cache(entry) for entry in missing}
    lacking = [entry for entry, path in kept.items() if path is None]
    if lacking:
        fail("neither Debian's archive nor the packages that earlier systems downloaded hold "
             f"these versions that the buildinfo lists: {', '.join(lacking)}. Take them from "
             "Debian's snapshot archive (CONTRIBUTING.md, \"Rebuilding a release\")")
    resolved = []
    for entry in packages:
        if entry in kept:
            copy = os.path.join(scratch, os.path.basename(kept[entry]))
            subprocess.run(["cp", kept[entry], copy], check=True)
            print(f"clean_system.py: {entry} is no longer in Debian's lists; the copy kept "
                  "from an earlier system, checked against the signed lists it came with, "
                  "is taken")
            resolved.append(copy)
        else:
            resolved.append(entry)
    return resolved


def make_system(build_depends, packages, buildinfo, source, build_path, out, scratch):
    cache = os.path.join(CACHE, "archives")
    os.makedirs(cache, exist_ok=True)
    # The lists this system reads, signed, kept for a later system that
    # needs a version they name and the archive's lists no longer do: one
    # folder for each set of InRelease files, named by their SHA-256, so that
    # systems made from the same lists keep them once.
    lists = shlex.quote(os.path.join(CACHE, "lists")) + "/$(cat \"$1\"/var/lib/apt/lists/*_InRelease | sha256sum | cut -c 1-16)"
    # The cache is shared with the system's apt cache by hard links where the
    # two are on one file system (apt replaces a file, it does not write into
    # one), and by copies where they are not.
    archives = '"$1"/var/cache/apt/archives'
    share_in = (f"mkdir -p {archives} && find {shlex.quote(cache)} -name '*.deb' -exec sh -c "
                f"'cp -l \"$@\" \"$0\" 2>/dev/null || cp \"$@\" \"$0\"' {archives} {{}} +")
    share_out = (f"find {archives} -name '*.deb' -exec sh -c "
                 f"'cp -ln \"$@\" \"$0\" 2>/dev/null || cp -n \"$@\" \"$0\"' "
                 f"{shlex.quote(cache)} {{}} + && lists={lists} && "
                 f"{{ [ -d \"$lists\" ] || {{ mkdir -p \"$lists.new\" && cp \"$1\"/var/lib/apt/lists/*_InRelease "
                 f"\"$1\"/var/lib/apt/lists/*_Packages \"$lists.new\" && mv \"$lists.new\" \"$lists\"; }}; }}")
    # A kept package's copy in scratch, at the same path inside, where dpkg
    # takes it from.
    bring_scratch = f"mkdir -p \"$1\"{shlex.quote(scratch)} && cp -a {shlex.quote(scratch)}/. \"$1\"{shlex.quote(scratch)}"
    top = os.path.join(build_path, os.path.basename(source).removesuffix(".tar.gz"))
    build = ("unshare --net --mount --pid --fork --mount-proc=\"$1/proc\" chroot \"$1\" "
             "env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin DURATION_ADDER_IN_CLEAN_SYSTEM=1 "
             f"sh -c {shlex.quote('cd ' + shlex.quote(top) + ' && exec packaging/make-release')}")
    records = (f"mkdir -p {shlex.quote(out + '/build')} && cd \"$1\"{shlex.quote(top + '/build')} "
               "&& find . -maxdepth 2 -type f \\( -name duration-adder -o -name duration-adder.exe "
               "-o -name duration-adder.map -o -name THIRD-PARTY-NOTICES -o -name linked-libraries.json "
               "-o -name '*.log' \\) "
               f"-exec cp --parents -t {shlex.quote(out + '/build')} {{}} +")
    command = [
        "mmdebstrap", "--mode=root", "--architectures=" + ",".join(ARCHITECTURES),
        "--skip=essential/unlink", "--setup-hook=" + share_in, "--setup-hook=" + bring_scratch,
        # Only what is asked for, and what it depends on: the same set again
        # from the same list. The system is thrown away, so dpkg need not sync.
        '--aptopt=APT::Install-Recommends "false"', "--dpkgopt=force-unsafe-io",
    ]
    if packages is not None:
        command += ["--variant=custom", "--include=" + ",".join(packages)]
        command += [f'--aptopt={key} "{value}"' for key, value in SNAPSHOT_SETTINGS.items()]
    else:
        command += ["--variant=apt", "--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND="
                    "noninteractive apt-get satisfy -y -q --no-install-recommends " + shlex.quote(build_depends)]
    command += [
        "--customize-hook=" + share_out,
        f"--customize-hook=mkdir -p \"$1\"{shlex.quote(build_path)}",
        f"--customize-hook=copy-in {shlex.quote(source)} "
        + (f"{shlex.quote(buildinfo)} " if buildinfo else "") + shlex.quote(build_path),
        f"--customize-hook=chroot \"$1\" tar -xzf "
        f"{shlex.quote(os.path.join(build_path, os.path.basename(source)))} -C {shlex.quote(build_path)}",
        "--customize-hook=" + build,
        "--customize-hook=" + records,
        f"--customize-hook=sync-out {shlex.quote(top + '/dist')} {shlex.quote(out + '/dist')}",
        debian_release()[0], "/dev/null"] + [f"deb {archive}" for archive in debian_archives()]
    return subprocess.run(command).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    packages = parser.add_mutually_exclusive_group(required=True)
    packages.add_argument("--build-depends")
    packages.add_argument("--from-buildinfo")
    parser.add_argument("--source", required=True, help="the source archive to build")
    parser.add_argument("--out", required=True, help="where dist/ and the build records go")
    parser.add_argument("--build-path", default="/build", help="where it is unpacked inside")
    parser.add_argument("--snapshot", help="a moment of Debian's snapshot archive to read too, "
                                           "YYYYMMDDTHHMMSSZ")
    args = parser.parse_args()
    if args.snapshot:
        if not re.fullmatch(r"\d{8}T\d{6}Z", args.snapshot):
            fail(f"--snapshot takes a moment as YYYYMMDDTHHMMSSZ, not {args.snapshot}")
        debian_archive.snapshot = args.snapshot
    if os.geteuid() != 0:
        fail("a clean system is made and entered as root")
    scratch = tempfile.mkdtemp(prefix="duration-adder-clean-system-")
    try:
        listed_packages = None
        if args.from_buildinfo:
            listed_packages = resolve(listed(args.from_buildinfo), scratch)
        build_depends = declared(args.build_depends) if args.build_depends else None
        os.makedirs(os.path.join(args.out, "dist"), exist_ok=True)
        buildinfo = os.path.abspath(args.from_buildinfo) if args.from_buildinfo else None
        status = make_system(build_depends, listed_packages, buildinfo,
                             os.path.abspath(args.source), args.build_path,
                             os.path.abspath(args.out), scratch)
    finally:
        subprocess.run(["rm", "-rf", scratch], check=True)
    if status != 0:
        fail("the release could not be built in a fresh system (mmdebstrap's output above says why)")


if __name__ == "__main__":
    main()
