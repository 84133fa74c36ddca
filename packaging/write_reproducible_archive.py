#!/usr/bin/env python3
"""Write a release archive whose bytes depend only on the files it holds.

    write_reproducible_archive.py --date-epoch SECONDS FOLDER ARCHIVE

ARCHIVE (.tar.gz or .zip) gets FOLDER itself and everything below it, in
sorted order, each entry dated SECONDS (seconds since 1970, UTC), owned by
root, and with mode 755 for folders and programs and 644 for other files.
In a .zip, which is for Windows, every file but the programs is text, and is
written with CRLF line ends, which every Windows editor shows as lines.
What an archiver takes from the disk instead (the order in which a directory
lists its entries, the builder's user, the umask, the time of the build)
differs from one machine or build to the next.
"""

import argparse
import gzip
import os
import stat
import tarfile
import time
import zipfile


def entries(folder):
    """(name in the archive, path on disk, is a folder) for FOLDER and all below it, sorted."""
    parent = os.path.dirname(os.path.abspath(folder))
    found = []
    for directory, subdirectories, files in os.walk(folder):
        found.append((directory, True))
        for name in files:
            path = os.path.join(directory, name)
            if os.path.islink(path) or not os.path.isfile(path):
                raise SystemExit(f"{path}: only plain files and folders can be archived")
            found.append((path, False))
    return sorted((os.path.relpath(path, parent).replace(os.sep, "/"), path, is_folder)
                  for path, is_folder in found)


def mode_of(path, is_folder):
    executable = is_folder or os.stat(path).st_mode & stat.S_IXUSR
    return 0o755 if executable else 0o644


def write_tar_gz(archive, folder, date):
    with open(archive, "wb") as raw, \
            gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=date) as compressed, \
            tarfile.open(fileobj=compressed, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, path, is_folder in entries(folder):
            info = tarfile.TarInfo(name)  # tarfile ends a folder's name with "/"
            info.type = tarfile.DIRTYPE if is_folder else tarfile.REGTYPE
            info.mode = mode_of(path, is_folder)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = date
            if is_folder:
                tar.addfile(info)
            else:
                info.size = os.path.getsize(path)
                with open(path, "rb") as data:
                    tar.addfile(info, data)


def with_crlf_line_ends(path, data):
    if b"\0" in data:
        raise SystemExit(f"{path}: not a text file, and not a program either")
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def write_zip(archive, folder, date):
    date_time = time.gmtime(date)[:6]
    with zipfile.ZipFile(archive, "w") as zip_file:
        for name, path, is_folder in entries(folder):
            info = zipfile.ZipInfo(name + "/" if is_folder else name, date_time=date_time)
            info.create_system = 3  # Unix, so that the modes below are read
            file_type = stat.S_IFDIR if is_folder else stat.S_IFREG
            info.external_attr = (file_type | mode_of(path, is_folder)) << 16
            if is_folder:
                info.external_attr |= 0x10  # the MS-DOS folder flag
                zip_file.writestr(info, b"")
            else:
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    data = f.read()
                if not mode_of(path, is_folder) & stat.S_IXUSR:
                    data = with_crlf_line_ends(path, data)
                zip_file.writestr(info, data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date-epoch", type=int, required=True)
    parser.add_argument("folder")
    parser.add_argument("archive")
    args = parser.parse_args()
    if args.archive.endswith(".tar.gz"):
        write_tar_gz(args.archive, args.folder, args.date_epoch)
    elif args.archive.endswith(".zip"):
        write_zip(args.archive, args.folder, args.date_epoch)
    else:
        parser.error(f"{args.archive}: neither .tar.gz nor .zip")


if __name__ == "__main__":
    main()
