#!/usr/bin/env python3
"""Write a CycloneDX 1.6 SBOM beside each release package: what is inside it.

    write_sbom.py --version V --source-archive FILE --buildinfo FILE --vex FILE
                  --package BUILD_DIR PACKAGE [--package ...]

For each PACKAGE (a .tar.gz, .deb or .zip in dist/) it writes
PACKAGE.cdx.json beside it. metadata.component is the package file, with its
SHA-256 and SHA-512, and its build record: the source archive it was built
from and the .buildinfo of the build, each by its file name and SHA-256;
metadata.tools names this program and the one that recorded what is linked
in. Its first component is the program, read out of the package, with its
own hashes, its place in the package, and its platform in its purl; the
program's components are the Debian packages of every library linked into
it, as BUILD_DIR's linked-libraries.json records them
(packaging/describe_linked_libraries.py writes it from the linker's map),
each with its Debian purl, version and supplier, its licenses as the notices
give them, and its source package as Debian names it as its ancestor; where
that was built from another source package (a cross or MinGW runtime, from
GCC's), that one is the ancestor's own ancestor. A
Windows program's SBOM has a second component, the operating system, with
the DLLs that the program imports from it (as the toolchain's objdump reads
them from the program), none of which the package holds. Every component is
in dependencies, and a composition says that the list is complete. The SBOM
also holds the VEX of FILE (packaging/data/vex.json) for every source at the
version that the program links: each CVE that Debian has fixed after that
version, with the project's analysis; where that says code_not_present, the
objects it names must be absent from BUILD_DIR's link map, and must include
every member of the program's archives of that source that defines one of
the functions it names (nm, the toolchain's, tells), or nothing is written.
The timestamp is SOURCE_DATE_EPOCH, and the serial number is derived from
the package's SHA-256, so the same package always gets the same bytes. No
standard tool sees into a static program, and none takes a VEX from a file
of analyses, which is why this one is written here.
"""

import argparse
import functools
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import time
import uuid
import zipfile
from urllib.parse import quote

from debian_archive import sha256
from describe_linked_libraries import toolchain
from targets import debian_release

DISTRO = "debian-" + debian_release()[1]

DEBIAN = {"name": "Debian", "url": ["https://www.debian.org/"]}
PROJECT = {"name": "the duration-adder authors",
           "contact": [{"email": "duration-adder@example.org"}]}


def fail(message):
    sys.exit(f"write_sbom.py: {message}")


def hashes(data):
    return [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]


def program_in(package):
    """(the program's path inside the package, its bytes)."""
    name = os.path.basename(package)
    if name.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            found = [n for n in archive.namelist() if n.endswith("/duration-adder.exe")]
            return found[0], archive.read(found[0])
    if name.endswith(".deb"):
        result = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], capture_output=True)
        if result.returncode != 0:
            fail(f"dpkg-deb cannot read {package}: {result.stderr.decode().strip()}")
        archive = tarfile.open(fileobj=io.BytesIO(result.stdout))
    else:
        archive = tarfile.open(package)
    with archive:
        found = [m for m in archive.getmembers() if m.isfile() and
                 re.search(r"(^|/)bin/duration-adder$", m.name)]
        if len(found) != 1:
            fail(f"{package} holds {len(found)} programs, not one")
        return found[0].name.removeprefix("./"), archive.extractfile(found[0]).read()


def file_reference(kind, path, comment):
    """An external reference to a file of the release, by its name and SHA-256."""
    return {"type": kind, "url": quote(os.path.basename(path)), "comment": comment,
            "hashes": [{"alg": "SHA-256", "content": sha256(path)}]}


def tools(version):
    """This program and the one whose record it reads, as the release carries them."""
    described = []
    for name, what in [("write_sbom.py", "writes this SBOM"),
                       ("describe_linked_libraries.py", "records from the linker's map what "
                                                        "is linked into the program")]:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), name)
        described.append({"type": "application", "supplier": PROJECT, "name": name,
                          "version": version, "description": f"packaging/{name}: {what}",
                          "hashes": [{"alg": "SHA-256", "content": sha256(path)}]})
    return {"components": described}


def imported_dlls(build_dir, program_path):
    """{DLL: [function]} of the Windows program, as the toolchain's objdump reads it."""
    objdump = toolchain(build_dir)["objdump"]
    result = subprocess.run([objdump, "-p", program_path], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{objdump} cannot read {program_path}: {result.stderr.strip()}")
    # Each import is a line "VMA HINT NAME" below its DLL's name, or, from
    # binutils 2.44 on, "VMA ORDINAL HINT NAME" with <none> for no ordinal.
    dlls, current = {}, None
    for line in result.stdout.splitlines():
        named = re.match(r"^\tDLL Name: (\S+)$", line)
        imported = re.match(r"^\t[0-9a-f]+\s+(?:<none>\s+)?[0-9a-f]+\s+(\S+)$", line)
        if named:
            current = dlls.setdefault(named.group(1), [])
        elif current is not None and imported:
            current.append(imported.group(1))
        elif not line.strip():
            current = None
    if not dlls or not all(dlls.values()):
        fail(f"{program_path} imports no DLL, or none of a DLL's functions, as {objdump} reads it")
    return dlls


def operating_system(dlls):
    """Windows, with the DLLs that the program imports from it."""
    return {
        "type": "operating-system", "bom-ref": "windows", "name": "Windows",
        "supplier": {"name": "Microsoft"}, "scope": "required",
        "description": "the system the program runs on, from which it imports these DLLs; "
                       "the package holds none of them",
        "components": [{
            "type": "library", "bom-ref": f"windows/{dll}", "name": dll,
            "supplier": {"name": "Microsoft"}, "scope": "required",
            "description": f"part of Windows; the program imports {', '.join(functions)}",
        } for dll, functions in sorted(dlls.items())],
    }


def deb_purl(name, version, architecture):
    return (f"pkg:deb/debian/{quote(name, safe='')}@{quote(version, safe='')}"
            f"?arch={architecture}&distro={DISTRO}")


def source_component(ref, name, version, built_from=None):
    """A Debian source package, as an ancestor; built_from, (name, version)
    of the source package that it was built from, is its own ancestor."""
    component = {"type": "library", "bom-ref": ref, "supplier": DEBIAN, "name": name,
                 "version": version, "purl": deb_purl(name, version, "source")}
    if built_from and built_from != (name, version):
        component["pedigree"] = {"ancestors": [source_component(ref + "/built-from",
                                                                *built_from)]}
    return component


def library_components(libraries):
    """The components of the Debian packages linked in, each with its source
    package as its ancestor."""
    components = []
    for library in libraries:
        for package in library["packages"]:
            ref = deb_purl(package["name"], package["version"], package["architecture"])
            components.append({
                "type": "library",
                "bom-ref": ref,
                "supplier": DEBIAN,
                "name": package["name"],
                "version": package["version"],
                "description": f"{library['name']}, linked from {', '.join(package['files'])}",
                "licenses": ([{"license": {"id": library["license"]}},
                              {"license": {"name": library["license_other"]}}]
                             if library["license_other"] else
                             [{"expression": library["license"]}]),
                "purl": ref,
                "externalReferences": [{"type": "website", "url": library["home"]}],
                "pedigree": {"ancestors": [source_component(
                    f"{ref}#source", package["source"], package["source_version"],
                    (library["source"], library["source_version"]))]},
            })
    return components


def linked_archives(map_path):
    """{archive path: {the names of its members that the link map says were
    linked}}."""
    archives = {}
    with open(map_path, encoding="utf-8", errors="replace") as f:
        for archive, member in re.findall(r"^(/[^()]*\.a)\(([^()]*)\)$", f.read(), re.M):
            archives.setdefault(archive, set()).add(member)
    return archives


@functools.lru_cache(maxsize=None)
def defined_functions(nm, archive):
    """{member: the functions, global or local, that it defines} of the archive."""
    result = subprocess.run([nm, "-A", "--defined-only", archive], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{nm} cannot read {archive}: {result.stderr.strip()}")
    defined = {}
    for line in result.stdout.splitlines():
        place, _, symbol = line.rpartition(" ")
        member = re.search(r"\.a:([^:]+):", place)
        if member and place.split()[-1] in "tTwW":
            defined.setdefault(member.group(1), set()).add(symbol)
    return defined


def members_defining(nm, archive, functions):
    """The members of the archive that define one of the functions."""
    return {member for member, defined in defined_functions(nm, archive).items()
            if defined & functions}


def vulnerabilities(vex, libraries, build_dir):
    """The VEX entries for the sources at the versions the program links,
    each affecting that source's packages. A code_not_present claim's objects
    must hold every member of the program's archives of that source that
    defines one of its functions, and none of them may be linked."""
    archives = linked_archives(os.path.join(build_dir, "duration-adder.map"))
    nm = toolchain(build_dir)["nm"]
    entries = []
    for cve in vex["vulnerabilities"]:
        library = next((library for library in libraries if library["source"] == cve["source"]
                        and library["source_version"] == cve["linked"]), None)
        if library is None:
            continue
        files = {name for package in library["packages"] for name in package["files"]}
        own = {path: members for path, members in archives.items()
               if os.path.basename(path) in files}
        if cve["justification"] == "code_not_present":
            objects = set(cve.get("objects", []))
            for path, members in own.items():
                present = sorted(objects & members)
                if present:
                    fail(f"the link map holds {', '.join(present)} of {path}, where the analysis "
                         f"of {cve['id']} says that its code is not present")
                unnamed = sorted(members_defining(nm, path, set(cve.get("functions", [])))
                                 - objects)
                if unnamed:
                    fail(f"{path}'s members {', '.join(unnamed)} define "
                         f"{', '.join(cve['functions'])}, "
                         f"which the analysis of {cve['id']} does not name among its objects")
        entries.append({
            "bom-ref": f"{cve['id']}/{cve['source']}",
            "id": cve["id"],
            "source": {"name": "Debian",
                       "url": f"https://security-tracker.debian.org/tracker/{cve['id']}"},
            "description": cve["description"],
            "analysis": {"state": cve["state"], "justification": cve["justification"],
                         "detail": cve["detail"]},
            "affects": [{"ref": deb_purl(p["name"], p["version"], p["architecture"])}
                        for p in library["packages"]],
        })
    return entries


def sbom(package, version, build_dir, vex, date, references):
    with open(package, "rb") as f:
        package_hashes = hashes(f.read())
    path, program = program_in(package)
    with open(os.path.join(build_dir, "linked-libraries.json"), encoding="utf-8") as f:
        libraries = json.load(f)
    with open(os.path.join(build_dir, "packages.conf"), encoding="utf-8") as f:
        platform = re.search(rf"^name=duration-adder-{re.escape(version)}-(\w+)-(\w+)$",
                             f.read(), re.M)
    if not platform:
        fail(f"{build_dir}/packages.conf names no platform for version {version}")
    system, architecture = platform.groups()
    components = library_components(libraries)
    refs = [c["bom-ref"] for c in components]
    source_refs = [c["pedigree"]["ancestors"][0]["bom-ref"] for c in components]
    linked = "linked statically with the libraries below"
    others, other_refs = [], []
    if system == "windows":
        windows = operating_system(imported_dlls(build_dir, os.path.join(build_dir,
                                                                         "duration-adder.exe")))
        others, other_refs = [windows], [c["bom-ref"] for c in windows["components"]]
        linked += ", and importing " + " and ".join(
            c["name"] for c in windows["components"]) + " from Windows"
    name = os.path.basename(package)
    document = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL,
                                                     "urn:sha256:" + package_hashes[0]["content"])),
        "version": 1,
        "metadata": {
            "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(date)),
            "lifecycles": [{"phase": "build"}],
            "tools": tools(version),
            "component": {
                "type": "file", "bom-ref": "package", "supplier": PROJECT, "name": name,
                "version": version, "licenses": [{"license": {"id": "MIT"}}],
                "purl": f"pkg:generic/duration-adder@{version}?file_name={quote(name, safe='')}",
                "hashes": package_hashes,
                "externalReferences": references,
            },
            "supplier": PROJECT,
        },
        "components": [{
            "type": "application", "bom-ref": "program", "supplier": PROJECT,
            "name": "duration-adder", "version": version,
            "description": "adds two durations and writes the total in days, hours, minutes "
                           "and seconds; " + linked,
            "licenses": [{"license": {"id": "MIT"}}],
            "purl": f"pkg:generic/duration-adder@{version}?arch={architecture}&os={system}",
            "hashes": hashes(program),
            "evidence": {"occurrences": [{"location": path}]},
            "components": components,
        }] + others,
        "dependencies": [{"ref": "package", "dependsOn": ["program"]},
                         {"ref": "program", "dependsOn": refs + other_refs}]
                        + [{"ref": ref, "dependsOn": []}
                           for ref in refs + source_refs + other_refs],
        "compositions": [{"aggregate": "complete", "assemblies": ["package", "program"],
                          "dependencies": ["package", "program"] + refs + other_refs}],
    }
    found = vulnerabilities(vex, libraries, build_dir)
    if found:
        document["vulnerabilities"] = found
    # The list is complete as of the release: make-release fails, after the
    # build, unless check_cves.py finds every CVE that Debian has fixed in a
    # linked source since the version linked analysed in data/vex.json. So
    # an empty list says "none known then", not "not looked for".
    document["compositions"].append({"aggregate": "complete",
                                     "vulnerabilities": [e["bom-ref"] for e in found]})
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", required=True)
    parser.add_argument("--source-archive", required=True,
                        help="the source archive that the packages were built from")
    parser.add_argument("--buildinfo", required=True, help="the .buildinfo of the build")
    parser.add_argument("--vex", required=True,
                        help="the analyses of the CVEs fixed after the linked versions")
    parser.add_argument("--package", nargs=2, action="append", required=True,
                        metavar=("BUILD_DIR", "PACKAGE"))
    args = parser.parse_args()
    date = int(os.environ.get("SOURCE_DATE_EPOCH") or fail("SOURCE_DATE_EPOCH is not set"))
    with open(args.vex, encoding="utf-8") as f:
        vex = json.load(f)
    references = [
        file_reference("source-distribution", args.source_archive,
                       "the source archive that the package was built from"),
        file_reference("build-meta", args.buildinfo,
                       "the record of the build: the commit, the compilers and every package "
                       "of the system it was built in"),
    ]
    for build_dir, package in args.package:
        text = sbom(package, args.version, build_dir, vex, date, references)
        with open(package + ".cdx.json", "w", encoding="utf-8", newline="\n") as f:
            f.write(text)


if __name__ == "__main__":
    main()
