#!/usr/bin/python3
"""The reference COFF dumper over the program file that mkdspcoff made, and
over damaged copies of it.

    coff_reference_dump_test.py DUMPER PROGRAM_FILE
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

DUMPER = None
PROGRAM = None


def run_dumper(path):
    result = subprocess.run(["/usr/bin/python3", DUMPER, path], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout.splitlines()


class DumpOfTheProgramFile(unittest.TestCase):
    def setUp(self):
        self.status, self.lines = run_dumper(PROGRAM)

    def test_headers(self):
        self.assertEqual(0, self.status, self.lines)
        with open(PROGRAM, "rb") as f:
            data = f.read()
        symptr = struct.unpack_from("<I", data, 8)[0]
        self.assertEqual(
            "file version=0x00c2 nsections=6 timestamp=0 symptr=%d nsyms=2 opthdr=28 "
            "flags=0x010f target=0x0099" % symptr, self.lines[0])
        self.assertEqual(
            "opt magic=0x0108 vstamp=0x0001 tsize=10000 dsize=8300 bsize=4096 entry=0x00000000 "
            "text_start=0x00000000 data_start=0x80000000", self.lines[1])

    def test_sections_and_their_loadability(self):
        sections = [line for line in self.lines if line.startswith("section ")]
        self.assertEqual(6, len(sections))
        fields = [dict(item.split("=", 1) for item in line.split()[1:]) for line in sections]
        self.assertEqual([".text", ".external_tables", ".bss", ".nv_manifest", ".cinit",
                          ".sysmem"], [f["name"] for f in fields])
        self.assertEqual(["1", "1", "0", "1", "0", "0"], [f["load"] for f in fields])
        self.assertEqual("0x80000000", fields[1]["paddr"])
        self.assertEqual("8192", fields[1]["size"])
        self.assertEqual("0x00000050", fields[4]["flags"])
        self.assertEqual("0", fields[2]["scnptr"], ".bss has no raw data")


class DamagedFiles(unittest.TestCase):
    def dump_of(self, mutate):
        with open(PROGRAM, "rb") as f:
            data = bytearray(f.read())
        data = mutate(data)
        fd, path = tempfile.mkstemp(suffix=".out")
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            return run_dumper(path)
        finally:
            os.unlink(path)

    def assert_refused(self, mutate, text):
        status, lines = self.dump_of(mutate)
        self.assertEqual(1, status, lines)
        self.assertEqual(1, len(lines), lines)
        self.assertTrue(lines[0].startswith("error: "), lines)
        self.assertIn(text, lines[0])

    def test_truncated_headers(self):
        self.assert_refused(lambda d: d[:40], "optional header")
        self.assert_refused(lambda d: d[:50 + 10], "section header 0")

    def test_wrong_target_and_magic(self):
        def target(d):
            d[20:22] = struct.pack("<H", 0x0098)
            return d

        def magic(d):
            d[22:24] = struct.pack("<H", 0x0107)
            return d
        self.assert_refused(target, "target")
        self.assert_refused(magic, "magic")

    def test_virtual_address_differs(self):
        def vaddr(d):
            d[50 + 12:50 + 16] = struct.pack("<I", 0x100)
            return d
        self.assert_refused(vaddr, "virtual address")

    def test_long_name_outside_the_file(self):
        def offset(d):
            d[50 + 48 + 4:50 + 48 + 8] = struct.pack("<I", 0x7FFFFFF0)
            return d
        self.assert_refused(offset, "string table offset")

    def test_loadable_data_past_the_end(self):
        def cut(d):
            scnptr = struct.unpack_from("<I", d, 50 + 48 + 20)[0]
            return d[:scnptr + 100]
        self.assert_refused(cut, "outside the file")

    def test_zero_optional_header_size_is_still_read(self):
        def opthdr(d):
            d[16:18] = struct.pack("<H", 0)
            return d
        status, lines = self.dump_of(opthdr)
        self.assertEqual(0, status, lines)
        self.assertIn("opthdr=0 ", lines[0])
        self.assertEqual(8, len(lines))


if __name__ == "__main__":
    DUMPER, PROGRAM = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
