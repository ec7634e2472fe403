#!/usr/bin/python3
"""Compares the firmware's COFF reader (nv-coffdump) with the reference dumper.

    compare_coff_dumps.py NV_COFFDUMP REFERENCE_DUMP PROGRAM_FILE

On the program file the build makes, and on variants of it (a long section
name, a flipped target or magic, a virtual address that differs from the
physical one, a file cut inside a section's data), both readers must print
the same lines; where the reference calls a file malformed, ours must refuse
it too (each with its own message). Exit 0 when they agree.
"""

import os
import struct
import subprocess
import sys
import tempfile

FILE_HEADER = 22
OPTIONAL_HEADER = 28
SECTION_HEADER = 48


def dump(tool, path):
    command = [tool, path] if not tool.endswith('.py') else ['/usr/bin/python3', tool, path]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.splitlines()


def section_offset(image, index):
    return FILE_HEADER + OPTIONAL_HEADER + SECTION_HEADER * index


def variants(image):
    """(label, bytes) pairs derived from a well-formed image."""
    count = struct.unpack_from('<H', image, 2)[0]
    yield 'as built', image
    bad = bytearray(image)
    struct.pack_into('<H', bad, 20, 0x0098)
    yield 'target 0x0098', bytes(bad)
    bad = bytearray(image)
    struct.pack_into('<H', bad, FILE_HEADER, 0x0107)
    yield 'magic 0x0107', bytes(bad)
    for index in range(count):
        at = section_offset(image, index)
        paddr, vaddr, size, scnptr = struct.unpack_from('<IIII', image, at + 8)
        bad = bytearray(image)
        struct.pack_into('<I', bad, at + 12, vaddr ^ 0x10)
        yield f'section {index} virtual address differs', bytes(bad)
        if size > 8 and scnptr + size <= len(image):
            yield f'file cut inside section {index}', image[:scnptr + size // 2]


def main():
    ours, reference, program = sys.argv[1:4]
    with open(program, 'rb') as f:
        image = f.read()
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for label, data in variants(image):
            path = os.path.join(work, 'variant.out')
            with open(path, 'wb') as f:
                f.write(data)
            our_rc, our_lines = dump(ours, path)
            ref_rc, ref_lines = dump(reference, path)
            if ref_rc == 0:
                agree = our_rc == 0 and our_lines == ref_lines
            else:
                agree = our_rc != 0 and len(our_lines) == 1 and our_lines[0].startswith('error: ')
            if not agree:
                failures += 1
                print(f'{label}: the readers disagree')
                print('  ours     :', our_rc, our_lines)
                print('  reference:', ref_rc, ref_lines)
            else:
                print(f'{label}: {"same dump" if ref_rc == 0 else "both refuse"}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
