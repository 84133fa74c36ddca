#!/usr/bin/env python3
"""Checks what the Windows program says it is: its version information and
its application manifest.

    test_windows_resources.py --program duration-adder.exe --source-dir DIR
                              [unittest arguments]

The resources are read out of the .exe by a small PE reader of this file's
own, and compared with the version in project() in DIR/CMakeLists.txt and
the copyright line of DIR/LICENSE.
"""

import argparse
import os
import re
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

RT_VERSION = 16
RT_MANIFEST = 24
RESOURCE_DIRECTORY_ENTRY = 2  # the index of the resource table among the data directories
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

config = argparse.Namespace()


def read_resources(image):
    """{(type, id, language): bytes} of every resource in the PE image."""
    if image[:2] != b"MZ":
        raise ValueError("not an MZ executable")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE header")
    section_count, = struct.unpack_from("<H", image, pe + 6)
    optional_size, = struct.unpack_from("<H", image, pe + 20)
    optional = pe + 24
    magic, = struct.unpack_from("<H", image, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    resource_rva, resource_size = struct.unpack_from("<II", image,
                                                     directories + 8 * RESOURCE_DIRECTORY_ENTRY)
    if resource_size == 0:
        return {}
    sections = []
    for index in range(section_count):
        _, virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from(
            "<8sIIII", image, optional + optional_size + 40 * index)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def file_offset(rva):
        for virtual_address, size, raw_offset in sections:
            if virtual_address <= rva < virtual_address + size:
                return raw_offset + rva - virtual_address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    base = file_offset(resource_rva)
    found = {}

    def walk(directory, path):
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for index in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * index)
            if name & 0x80000000:
                continue  # a resource named by a string: this program has none
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, path + (name,))
            else:
                data_rva, size = struct.unpack_from("<II", image, base + target)
                offset = file_offset(data_rva)
                found[path + (name,)] = image[offset:offset + size]

    walk(0, ())
    return found


class Block:
    """One node of VS_VERSIONINFO: a key, a value and the nodes below it."""

    def __init__(self, data, at):
        self.length, value_length, value_type = struct.unpack_from("<HHH", data, at)
        end = at + 6
        while data[end:end + 2] != b"\0\0":
            end += 2
        self.key = data[at + 6:end].decode("utf-16-le")
        value_at = align4(end + 2)
        value_size = value_length * 2 if value_type == 1 else value_length
        raw_value = data[value_at:value_at + value_size]
        self.value = raw_value.decode("utf-16-le").rstrip("\0") if value_type == 1 else raw_value
        self.children = []
        child = align4(value_at + value_size)
        while child < at + self.length:
            block = Block(data, child)
            self.children.append(block)
            child = align4(child + block.length)

    def child(self, key):
        matches = [block for block in self.children if block.key == key]
        if len(matches) != 1:
            raise AssertionError(f"{self.key} holds {len(matches)} blocks named {key!r}")
        return matches[0]


def align4(offset):
    return (offset + 3) & ~3


class WindowsResources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(config.program, "rb") as f:
            cls.resources = read_resources(f.read())

    def resource(self, resource_type):
        matches = [data for (kind, _, _), data in self.resources.items() if kind == resource_type]
        self.assertEqual(len(matches), 1, f"one resource of type {resource_type}")
        return matches[0]

    def test_version_information(self):
        info = Block(self.resource(RT_VERSION), 0)
        self.assertEqual(info.key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from(
            "<6I", info.value)
        self.assertEqual(signature, FIXED_FILE_INFO_SIGNATURE)
        major, minor, patch = config.version_numbers
        for name, most, least in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
            with self.subTest(f"the fixed {name} version"):
                self.assertEqual((most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF),
                                 (major, minor, patch, 0))

        table = info.child("StringFileInfo").child("040904B0")
        strings = {block.key: block.value for block in table.children}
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
        translation = info.child("VarFileInfo").child("Translation").value
        self.assertEqual(struct.unpack("<HH", translation), (0x0409, 1200),
                         "U.S. English, in Unicode, as the string table's name says")

    def test_manifest(self):
        manifest = ElementTree.fromstring(self.resource(RT_MANIFEST))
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
    parser.add_argument("--source-dir", required=True, help="the top of the source tree")
    args, unittest_args = parser.parse_known_args()
    config.program = args.program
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
