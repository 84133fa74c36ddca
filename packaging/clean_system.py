#!/usr/bin/env python3
"""Build a release from its source archive in a fresh Debian system made for it.

    clean_system.py --source ARCHIVE --out DIR [--build-path PATH]
    clean_system.py --from-buildinfo FILE --source ARCHIVE --out DIR [--build-path PATH]
                    [--snapshot YYYYMMDDTHHMMSSZ]
    clean_system.py --list FILE

mmdebstrap makes the system of packaging/data/debian-release, from Debian's
mirrors as it names them for that release (its -updates and -security suites
too): of the essential packages, apt and build-depends, at the versions
served now, or of exactly a buildinfo's Installed-Build-Depends (--list
prints them as NAME=VERSION; this is their one reader). Its hooks unpack the
source archive at PATH (/build), run packaging/make-release there with no
network, and bring out its dist/ and its builds' records into DIR.
debrebuild, Debian's rebuilder, runs dpkg-buildpackage on a Debian source
package, which this release, built by make-release with foreign
architectures and Wine, is not: hence this program.
"""

import argparse
import os
import re
import shlex
import subprocess
import sys

from targets import build_depends, debian_release, foreign_architectures

# Debian's snapshot archive, which keeps every version that Debian's archive
# has served, at a moment YYYYMMDDTHHMMSSZ (--snapshot): there, every version
# that a buildinfo of that moment lists. Its lists are signed but long past
# their Valid-Until.
SNAPSHOT = ("deb [check-valid-until=no] http://snapshot.debian.org/archive/{archive}/{moment}/ "
            "{suite} main")
SNAPSHOT_SUITES = [("debian", ""), ("debian", "-updates"), ("debian-security", "-security")]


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


def architectures():
    """The machine's Debian architecture, then those that build-depends names."""
    native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                            check=True).stdout.strip()
    return list(dict.fromkeys([native] + foreign_architectures()))


def make_system(packages, buildinfo, source, build_path, out, snapshot):
    q, codename = shlex.quote, debian_release()[0]
    top = os.path.join(build_path, os.path.basename(source).removesuffix(".tar.gz"))
    build = ("unshare --net --mount --pid --fork --mount-proc=\"$1/proc\" chroot \"$1\" "
             "env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin "
             f"sh -c {q('cd ' + q(top) + ' && exec packaging/make-release')}")
    records = (f"mkdir -p {q(out + '/build')} && cd \"$1\"{q(top + '/build')} && find . "
               "-maxdepth 2 -type f \\( -name duration-adder -o -name duration-adder.exe -o -name "
               "duration-adder.map -o -name THIRD-PARTY-NOTICES -o -name linked-libraries.json "
               f"-o -name '*.log' \\) -exec cp --parents -t {q(out + '/build')} {{}} +")
    # The SBOMs are written from packaging/data/vex.json alone, so that a
    # rebuild years later writes them again; a release is checked against the
    # CVEs that Debian has fixed by its day: the changelogs the system installed.
    check_cves = q("cd " + q(top) + " && exec /usr/bin/python3 packaging/check_cves.py "
                   "build/package-*/linked-libraries.json")
    after_build = [] if packages is not None else [
        f"--customize-hook=chroot \"$1\" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "
        f"sh -c {check_cves}"]
    command = [
        "mmdebstrap", "--mode=root", "--architectures=" + ",".join(architectures()),
        "--skip=essential/unlink",
        # Only what is asked for, and what it depends on: the same set again
        # from the same lists. The system is thrown away: dpkg need not sync.
        '--aptopt=APT::Install-Recommends "false"', "--dpkgopt=force-unsafe-io"]
    if packages is not None:
        command += ["--variant=custom", "--include=" + ",".join(packages)]
    else:
        command += ["--variant=apt", "--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND="
                    "noninteractive apt-get satisfy -y -q --no-install-recommends "
                    + q(build_depends())]
    command += [
        f"--customize-hook=mkdir -p \"$1\"{q(build_path)}",
        f"--customize-hook=copy-in {q(source)} " + (f"{q(buildinfo)} " if buildinfo else "")
        + q(build_path),
        f"--customize-hook=chroot \"$1\" tar -xzf "
        f"{q(os.path.join(build_path, os.path.basename(source)))} -C {q(build_path)}",
        "--customize-hook=" + build, "--customize-hook=" + records, *after_build,
        f"--customize-hook=sync-out {q(top + '/dist')} {q(out + '/dist')}",
        codename, "/dev/null"]
    if snapshot:
        command += [SNAPSHOT.format(archive=archive, moment=snapshot, suite=codename + suffix)
                    for archive, suffix in SNAPSHOT_SUITES]
    return subprocess.run(command).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--from-buildinfo")
    parser.add_argument("--list", metavar="BUILDINFO", help="print its packages, NAME=VERSION")
    parser.add_argument("--source", help="the source archive to build")
    parser.add_argument("--out", help="where dist/ and the build records go")
    parser.add_argument("--build-path", default="/build", help="where it is unpacked inside")
    parser.add_argument("--snapshot", help="a moment of Debian's snapshot archive to read in "
                                           "place of Debian's mirrors, YYYYMMDDTHHMMSSZ")
    args = parser.parse_args()
    if args.list:
        print("\n".join(listed(args.list)))
        return
    if not args.source or not args.out:
        parser.error("--source and --out are needed")
    if args.snapshot and not re.fullmatch(r"\d{8}T\d{6}Z", args.snapshot):
        fail(f"--snapshot takes a moment as YYYYMMDDTHHMMSSZ, not {args.snapshot}")
    if os.geteuid() != 0:
        fail("a clean system is made and entered as root")
    packages = listed(args.from_buildinfo) if args.from_buildinfo else None
    os.makedirs(os.path.join(args.out, "dist"), exist_ok=True)
    if make_system(packages, args.from_buildinfo and os.path.abspath(args.from_buildinfo),
                   os.path.abspath(args.source), args.build_path, os.path.abspath(args.out),
                   args.snapshot):
        fail("the release could not be made in a fresh system: mmdebstrap's output above says "
             "why" + (". Where apt found no version that the buildinfo lists, Debian's archive "
                      "no longer holds it: take it from Debian's snapshot archive "
                      "(CONTRIBUTING.md, \"Rebuilding a release\")" if packages else ""))


if __name__ == "__main__":
    main()
