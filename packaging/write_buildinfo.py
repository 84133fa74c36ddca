#!/usr/bin/env python3
"""Write the release's .buildinfo: what is needed to build its packages again.

    write_buildinfo.py --version V --commit C
        --build-dir NAME=DIR [--build-dir NAME=DIR]... --tool COMMAND...
        --output FILE PACKAGE...

It takes the field names of Debian's .buildinfo (deb-buildinfo(5)) where one
fits. The packages it names are those the builds used, each found from a
file: every build's compiler, by its real path, and the programs that the
compiler runs (cc1plus, as, ld); the headers each build included (ninja's
record of them); every library and object file that the linker's map says
went into the program; the strip, objcopy and resource tools of each build's
toolchain; and each --tool, with the libraries it is linked with directly.
The Linux programs' C library is not the machine's: Pinned-Packages lists
the packages of packaging/glibc.lock, which the builds unpacked and used,
each with its version, architecture and SHA-256.

Build-Date is the release's date, not the time of the build, so that every
build of one commit writes the same file.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

from describe_linked_libraries import linked_files, owners
from pinned_glibc import read_lock

NATIVE_ARCHITECTURE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                     text=True, check=True).stdout.strip()


def fail(message):
    sys.exit(f"write_buildinfo.py: {message}")


def build_tools(build_dir):
    """What the build's toolchain.txt says it made the program with."""
    with open(os.path.join(build_dir, "toolchain.txt"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def compiler_programs(compiler):
    """The compiler's real path, and the programs it runs to compile and link."""
    programs = [os.path.realpath(compiler)]
    for name in ("cc1plus", "as", "ld", "collect2"):
        found = subprocess.run([compiler, f"-print-prog-name={name}"], capture_output=True,
                               text=True, check=True).stdout.strip()
        found = found if os.path.isabs(found) else shutil.which(found)
        if found:
            programs.append(os.path.realpath(found))
    return programs


def included_headers(build_dir):
    """Every file below /usr that ninja records as a dependency of a compiled
    object: the system headers the build included."""
    result = subprocess.run(["ninja", "-C", build_dir, "-t", "deps"], capture_output=True,
                            text=True, check=True)
    return {line.strip() for line in result.stdout.splitlines()
            if line.startswith("    /usr/")}


def directly_linked_libraries(program):
    """The shared libraries that program is linked with directly, as found here."""
    needed = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout
    names = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", needed))
    found = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return {path for name, path in re.findall(r"^\s*(\S+) => (/\S+)", found, re.M)
            if name in names}


def package_versions(packages):
    """{package: version}, with the native architecture's qualifier left off."""
    result = subprocess.run(["dpkg-query", "-W", "-f=${binary:Package}\t${Version}\n"]
                            + sorted(packages), capture_output=True, text=True, check=True)
    versions = {}
    for line in result.stdout.splitlines():
        name, version = line.split("\t")
        versions[name.removesuffix(":" + NATIVE_ARCHITECTURE)] = version
    return versions


def checksum_lines(files):
    lines = []
    for path in sorted(files, key=os.path.basename):
        with open(path, "rb") as f:
            data = f.read()
        lines.append(f" {hashlib.sha256(data).hexdigest()} {len(data)} {os.path.basename(path)}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--commit", required=True)
    parser.add_argument("--build-dir", action="append", required=True, metavar="NAME=DIR")
    parser.add_argument("--tool", action="append", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("packages", nargs="+")
    args = parser.parse_args()

    files = set()
    compilers = []
    dates = set()
    for entry in args.build_dir:
        name, _, build_dir = entry.partition("=")
        tools = build_tools(build_dir)
        programs = compiler_programs(tools["compiler"])
        compilers.append((name, programs[0]))
        files.update(programs)
        files.update(included_headers(build_dir))
        files.update(linked_files(os.path.join(build_dir, "duration-adder.map"), build_dir))
        for tool in ("strip", "objcopy", "resource-compiler"):
            if tools[tool]:
                files.add(os.path.realpath(shutil.which(tools[tool]) or tools[tool]))
        dates.add(tools["date-epoch"])
    for tool in args.tool:
        path = shutil.which(tool)
        if path is None:
            fail(f"{tool}: not found")
        files.update({path, os.path.realpath(path)})
        files.update(directly_linked_libraries(os.path.realpath(path)))
    if len(dates) != 1:
        fail(f"the builds are dated differently: {sorted(dates)}")
    date_epoch = int(dates.pop())
    holders = owners(sorted(files))
    versions = package_versions(set(holders.values()))

    architectures = sorted({re.sub(r"^.*_([^_.]+)\.deb$", r"\1", os.path.basename(p))
                            for p in args.packages if p.endswith(".deb")})
    lines = [
        "Format: 1.0",
        "Source: duration-adder",
        "Binary: duration-adder",
        f"Architecture: {' '.join(architectures)}",
        f"Version: {args.version}",
        "Checksums-Sha256:",
        *checksum_lines(args.packages),
        f"Build-Architecture: {NATIVE_ARCHITECTURE}",
        "Build-Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0000",
                                       time.gmtime(date_epoch)),
        "Installed-Build-Depends:",
    ]
    depends = [f" {name} (= {version})" for name, version in sorted(versions.items())]
    lines += [line + "," for line in depends[:-1]] + depends[-1:]
    lines += [
        "Environment:",
        ' LC_ALL="C.UTF-8"',
        f' SOURCE_DATE_EPOCH="{date_epoch}"',
        f"Commit: {args.commit}",
        "Pinned-Packages:",
        *(f" {name} {version} {architecture} {digest}"
          for name, version, architecture, digest in read_lock()["packages"]),
        "Compilers:",
    ]
    for name, compiler in compilers:
        package = holders[compiler].removesuffix(":" + NATIVE_ARCHITECTURE)
        lines.append(f" {name}: {compiler} ({package} {versions[package]})")
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
