#!/usr/bin/env python3
"""Write a CycloneDX 1.6 SBOM beside each release package: what is inside it.

PACKAGE.cdx.json, for each package in --dist that a build's packages.conf
names, gives the package and its build record; the program in it (as the
package holds it); below that, the Debian package of each library linked in
(linked-libraries.json), with apt's SHA-256 and its source as its ancestor;
for Windows, the DLLs the program imports (objdump); and the VEX of --vex
for each source at the version linked. Its time is SOURCE_DATE_EPOCH, its
serial number from the package's SHA-256: the same package gets the same
bytes. No standard tool sees into a static program or takes a VEX from a
file of analyses.
"""

import argparse
import functools
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import uuid
from pathlib import Path
from urllib.parse import quote

from targets import debian_release

DISTRO = "debian-" + debian_release()[1]
DEBIAN = {"name": "Debian", "url": ["https://www.debian.org/"]}
MICROSOFT = {"name": "Microsoft"}
PROJECT = {"name": "the duration-adder authors",
           "contact": [{"email": "duration-adder@example.org"}]}
MIT = [{"license": {"id": "MIT"}}]


def fail(message):
    sys.exit(f"write_sbom.py: {message}")


def key_values(build_dir, name):
    """{key: value} of a file of KEY=VALUE lines that cmake/packaging.cmake
    writes into the build: packages.conf, toolchain.txt."""
    with open(os.path.join(build_dir, name), encoding="utf-8") as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def run(words):
    result = subprocess.run(words, capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{words[0]} cannot read {words[-1]}: {result.stderr!r}")
    return result.stdout


def hashes(data):
    return [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]


def imported_dlls(build_dir, objdump):
    """{DLL: [function]} of the Windows program, as the toolchain's objdump reads it:
    each import a line "VMA HINT NAME" below its DLL's name, or, from binutils
    2.44 on, "VMA ORDINAL HINT NAME" with <none> for no ordinal."""
    dlls, current = {}, None
    for line in run([objdump, "-p", os.path.join(build_dir, "duration-adder.exe")]).splitlines():
        named = re.match(r"^\tDLL Name: (\S+)$", line)
        imported = re.match(r"^\t[0-9a-f]+\s+(?:<none>\s+)?[0-9a-f]+\s+(\S+)$", line)
        if named:
            current = dlls.setdefault(named.group(1), [])
        elif current is not None and imported:
            current.append(imported.group(1))
        elif not line.strip():
            current = None
    if not dlls or not all(dlls.values()):
        fail(f"{build_dir}/duration-adder.exe imports no DLL, or none of a DLL's functions")
    return dlls


def deb_purl(name, version, architecture):
    return (f"pkg:deb/debian/{quote(name, safe='')}@{quote(version, safe='')}"
            f"?arch={architecture}&distro={DISTRO}")


def source_component(ref, name, version, built_from):
    """A Debian source package, as an ancestor; the source package it was
    built from, where another, is its own."""
    component = {"type": "library", "bom-ref": ref, "supplier": DEBIAN, "name": name,
                 "version": version, "purl": deb_purl(name, version, "source")}
    if built_from != (name, version):
        component["pedigree"] = {"ancestors": [source_component(ref + "/built-from",
                                                                *built_from, built_from)]}
    return component


def library_components(libraries):
    components = []
    for library in libraries:
        for p in library["packages"]:
            ref = deb_purl(p["name"], p["version"], p["architecture"])
            shown = run(["apt-cache", "show", f"{p['name']}:{p['architecture']}={p['version']}"])
            components.append({
                "type": "library", "bom-ref": ref, "supplier": DEBIAN, "name": p["name"],
                "version": p["version"],
                "hashes": [{"alg": "SHA-256", "content": re.search(r"^SHA256: (\w+)$", shown, re.M)[1]}],
                "description": f"{library['name']}, linked from {', '.join(p['files'])}",
                "licenses": ([{"license": {"id": library["license"]}},
                              {"license": {"name": library["license_other"]}}]
                             if library["license_other"] else [{"expression": library["license"]}]),
                "purl": ref, "externalReferences": [{"type": "website", "url": library["home"]}],
                "pedigree": {"ancestors": [source_component(
                    ref + "#source", p["source"], p["source_version"],
                    (library["source"], library["source_version"]))]}})
    return components


@functools.lru_cache(maxsize=None)
def defined_functions(nm, archive):
    """{member: the functions, global or local, that it defines} of the archive."""
    defined = {}
    for line in run([nm, "-A", "--defined-only", archive]).splitlines():
        place, _, symbol = line.rpartition(" ")
        member = re.search(r"\.a:([^:]+):", place)
        if member and place.split()[-1] in "tTwW":
            defined.setdefault(member.group(1), set()).add(symbol)
    return defined


def vulnerabilities(vex, libraries, build_dir, nm):
    """The VEX entries for the sources at the versions the program links."""
    archives = {}
    link_map = Path(build_dir, "duration-adder.map").read_text(encoding="utf-8", errors="replace")
    for archive, member in re.findall(r"^(/[^()]*\.a)\(([^()]*)\)$", link_map, re.M):
        archives.setdefault(archive, set()).add(member)
    entries = []
    for cve in vex["vulnerabilities"]:
        library = next((library for library in libraries if library["source"] == cve["source"]
                        and library["source_version"] == cve["linked"]), None)
        if library is None:
            continue
        files = {name for package in library["packages"] for name in package["files"]}
        for path, members in archives.items():
            if cve["justification"] != "code_not_present" or os.path.basename(path) not in files:
                continue
            objects = set(cve.get("objects", []))
            present = sorted(objects & members)
            if present:
                fail(f"the link map holds {', '.join(present)} of {path}, where the analysis "
                     f"of {cve['id']} says that its code is not present")
            unnamed = sorted({member for member, defined in
                              defined_functions(nm, path).items()
                              if defined & set(cve.get("functions", []))} - objects)
            if unnamed:
                fail(f"{path}'s members {', '.join(unnamed)} define {', '.join(cve['functions'])}, "
                     f"which the analysis of {cve['id']} does not name among its objects")
        entries.append({
            "bom-ref": f"{cve['id']}/{cve['source']}", "id": cve["id"],
            "source": {"name": "Debian",
                       "url": f"https://security-tracker.debian.org/tracker/{cve['id']}"},
            "description": cve["description"],
            "analysis": {"state": cve["state"], "justification": cve["justification"],
                         "detail": cve["detail"]},
            "affects": [{"ref": deb_purl(p["name"], p["version"], p["architecture"])}
                        for p in library["packages"]],
        })
    return entries


def write_sboms(build_dir, dist, version, vex, references, tools):
    """The SBOMs of the build's packages: all that is not the package's own is the same."""
    conf, toolchain = key_values(build_dir, "packages.conf"), key_values(build_dir, "toolchain.txt")
    libraries = json.loads(Path(build_dir, "linked-libraries.json").read_text(encoding="utf-8"))
    platform = re.fullmatch(rf"duration-adder-{re.escape(version)}-(\w+)-(\w+)", conf["name"]) or \
        fail(f"{build_dir}/packages.conf names no platform for version {version}")
    system, architecture = platform.groups()
    program = Path(build_dir, "duration-adder.exe" if system == "windows" else "duration-adder")
    program_hashes = hashes(program.read_bytes())
    components = library_components(libraries)
    refs = [c["bom-ref"] for c in components]
    source_refs = [c["pedigree"]["ancestors"][0]["bom-ref"] for c in components]
    linked, others, other_refs = "linked statically with the libraries below", [], []
    if system == "windows":
        dlls = sorted(imported_dlls(build_dir, toolchain["objdump"]).items())
        others = [{
            "type": "operating-system", "bom-ref": "windows", "name": "Windows",
            "supplier": MICROSOFT, "scope": "required",
            "description": "the system the program runs on, from which it imports these DLLs; "
                           "the package holds none of them",
            "components": [{"type": "library", "bom-ref": f"windows/{dll}", "name": dll,
                            "supplier": MICROSOFT, "scope": "required",
                            "description": "part of Windows; the program imports "
                                           + ", ".join(functions)} for dll, functions in dlls]}]
        other_refs = [f"windows/{dll}" for dll, _ in dlls]
        linked += ", and importing " + " and ".join(dll for dll, _ in dlls) + " from Windows"
    found = vulnerabilities(vex, libraries, build_dir, toolchain["nm"])
    # The program's path inside each kind of package (make-packages).
    for name, location in [(conf["name"] + ".tar.gz", f"{conf['name']}/bin/{program.name}"),
                           (conf["name"] + ".zip", f"{conf['name']}/{program.name}"),
                           (conf.get("debian_file"), f"usr/bin/{program.name}")]:
        package = Path(dist, name or "")
        if not name or not package.is_file():
            continue
        package_hashes = hashes(package.read_bytes())
        document = {
            "bomFormat": "CycloneDX", "specVersion": "1.6",
            "serialNumber": "urn:uuid:" + str(uuid.uuid5(
                uuid.NAMESPACE_URL, "urn:sha256:" + package_hashes[0]["content"])),
            "version": 1,
            "metadata": {
                "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ",
                                           time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))),
                "lifecycles": [{"phase": "build"}],
                "tools": tools,
                "component": {
                    "type": "file", "bom-ref": "package", "supplier": PROJECT, "name": name,
                    "version": version, "licenses": MIT,
                    "purl": f"pkg:generic/duration-adder@{quote(version, safe='')}?file_name={quote(name, safe='')}",
                    "hashes": package_hashes, "externalReferences": references},
                "supplier": PROJECT,
            },
            "components": [{
                "type": "application", "bom-ref": "program", "supplier": PROJECT,
                "name": "duration-adder", "version": version,
                "description": "adds two durations and writes the total in days, hours, "
                               "minutes and seconds; " + linked,
                "licenses": MIT,
                "purl": f"pkg:generic/duration-adder@{quote(version, safe='')}?arch={architecture}&os={system}",
                "hashes": program_hashes,
                "evidence": {"occurrences": [{"location": location}]},
                "components": components,
            }] + others,
            "dependencies": [{"ref": "package", "dependsOn": ["program"]},
                             {"ref": "program", "dependsOn": refs + other_refs}]
            + [{"ref": ref, "dependsOn": []} for ref in refs + source_refs + other_refs],
            # The list of vulnerabilities is complete as of the release:
            # make-release fails unless check_cves.py finds every CVE fixed since
            # a linked version analysed in data/vex.json. None is "none known".
            "compositions": [{"aggregate": "complete", "assemblies": ["package", "program"],
                              "dependencies": ["package", "program"] + refs + other_refs},
                             {"aggregate": "complete",
                              "vulnerabilities": [e["bom-ref"] for e in found]}],
        }
        if found:
            document["vulnerabilities"] = found
        Path(f"{package}.cdx.json").write_text(json.dumps(document, indent=2, ensure_ascii=False)
                                               + "\n", encoding="utf-8", newline="\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in ("--version", "--source-archive", "--buildinfo", "--vex", "--dist"):
        parser.add_argument(option, required=True)
    parser.add_argument("build_dirs", nargs="+", metavar="BUILD_DIR")
    args = parser.parse_args()
    os.environ.get("SOURCE_DATE_EPOCH") or fail("SOURCE_DATE_EPOCH is not set")
    vex = json.loads(Path(args.vex).read_text(encoding="utf-8"))
    references = [{"type": kind, "url": quote(os.path.basename(path)), "comment": comment,
                   "hashes": hashes(Path(path).read_bytes())[:1]}
                  for kind, path, comment in [
                      ("source-distribution", args.source_archive,
                       "the source archive that the package was built from"),
                      ("build-meta", args.buildinfo, "the record of the build: the commit, the "
                       "compilers and the Debian packages it was built with")]]
    here = os.path.dirname(os.path.abspath(__file__))
    tools = {"components": [
        {"type": "application", "supplier": PROJECT, "name": name, "version": args.version,
         "description": f"packaging/{name}: {what}",
         "hashes": hashes(Path(here, name).read_bytes())[:1]}
        for name, what in [("write_sbom.py", "writes this SBOM"),
                           ("describe_linked_libraries.py", "records from the linker's map what "
                                                            "is linked into the program")]]}
    for build_dir in args.build_dirs:
        write_sboms(build_dir, args.dist, args.version, vex, references, tools)


if __name__ == "__main__":
    main()
