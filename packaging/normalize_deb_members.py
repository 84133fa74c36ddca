#!/usr/bin/env python3
"""Give the members of a Debian package the same header whoever builds it.

    normalize_deb_members.py --date-epoch SECONDS PACKAGE.deb

A .deb is an ar archive of three members (debian-binary, control.tar.*,
data.tar.*). CPack writes their modes as the builder's umask leaves them;
this writes every member's header again with mode 644, owner and group 0 and
the date SECONDS, and leaves the members themselves as they are.
"""

import argparse
import os

AR_MAGIC = b"!<arch>\n"
HEADER_SIZE = 60


def normalized(package, date):
    if not package.startswith(AR_MAGIC):
        raise SystemExit("not an ar archive")
    out = [AR_MAGIC]
    at = len(AR_MAGIC)
    while at < len(package):
        header = package[at:at + HEADER_SIZE]
        if len(header) != HEADER_SIZE or header[58:60] != b"`\n":
            raise SystemExit(f"a broken member header at byte {at}")
        name, size = header[0:16], int(header[48:58])
        out.append(name + b"%-12d%-6d%-6d%-8s%-10d`\n" % (date, 0, 0, b"100644", size))
        body_end = at + HEADER_SIZE + size + size % 2  # members are padded to an even size
        out.append(package[at + HEADER_SIZE:body_end])
        at = body_end
    return b"".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--date-epoch", type=int, required=True)
    parser.add_argument("package")
    args = parser.parse_args()
    with open(args.package, "rb") as f:
        package = f.read()
    try:
        rewritten = normalized(package, args.date_epoch)
    except SystemExit as error:
        raise SystemExit(f"{args.package}: {error}")
    temporary = args.package + ".tmp"
    with open(temporary, "wb") as f:
        f.write(rewritten)
    os.replace(temporary, args.package)


if __name__ == "__main__":
    main()
