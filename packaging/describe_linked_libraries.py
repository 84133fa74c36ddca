#!/usr/bin/env python3
"""Say which libraries are linked into the static program, and under what terms.

dpkg names the package of each archive member and object outside the build
tree that the linker's map names, and the source its code was built from
(for a cross or MinGW runtime, that of its Built-Using). From those it
writes the notices, Built-Using, the DEP-5 copyright file from its
template, and the record for the SBOMs; a file that no library of
packaging/data/libraries.json accounts for stops it. Debian's Built-Using
helpers (dh-builtusing) name the packages a build depends on, not the
members a static link took, and write no notices: hence this.
"""

import argparse
import json
import os
import re
import string
import textwrap
import subprocess
import sys

COMMON_LICENSES = "/usr/share/common-licenses"
LICENSE_REFERENCE = re.compile(COMMON_LICENSES + r"/([A-Za-z0-9][A-Za-z0-9.+-]*[A-Za-z0-9+])")

# What can be linked in: the packages that hold it and its source (patterns),
# its home and license, and the source the release carries where that asks.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "libraries.json"),
          encoding="utf-8") as libraries:
    LIBRARIES = json.load(libraries)


def fail(message):
    sys.exit(f"describe_linked_libraries.py: {message}")


def linked_files(map_path, build_dir):
    """The archives and objects outside the build tree that the map names."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        # A path may hold spaces: the build tree's.
        found = re.findall(r"^(\S.*\.a)\([^()]*\)$|^LOAD (.+\.o(?:bj)?)$", f.read(), re.M)
    build_dir = os.path.realpath(build_dir)
    outside = sorted({os.path.normpath(os.path.join(build_dir, path))
                      for member, loaded in found for path in [member or loaded]
                      if not os.path.realpath(os.path.join(build_dir, path))
                      .startswith(build_dir + os.sep)})
    return outside or fail(f"{map_path} names no library")


def owners(paths):
    """{path: the package that holds it}, from one call of dpkg -S."""
    result = subprocess.run(["dpkg", "-S"] + paths, capture_output=True, text=True)
    # dpkg -S exits 1 where a name is held by no package, told below.
    if result.returncode not in (0, 1):
        fail(f"dpkg -S failed: {result.stderr.strip() or f'exit status {result.returncode}'}")
    holder = {}
    for line in result.stdout.splitlines():
        packages, _, owned = line.partition(": ")
        if not line.startswith("diversion "):
            holder.setdefault(owned, packages.split(", ")[0])
    return {path: holder.get(path) or fail(f"{path}: no Debian package holds it") for path in paths}


def package_fields(package):
    fields = ["Package", "Version", "Architecture", "source:Package", "source:Version",
              "Built-Using"]
    result = subprocess.run(["dpkg-query", "-W", "-f=" + "\t".join("${%s}" % f for f in fields),
                             package], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"dpkg-query cannot describe {package}: {result.stderr.strip()}")
    return dict(zip(fields, result.stdout.split("\t")))


def origin(library, fields):
    """The source package and version that the package's code was built from."""
    if re.fullmatch(library["source"], fields["source:Package"]):
        return fields["source:Package"], fields["source:Version"]
    for name, version in re.findall(r"(\S+) \(= ([^)]+)\)", fields["Built-Using"]):
        if re.fullmatch(library["source"], name):
            return name, version
    fail(f"{fields['Package']}: neither its source nor its Built-Using names {library['source']}")


def describe(files):
    """The libraries linked in, in the order of LIBRARIES: each with its source,
    version and {package: its dpkg fields, and the files linked from it}."""
    found, fields_of = {}, {}
    for path, package in owners(files).items():
        fields = fields_of.setdefault(package, package_fields(package))
        library = next((lib for lib in LIBRARIES if re.fullmatch(lib["packages"], fields["Package"])),
                       None) or fail(f"{path} (from {package}) is linked in, but no library here "
                                     "describes it")
        entry = found.setdefault(library["name"], {"library": library, "packages": {},
                                                   "origins": set()})
        entry["packages"].setdefault(fields["Package"], dict(fields, files=set()))["files"].add(
            os.path.basename(path))
        entry["origins"].add(origin(library, fields))
    described = []
    for entry in (found[lib["name"]] for lib in LIBRARIES if lib["name"] in found):
        if len(entry["origins"]) != 1:
            fail(f"{entry['library']['name']} comes from more than one source: "
                 f"{sorted(entry['origins'])}")
        (entry["source"], entry["version"]), = entry["origins"]
        described.append(entry)
    return described


def copyright_text(package):
    """The package's copyright file as installed: its path and its text."""
    path = f"/usr/share/doc/{package}/copyright"
    try:
        with open(path, encoding="utf-8") as f:
            return path, f.read()
    except OSError as error:
        fail(f"{path}: {error.strerror}")


def source_in_release(entry):
    return entry["library"].get("source_in_release", "").format(**entry)


def notices(title, described):
    rule = "=" * 78
    out = [title, "", wrap("The program is linked statically with the libraries below, so "
                           "their code is part of it. Each is given with the files it was "
                           "linked from, the source it was built from and where that is "
                           "published, and its license. The full texts of the standard "
                           "licenses that they refer to follow at the end."), ""]
    shown = []
    for number, entry in enumerate(described, 1):
        library, packages = entry["library"], sorted(entry["packages"].items())
        out += [rule, f"{number}. {library['name']}", rule, "",
                "Linked from: " + ", ".join(sorted(set().union(*(p["files"] for _, p in packages)))),
                "Debian packages: " + ", ".join(f"{name} {p['Version']}" for name, p in packages),
                f"Built from: the Debian source package {entry['source']}, version "
                f"{entry['version']}",
                wrap(f"Published: in Debian's archive (apt-get source {entry['source']}="
                     f"{entry['version']}), whose snapshot archive keeps every version; "
                     f"developed at {library['home']}"),
                wrap(f"License: {library['license']}"),
                wrap("Source beside the program: " + library["source_beside"].format(
                    source_in_release=source_in_release(entry))), ""]
        for name, _ in packages:
            path, text = copyright_text(name)
            if text not in shown:
                shown.append(text)
                out += [f"--- The copyright file of {name}, {path} ---", "", text.rstrip("\n"), ""]
    licenses = dict.fromkeys(os.path.realpath(os.path.join(COMMON_LICENSES, name))
                             for text in shown for name in LICENSE_REFERENCE.findall(text))
    for path in licenses:
        if not os.path.isfile(path):
            fail(f"{path}: no such license text")
        with open(path, encoding="utf-8") as f:
            out += [rule, f"The license text {path}", rule, "", f.read().rstrip("\n"), ""]
    return "\n".join(out) + "\n"


def debian_copyright(template, described):
    """The copyright file: TEMPLATE's glibc and GCC paragraphs filled in."""
    by_name = {e["library"]["name"]: e for e in described}
    glibc, gcc = (by_name.get(library["name"]) for library in LIBRARIES[:2])
    if not glibc or not gcc or len(described) != 2:
        fail("the copyright file's template is for a program linked with glibc and GCC's "
             "runtime alone, not with " + ", ".join(by_name))
    _, text = copyright_text(sorted(gcc["packages"])[0])
    exception = re.search(r"^GCC RUNTIME LIBRARY EXCEPTION$.*?^requirements of the license of "
                          r"GCC\.$", text, re.S | re.M) or fail(
        "GCC's copyright file does not hold the GCC Runtime Library Exception")
    return string.Template(template).substitute(
        glibc_version=glibc["version"], gcc_source=gcc["source"], gcc_version=gcc["version"],
        glibc_source_in_release=source_in_release(glibc),
        gcc_runtime_exception="\n".join(" " + line if line.strip() else " ."
                                        for line in exception.group(0).splitlines()))


def record(described):
    """What is linked in, for the SBOMs; the notices quote the copyright file
    that the license's other parts refer to."""
    return json.dumps([{
        "name": e["library"]["name"], "home": e["library"]["home"],
        "license": e["library"]["spdx"],
        "license_other": e["library"]["license"].partition("; ")[2].replace(
            "the copyright file below says",
            "the copyright file that THIRD-PARTY-NOTICES quotes says") or None,
        "source": e["source"], "source_version": e["version"],
        "source_in_release": source_in_release(e) or None,
        "packages": [{"name": name, "version": p["Version"], "architecture": p["Architecture"],
                      "source": p["source:Package"], "source_version": p["source:Version"],
                      "files": sorted(p["files"])} for name, p in sorted(e["packages"].items())]}
        for e in described], indent=1) + "\n"


def wrap(text):
    return textwrap.fill(text, 78, break_long_words=False, break_on_hyphens=False)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--map", "--build-dir", "--title", "--notices"):
        parser.add_argument(option, required=True)
    parser.add_argument("--built-using")
    parser.add_argument("--debian-copyright", nargs=2, metavar=("TEMPLATE", "OUT"))
    parser.add_argument("--record")
    args = parser.parse_args()
    described = describe(linked_files(args.map, args.build_dir))
    write(args.notices, notices(args.title, described))
    if args.built_using:
        write(args.built_using, ", ".join(f"{e['source']} (= {e['version']})"
                                          for e in described) + "\n")
    if args.record:
        write(args.record, record(described))
    if args.debian_copyright:
        with open(args.debian_copyright[0], encoding="utf-8") as f:
            write(args.debian_copyright[1], debian_copyright(f.read(), described))


if __name__ == "__main__":
    main()
