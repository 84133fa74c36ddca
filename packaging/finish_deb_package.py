#!/usr/bin/env python3
"""Finish a Debian package that CPack wrote: its Built-Using field, and the
same member headers whoever builds it.

    finish_deb_package.py --date-epoch SECONDS [--built-using FILE] PACKAGE.deb

A .deb is an ar archive of three members (debian-binary, control.tar.*,
data.tar.*). CPack cannot write a Built-Using field, which Debian's policy
asks of a package with other packages' code linked in statically: it is
added to the control file, from the one line of FILE, and the control
archive is written again with its entries as they were. CPack writes the
members' modes as the builder's umask leaves them: every member's header is
written again with mode 644, owner and group 0 and the date SECONDS.
"""

import argparse
import gzip
import io
import os
import tarfile

AR_MAGIC = b"!<arch>\n"
HEADER_SIZE = 60


def members(package):
    """(name, body) of each member of the ar archive, in order."""
    if not package.startswith(AR_MAGIC):
        raise SystemExit("not an ar archive")
    found = []
    at = len(AR_MAGIC)
    while at < len(package):
        header = package[at:at + HEADER_SIZE]
        if len(header) != HEADER_SIZE or header[58:60] != b"`\n":
            raise SystemExit(f"a broken member header at byte {at}")
        size = int(header[48:58])
        found.append((header[0:16], package[at + HEADER_SIZE:at + HEADER_SIZE + size]))
        at += HEADER_SIZE + size + size % 2  # members are padded to an even size
    return found


def with_built_using(control_archive, built_using, date):
    """The control.tar.gz with "Built-Using: ..." after the control file's Version field."""
    entries = []
    with tarfile.open(fileobj=io.BytesIO(control_archive), mode="r:gz") as tar:
        archive_format = tar.format
        for info in tar.getmembers():
            data = tar.extractfile(info).read() if info.isfile() else None
            if info.isfile() and info.name.lstrip("./") == "control":
                lines = data.decode().splitlines(keepends=True)
                if any(line.startswith("Built-Using:") for line in lines):
                    raise SystemExit("the control file has a Built-Using field already")
                at = next(i for i, line in enumerate(lines) if line.startswith("Version:")) + 1
                lines.insert(at, f"Built-Using: {built_using}\n")
                data = "".join(lines).encode()
                info.size = len(data)
            entries.append((info, data))
    raw = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=date, compresslevel=9) as zipped:
        with tarfile.open(fileobj=zipped, mode="w", format=archive_format) as tar:
            for info, data in entries:
                tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return raw.getvalue()


def finished(package, date, built_using):
    out = [AR_MAGIC]
    for name, body in members(package):
        if built_using is not None and name.rstrip() == b"control.tar.gz":
            body = with_built_using(body, built_using, date)
        elif built_using is not None and name.startswith(b"control.tar"):
            raise SystemExit(f"{name.decode().strip()}: only a gzip control archive is handled")
        out.append(name + b"%-12d%-6d%-6d%-8s%-10d`\n" % (date, 0, 0, b"100644", len(body)))
        out.append(body + b"\n" * (len(body) % 2))
    return b"".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date-epoch", type=int, required=True)
    parser.add_argument("--built-using", metavar="FILE")
    parser.add_argument("package")
    args = parser.parse_args()
    built_using = None
    if args.built_using:
        with open(args.built_using, encoding="utf-8") as f:
            built_using = f.read().strip()
    with open(args.package, "rb") as f:
        package = f.read()
    try:
        rewritten = finished(package, args.date_epoch, built_using)
    except SystemExit as error:
        raise SystemExit(f"{args.package}: {error}")
    temporary = args.package + ".tmp"
    with open(temporary, "wb") as f:
        f.write(rewritten)
    os.replace(temporary, args.package)


if __name__ == "__main__":
    main()
