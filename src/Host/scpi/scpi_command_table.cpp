// scpi_command_table.cpp - patterns, parameter descriptors and unit suffixes
// of the NV3318 SCPI command set.
//
// Context: constant data. Depends on: scpi_types.h, scpi_commands.inc.
// The descriptor constants defined first name what a command's parameters
// are ("MINimum list else volt"); the rows of scpi_commands.inc use them.
#include "Host/scpi_command_table.h"

#include <iterator>

namespace NV3318 {

// The rows of scpi_commands.inc give the patterns and the descriptors; their
// attributes are the parser's (sSCPICommandAttributes.cpp).
#define NV_PARAMETERS(...) \
  { __VA_ARGS__ }
// None of the NV_SCPI_COMMAND definitions below uses its attributes argument, so a change to a
// row's attributes leaves the tables built here as they were.
#define NV_ATTRIBUTES(...)

// The rows fill this table in the order of scpi_commands.inc, the same order that numbers
// eScpiCommand, so moving a row moves its index and its pattern together. The 246 patterns take
// indexes 0 to 245 and the empty text takes 246.
const char* const SCPICommandPatterns[kScpiCommandCount + 1] = {
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) pattern,
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
    "",
};

namespace {

// The parser's start counts the patterns up to the first empty one and
// compares that with kScpiCommandCount; with no empty pattern among the rows
// that count is the number of rows, which eScpiCommand already holds to it.
constexpr bool EveryRowHasAPattern() {
  // The rows are expanded a second time because SCPICommandPatterns is const but not constexpr, so
  // its elements cannot be read in a constant expression. The array is given no size, so that its
  // length is the true number of rows.
  constexpr const char* kRowPatterns[] = {
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) pattern,
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
  };
  static_assert(std::size(kRowPatterns) == static_cast<size_t>(kScpiCommandCount),
                "one row of scpi_commands.inc per command");
  for (const char* pattern : kRowPatterns) {
    // An empty text inside the table would pass for its end: with one at row 10, a count up to the
    // first empty pattern would give 10 instead of 246.
    if (pattern[0] == '\0') return false;
  }
  return true;
}
// The check runs entirely at compile time, so a row with an empty pattern stops the build rather
// than the parser's start.
static_assert(EveryRowHasAPattern(), "a row of scpi_commands.inc has an empty pattern");

}  // namespace

// The last field is the power of ten that brings the number to the quantity's base unit: 20 MT is
// 20 x 10^-3 = 0.02 T, and 5 KGAUss is 5 x 10^-1 = 0.5 T. M means milli throughout, so mega is
// spelled MA, as in MAHZ. A new row also needs kScpiUnitSuffixCount raised, and the empty row must
// stay last because it ends the table.
const sScpiUnitSuffix SCPIUnitSuffixes[kScpiUnitSuffixCount + 1] = {
    {"DB", kQuantityDecibel, 0},
    {"HZ", kQuantityFrequency, 0},
    {"KHZ", kQuantityFrequency, 3},
    {"MAHZ", kQuantityFrequency, 6},
    {"GHZ", kQuantityFrequency, 9},
    {"HZP", kQuantityProtonFrequency, 0},
    {"KHZP", kQuantityProtonFrequency, 3},
    {"MAHZP", kQuantityProtonFrequency, 6},
    {"GHZP", kQuantityProtonFrequency, 9},
    {"PPM", kQuantityPpm, 0},
    {"NS", kQuantityTime, -9},
    {"US", kQuantityTime, -6},
    {"MS", kQuantityTime, -3},
    {"S", kQuantityTime, 0},
    {"NT", kQuantityFluxDensity, -9},
    {"UT", kQuantityFluxDensity, -6},
    {"MT", kQuantityFluxDensity, -3},
    {"T", kQuantityFluxDensity, 0},
    // One gauss is 1e-4 T: the gauss rows give the value in tesla.
    {"UGAUss", kQuantityFluxDensity, -10},
    {"MGAUss", kQuantityFluxDensity, -7},
    {"GAUSs", kQuantityFluxDensity, -4},
    {"KGAUss", kQuantityFluxDensity, -1},
    {"MV", kQuantityVoltage, -3},
    {"V", kQuantityVoltage, 0},
    {"", kQuantityNone, 0},
};

namespace {

// ---- numeric records -------------------------------------------------------

constexpr uint32_t kFieldQuantities[] = {kQuantityFluxDensity, kQuantityPpm,
                                         kQuantityProtonFrequency, kQuantityFrequency,
                                         kQuantityListEnd};
// Both quantity lists need kQuantityListEnd as their last element, since a numeric record holds
// only a pointer to the list and no length.
constexpr uint32_t kFieldQuantitiesWithoutPpm[] = {kQuantityFluxDensity, kQuantityProtonFrequency,
                                                   kQuantityFrequency, kQuantityListEnd};

// The first field of a numeric record is the quantity given to a number without a suffix, and the
// second is the list of quantities to choose from, null where the record names none.
constexpr sScpiNumericRecord kPlainNumberRecord{kQuantityNone, nullptr, 0};
constexpr sScpiNumericRecord kVoltRecord{kQuantityVoltage, nullptr, 0};
constexpr sScpiNumericRecord kSecondRecord{kQuantityTime, nullptr, 0};
constexpr sScpiNumericRecord kHertzRecord{kQuantityFrequency, nullptr, 0};
// Flux density, proton frequency or frequency; a bare number has no quantity.
constexpr sScpiNumericRecord kFieldNoPpmRecord{kQuantityNone, kFieldQuantitiesWithoutPpm, 0};
// Flux density, ppm, proton frequency or frequency; bare: no quantity.
constexpr sScpiNumericRecord kFieldRecord{kQuantityNone, kFieldQuantities, 0};
// The same, a bare number being a flux density (tesla).
constexpr sScpiNumericRecord kFieldInTeslaRecord{kQuantityFluxDensity, kFieldQuantities, 0};

// The required and the optional channel-list descriptor both point to this record, so a change to
// its limits reaches both.
constexpr sScpiChannelListRecord kChannelListRecord{kChannelRangeCheck, 1, 6, 1, 255};

// ---- descriptors without keywords ------------------------------------------

constexpr sScpiParameterDescriptor Descriptor(uint8_t flags, uint32_t type,
                                              const sScpiNumericRecord* number = nullptr,
                                              uint16_t booleanFlags = 0,
                                              const sScpiKeywordRecord* keyword = nullptr,
                                              const sScpiChannelListRecord* channels = nullptr) {
  // The fields are filled by position, so the argument order must follow the member order of
  // sScpiParameterDescriptor. The records are held by pointer, not copied, and must therefore have
  // static storage, as the namespace constants here do.
  return sScpiParameterDescriptor{flags, type, number, booleanFlags, keyword, channels};
}

// A required parameter is one with no flag bit set.
constexpr uint8_t kRequired = 0;
constexpr uint8_t kOptional = kDescriptorOptional;

// These descriptors serve in two ways: directly as a command's parameter, and as the alternative
// that a keyword record below points to. That is why they are defined before the keyword records.
constexpr sScpiParameterDescriptor kNumber =
    Descriptor(kRequired, kParameterNumber, &kPlainNumberRecord);
constexpr sScpiParameterDescriptor kVolt = Descriptor(kRequired, kParameterNumber, &kVoltRecord);
constexpr sScpiParameterDescriptor kSecond =
    Descriptor(kRequired, kParameterNumber, &kSecondRecord);
constexpr sScpiParameterDescriptor kHertz = Descriptor(kRequired, kParameterNumber, &kHertzRecord);
constexpr sScpiParameterDescriptor kField = Descriptor(kRequired, kParameterNumber, &kFieldRecord);
// Differs from kField only for a bare number: 0.5 is a flux density of 0.5 T here but has no
// quantity under kField.
constexpr sScpiParameterDescriptor kFieldInTesla =
    Descriptor(kRequired, kParameterNumber, &kFieldInTeslaRecord);
constexpr sScpiParameterDescriptor kFieldNoPpm =
    Descriptor(kRequired, kParameterNumber, &kFieldNoPpmRecord);
// Shares kFieldRecord with kField, so the two differ only in whether the parameter may be left
// out.
constexpr sScpiParameterDescriptor kOptionalField =
    Descriptor(kOptional, kParameterNumber, &kFieldRecord);
constexpr sScpiParameterDescriptor kBooleanNoDefault = Descriptor(kRequired, kParameterBoolean);
constexpr sScpiParameterDescriptor kOptionalBoolean = Descriptor(kOptional, kParameterBoolean);
constexpr sScpiParameterDescriptor kString = Descriptor(kRequired, kParameterString);
constexpr sScpiParameterDescriptor kText = Descriptor(kRequired, kParameterText);
constexpr sScpiParameterDescriptor kBlock = Descriptor(kRequired, kParameterBlock);
constexpr sScpiParameterDescriptor kChannelList =
    Descriptor(kRequired, kParameterChannelList, nullptr, 0, nullptr, &kChannelListRecord);
constexpr sScpiParameterDescriptor kOptionalChannelList =
    Descriptor(kOptional, kParameterChannelList, nullptr, 0, nullptr, &kChannelListRecord);

// ---- keyword records -------------------------------------------------------

constexpr uint8_t kNoDefaultIndex = 255;

// Alternatives are separated by "|". DEFault is third in this list but fourth in kInfinityList, so
// its position cannot be carried from one list to the other.
constexpr const char* kMinimumList = "MINimum|MAXimum|DEFault";
constexpr const char* kInfinityList = "MINimum|MAXimum|INFinity|DEFault";
constexpr const char* kDefaultList = "DEFault";

// A null last field means that the list has no alternative descriptor: the parameter is one of the
// keywords.
constexpr sScpiKeywordRecord kMinimumKeywords{kMinimumList, kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kDefaultKeywords{kDefaultList, kNoDefaultIndex, nullptr};
// The last field points to the descriptor that applies when the parameter is not a keyword of the
// list: MAX is taken from the list, while 2.5 is left to kNumber.
constexpr sScpiKeywordRecord kMinimumElseNumberKeywords{kMinimumList, kNoDefaultIndex, &kNumber};
constexpr sScpiKeywordRecord kMinimumElseVoltKeywords{kMinimumList, kNoDefaultIndex, &kVolt};
constexpr sScpiKeywordRecord kMinimumElseHertzKeywords{kMinimumList, kNoDefaultIndex, &kHertz};
constexpr sScpiKeywordRecord kMinimumElseSecondKeywords{kMinimumList, kNoDefaultIndex, &kSecond};
constexpr sScpiKeywordRecord kMinimumElseFieldKeywords{kMinimumList, kNoDefaultIndex, &kField};
constexpr sScpiKeywordRecord kMinimumElseFieldInTeslaKeywords{kMinimumList, kNoDefaultIndex,
                                                              &kFieldInTesla};
constexpr sScpiKeywordRecord kMinimumElseFieldNoPpmKeywords{kMinimumList, kNoDefaultIndex,
                                                            &kFieldNoPpm};
// The only record here whose list has INFinity; its other alternative is a time, with a bare
// number in seconds.
constexpr sScpiKeywordRecord kInfinityElseSecondKeywords{kInfinityList, kNoDefaultIndex, &kSecond};
// The alternative need not be a number: here it is a Boolean descriptor.
constexpr sScpiKeywordRecord kDefaultElseBooleanKeywords{kDefaultList, kNoDefaultIndex,
                                                         &kBooleanNoDefault};

// The records from here to kUnitKeywords have no alternative descriptor, so each list spells out
// the whole choice.
constexpr sScpiKeywordRecord kAverageTypeKeywords{"EXPonential|MOVing|REPeat", kNoDefaultIndex,
                                                  nullptr};
constexpr sScpiKeywordRecord kAutoManualKeywords{"AUTO|MANual", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kAutoCustomManualKeywords{"AUTO|CUSTom|MANual", kNoDefaultIndex,
                                                       nullptr};
constexpr sScpiKeywordRecord kFormatKeywords{"ASCii|INTeger", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kClockSourceKeywords{"INTernal|EXTernal", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kShapeKeywords{"DC|PULSe|DEFault", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kPolarityKeywords{"NORMal|INVerted", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kSlopeKeywords{"POSitive|NEGative|EITHer", kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kTriggerSourceKeywords{"IMMediate|TIMer|BUS|EXTernal|DEFault",
                                                    kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kSettingsGroupKeywords{
    "ALL|COMMunication|MEASure|TRIGger|REFClk|UNITs", kNoDefaultIndex, nullptr};
// Repeats 17 of the 24 spellings in SCPIUnitSuffixes, leaving out decibel, time and voltage, and
// adds DEFault. The two are separate copies in a different order: a unit added to one does not
// appear in the other, and a position in one says nothing about the other.
constexpr sScpiKeywordRecord kUnitKeywords{
    "T|MT|UT|NT|GAUSs|KGAUss|MGAUss|UGAUss|PPM|HZP|KHZP|MAHZP|GHZP|HZ|KHZ|MAHZ|GHZ|DEFault",
    kNoDefaultIndex, nullptr};

// ---- descriptors with keywords ---------------------------------------------

constexpr sScpiParameterDescriptor Keywords(uint8_t flags, const sScpiKeywordRecord* keywords) {
  // The number record stays null even for the "else" descriptors, because the alternative hangs
  // from the keyword record and not from the descriptor made here.
  return Descriptor(flags, kParameterKeyword, nullptr, 0, keywords);
}

constexpr sScpiParameterDescriptor kOptMinimumList = Keywords(kOptional, &kMinimumKeywords);
constexpr sScpiParameterDescriptor kOptDefaultList = Keywords(kOptional, &kDefaultKeywords);
constexpr sScpiParameterDescriptor kMinimumListElseNumber =
    Keywords(kRequired, &kMinimumElseNumberKeywords);
// The optional flag belongs on this outer descriptor. The kNumber reached through the keyword
// record is marked required, yet the same record serves the required and the optional form.
constexpr sScpiParameterDescriptor kOptMinimumListElseNumber =
    Keywords(kOptional, &kMinimumElseNumberKeywords);
constexpr sScpiParameterDescriptor kDefaultListElseBoolean =
    Keywords(kRequired, &kDefaultElseBooleanKeywords);
// Optional: absent, DEFault, or a Boolean (SYSTem:POFF: DEFault powers off).
constexpr sScpiParameterDescriptor kOptDefaultListElseBoolean =
    Keywords(kOptional, &kDefaultElseBooleanKeywords);
// The chain for a value such as 5 runs from this descriptor to kMinimumElseVoltKeywords, then to
// kVolt and kVoltRecord, which makes the bare number a voltage.
constexpr sScpiParameterDescriptor kMinimumListElseVolt =
    Keywords(kRequired, &kMinimumElseVoltKeywords);
constexpr sScpiParameterDescriptor kMinimumListElseHertz =
    Keywords(kRequired, &kMinimumElseHertzKeywords);
constexpr sScpiParameterDescriptor kMinimumListElseSecond =
    Keywords(kRequired, &kMinimumElseSecondKeywords);
constexpr sScpiParameterDescriptor kInfinityListElseSecond =
    Keywords(kRequired, &kInfinityElseSecondKeywords);
constexpr sScpiParameterDescriptor kMinimumListElseField =
    Keywords(kRequired, &kMinimumElseFieldKeywords);
// Of the three field variants, this one takes a bare number as tesla; the other two leave it
// without a quantity.
constexpr sScpiParameterDescriptor kMinimumListElseFieldInTesla =
    Keywords(kRequired, &kMinimumElseFieldInTeslaKeywords);
// The variant for commands that take no ppm value, since kFieldQuantitiesWithoutPpm lacks that
// quantity.
constexpr sScpiParameterDescriptor kMinimumListElseFieldNoPpm =
    Keywords(kRequired, &kMinimumElseFieldNoPpmKeywords);

constexpr sScpiParameterDescriptor kAverageTypeList = Keywords(kRequired, &kAverageTypeKeywords);
constexpr sScpiParameterDescriptor kAutoManualList = Keywords(kRequired, &kAutoManualKeywords);
constexpr sScpiParameterDescriptor kAutoCustomManualList =
    Keywords(kRequired, &kAutoCustomManualKeywords);
constexpr sScpiParameterDescriptor kFormatList = Keywords(kRequired, &kFormatKeywords);
constexpr sScpiParameterDescriptor kClockSourceList = Keywords(kRequired, &kClockSourceKeywords);
constexpr sScpiParameterDescriptor kShapeList = Keywords(kRequired, &kShapeKeywords);
constexpr sScpiParameterDescriptor kPolarityList = Keywords(kRequired, &kPolarityKeywords);
constexpr sScpiParameterDescriptor kSlopeList = Keywords(kRequired, &kSlopeKeywords);
constexpr sScpiParameterDescriptor kTriggerSourceList =
    Keywords(kRequired, &kTriggerSourceKeywords);
constexpr sScpiParameterDescriptor kSettingsGroupList =
    Keywords(kRequired, &kSettingsGroupKeywords);
constexpr sScpiParameterDescriptor kUnitList = Keywords(kRequired, &kUnitKeywords);

}  // namespace

// Each row's NV_PARAMETERS becomes one braced inner list. A row with two descriptors leaves
// elements 2 and 3 zeroed, which is the type 0 that marks them unused, and a row with five does
// not compile. The descriptors are copied into the table, but their pointers still lead to the
// records above.
const sScpiParameterDescriptor SCPIParameterDescriptors[kScpiCommandCount]
                                                       [kScpiDescriptorsPerCommand] = {
#define NV_SCPI_COMMAND(name, pattern, parameters, attributes) parameters,
#include "Host/scpi_commands.inc"
#undef NV_SCPI_COMMAND
};

#undef NV_ATTRIBUTES
#undef NV_PARAMETERS

}  // namespace NV3318
