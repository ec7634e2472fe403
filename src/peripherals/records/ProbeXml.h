// ProbeXml.h - the probe parameter file: the user's own physical information
// for a pulsed probe, stored as the XML file "/yaffs/user/probe.xml" and read
// once at start-up into ProbeFileRecord. While it is loaded (UseProbeMemory
// 0) a pulsed probe's initialisation takes its physical information from the
// file instead of the probe's memory (ApplyProbeFileRecord).
//
// File format: an XML document whose elements are recognised by their exact
// names wherever they stand (the root's name and the nesting are not
// examined; other elements are ignored):
//   StructVersion                         decimal, 16 bits; must be 1
//   MinFreq MaxFreq MinIF MaxIF FreqMultiplier GyroRatio PulsePeriod T2
//   SampleLength                          a finite floating-point number
//   DeadTime                              decimal, 8 bits
//   NoiseLevelCurve TuningCurve MatchingCurve PulseWidthCurve FreqStepCurve
//                                         decimal 16-bit values separated by
//                                         commas; the element's first
//                                         attribute, whatever its name, gives
//                                         the curve's count
// A curve with a count of 0 (or without an attribute) stores no values; with
// a count of 1 or more its values are stored from the first on and the count
// is kept as given (fewer values leave the others 0; a probe takes at most
// 128 whatever the count). Each piece between commas is one value, an empty
// piece 0. An element's text is
// what stands between its start and end tags with no other tag between (a
// tag in between leaves nothing to store). A scalar element takes exactly one
// value at its own width, whatever attribute it carries; white space around
// a number is allowed.
//
// Refused with 10 (nothing of the file is used): a document that is not
// well-formed XML (an empty file included); an entity declaration (no entity
// expansion, no external entity); a StructVersion missing or other than 1; a
// number that does not read as its field's type or does not fit its width; a
// curve count that is negative, not a number or above 65535; more than 128
// values in a curve; element text of a recognised element longer than
// kProbeXmlMaxTextBytes characters; a file longer than kProbeXmlMaxFileBytes.
// A refused file is left where it is, for the user to fetch and correct; the
// reason is written to the in-memory log.
//
// Context: the start-up thread (ProbeXmlLoad, LoadProbeFile) under the
// peripherals' lock; probe initialisations read the record under the same
// lock later. UseProbeMemory is atomic.
// Depends on: platform/files.h (the flash file system), expat (XML 1.0),
// parameters/CLogger.h, sPwPhysicalInformation.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "peripherals/sPwPhysicalInformation.h"

namespace NV3318 {

// Where the file lives on the flash.
constexpr const char* kProbeXmlPath = "/yaffs/user/probe.xml";
// Values a curve of the file holds.
constexpr size_t kProbeCurveValues = 128;
// Longest text of a recognised element: room for 128 five-digit values with
// their commas and generous white space.
constexpr size_t kProbeXmlMaxTextBytes = 4096;
// Longest file read: far beyond any file of five curves; bounds the start-up.
constexpr size_t kProbeXmlMaxFileBytes = 65536;
// The file is parsed block by block; a block shorter than this is the last.
constexpr size_t kProbeXmlBlockBytes = 1024;

struct sProbeCurve {
  uint16_t Count = 0;                       // as the file gives it
  uint16_t Values[kProbeCurveValues] = {};  // values the file does not give stay 0
};

// The flat form of the physical information that the file gives.
struct sProbeFileRecord {
  uint16_t StructVersion = 0;
  double MinFreq = 0.0;
  double MaxFreq = 0.0;
  double MinIF = 0.0;
  double MaxIF = 0.0;
  double FreqMultiplier = 0.0;
  double GyroRatio = 0.0;
  double PulsePeriod = 0.0;
  double T2 = 0.0;
  double SampleLength = 0.0;
  uint8_t DeadTime = 0;
  sProbeCurve NoiseLevelCurve;
  sProbeCurve TuningCurve;
  sProbeCurve MatchingCurve;
  sProbeCurve PulseWidthCurve;
  sProbeCurve FreqStepCurve;
};

// The record the file was loaded into (all 0 until a load succeeds).
extern sProbeFileRecord ProbeFileRecord;

// 1: pulsed probes read their physical information from their own memory;
// 0: the probe parameter file was loaded at start-up and ProbeFileRecord is
// used instead.
extern std::atomic<uint32_t> UseProbeMemory;

// True when "/yaffs/user/probe.xml" can be opened for reading.
bool ProbeXmlExists();

// Load "/yaffs/user/probe.xml" into ProbeFileRecord: 0, 9 (the file cannot be
// opened or read, or no parser can be made), 10 (refused, see above; the
// file stays) or 47 (no memory). ProbeFileRecord changes only on success.
int ProbeXmlLoad();

// The same for any file and record (tests, tools).
int ProbeXmlLoad(const char* path, sProbeFileRecord& record);

// The start-up step: UseProbeMemory := 1, then, when the file exists and
// loads, UseProbeMemory := 0. Returns the load's result (9 when there is no
// file).
int LoadProbeFile();

// Replace the physical information of `target` by the file's: the nine
// doubles, the dead time and the five curves (each with min(count, 128)
// values). False, with `target` unchanged, when the record's StructVersion
// is not 1.
bool ApplyProbeFileRecord(const sProbeFileRecord& source, sPwPhysicalInformation& target);

}  // namespace NV3318
