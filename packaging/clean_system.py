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
(--list prints them as NAME=VERSION; this is their one reader). What a
system downloaded is kept
($XDG_CACHE_HOME/duration-adder/clean-system/archives), and the signed lists
that it read, as a mirror whose pool holds those packages (mirrors/). A
later system reads the kept mirrors first, so apt copies each package that
one holds, checked as apt checked it then, and a rebuild finds there a
version that Debian's lists no longer name; --snapshot adds Debian's
snapshot archive at that moment. The hooks unpack the source archive at PATH
(/build), run packaging/make-release there as root with no network, check a
new release's CVEs (check_cves.py), and bring out its dist/ and its builds'
records into DIR. debrebuild, Debian's rebuilder, runs dpkg-buildpackage on
a Debian source package, which this release, built by make-release with
foreign architectures and Wine, is not: hence this program.
"""

import argparse
import glob
import os
import re
import shlex
import subprocess
import sys

from targets import build_depends, debian_release, foreign_architectures

CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                     "duration-adder", "clean-system")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
# Debian's snapshot archive, which keeps every version that Debian's archive
# has served, at a moment YYYYMMDDTHHMMSSZ (--snapshot). Its lists are signed
# but long past their Valid-Until.
SNAPSHOTS = [
    "[check-valid-until=no] http://snapshot.debian.org/archive/debian/{moment}/ {codename} main",
    "[check-valid-until=no] http://snapshot.debian.org/archive/debian-security/{moment}/ "
    "{codename}-security main"]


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


def debian_archives(snapshot):
    """["URI SUITE COMPONENT"] of the release, its -updates and -security
    suites, on the mirrors of the Debian archives that the machine's apt
    lists: a suite of the machine's own release stands for the same suite of
    that one; and the snapshot archive's at that moment, where one is given."""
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


def kept_mirrors():
    """apt sources for the kept sets of lists, each a mirror of its own whose
    pool links the kept packages that it names: apt checks them as it
    checked the mirror they came from, the InRelease by Debian's keyring,
    each Packages file by its SHA-256 there, and each package it copies by
    its SHA-256 in the Packages file. Each is signed, but may be past its
    Valid-Until. One that a stopped system left half made (NAME.new) is not
    read."""
    sources = []
    for place in sorted(glob.glob(os.path.join(CACHE, "mirrors", "[0-9a-f]" * 16, "dists", "*",
                                               "*", ""))):
        mirror, _, suite_component = place.rstrip("/").rpartition("/dists/")
        sources.append(f"deb [signed-by={KEYRING} check-valid-until=no] copy://{mirror} "
                       + suite_component.replace("/", " "))
    return sources


def keep_hook():
    """The hook that keeps what a system read from Debian's mirrors for a
    later one: its packages, in archives/ (by hard links where the two are on
    one file system: apt replaces a file, it does not write into one), and
    its lists, once for each set of InRelease files (mirrors/ and the first
    16 digits of their SHA-256), laid out as the mirror that served them,
    with a pool of hard links to each kept package that they name. The lists
    of a kept mirror, named after its path, start with the _ of its first /:
    a system that read no others keeps no lists."""
    archives, q = os.path.join(CACHE, "archives"), shlex.quote
    # "FILE PLACE" for each package that a Packages file names and archives/
    # holds, its file named as apt names it (an epoch's colon as %3a).
    link_pool = ('FILENAME == "-" { kept[$0]; next } '
                 '/^Package: / { name = $2 } /^Version: / { version = $2 } '
                 '/^Architecture: / { architecture = $2 } '
                 '/^Filename: / { file = name "_" version "_" architecture ".deb"; '
                 'sub(/:/, "%3a", file); if (file in kept) print file, $2 }')
    return (f"mkdir -p {q(archives)} && find \"$1\"/var/cache/apt/archives -name '*.deb' -exec sh -c "
            f"'cp -ln \"$@\" \"$0\" 2>/dev/null || cp -n \"$@\" \"$0\"' {q(archives)} {{}} + && "
            "cd \"$1\"/var/lib/apt/lists && if ls [!_]*_InRelease >/dev/null 2>&1; then "
            f"kept={q(os.path.join(CACHE, 'mirrors'))}/"
            "$(cat [!_]*_InRelease | sha256sum | cut -c 1-16) && if [ ! -d \"$kept\" ]; then "
            "for f in [!_]*_dists_*_InRelease [!_]*_dists_*_Packages; do "
            "p=\"$kept.new/dists/$(echo \"${f#*_dists_}\" | tr _ /)\" && mkdir -p \"${p%/*}\" && "
            "cp \"$f\" \"$p\" || exit 1; done && mv \"$kept.new\" \"$kept\"; fi && "
            f"ls {q(archives)} | awk {q(link_pool)} - [!_]*_dists_*_Packages | "
            "while read -r file place; do mkdir -p \"$kept/${place%/*}\" && "
            f"ln -f {q(archives)}/\"$file\" \"$kept/$place\" || exit 1; done; fi")


def make_system(packages, buildinfo, source, build_path, out, snapshot):
    q = shlex.quote
    # Kept mirrors first: apt takes a package from the first that has it.
    mirrors = kept_mirrors() + [f"deb {archive}" for archive in debian_archives(snapshot)]
    top = os.path.join(build_path, os.path.basename(source).removesuffix(".tar.gz"))
    build = ("unshare --net --mount --pid --fork --mount-proc=\"$1/proc\" chroot \"$1\" "
             "env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin DURATION_ADDER_IN_CLEAN_SYSTEM=1 "
             f"sh -c {q('cd ' + q(top) + ' && exec packaging/make-release')}")
    records = (f"mkdir -p {q(out + '/build')} && cd \"$1\"{q(top + '/build')} && find . "
               "-maxdepth 2 -type f \\( -name duration-adder -o -name duration-adder.exe -o -name "
               "duration-adder.map -o -name THIRD-PARTY-NOTICES -o -name linked-libraries.json "
               f"-o -name '*.log' \\) -exec cp --parents -t {q(out + '/build')} {{}} +")
    # The SBOMs are written from packaging/data/vex.json alone, so that a
    # rebuild years later writes them again; a release is checked against the
    # CVEs that Debian has fixed by its day, with the system's own apt.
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
        # apt runs outside, as mmdebstrap runs it, to read the kept mirrors.
        command += ["--variant=apt", "--customize-hook=env APT_CONFIG=\"$MMDEBSTRAP_APT_CONFIG\" "
                    "DEBIAN_FRONTEND=noninteractive apt-get -o Dir::Bin::dpkg=env -o "
                    "DPkg::Options::=--unset=TMPDIR -o DPkg::Options::=--unset=APT_CONFIG -o "
                    "DPkg::Options::=dpkg -o "
                    "DPkg::Chroot-Directory=\"$1\" satisfy -y -q --no-install-recommends "
                    + q(build_depends())]
    command += [
        "--customize-hook=" + keep_hook(),
        f"--customize-hook=mkdir -p \"$1\"{q(build_path)}",
        f"--customize-hook=copy-in {q(source)} " + (f"{q(buildinfo)} " if buildinfo else "")
        + q(build_path),
        f"--customize-hook=chroot \"$1\" tar -xzf "
        f"{q(os.path.join(build_path, os.path.basename(source)))} -C {q(build_path)}",
        "--customize-hook=" + build, "--customize-hook=" + records, *after_build,
        f"--customize-hook=sync-out {q(top + '/dist')} {q(out + '/dist')}",
        debian_release()[0], "/dev/null"] + mirrors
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
             "why" + (". Where apt found no version that the buildinfo lists, neither Debian's "
                      "archive nor the lists kept from earlier systems hold it: take it from "
                      "Debian's snapshot archive (CONTRIBUTING.md, \"Rebuilding a release\")"
                      if packages else ""))


if __name__ == "__main__":
    main()
