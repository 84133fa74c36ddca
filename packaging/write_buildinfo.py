#!/usr/bin/env python3
"""Write the release's .buildinfo: what is needed to build its packages again.

    write_buildinfo.py --version V --commit C --build-dir NAME=DIR [--build-dir NAME=DIR]...
        [--environment NAME]... --output FILE PACKAGE...

It is Debian's .buildinfo (deb-buildinfo(5)) for a build that makes more
than Debian packages, which is why no Debian tool writes it.
dpkg-genbuildinfo, tried on packaging/data/debian/control with a
Build-Depends added and a list of the release's files, falls short in three
ways: it lists as Installed-Build-Depends only what those Build-Depends pull
in, its Environment is a fixed list of its own, and it has no option that adds a
field, so no place for the commit or the compilers of each target.
Installed-Build-Depends is every package installed on the system that built
the release, whatever its selection state, the essential ones included, each
at its version, with the architecture of those of a foreign one: a rebuilder
who installs exactly those gets the same bytes. Build-Tainted-By is what
dpkg's own vendor hook finds, as dpkg-genbuildinfo writes it; Environment
gives each variable named with its value here. Compilers names each build's
compiler by its real path and package (and the Windows build's resource
preprocessor), since Debian's alternatives may point a plain name at
another. The Linux programs' C library is among the installed packages, the
libc6-dev of each architecture. Build-Date is when the file was written.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

from describe_linked_libraries import owners, toolchain

NATIVE_ARCHITECTURE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                     text=True, check=True).stdout.strip()


def fail(message):
    sys.exit(f"write_buildinfo.py: {message}")


def installed_packages():
    """{package: version} of every package installed here, with the native
    architecture's qualifier left off."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${binary:Package}\t"
                             "${Version}\n"], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-query cannot list the installed packages: {result.stderr.strip()}")
    versions = {}
    for line in result.stdout.splitlines():
        status, name, version = line.split("\t")
        # The second letter is the package's state; the first, what was
        # asked of it (install, hold, remove...), does not change what is there.
        if status[1:2] == "i":
            versions[name.removesuffix(":" + NATIVE_ARCHITECTURE)] = version
    return versions


def build_tainted_by():
    """The reason tags of Build-Tainted-By, from dpkg's own vendor hook."""
    result = subprocess.run(["perl", "-MDpkg::Vendor=run_vendor_hook", "-e",
                             'print join(" ", run_vendor_hook("build-tainted-by"))'],
                            capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg's vendor hook cannot say what taints the build: {result.stderr.strip()}")
    return result.stdout.split()


def checksum_fields(files):
    """The lines of Checksums-Md5, Checksums-Sha1 and Checksums-Sha256, each
    file read once."""
    contents = {}
    for path in sorted(files, key=os.path.basename):
        with open(path, "rb") as f:
            contents[os.path.basename(path)] = f.read()
    lines = []
    for field, algorithm in (("Md5", "md5"), ("Sha1", "sha1"), ("Sha256", "sha256")):
        lines.append(f"Checksums-{field}:")
        lines += [f" {hashlib.new(algorithm, data).hexdigest()} {len(data)} {name}"
                  for name, data in contents.items()]
    return lines


def real_path(program):
    """The file that a program's name leads to, found on PATH unless it is a path."""
    return os.path.realpath(shutil.which(program) or program)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--build-dir", action="append", required=True, metavar="NAME=DIR")
    parser.add_argument("--environment", action="append", default=[], metavar="NAME")
    parser.add_argument("--output", required=True)
    parser.add_argument("packages", nargs="+")
    args = parser.parse_args()

    # (what, the real path of the program)
    programs = []
    for entry in args.build_dir:
        name, _, build_dir = entry.partition("=")
        tools = toolchain(build_dir)
        programs.append((name, real_path(tools["compiler"])))
        if tools.get("resource-preprocessor"):
            programs.append((f"{name} resource preprocessor",
                             real_path(tools["resource-preprocessor"])))
    holders = owners(sorted({path for _, path in programs}))
    versions = installed_packages()

    architectures = sorted({re.sub(r"^.*_([^_.]+)\.deb$", r"\1", os.path.basename(p))
                            for p in args.packages if p.endswith(".deb")})
    lines = [
        "Format: 1.0",
        "Source: duration-adder",
        "Binary: duration-adder",
        f"Architecture: {' '.join(architectures)}",
        f"Version: {args.version}",
        *checksum_fields(args.packages),
        f"Build-Architecture: {NATIVE_ARCHITECTURE}",
        "Build-Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime()),
    ]
    tainted = build_tainted_by()
    if tainted:
        lines += ["Build-Tainted-By:", *(f" {tag}" for tag in tainted)]
    lines.append("Installed-Build-Depends:")
    depends = [f" {name} (= {version})" for name, version in sorted(versions.items())]
    lines += [line + "," for line in depends[:-1]] + depends[-1:]
    lines += [
        "Environment:",
        *(f' {name}="{os.environ[name]}"' for name in sorted(args.environment)),
        f"Commit: {args.commit}",
        "Compilers:",
    ]
    for name, program in programs:
        package = holders[program].removesuffix(":" + NATIVE_ARCHITECTURE)
        lines.append(f" {name}: {program} ({package} {versions[package]})")
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
