#!/usr/bin/env python3
"""The targets of packaging/data/targets and the Debian release of
packaging/data/debian-release, as the packaging scripts read them.

    targets.py [--released] [--linux] COLUMN...
    targets.py --debian-release

prints the named columns of each target, one target a line, for the shell
scripts: --released keeps the targets that the release carries, --linux
those with a Debian architecture. --debian-release prints the code name and
the number of the Debian release. The columns are named by the table's
heading line, the last comment line before its rows, and nowhere else.
"""

import argparse
import os
import sys

DATA_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def lines(name):
    """(path, the comment lines, [(number, words)] of the other lines) of
    the file NAME of packaging/data."""
    path = os.path.join(DATA_DIR, name)
    comments, rows = [], []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#"):
                comments.append(line[1:].split())
            elif line.strip():
                rows.append((number, line.split()))
    return path, comments, rows


def targets():
    """[{column: value}] of every target, in the table's order."""
    path, comments, rows = lines("targets")
    columns = comments[-1] if comments else []
    table = []
    for number, words in rows:
        if len(words) != len(columns):
            sys.exit(f"{path}:{number}: not the {len(columns)} columns that its heading names")
        table.append(dict(zip(columns, words)))
    return table


def selected(released=False, linux=False):
    return [t for t in targets() if (not released or t["released"] == "yes")
            and (not linux or t["debian"] != "-")]


def released_linux_architectures():
    """The Debian architectures of the Linux targets that the release carries."""
    return [t["debian"] for t in selected(released=True, linux=True)]


def debian_release():
    """(code name, number) of the Debian release that the release is built on."""
    path, _, found = lines("debian-release")
    if len(found) != 1 or len(found[0][1]) != 2:
        sys.exit(f"{path}: not one line 'CODENAME NUMBER'")
    codename, number = found[0][1]
    return codename, number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--released", action="store_true")
    parser.add_argument("--linux", action="store_true")
    parser.add_argument("--debian-release", action="store_true")
    parser.add_argument("columns", nargs="*", metavar="COLUMN")
    args = parser.parse_args()
    if args.debian_release:
        print(" ".join(debian_release()))
        return
    if not args.columns:
        parser.error("name a COLUMN, or --debian-release")
    rows = selected(args.released, args.linux)
    for column in args.columns:
        if rows and column not in rows[0]:
            parser.error(f"packaging/data/targets has no column {column}")
    for row in rows:
        print(" ".join(row[column] for column in args.columns))


if __name__ == "__main__":
    main()
