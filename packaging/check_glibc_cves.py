#!/usr/bin/env python3
"""Check that every glibc CVE Debian has fixed since the pin is analysed.

    check_glibc_cves.py

Reads the changelog of the newest libc6 that Debian's archive serves for the
machine's release (the archives that the machine's apt uses, security
updates included), takes every CVE named in its entries after the version
that packaging/glibc.lock pins, and fails, naming each, where
packaging/glibc-vex.json has no analysis of it. The SBOMs are written from
that file alone, so that their bytes depend on the commit; this check is
what ties the file to what Debian knows on the day of a release. No standard
tool compares a changelog with a file of analyses, which is why this one is
written here.
"""

import gzip
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile

from pinned_glibc import SOURCE_DIR, Apt, read_lock

VEX = os.path.join(SOURCE_DIR, "packaging", "glibc-vex.json")
CHANGELOG = "./usr/share/doc/libc6/changelog.Debian.gz"


def fail(message):
    sys.exit(f"check_glibc_cves.py: {message}")


def newest_changelog(apt):
    """(the newest libc6's version, its changelog.Debian)."""
    apt.update("the newest libc6")
    with tempfile.TemporaryDirectory() as folder:
        status, _, error = apt.run(["apt-get", "download", "-q", "libc6:amd64"], cwd=folder)
        if status != 0:
            fail(f"apt-get cannot download the newest libc6: {error.strip()}")
        package, = (os.path.join(folder, name) for name in os.listdir(folder))
        version = subprocess.run(["dpkg-deb", "-f", package, "Version"], capture_output=True,
                                 text=True, check=True).stdout.strip()
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True,
                              check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        return version, gzip.decompress(archive.extractfile(CHANGELOG).read()).decode()


def fixed_since(changelog, pinned):
    """{CVE: the version that fixed it} of the entries above the pinned one."""
    found, version = {}, None
    for line in changelog.splitlines():
        heading = re.match(r"^glibc \(([^)]+)\)", line)
        if heading:
            version = heading.group(1)
            if version == pinned:
                return found
        for cve in re.findall(r"CVE-\d{4}-\d{4,}", line):
            found.setdefault(cve, version)
    fail(f"the newest libc6's changelog has no entry for the pinned {pinned}")


def main():
    pinned = read_lock()["glibc"]
    with open(VEX, encoding="utf-8") as f:
        analysed = {entry["id"] for entry in json.load(f)["vulnerabilities"]}
    newest, changelog = newest_changelog(Apt())
    fixed = fixed_since(changelog, pinned)
    missing = sorted(set(fixed) - analysed)
    if missing:
        fail(f"Debian's glibc {newest} fixes CVEs after the pinned {pinned} that "
             f"{os.path.relpath(VEX, SOURCE_DIR)} does not analyse: "
             + ", ".join(f"{cve} (fixed in {fixed[cve]})" for cve in missing)
             + ". CONTRIBUTING.md, \"A new glibc CVE\", says how to add one")
    print(f"check_glibc_cves.py: glibc {newest} fixes {len(fixed)} CVEs after the pinned "
          f"{pinned}, each analysed: {', '.join(sorted(fixed)) or 'none'}")


if __name__ == "__main__":
    main()
