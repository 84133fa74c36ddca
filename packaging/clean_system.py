#!/usr/bin/env python3
"""Build a release from its source archive in a fresh Debian system made for it.

    clean_system.py --build-depends FILE --source ARCHIVE --out DIR [--build-path PATH]
    clean_system.py --from-buildinfo FILE --source ARCHIVE --out DIR [--build-path PATH]

The system is made with mmdebstrap, of the Debian release that
packaging/debian-release names, from the mirrors that the machine's apt uses
(its lists name them), for the machine's architecture with i386 added
(Wine's 32-bit half). It holds either the essential packages, apt and the
packages that --build-depends FILE declares in the form of Debian's Build-
Depends (installed with apt-get satisfy, at the versions the archive serves
now), or exactly the packages that Installed-Build-Depends of --from-
buildinfo FILE lists, each at its version: where a version cannot be had, it
stops first and names them all. mmdebstrap's hooks bring in the source
archive, unpacked at PATH (/build by default), and the pinned glibc's
packages and source from this machine's cache (packaging/pinned_glibc.py
fetches them first, where they are not there yet, from the lock of the tree
this program is in), then run packaging/make-release there as root, in
network, mount and process namespaces of its own: no network, and no process
left behind. They bring out its dist/ into DIR/dist, and into DIR/build the
logs, link maps, notices, records of what is linked, and tested programs of
its builds; then the system is thrown away (mmdebstrap's target is
/dev/null). The packages that mmdebstrap downloads are kept in
$XDG_CACHE_HOME/duration-adder/clean-system (~/.cache by default), so that
the next system downloads only what is new. A system made from a buildinfo
also gets that buildinfo beside the source archive, so that make-release
names it in the SBOMs, as the release did.

debrebuild, the standard tool that reads a buildinfo's package list, builds
a Debian source package with dpkg-buildpackage; this release is built from
its own source archive by make-release, with the pinned glibc from a cache
and Wine's 32-bit half beside it, which debrebuild has no way to take. So
this is a program of its own: mmdebstrap makes the system, apt is asked
whether each listed version is served, and the hooks do the rest.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys

from pinned_glibc import ARCHITECTURES as GLIBC_ARCHITECTURES
from pinned_glibc import Apt, cache_dir, debian_archives, fetch_packages, fetch_source, read_lock
from targets import debian_release

ARCHITECTURES = ["amd64", "i386"]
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


def require_served(packages):
    """Fails, naming each, where a name=version is not in Debian's archive."""
    apt = Apt(SNAPSHOT_SETTINGS)
    apt.update("the packages that the buildinfo lists")
    _, _, error = apt.run(["apt-get", "download", "--print-uris", "-q"] + packages)
    missing = re.findall(r"Version '([^']+)' for '([^']+)' was not found", error)
    missing += [(None, name) for name in
                re.findall(r"Unable to locate package (\S+)", error)]
    if missing:
        names = ", ".join(f"{name} {version}" if version else name for version, name in missing)
        fail(f"Debian's archive does not serve these versions that the buildinfo lists: {names}."
             " Take them from Debian's snapshot archive (CONTRIBUTING.md, \"Rebuilding a"
             " release\")")


def make_system(build_depends, packages, buildinfo, source, build_path, out):
    cache = os.path.join(cache_dir("clean-system"), "archives")
    os.makedirs(cache, exist_ok=True)
    # The cache is shared with the system's apt cache by hard links where the
    # two are on one file system (apt replaces a file, it does not write into
    # one), and by copies where they are not.
    archives = '"$1"/var/cache/apt/archives'
    share_in = (f"mkdir -p {archives} && find {shlex.quote(cache)} -name '*.deb' -exec sh -c "
                f"'cp -l \"$@\" \"$0\" 2>/dev/null || cp \"$@\" \"$0\"' {archives} {{}} +")
    share_out = (f"find {archives} -name '*.deb' -exec sh -c "
                 f"'cp -ln \"$@\" \"$0\" 2>/dev/null || cp -n \"$@\" \"$0\"' "
                 f"{shlex.quote(cache)} {{}} +")
    top = os.path.join(build_path, os.path.basename(source).removesuffix(".tar.gz"))
    inner_cache = "/root/.cache/duration-adder/glibc"
    glibc = cache_dir()
    build = ("unshare --net --mount --pid --fork --mount-proc=\"$1/proc\" chroot \"$1\" "
             "env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin "
             f"sh -c {shlex.quote('cd ' + shlex.quote(top) + ' && exec packaging/make-release')}")
    records = (f"mkdir -p {shlex.quote(out + '/build')} && cd \"$1\"{shlex.quote(top + '/build')} "
               "&& find . -maxdepth 2 -type f \\( -name duration-adder -o -name duration-adder.exe "
               "-o -name duration-adder.map -o -name THIRD-PARTY-NOTICES -o -name linked-libraries.json "
               "-o -name '*.log' \\) "
               f"-exec cp --parents -t {shlex.quote(out + '/build')} {{}} +")
    command = [
        "mmdebstrap", "--mode=root", "--architectures=" + ",".join(ARCHITECTURES),
        "--skip=essential/unlink", "--setup-hook=" + share_in,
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
        f"--customize-hook=mkdir -p \"$1\"{shlex.quote(build_path)} \"$1\"{inner_cache}",
        f"--customize-hook=copy-in {shlex.quote(source)} "
        + (f"{shlex.quote(buildinfo)} " if buildinfo else "") + shlex.quote(build_path),
        f"--customize-hook=chroot \"$1\" tar -xzf "
        f"{shlex.quote(os.path.join(build_path, os.path.basename(source)))} -C {shlex.quote(build_path)}",
        f"--customize-hook=copy-in {shlex.quote(glibc + '/packages')} "
        f"{shlex.quote(glibc + '/source')} {inner_cache}",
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
    args = parser.parse_args()
    if os.geteuid() != 0:
        fail("a clean system is made and entered as root")
    listed_packages = None
    if args.from_buildinfo:
        listed_packages = listed(args.from_buildinfo)
        require_served(listed_packages)
    # The pinned glibc comes from this machine's cache, fetched first where
    # it is not there yet: a version that cannot be had stops it here.
    lock, apt = read_lock(), Apt()
    fetch_packages(lock, apt, GLIBC_ARCHITECTURES)
    fetch_source(lock, apt)
    build_depends = declared(args.build_depends) if args.build_depends else None
    os.makedirs(os.path.join(args.out, "dist"), exist_ok=True)
    buildinfo = os.path.abspath(args.from_buildinfo) if args.from_buildinfo else None
    status = make_system(build_depends, listed_packages, buildinfo, os.path.abspath(args.source),
                         args.build_path, os.path.abspath(args.out))
    if status != 0:
        fail("the release could not be built in a fresh system (mmdebstrap's output above says why)")


if __name__ == "__main__":
    main()
