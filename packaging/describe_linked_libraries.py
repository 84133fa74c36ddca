#!/usr/bin/env python3
"""Say which libraries are linked into the static program, and under what terms.

    describe_linked_libraries.py --map duration-adder.map --build-dir DIR
        --title TEXT --notices THIRD-PARTY-NOTICES
        [--built-using FILE] [--debian-copyright IN OUT] [--record FILE]

The linker's map file names every archive member and object file that went
into the program. Each one outside the build tree is looked up with dpkg: the
Debian package that holds it, its source package as Debian names it, and the
source package and exact version its code was built from (for a cross or
MinGW library, the one that its own Built-Using field names). From that it
writes:

  --notices            each library, the files it was linked from, its source
                       and where that is published, its license summary and
                       the package's own copyright file, then the full text of
                       every standard license those refer to;
  --built-using        the Debian Built-Using field's value: "glibc (= V), ...";
  --debian-copyright   the configured DEP-5 copyright file IN, with a paragraph
                       for the program and the license paragraphs of what is
                       linked into it, written to OUT;
  --record             the same in JSON, for the release's SBOMs: each
                       library's name, home, SPDX license expression, source
                       package and version, and its Debian packages (name,
                       version, architecture, source package and version)
                       with the files linked from each.

A file that no library below accounts for stops it with an error: a library
newly linked in must be described before a release can carry it. Debian's
own tools (dpkg-shlibdeps, the Built-Using helpers) look at shared libraries
and at package dependencies, not at the members that a static link took
from an archive, which is why this is a program of its own.
"""

import argparse
import json
import os
import re
import subprocess
import sys

COMMON_LICENSES = "/usr/share/common-licenses"

# What can be linked in: the Debian packages that hold it (a pattern on the
# package's name), what it is, the source package its code comes from (a
# pattern), where that is developed, and its license, for the notices and for
# a DEP-5 copyright file.
LIBRARIES = [
    {
        "packages": r"libc6-dev(-.*-cross)?",
        "name": "The GNU C Library",
        "source": r"glibc",
        "home": "https://www.gnu.org/software/libc/",
        "license": "LGPL-2.1-or-later; a few parts are under other free licenses, as the "
                   "copyright file below says",
        "dep5_copyright": "Free Software Foundation, Inc., and the other authors of the GNU C "
                          "Library",
        "dep5_license": "LGPL-2.1+",
        "spdx": "LGPL-2.1-or-later",
        # The LGPL (section 6) asks that a program linked with the library
        # come with the library's complete source: the release carries it,
        # as this file (make-release copies it into the release).
        "source_in_release": "glibc-source_{version}_all.deb",
        "source_beside": "the release carries Debian's glibc-source package of the version "
                         "linked, {source_in_release}, beside its packages, since "
                         "the LGPL asks that a program linked with the library come with its "
                         "complete source: it holds the source tree as Debian's build of this "
                         "version patched it, usr/src/glibc/glibc-*.tar.xz, and Debian's "
                         "packaging, usr/src/glibc/debian/, which dpkg-deb -x unpacks",
    },
    {
        "packages": r"lib(stdc\+\+|gcc)-[0-9]+-dev(-.*-cross)?|g(cc|\+\+)-mingw-w64-.*",
        "name": "GCC's runtime libraries: libstdc++ and libgcc",
        "source": r"gcc-[0-9]+",
        "home": "https://gcc.gnu.org/",
        "license": "GPL-3.0-or-later WITH GCC-exception-3.1: the GCC Runtime Library Exception "
                   "lets a program compiled with GCC be distributed under terms of its own",
        "dep5_copyright": "Free Software Foundation, Inc.",
        "dep5_license": "GPL-3+ with GCC-exception-3.1 exception",
        "spdx": "GPL-3.0-or-later WITH GCC-exception-3.1",
        "source_beside": "none is needed: the GCC Runtime Library Exception lets the parts of "
                         "these libraries that GCC compiled into the program go with it under "
                         "the program's own terms, without their source",
    },
    {
        "packages": r"mingw-w64-.*-dev",
        "name": "The mingw-w64 runtime",
        "source": r"mingw-w64",
        "home": "https://www.mingw-w64.org/",
        "license": "ZPL-2.1; some parts are in the public domain and some under other free "
                   "licenses, as the copyright file below says",
        "spdx": "ZPL-2.1",
        "source_beside": "none is needed: what is linked in comes from its runtime "
                         "(mingw-w64-crt), under the ZPL 2.1, in the public domain or under "
                         "other permissive licenses, which ask for these notices and not for "
                         "the source; the parts under the GPL and LGPL that the copyright file "
                         "lists are headers and tools, none of them linked into the program",
    },
]

# The DEP-5 license paragraphs of what may be linked into a Linux program.
LGPL_NOTICE = """\
This library is free software; you can redistribute it and/or modify it
under the terms of the GNU Lesser General Public License as published by
the Free Software Foundation; either version 2.1 of the License, or (at
your option) any later version.

On Debian systems, the complete text of the GNU Lesser General Public
License version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1."""
GPL_NOTICE = """\
This library is free software; you can redistribute it and/or modify it
under the terms of the GNU General Public License as published by the Free
Software Foundation; either version 3 of the License, or (at your option)
any later version, with the GCC Runtime Library Exception, version 3.1,
whose text follows.

On Debian systems, the complete text of the GNU General Public License
version 3 can be found in /usr/share/common-licenses/GPL-3.

"""


def fail(message):
    sys.exit(f"describe_linked_libraries.py: {message}")


def toolchain(build_dir):
    """{tool: path} of what the build's toolchain.txt says it made the program
    with (cmake/packaging.cmake writes it)."""
    with open(os.path.join(build_dir, "toolchain.txt"), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def linked_files(map_path, build_dir):
    """The archives and objects outside the build tree that the map says
    were linked."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    found = set()
    for line in lines:
        # A path may hold spaces: the build tree's.
        member = re.match(r"^(\S.*\.a)\([^()]*\)$", line)
        loaded = re.match(r"^LOAD (.+\.o(bj)?)$", line)
        if member:
            found.add(member.group(1))
        elif loaded:
            found.add(loaded.group(1))
    build_dir = os.path.realpath(build_dir)
    outside = set()
    for path in found:
        absolute = os.path.realpath(os.path.join(build_dir, path))
        if not absolute.startswith(build_dir + os.sep):
            outside.add(os.path.normpath(os.path.join(build_dir, path)))
    if not outside:
        fail(f"{map_path} names no library")
    return sorted(outside)


def path_forms(path):
    """The names dpkg may know a file by: as given and resolved, with and
    without the /usr of a merged /usr."""
    forms = []
    for candidate in (os.path.normpath(path), os.path.realpath(path)):
        forms.append(candidate)
        merged = re.match(r"^/usr(/(s?bin|lib[^/]*)/.*)$", candidate)
        if merged:
            forms.append(merged.group(1))
        elif re.match(r"^/(s?bin|lib[^/]*)/", candidate):
            forms.append("/usr" + candidate)
    return list(dict.fromkeys(forms))


def owners(paths):
    """{path: the package that holds it}, from one call of dpkg -S."""
    forms = {path: path_forms(path) for path in paths}
    every_form = sorted({form for path_list in forms.values() for form in path_list})
    result = subprocess.run(["dpkg", "-S"] + every_form, capture_output=True, text=True)
    # dpkg -S exits 1 when some name is held by no package, which is told
    # below for the paths that matter; anything else is dpkg failing.
    if result.returncode not in (0, 1):
        fail(f"dpkg -S failed: {result.stderr.strip() or f'exit status {result.returncode}'}")
    holder = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        packages, _, owned = line.partition(": ")
        holder.setdefault(owned, packages.split(", ")[0])
    found = {}
    for path, path_list in forms.items():
        package = next((holder[form] for form in path_list if form in holder), None)
        if package is None:
            fail(f"{path}: no Debian package holds it")
        found[path] = package
    return found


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
    for entry in fields["Built-Using"].split(","):
        match = re.fullmatch(r"\s*(\S+) \(= (\S+)\)\s*", entry)
        if match and re.fullmatch(library["source"], match.group(1)):
            return match.group(1), match.group(2)
    fail(f"{fields['Package']}: neither its source nor its Built-Using names "
         f"{library['source']}")


def describe(files):
    """The libraries linked in, in the order of LIBRARIES, with what each was linked from."""
    found = {}
    fields_of = {}  # each package is asked about once
    holders = owners(files)
    for path in files:
        package = holders[path]
        if package not in fields_of:
            fields_of[package] = package_fields(package)
        fields = fields_of[package]
        library = next((lib for lib in LIBRARIES
                        if re.fullmatch(lib["packages"], fields["Package"])), None)
        if library is None:
            fail(f"{path} (from {package}) is linked in, but no library here describes it")
        entry = found.setdefault(library["name"], {"library": library, "packages": {},
                                                   "architectures": {}, "package_files": {},
                                                   "package_sources": {},
                                                   "copyrights": {},
                                                   "origins": set()})
        entry["packages"][fields["Package"]] = fields["Version"]
        entry["architectures"][fields["Package"]] = fields["Architecture"]
        entry["package_sources"][fields["Package"]] = (fields["source:Package"],
                                                       fields["source:Version"])
        # The copyright file as the package installs it.
        entry["copyrights"][fields["Package"]] = f"/usr/share/doc/{fields['Package']}/copyright"
        entry["package_files"].setdefault(fields["Package"], set()).add(os.path.basename(path))
        entry["origins"].add(origin(library, fields))
    described = []
    for library in LIBRARIES:
        entry = found.get(library["name"])
        if entry is None:
            continue
        if len(entry["origins"]) != 1:
            fail(f"{library['name']} comes from more than one source: {sorted(entry['origins'])}")
        (entry["source"], entry["version"]), = entry["origins"]
        described.append(entry)
    return described


def copyright_file(entry, package):
    """The package's copyright file: its path as installed, and its text."""
    installed = entry["copyrights"][package]
    try:
        with open(installed, encoding="utf-8") as f:
            return installed, f.read()
    except OSError as error:
        fail(f"{installed}: {error.strerror}")


def standard_licenses(texts):
    """The files of /usr/share/common-licenses that the texts refer to, each once."""
    names = []
    for text in texts:
        for name in re.findall(COMMON_LICENSES + r"/([A-Za-z0-9][A-Za-z0-9.+-]*[A-Za-z0-9+])",
                               text):
            path = os.path.realpath(os.path.join(COMMON_LICENSES, name))
            if not os.path.isfile(path):
                fail(f"{COMMON_LICENSES}/{name}: no such license text")
            if path not in names:
                names.append(path)
    return names


def notices(title, described):
    rule = "=" * 78
    out = [title, "", wrap("The program is linked statically with the libraries below, so "
                           "their code is part of it. Each is given with the files it was "
                           "linked from, the source it was built from and where that is "
                           "published, and its license. The full texts of the standard "
                           "licenses that they refer to follow at the end."), ""]
    copyrights = []
    for number, entry in enumerate(described, 1):
        library = entry["library"]
        packages = ", ".join(f"{name} {version}" for name, version in sorted(entry["packages"].items()))
        out += [rule, f"{number}. {library['name']}", rule, "",
                f"Linked from: {', '.join(sorted(set().union(*entry['package_files'].values())))}",
                f"Debian packages: {packages}",
                f"Built from: the Debian source package {entry['source']}, version "
                f"{entry['version']}",
                wrap(f"Published: in Debian's archive (apt-get source {entry['source']}="
                     f"{entry['version']}), whose snapshot archive keeps every version; "
                     f"developed at {library['home']}"),
                wrap(f"License: {library['license']}")]
        if "source_beside" in library:
            beside = library["source_beside"].format(
                source_in_release=library.get("source_in_release", "").format(**entry))
            out.append(wrap(f"Source beside the program: {beside}"))
        out.append("")
        shown = set()
        for package in sorted(entry["packages"]):
            path, text = copyright_file(entry, package)
            if text in shown:
                continue
            shown.add(text)
            copyrights.append(text)
            out += [f"--- The copyright file of {package}, {path} ---", "", text.rstrip("\n"), ""]
    for path in standard_licenses(copyrights):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        out += [rule, f"The license text {path}", rule, "", text.rstrip("\n"), ""]
    return "\n".join(out) + "\n"


def gcc_runtime_exception(entry):
    """The text of the GCC Runtime Library Exception, as the copyright file of
    the entry's first package (one of GCC's) gives it."""
    _, text = copyright_file(entry, sorted(entry["packages"])[0])
    match = re.search(r"^GCC RUNTIME LIBRARY EXCEPTION$.*?^requirements of the license of GCC\.$",
                      text, re.S | re.M)
    if not match:
        fail("GCC's copyright file does not hold the GCC Runtime Library Exception")
    return match.group(0)


def dep5_text(text):
    """A DEP-5 field's continuation lines: indented by one space, blank lines as " ."."""
    return "\n".join(" " + line if line.strip() else " ." for line in text.splitlines())


def debian_copyright(configured, described):
    licenses = [e["library"]["dep5_license"] for e in described]
    copyrights = [e["library"]["dep5_copyright"] for e in described]
    linked = "; ".join(f"{e['library']['name']} (the source package {e['source']}, version "
                       f"{e['version']})" for e in described)
    carried = "".join(f" The release that this package is part of carries Debian's "
                      f"{e['source']} source, {e['library']['source_in_release'].format(**e)}, "
                      f"since the LGPL asks that a program linked with that library come "
                      f"with its complete source."
                      for e in described if e["library"].get("source_in_release"))
    paragraphs = [
        "Files: usr/bin/duration-adder\n"
        "Copyright: 2026 the duration-adder authors\n"
        + "".join(f" {holder}\n" for holder in copyrights) +
        f"License: Expat and {' and '.join(licenses)}\n"
        "Comment: The program is linked statically with what the package's Built-Using\n"
        + dep5_text(f"field names: {linked}. The copyright files of those packages, and the "
                    "full texts of their licenses, are in "
                    "/usr/share/doc/duration-adder/THIRD-PARTY-NOTICES.gz." + carried) + "\n",
    ]
    for entry in described:
        name = entry["library"]["dep5_license"]
        if name == "LGPL-2.1+":
            text = LGPL_NOTICE
        elif name.startswith("GPL-3+ with GCC-exception-3.1"):
            text = GPL_NOTICE + gcc_runtime_exception(entry)
        else:
            fail(f"no DEP-5 license paragraph for {name}")
        paragraphs.append(f"License: {name}\n{dep5_text(text)}\n")
    return configured.rstrip("\n") + "\n\n" + "\n".join(paragraphs)


def license_other(library):
    """What the notices add to the SPDX license, for an SBOM that has no copyright
    file below it: the notices quote it."""
    _, _, other = library["license"].partition("; ")
    return other.replace("the copyright file below says",
                         "the copyright file that THIRD-PARTY-NOTICES quotes says") or None


def record(described):
    """What is linked in, for the SBOMs."""
    return json.dumps([{
        "name": e["library"]["name"], "home": e["library"]["home"],
        "license": e["library"]["spdx"], "license_other": license_other(e["library"]),
        "source": e["source"], "source_version": e["version"],
        "packages": [{"name": name, "version": version, "architecture": e["architectures"][name],
                      "source": e["package_sources"][name][0],
                      "source_version": e["package_sources"][name][1],
                      "files": sorted(e["package_files"][name])}
                     for name, version in sorted(e["packages"].items())]}
        for e in described], indent=1) + "\n"


def wrap(text, width=78):
    """Lines of at most width characters, broken at spaces."""
    lines = []
    for paragraph in text.split("\n"):
        line = ""
        for word in paragraph.split(" "):
            if line and len(line) + 1 + len(word) > width:
                lines.append(line)
                line = word
            else:
                line = f"{line} {word}" if line else word
        lines.append(line)
    return "\n".join(lines)


def write(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--map", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--title", required=True)
    parser.add_argument("--notices", required=True)
    parser.add_argument("--built-using")
    parser.add_argument("--debian-copyright", nargs=2, metavar=("IN", "OUT"))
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
        source, destination = args.debian_copyright
        with open(source, encoding="utf-8") as f:
            configured = f.read()
        write(destination, debian_copyright(configured, described))


if __name__ == "__main__":
    main()
