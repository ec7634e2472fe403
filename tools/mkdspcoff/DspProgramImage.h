// DspProgramImage.h - the content of our DSP program file
// ("/romfs/Pulsed_Wave_Strip.out"): which sections it carries, where they
// go in the DSP's memory, and the manifest through which the simulated DSP
// program checks them at boot.
//
// Sections, in file order:
//   .text              10000 bytes at 0x00000000, code (the entry point)
//   .external_tables    8192 bytes at 0x80000000 (CE0, external memory:
//                      it lands only once the EMIF is set up)
//   .bss                4096 bytes at 0x00008000, uninitialised (not loaded)
//   .nv_manifest        the manifest of sim/DspImageManifest.h at
//                      0x0000F000, initialised data, listing .text and
//                      .external_tables with their CRC-32
//   .cinit                64 bytes, a copy section (kept in the file, never
//                      loaded) at the manifest's address: a loader that
//                      loads it overwrites the manifest and the DSP stays
//                      silent
//   .sysmem                0 bytes at 0x00009000, initialised data, empty
// Symbols: _c_int00 (the entry, .text) and _program_manifest. The content
// of .text and .external_tables is a fixed pseudo-random pattern, so the
// file is the same on every build; the time stamp is 0 for that reason.
//
// Context: host tool; pure functions.
#pragma once

#include <cstdint>

#include "nvtools/CoffImage.h"

namespace nvtools {

struct DspProgramVersion {
  uint16_t major = 2;
  uint16_t minor = 8;
};

CoffImage MakeDspProgramImage(DspProgramVersion version = {});

}  // namespace nvtools
