#!/usr/bin/python3
"""Reference dump of a TI C6000 COFF executable's headers.

    coff_reference_dump.py FILE

Reads the file header (22 bytes), the optional header (28 bytes, right
after the file header whatever its size field says) and the 48-byte section
headers from offset 50, as TI's COFF version 2 for the TMS320C6000 lays them
out (all fields little-endian), and prints one line per item:

    file version=... nsections=... timestamp=... symptr=... nsyms=... opthdr=... flags=... target=...
    opt magic=... vstamp=... tsize=... dsize=... bsize=... entry=... text_start=... data_start=...
    section name=... paddr=... vaddr=... size=... scnptr=... relptr=... nreloc=... flags=... page=... load=...

one "section" line per section header in file order. A name whose first four
bytes are zero is read from the string table, which follows the symbol table
(symptr + 18 * nsyms), at the offset in the name's bytes 4-7, up to its NUL
or the end of the file; a short name ends at its first NUL. A section is
loadable (load=1) when its flags have 0x20 (code) or 0x40 (initialised data)
set, its size is greater than 0 as a signed 32-bit value, and 0x10 (copy
section) is clear.

A malformed file prints only "error: <text>" and exits with status 1: a file
too short for its headers, a target other than 0x0099 (TMS320C6000), an
optional-header magic other than 0x0108, a section whose virtual address
differs from its physical one, a long name whose string-table offset lies
outside the file, or a loadable section whose raw data lies outside the
file. Nothing else is checked.

Written from the published format alone (standard library only), so that it
can be compared with the dump of another reader.
"""

import struct
import sys

FILE_HEADER = struct.Struct("<HHIIIHHH")  # 22 bytes
OPTIONAL_HEADER = struct.Struct("<HHIIIIII")  # 28 bytes
SECTION_HEADER = struct.Struct("<8sIIIIIIIIIHH")  # 48 bytes
SECTION_HEADERS_AT = FILE_HEADER.size + OPTIONAL_HEADER.size  # 50
SYMBOL_BYTES = 18

TARGET_C6000 = 0x0099
OPTIONAL_MAGIC = 0x0108
STYP_COPY = 0x10
STYP_TEXT = 0x20
STYP_DATA = 0x40


class Malformed(Exception):
    pass


def unpack_at(layout, data, offset, what):
    if offset + layout.size > len(data):
        raise Malformed("%s at offset %d runs past the end of the file (%d bytes)"
                        % (what, offset, len(data)))
    return layout.unpack_from(data, offset)


def section_name(field, data, string_table_at):
    if field[:4] != b"\0\0\0\0":
        return field.split(b"\0", 1)[0].decode("latin-1")
    offset = struct.unpack_from("<I", field, 4)[0]
    start = string_table_at + offset
    if start >= len(data):
        raise Malformed("section name at string table offset %d lies outside the file" % offset)
    end = data.find(b"\0", start)
    if end < 0:
        end = len(data)
    return data[start:end].decode("latin-1")


def loadable(flags, size):
    signed_size = size - (1 << 32) if size & 0x80000000 else size
    return (flags & (STYP_TEXT | STYP_DATA)) != 0 and signed_size > 0 and (flags & STYP_COPY) == 0


def dump(data):
    lines = []
    (version, nsections, timestamp, symptr, nsyms, opthdr, flags,
     target) = unpack_at(FILE_HEADER, data, 0, "file header")
    lines.append("file version=0x%04x nsections=%u timestamp=%u symptr=%u nsyms=%u opthdr=%u "
                 "flags=0x%04x target=0x%04x"
                 % (version, nsections, timestamp, symptr, nsyms, opthdr, flags, target))
    if target != TARGET_C6000:
        raise Malformed("target 0x%04x is not the TMS320C6000 (0x%04x)" % (target, TARGET_C6000))

    (magic, vstamp, tsize, dsize, bsize, entry, text_start,
     data_start) = unpack_at(OPTIONAL_HEADER, data, FILE_HEADER.size, "optional header")
    lines.append("opt magic=0x%04x vstamp=0x%04x tsize=%u dsize=%u bsize=%u entry=0x%08x "
                 "text_start=0x%08x data_start=0x%08x"
                 % (magic, vstamp, tsize, dsize, bsize, entry, text_start, data_start))
    if magic != OPTIONAL_MAGIC:
        raise Malformed("optional header magic 0x%04x is not 0x%04x" % (magic, OPTIONAL_MAGIC))

    string_table_at = symptr + SYMBOL_BYTES * nsyms
    for index in range(nsections):
        at = SECTION_HEADERS_AT + SECTION_HEADER.size * index
        (name_field, paddr, vaddr, size, scnptr, relptr, _lnnoptr, nreloc, _nlnno, sflags,
         _reserved, page) = unpack_at(SECTION_HEADER, data, at, "section header %d" % index)
        name = section_name(name_field, data, string_table_at)
        if paddr != vaddr:
            raise Malformed("section %s: virtual address 0x%08x differs from physical 0x%08x"
                            % (name, vaddr, paddr))
        load = loadable(sflags, size)
        if load and scnptr + (size & ~3) > len(data):
            raise Malformed("section %s: raw data at %d (%d bytes) lies outside the file"
                            % (name, scnptr, size))
        lines.append("section name=%s paddr=0x%08x vaddr=0x%08x size=%u scnptr=%u relptr=%u "
                     "nreloc=%u flags=0x%08x page=%u load=%d"
                     % (name, paddr, vaddr, size, scnptr, relptr, nreloc, sflags, page,
                        1 if load else 0))
    return lines


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: coff_reference_dump.py FILE\n")
        return 2
    try:
        with open(argv[1], "rb") as f:
            data = f.read()
    except OSError as e:
        print("error: cannot read %s: %s" % (argv[1], e.strerror))
        return 1
    try:
        lines = dump(data)
    except Malformed as e:
        print("error: %s" % e)
        return 1
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
