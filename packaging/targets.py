#!/usr/bin/env python3
"""The facts of packaging/data that the packaging scripts share, each read here alone.

    targets.py [--released] [--linux] COLUMN...   (of packaging/data/targets, one target a line)
    targets.py --debian-release                   (its code name and number)
    targets.py --build-depends                    (packaging/data/build-depends, on one line)

--released keeps the targets that the release carries, --linux those with a
Debian architecture; the table's heading, its last comment line before the
rows, names the columns.
"""

import argparse
import os
import sys

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def lines(name):
    """(path, the comment lines, [(number, words)] of the other lines) of
    the file NAME of packaging/data."""
    path, comments, rows = os.path.join(DATA_DIR, name), [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#"):
                comments.append(line[1:].split())
            elif line.strip():
                rows.append((number, line.split()))
    return path, comments, rows


def debian_release():
    """(code name, number) of the Debian release that the release is built on."""
    path, _, found = lines("debian-release")
    if len(found) != 1 or len(found[0][1]) != 2:
        sys.exit(f"{path}: not one line 'CODENAME NUMBER'")
    return tuple(found[0][1])


def build_depends():
    """The Build-Depends of packaging/data/build-depends, as one line."""
    return " ".join(" ".join(words) for _, words in lines("build-depends")[2]).rstrip(",")


def foreign_architectures():
    """The architectures that build-depends names (NAME:ARCH): each released
    Linux target's, and Wine's 32-bit half."""
    return sorted({first.split(":")[1] for entry in build_depends().split(",")
                   for first in entry.split()[:1] if ":" in first})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for flag in ("--released", "--linux", "--debian-release", "--build-depends"):
        parser.add_argument(flag, action="store_true")
    parser.add_argument("columns", nargs="*", metavar="COLUMN")
    args = parser.parse_args()
    if args.debian_release or args.build_depends:
        print(" ".join(debian_release()) if args.debian_release else build_depends())
        return
    path, comments, rows = lines("targets")
    columns = comments[-1] if comments else []
    if not args.columns:
        parser.error("name a COLUMN, or --debian-release, or --build-depends")
    for column in args.columns:
        if column not in columns:
            parser.error(f"packaging/data/targets has no column {column}")
    for number, words in rows:
        if len(words) != len(columns):
            sys.exit(f"{path}:{number}: not the {len(columns)} columns that its heading names")
        target = dict(zip(columns, words))
        if args.released and target["released"] != "yes" or args.linux and target["debian"] == "-":
            continue
        print(" ".join(target[column] for column in args.columns))


if __name__ == "__main__":
    main()
