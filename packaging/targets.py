"""The targets of packaging/targets and the Debian release of
packaging/debian-release, as the packaging scripts read them."""

import os
import sys

PACKAGING_DIR = os.path.dirname(os.path.abspath(__file__))
COLUMNS = ["preset", "triplet", "debian", "archive", "qemu", "oldest", "below", "released"]


def lines(name):
    """The words of each line of the packaging file NAME that is not a comment."""
    path = os.path.join(PACKAGING_DIR, name)
    with open(path, encoding="utf-8") as f:
        return [(path, number, line.split()) for number, line in enumerate(f, 1)
                if line.strip() and not line.startswith("#")]


def targets():
    """[{column: value}] of every target, in the table's order."""
    table = []
    for path, number, words in lines("targets"):
        if len(words) != len(COLUMNS):
            sys.exit(f"{path}:{number}: not {len(COLUMNS)} columns")
        table.append(dict(zip(COLUMNS, words)))
    return table


def released_linux_architectures():
    """The Debian architectures of the Linux targets that the release carries."""
    return [t["debian"] for t in targets() if t["released"] == "yes" and t["debian"] != "-"]


def debian_release():
    """(code name, number) of the Debian release that the release is built on."""
    found = lines("debian-release")
    if len(found) != 1 or len(found[0][2]) != 2:
        sys.exit(f"{os.path.join(PACKAGING_DIR, 'debian-release')}: not one line 'CODENAME NUMBER'")
    codename, number = found[0][2]
    return codename, number
