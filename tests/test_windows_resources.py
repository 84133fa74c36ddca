#!/usr/bin/env python3
"""Checks what the Windows program says it is: its version information and
its application manifest.

    test_windows_resources.py --program duration-adder.exe --windres WINDRES
                              --source-dir DIR [unittest arguments]

The toolchain's own windres reads the resources out of the .exe and writes
them as a resource script (-O rc), which is compared with the version in
project() in DIR/CMakeLists.txt and the copyright line of DIR/LICENSE.
"""

import argparse
import os
import re
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ElementTree

WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

config = argparse.Namespace()


def rc_strings(text):
    """The string literals of a piece of resource script, in order, decoded:
    "" stands for a quote, and a backslash starts a C escape."""
    escapes = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "0": "\0"}
    found = []
    for literal in re.findall(r'"((?:[^"\\]|""|\\.)*)"', text):
        found.append(re.sub(r'""|\\(.)', lambda m: escapes[m.group(1)] if m.group(1) else '"',
                            literal))
    return found


class WindowsResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        result = subprocess.run([config.windres, "-i", config.program, "-O", "rc"],
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"windres cannot read {config.program}: {result.stderr}")
        cls.script = result.stdout

    def resource(self, header):
        """The BEGIN ... END body of the one resource whose statement is header."""
        bodies = re.findall(rf"^1 {header}\b.*?^BEGIN\n(.*?)^END$", self.script, re.M | re.S)
        self.assertEqual(len(bodies), 1, f"one resource '1 {header}'")
        return bodies[0]

    def test_version_information(self):
        header = re.search(r"^1 VERSIONINFO\n(.*?)^BEGIN$", self.script, re.M | re.S)
        self.assertIsNotNone(header, "a VERSIONINFO resource")
        fixed = dict(re.findall(r"^ (FILEVERSION|PRODUCTVERSION) (.*)$", header.group(1), re.M))
        for name in ("FILEVERSION", "PRODUCTVERSION"):
            with self.subTest(f"the fixed {name.lower()}"):
                self.assertEqual(fixed.get(name), ", ".join(map(str, config.version_numbers)) + ", 0")

        body = self.resource("VERSIONINFO")
        table = re.search(r'BLOCK "StringFileInfo"\s+BEGIN\s+BLOCK "040904B0"\s+BEGIN\n(.*?)\n\s*END',
                          body, re.S)
        self.assertIsNotNone(table, "one string table, for U.S. English in Unicode")
        values = re.findall(r"^\s*VALUE (.*)$", table.group(1), re.M)
        strings = dict(rc_strings(value) for value in values)
        self.assertEqual(len(strings), len(values), "each name once")
        self.assertRegex(strings.pop("FileDescription", ""), r"\A\S.{10,}\S\Z",
                         "a line that says what the program does")
        self.assertEqual(strings, {
            "FileVersion": config.version + ".0",
            "ProductVersion": config.version,
            "ProductName": "duration-adder",
            "InternalName": "duration-adder",
            "OriginalFilename": "duration-adder.exe",
            "LegalCopyright": config.copyright,
        })
        self.assertRegex(body, r'BLOCK "VarFileInfo"\s+BEGIN\s+VALUE "Translation", 0x409, 1200\s+END',
                         "U.S. English, in Unicode, as the string table's name says")

    def test_manifest(self):
        manifest = ElementTree.fromstring("".join(rc_strings(self.resource(r"24"))))
        v1, v3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
        identity = manifest.find(v1 + "assemblyIdentity")
        self.assertEqual((identity.get("name"), identity.get("version")),
                         ("duration-adder", config.version + ".0"))
        level = manifest.find(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/"
                              f"{v3}requestedExecutionLevel")
        self.assertEqual(level.get("level"), "asInvoker")
        systems = {element.get("Id") for element in
                   manifest.iterfind(f"{compatibility}compatibility/{compatibility}application/"
                                     f"{compatibility}supportedOS")}
        self.assertIn(WINDOWS_10_AND_11, systems)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the .exe to read")
    parser.add_argument("--windres", required=True, help="the toolchain's windres")
    parser.add_argument("--source-dir", required=True, help="the top of the source tree")
    args, unittest_args = parser.parse_known_args()
    config.program = args.program
    config.windres = args.windres
    with open(os.path.join(args.source_dir, "CMakeLists.txt")) as f:
        config.version = re.search(r"^project\(duration-adder VERSION (\d+\.\d+\.\d+)\b",
                                   f.read(), re.MULTILINE).group(1)
    config.version_numbers = tuple(int(part) for part in config.version.split("."))
    with open(os.path.join(args.source_dir, "LICENSE")) as f:
        config.copyright = next(line.strip() for line in f if line.startswith("Copyright "))
    result = unittest.main(argv=[sys.argv[0]] + unittest_args, verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
