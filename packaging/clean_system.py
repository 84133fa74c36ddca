#!/usr/bin/env python3
"""Run a command in a fresh Debian system made for it, and throw the system away.

    clean_system.py --build-depends FILE --tree DIR -- COMMAND...
    clean_system.py --from-buildinfo FILE --tree DIR -- COMMAND...

The system is made with mmdebstrap, from the Debian archives that the
machine's apt uses (its lists name them), for the machine's release and
architecture with i386 added (Wine's 32-bit half). It holds either the
essential packages, apt and the packages that --build-depends FILE declares
in the form of Debian's Build-Depends (installed with apt-get satisfy, at
the versions the archive serves now), or exactly the packages that
Installed-Build-Depends of --from-buildinfo FILE lists, each at its version:
where a version cannot be had, it stops first and names them all.

COMMAND runs as root in DIR, which is the same folder inside as outside, with
/proc, /dev and the machine's resolv.conf mounted and a cache folder of its
own at ~/.cache/duration-adder (the pinned glibc's), in mount and process
namespaces of its own: whatever happens, the mounts go with them, and so
does every process that COMMAND leaves behind. The packages that mmdebstrap
downloads are kept in $XDG_CACHE_HOME/duration-adder/clean-system (~/.cache
by default), so that the next system downloads only what is new.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from pinned_glibc import Apt, cache_dir, debian_archives

ARCHITECTURES = ["amd64", "i386"]
# A system made from a buildinfo may take old versions from a snapshot of
# Debian's archive, whose lists are signed but long past their Valid-Until.
SNAPSHOT_SETTINGS = {"Acquire::Check-Valid-Until": "false"}


def fail(message):
    sys.exit(f"clean_system.py: {message}")


def codename():
    with open("/etc/os-release", encoding="utf-8") as f:
        found = re.search(r"^VERSION_CODENAME=(\S+)$", f.read(), re.M)
    if not found:
        fail("/etc/os-release names no release (VERSION_CODENAME)")
    return found.group(1)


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


def make_system(root, packages=None, build_depends=None):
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
    command = [
        "mmdebstrap", "--mode=root", "--architectures=" + ",".join(ARCHITECTURES),
        "--skip=essential/unlink", "--skip=cleanup/apt/lists", "--setup-hook=" + share_in,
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
    command += ["--customize-hook=" + share_out, codename(), root] + [
        f"deb {archive}" for archive in debian_archives()]
    if subprocess.run(command).returncode != 0:
        fail("mmdebstrap could not make the system")


def run_inside(root, tree, words):
    """Runs words in tree inside the system; returns its exit status."""
    glibc_cache = cache_dir()
    os.makedirs(glibc_cache, exist_ok=True)
    inner_cache = cache_dir(base="/root/.cache")  # HOME is /root inside
    for folder in (tree, inner_cache):
        os.makedirs(root + folder, exist_ok=True)
    mounts = [
        f"mount -t proc proc {shlex.quote(root + '/proc')}",
        f"mount --rbind /dev {shlex.quote(root + '/dev')}",
        f"mount --bind {shlex.quote(tree)} {shlex.quote(root + tree)}",
        f"mount --bind {shlex.quote(glibc_cache)} {shlex.quote(root + inner_cache)}",
        f"touch {shlex.quote(root + '/etc/resolv.conf')}",
        f"mount --bind /etc/resolv.conf {shlex.quote(root + '/etc/resolv.conf')}",
    ]
    inner = (f"cd {shlex.quote(tree)} && exec " + " ".join(shlex.quote(w) for w in words))
    script = " && ".join(mounts) + (
        f" && exec chroot {shlex.quote(root)} env -i HOME=/root "
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "
        f"sh -c {shlex.quote(inner)}")
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                           "sh", "-ec", script]).returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    packages = parser.add_mutually_exclusive_group(required=True)
    packages.add_argument("--build-depends")
    packages.add_argument("--from-buildinfo")
    parser.add_argument("--tree", required=True)
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    if os.geteuid() != 0:
        fail("a clean system is made and entered as root")
    tree = os.path.realpath(args.tree)

    listed_packages = None
    if args.from_buildinfo:
        listed_packages = listed(args.from_buildinfo)
        require_served(listed_packages)
    root = tempfile.mkdtemp(prefix="duration-adder-system.")
    # apt downloads as its own user, which must reach the system's folders.
    os.chmod(root, 0o755)
    try:
        if listed_packages is not None:
            make_system(root, packages=listed_packages)
        else:
            make_system(root, build_depends=declared(args.build_depends))
        status = run_inside(root, tree, args.command)
    finally:
        # The mounts were the namespace's and went with it, so nothing outside
        # the system is below its root any more; should one be left all the
        # same, the system is left too, rather than anything outside deleted.
        with open("/proc/self/mountinfo", encoding="utf-8") as f:
            mount_points = [line.split()[4] for line in f]
        left = [point for point in mount_points if point.startswith(root + "/")]
        if left:
            fail(f"{root} is left in place, since these are still mounted below it: "
                 + " ".join(left))
        shutil.rmtree(root)
    sys.exit(status)


if __name__ == "__main__":
    main()
