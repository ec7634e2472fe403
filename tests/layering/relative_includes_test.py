#!/usr/bin/env python3
"""relative_includes.py refuses the side doors round the include roots.

Each refused case is a wrong-way include that the compiler would find from
the real folder of the including file (checked against SOURCE_ROOT), so it
would compile and link while the compile probes for the same edge pass.

usage: relative_includes_test.py SOURCE_ROOT
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "relative_includes.py")
SOURCE_ROOT = None

# (including file, include line): each one reaches a layer the file's library
# does not link.
REFUSED = [
    # platform -> the SCPI processor
    ("platform/src/net.cpp", '#include "../../src/Host/scpi/scpi_lexical.h"'),
    # engine -> the parameter tree
    ("engine/core/CMxDevice.cpp", '#include "../../src/parameters/eError.h"'),
    # simulated board -> firmware board layer
    ("sim/src/Board.cpp", '#include "../../src/board/board_hpi.h"'),
    # VXI-11 device side -> network side
    ("engine/vxi11/device/CVxi11LinkManager.cpp", '#include "../network/CInstrumentServer.h"'),
    # USB stack -> the interface class above it
    ("engine/usb/stack/CUsbController.h", '#include "../class/CUsb488Class.h"'),
    # the same door in other spellings
    ("platform/src/net.cpp", '#  include <../../src/Host/scpi/scpi_lexical.h>'),
    ("engine/core/CMxDevice.cpp", '#if __has_include("../../src/parameters/eError.h")'),
    ("sim/src/Board.cpp", '#include_next "../../src/board/board_hpi.h"'),
]

CLEAN = '#include <vector>\n#include "engine/core/MxDevice.h"\n'


def write(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def check(root):
    result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                            timeout=60)
    return result.returncode, result.stdout + result.stderr


class RelativeIncludes(unittest.TestCase):
    def test_refused(self):
        for relative, line in REFUSED:
            with self.subTest(file=relative, line=line):
                header = re.search(r'[<"]([^>"]+)[>"]', line).group(1)
                real = os.path.normpath(
                    os.path.join(SOURCE_ROOT, os.path.dirname(relative), header))
                self.assertTrue(os.path.isfile(real), f"{header} from {relative} is no header")
                with tempfile.TemporaryDirectory() as root:
                    write(root, relative, CLEAN + line + "\n")
                    code, output = check(root)
                    self.assertEqual(code, 1, output)
                    self.assertIn(f"{relative}:3: ", output)

    def test_allowed(self):
        # Includes through the roots pass; tests, benchmarks, examples and a
        # build tree inside the sources are not product code.
        with tempfile.TemporaryDirectory() as root:
            write(root, "engine/core/CMxDevice.cpp", CLEAN + '#include "engine/os/COSMutex.h"\n')
            write(root, "platform/src/net.cpp", "// #include \"../x.h\" in a comment\n")
            for folder in ("tests/fuzz", "bench", "examples", "build/include-roots"):
                write(root, f"{folder}/x.cpp", '#include "../engine/usb/UsbClassHarness.h"\n')
            write(root, "build/CMakeCache.txt", "")
            code, output = check(root)
            self.assertEqual(code, 0, output)


if __name__ == "__main__":
    SOURCE_ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
