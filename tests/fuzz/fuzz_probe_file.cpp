// fuzz_probe_file.cpp - libFuzzer target for the probe parameter file loader.
//
// Each input is written as "/yaffs/user/probe.xml" of a temporary instance
// (made once per process) and loaded into a record that holds a sentinel.
// The load must answer 0 or 10 (the file opens); a refused load must leave
// the record alone and an accepted one must carry StructVersion 1 and curve
// counts of at most 128, whose copy into a probe's physical information
// holds at most 128 values per curve. The file must stay on the flash
// either way. ASan and UBSan watch every handler's writes.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "peripherals/ProbeXml.h"
#include "platform/files.h"

namespace {

bool MakeInstance() {
  // Under TMPDIR when set: the test script removes that directory afterwards.
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nv_fuzz_probe_file_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return false;
  return plat::fs::set_instance(pattern) && plat::fs::mount("onboard/0", "/yaffs", "yaffs") == 0 &&
         plat::fs::mkdir("/yaffs/user") == 0;
}

bool WriteInput(const uint8_t* data, size_t size) {
  FILE* file = plat::fs::fopen(NV3318::kProbeXmlPath, "wb");
  if (file == nullptr) return false;
  const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_probe_file: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = MakeInstance();
  if (!ready) std::abort();
  if (!WriteInput(data, size)) std::abort();

  NV3318::sProbeFileRecord record;
  record.MinFreq = -42.0;
  record.TuningCurve.Count = 999;
  const int result = NV3318::ProbeXmlLoad(NV3318::kProbeXmlPath, record);
  Check(result == 0 || result == 10, "a readable file answers 0 or 10");
  if (result == 0) {
    Check(record.StructVersion == 1, "an accepted file carries StructVersion 1");
    NV3318::sPwPhysicalInformation physical;
    Check(NV3318::ApplyProbeFileRecord(record, physical), "an accepted record applies");
    const auto held = [](const NV3318::sProbeCurve& curve) {
      return std::min<size_t>(curve.Count, NV3318::kProbeCurveValues);
    };
    Check(physical.NoiseLevelCurve.size() == held(record.NoiseLevelCurve) &&
              physical.TuningCurve.size() == held(record.TuningCurve) &&
              physical.MatchingCurve.size() == held(record.MatchingCurve) &&
              physical.PulseWidthCurve.size() == held(record.PulseWidthCurve) &&
              physical.FreqStepCurve.size() == held(record.FreqStepCurve),
          "the copy holds count values per curve, at most 128");
  } else {
    Check(record.MinFreq == -42.0 && record.TuningCurve.Count == 999,
          "a refused file changed the record");
  }
  plat::fs::FileStat info;
  Check(plat::fs::stat(NV3318::kProbeXmlPath, &info) == 0 && info.size == size,
        "the user's file left the flash");
  return 0;
}
