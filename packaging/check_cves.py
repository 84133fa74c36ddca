#!/usr/bin/env python3
"""Check that every CVE Debian has fixed after a linked version is analysed.

    check_cves.py linked-libraries.json...

For each source and version that the builds' records say is linked, it takes
the CVEs of the newer entries of the changelog of that source's newest
package, as installed in the fresh system of a new release (the clean
system, after the build, made of what Debian serves that day), and fails,
naming them, where packaging/data/vex.json lacks an analysis of one, or
holds one that nothing linked needs. No standard tool compares changelogs
with a file of analyses.
"""

import functools
import gzip
import json
import os
import re
import sys

from targets import debian_release

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VEX = os.path.join("packaging", "data", "vex.json")
# The binary package whose changelog is the source's, where it is not SOURCE-base.
CHANGELOG_PACKAGES = {"glibc": "libc6", "mingw-w64": "mingw-w64-common"}


def fail(message):
    sys.exit(f"check_cves.py: {message}")


@functools.lru_cache(maxsize=None)
def newest_changelog(source):
    """The changelog.Debian of the source's package, as installed."""
    path = f"/usr/share/doc/{CHANGELOG_PACKAGES.get(source, source + '-base')}/changelog.Debian.gz"
    try:
        with gzip.open(path, "rt", encoding="utf-8") as f:
            return f.read()
    except OSError as error:
        fail(f"{path}: {error.strerror or error}")


def split_at(changelog, source, linked):
    """(the newest version, {CVE: the version that fixed it} of the entries
    above the linked version's, the CVEs of that entry and those below it)."""
    after, before, newest, version, reached = {}, set(), None, None, False
    for line in changelog.splitlines():
        heading = re.match(rf"^{re.escape(source)} \(([^)]+)\)", line)
        if heading:
            version = heading.group(1)
            newest = newest or version
            reached = reached or version == linked
        for cve in re.findall(r"CVE-\d{4}-\d{4,}", line):
            if reached:
                before.add(cve)
            else:
                after.setdefault(cve, version)
    if not reached:
        fail(f"the newest changelog of {source} has no entry for the linked {linked}")
    return newest, after, before


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit("usage: check_cves.py linked-libraries.json...")
    with open("/etc/os-release", encoding="utf-8") as f:
        if not re.search(rf"^VERSION_CODENAME={debian_release()[0]}$", f.read(), re.M):
            fail(f"it reads the changelogs of Debian {debian_release()[1]}, and runs on that "
                 "release alone (make-release runs it in the clean system)")
    with open(os.path.join(SOURCE_DIR, VEX), encoding="utf-8") as f:
        analysed = {(e["source"], e["linked"], e["id"]) for e in json.load(f)["vulnerabilities"]}
    linked = set()
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8") as f:
            linked |= {(library["source"], library["source_version"]) for library in json.load(f)}
    missing, stale, needed = [], [], set()
    for source, version in sorted(linked):
        newest, after, before = split_at(newest_changelog(source), source, version)
        needed |= {(source, version, cve) for cve in after}
        missing += [f"{cve} in {source} {version} (fixed in {after[cve]})" for cve in sorted(after)
                    if (source, version, cve) not in analysed]
        stale += [f"{cve} in {source} {version}, which already fixes it" for cve in sorted(before)
                  if (source, version, cve) in analysed]
        print(f"check_cves.py: {source} {newest} fixes {len(after)} CVEs after the linked "
              f"{version}: {', '.join(sorted(after)) or 'none'}")
    stale += [f"{cve} in {source} {version}, which no program links" for source, version, cve
              in sorted(analysed) if (source, version) not in linked]
    if missing:
        fail(f"{VEX} does not analyse these CVEs: " + "; ".join(missing)
             + ". CONTRIBUTING.md, \"A new CVE\", says how to add one")
    if stale:
        fail(f"{VEX} holds analyses that no linked version needs: " + "; ".join(stale)
             + ". Take them out")
    print(f"check_cves.py: every CVE fixed after a linked version is analysed, and no analysis "
          f"is stale ({len(needed)} analyses)")


if __name__ == "__main__":
    main()
