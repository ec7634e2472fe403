// scpi_command_table.cpp - patterns, parameter descriptors and unit suffixes
// of the NV3318 SCPI command set.
//
// Context: constant data. Depends on: scpi_types.h.
// The descriptor table below has one row per command index; each row names
// the command's descriptors with the constants defined first, so that it
// reads like the command reference ("MINimum list else volt").
#include "Host/scpi_command_table.h"

namespace NV3318 {

const char* const SCPICommandPatterns[kScpiCommandCount + 1] = {
#include "Host/scpi_command_patterns.inc"
    "",
};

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
constexpr uint32_t kFieldQuantitiesWithoutPpm[] = {kQuantityFluxDensity, kQuantityProtonFrequency,
                                                   kQuantityFrequency, kQuantityListEnd};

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

constexpr sScpiChannelListRecord kChannelListRecord{kChannelRangeCheck, 1, 6, 1, 255};

// ---- descriptors without keywords ------------------------------------------

constexpr sScpiParameterDescriptor Descriptor(uint8_t flags, uint32_t type,
                                              const sScpiNumericRecord* number = nullptr,
                                              uint16_t booleanFlags = 0,
                                              const sScpiKeywordRecord* keyword = nullptr,
                                              const sScpiChannelListRecord* channels = nullptr) {
  return sScpiParameterDescriptor{flags, type, number, booleanFlags, keyword, channels};
}

constexpr uint8_t kRequired = 0;
constexpr uint8_t kOptional = kDescriptorOptional;

constexpr sScpiParameterDescriptor kNone = Descriptor(kRequired, kParameterEnd);
constexpr sScpiParameterDescriptor kNumber =
    Descriptor(kRequired, kParameterNumber, &kPlainNumberRecord);
constexpr sScpiParameterDescriptor kVolt = Descriptor(kRequired, kParameterNumber, &kVoltRecord);
constexpr sScpiParameterDescriptor kSecond =
    Descriptor(kRequired, kParameterNumber, &kSecondRecord);
constexpr sScpiParameterDescriptor kHertz = Descriptor(kRequired, kParameterNumber, &kHertzRecord);
constexpr sScpiParameterDescriptor kField = Descriptor(kRequired, kParameterNumber, &kFieldRecord);
constexpr sScpiParameterDescriptor kFieldInTesla =
    Descriptor(kRequired, kParameterNumber, &kFieldInTeslaRecord);
constexpr sScpiParameterDescriptor kFieldNoPpm =
    Descriptor(kRequired, kParameterNumber, &kFieldNoPpmRecord);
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

constexpr const char* kMinimumList = "MINimum|MAXimum|DEFault";
constexpr const char* kInfinityList = "MINimum|MAXimum|INFinity|DEFault";
constexpr const char* kDefaultList = "DEFault";

constexpr sScpiKeywordRecord kMinimumKeywords{kMinimumList, kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kDefaultKeywords{kDefaultList, kNoDefaultIndex, nullptr};
constexpr sScpiKeywordRecord kMinimumElseNumberKeywords{kMinimumList, kNoDefaultIndex, &kNumber};
constexpr sScpiKeywordRecord kMinimumElseVoltKeywords{kMinimumList, kNoDefaultIndex, &kVolt};
constexpr sScpiKeywordRecord kMinimumElseHertzKeywords{kMinimumList, kNoDefaultIndex, &kHertz};
constexpr sScpiKeywordRecord kMinimumElseSecondKeywords{kMinimumList, kNoDefaultIndex, &kSecond};
constexpr sScpiKeywordRecord kMinimumElseFieldKeywords{kMinimumList, kNoDefaultIndex, &kField};
constexpr sScpiKeywordRecord kMinimumElseFieldInTeslaKeywords{kMinimumList, kNoDefaultIndex,
                                                              &kFieldInTesla};
constexpr sScpiKeywordRecord kMinimumElseFieldNoPpmKeywords{kMinimumList, kNoDefaultIndex,
                                                            &kFieldNoPpm};
constexpr sScpiKeywordRecord kInfinityElseSecondKeywords{kInfinityList, kNoDefaultIndex, &kSecond};
constexpr sScpiKeywordRecord kDefaultElseBooleanKeywords{kDefaultList, kNoDefaultIndex,
                                                         &kBooleanNoDefault};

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
constexpr sScpiKeywordRecord kUnitKeywords{
    "T|MT|UT|NT|GAUSs|KGAUss|MGAUss|UGAUss|PPM|HZP|KHZP|MAHZP|GHZP|HZ|KHZ|MAHZ|GHZ|DEFault",
    kNoDefaultIndex, nullptr};

// ---- descriptors with keywords ---------------------------------------------

constexpr sScpiParameterDescriptor Keywords(uint8_t flags, const sScpiKeywordRecord* keywords) {
  return Descriptor(flags, kParameterKeyword, nullptr, 0, keywords);
}

constexpr sScpiParameterDescriptor kOptMinimumList = Keywords(kOptional, &kMinimumKeywords);
constexpr sScpiParameterDescriptor kOptDefaultList = Keywords(kOptional, &kDefaultKeywords);
constexpr sScpiParameterDescriptor kMinimumListElseNumber =
    Keywords(kRequired, &kMinimumElseNumberKeywords);
constexpr sScpiParameterDescriptor kOptMinimumListElseNumber =
    Keywords(kOptional, &kMinimumElseNumberKeywords);
constexpr sScpiParameterDescriptor kDefaultListElseBoolean =
    Keywords(kRequired, &kDefaultElseBooleanKeywords);
// Optional: absent, DEFault, or a Boolean (SYSTem:POFF: DEFault powers off).
constexpr sScpiParameterDescriptor kOptDefaultListElseBoolean =
    Keywords(kOptional, &kDefaultElseBooleanKeywords);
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
constexpr sScpiParameterDescriptor kMinimumListElseFieldInTesla =
    Keywords(kRequired, &kMinimumElseFieldInTeslaKeywords);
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

// clang-format off
const sScpiParameterDescriptor SCPIParameterDescriptors[kScpiCommandCount]
                                                       [kScpiDescriptorsPerCommand] = {
    // IEEE 488.2 common commands
    /*   0 *CLS */ {kNone},
    /*   1 *ESE */ {kNumber},
    /*   2 *ESE? */ {kNone},
    /*   3 *ESR? */ {kNone},
    /*   4 *IDN? */ {kNone},
    /*   5 *OPC */ {kNone},
    /*   6 *OPC? */ {kNone},
    /*   7 *RST */ {kNone},
    /*   8 *SRE */ {kNumber},
    /*   9 *SRE? */ {kNone},
    /*  10 *STB? */ {kNone},
    /*  11 *TRG */ {kNone},
    /*  12 *TST? */ {kNone},
    /*  13 *WAI */ {kNone},
    // SYSTem error, version and help
    /*  14 SYST:ERR? */ {kNone},
    /*  15 SYST:VERS? */ {kNone},
    /*  16 SYST:HELP:HEAD? */ {kNone},
    /*  17 SYST:HELP:SYNT? */ {kText},
    // STATus OPERation and QUEStionable, PRESet
    /*  18 STAT:OPER? */ {kNone},
    /*  19 STAT:OPER:COND? */ {kNone},
    /*  20 STAT:OPER:ENAB? */ {kNone},
    /*  21 STAT:OPER:ENAB */ {kNumber},
    /*  22 STAT:QUES? */ {kNone},
    /*  23 STAT:QUES:COND? */ {kNone},
    /*  24 STAT:QUES:ENAB? */ {kNone},
    /*  25 STAT:QUES:ENAB */ {kNumber},
    /*  26 STAT:PRES */ {kNone},
    // abort
    /*  27 ABOR */ {kNone},
    // averaging
    /*  28 AVER#:COUN? */ {kOptMinimumList},
    /*  29 AVER#:COUN */ {kMinimumListElseNumber},
    /*  30 AVER#:STAT? */ {kOptDefaultList},
    /*  31 AVER#:STAT */ {kDefaultListElseBoolean},
    /*  32 AVER#:TCON? */ {kNone},
    /*  33 AVER#:TCON */ {kAverageTypeList},
    // CONFigure
    /*  34 CONF? */ {kNone},
    /*  35 CONF:MODE? */ {kNone},
    /*  36 CONF:MODE */ {kAutoManualList},
    /*  37 CONF:REJ? */ {kOptDefaultList},
    /*  38 CONF:REJ */ {kDefaultListElseBoolean},
    /*  39 CONF:LEV? */ {kOptMinimumList},
    /*  40 CONF:LEV */ {kMinimumListElseVolt},
    /*  41 CONF:BAND? */ {kOptMinimumList},
    /*  42 CONF:BAND */ {kMinimumListElseHertz},
    /*  43 CONF:POIN? */ {kOptMinimumList},
    /*  44 CONF:POIN */ {kMinimumListElseNumber},
    /*  45 CONF:HYST? */ {kOptMinimumList},
    /*  46 CONF:HYST */ {kMinimumListElseNumber},
    /*  47 CONF:PROB:MODE? */ {kNone},
    /*  48 CONF:PROB:MODE */ {kAutoManualList},
    /*  49 CONF:PROB:MATC? */ {kOptMinimumList},
    /*  50 CONF:PROB:MATC */ {kMinimumListElseVolt},
    /*  51 CONF:PROB:TUN? */ {kOptMinimumList},
    /*  52 CONF:PROB:TUN */ {kMinimumListElseVolt},
    /*  53 CONF:SEAR:LEV? */ {kOptMinimumList},
    /*  54 CONF:SEAR:LEV */ {kMinimumListElseVolt},
    /*  55 CONF:SEAR:FSTE? */ {kOptMinimumList},
    /*  56 CONF:SEAR:FSTE */ {kMinimumListElseHertz},
    /*  57 CONF:SEAR:MODE? */ {kNone},
    /*  58 CONF:SEAR:MODE */ {kAutoCustomManualList},
    /*  59 CONF:SEAR:HALL? */ {kNone},
    /*  60 CONF:SEAR:HALL */ {kDefaultListElseBoolean},
    /*  61 CONF:SEAR:HIGH? */ {kOptMinimumList},
    /*  62 CONF:SEAR:HIGH */ {kMinimumListElseField},
    /*  63 CONF:SEAR:LOW? */ {kOptMinimumList},
    /*  64 CONF:SEAR:LOW */ {kMinimumListElseField},
    /*  65 CONF:SEAR:VAL? */ {kOptMinimumList},
    /*  66 CONF:SEAR:VAL */ {kMinimumListElseField},
    /*  67 CONF:TRAC:HIGH? */ {kOptMinimumList},
    /*  68 CONF:TRAC:HIGH */ {kMinimumListElseHertz},
    /*  69 CONF:TRAC:LOW? */ {kOptMinimumList},
    /*  70 CONF:TRAC:LOW */ {kMinimumListElseHertz},
    /*  71 CONF:TRAC:HYST? */ {kOptMinimumList},
    /*  72 CONF:TRAC:HYST */ {kMinimumListElseNumber},
    // DIAGnostic
    /*  73 DIAG:UPGR */ {kNone},
    /*  74 DIAG:LOG? */ {kNone},
    // FETCh
    /*  75 FETC? */ {kOptMinimumListElseNumber},
    /*  76 FETC:SIGM? */ {kOptMinimumListElseNumber},
    /*  77 FETC:UNIF? */ {kOptMinimumListElseNumber},
    /*  78 FETC:CHAN? */ {kNone},
    /*  79 FETC:TIM? */ {kNone},
    /*  80 FETC:STAT? */ {kNone},
    /*  81 FETC:VLM? */ {kNone},
    /*  82 FETC:IFR? */ {kOptMinimumListElseNumber},
    /*  83 FETC:REL? */ {kOptMinimumListElseNumber},
    /*  84 FETC:RFFR? */ {kOptMinimumListElseNumber},
    /*  85 FETC:SPR? */ {kNone},
    /*  86 FETC:ARR? */ {kMinimumListElseNumber, kOptMinimumListElseNumber},
    /*  87 FETC:ARR:SIGM? */ {kMinimumListElseNumber, kOptMinimumListElseNumber},
    /*  88 FETC:ARR:UNIF? */ {kMinimumListElseNumber, kOptMinimumListElseNumber},
    /*  89 FETC:ARR:CHAN? */ {kMinimumListElseNumber},
    /*  90 FETC:ARR:TIM? */ {kMinimumListElseNumber},
    /*  91 FETC:ARR:STAT? */ {kMinimumListElseNumber},
    /*  92 FETC:ARR:VLM? */ {kMinimumListElseNumber},
    /*  93 FETC:ARR:NMRS? */ {kMinimumListElseNumber},
    /*  94 FETC:ARR:FFTB? */ {kMinimumListElseNumber},
    /*  95 FETC:ARR:SPEC? */ {kMinimumListElseNumber},
    /*  96 FETC:ARR:FIT? */ {kMinimumListElseNumber},
    // FORMat, INITiate, INPut
    /*  97 FORM? */ {kNone},
    /*  98 FORM */ {kFormatList},
    /*  99 INIT */ {kNone},
    /* 100 INIT:CONT? */ {kOptDefaultList},
    /* 101 INIT:CONT */ {kDefaultListElseBoolean},
    /* 102 INP:CLOC? */ {kNone},
    /* 103 INP:CLOC */ {kClockSourceList},
    // MEASure
    /* 104 MEAS? */ {kOptionalField, kOptMinimumListElseNumber, kOptionalChannelList},
    /* 105 MEAS:ARR? */ {kMinimumListElseNumber, kOptionalField, kOptMinimumListElseNumber,
                         kOptionalChannelList},
    // MMEMory
    /* 106 MMEM? */ {kNone},
    /* 107 MMEM:DATA? */ {kString},
    /* 108 MMEM:DATA */ {kString, kBlock},
    /* 109 MMEM:DEL */ {kString},
    /* 110 MMEM:LOAD */ {kNumber, kString},
    /* 111 MMEM:STOR */ {kNumber, kString, kSettingsGroupList},
    // OUTPut
    /* 112 OUTP? */ {kOptDefaultList},
    /* 113 OUTP */ {kDefaultListElseBoolean},
    /* 114 OUTP:IMM */ {kNone},
    /* 115 OUTP:SHAP? */ {kOptDefaultList},
    /* 116 OUTP:SHAP */ {kShapeList},
    /* 117 OUTP:POL? */ {kOptDefaultList},
    /* 118 OUTP:POL */ {kPolarityList},
    /* 119 OUTP:WIDT? */ {kOptMinimumList},
    /* 120 OUTP:WIDT */ {kInfinityListElseSecond},
    /* 121 OUTP:DEL? */ {kOptMinimumList},
    /* 122 OUTP:DEL */ {kMinimumListElseSecond},
    // READ
    /* 123 READ? */ {kOptionalField, kOptMinimumListElseNumber, kOptionalChannelList},
    /* 124 READ:ARR? */ {kMinimumListElseNumber, kOptionalField, kOptMinimumListElseNumber,
                         kOptionalChannelList},
    // ROUTe
    /* 125 ROUT:CLOS */ {kChannelList},
    /* 126 ROUT:CLOS:STAT? */ {kNone},
    /* 127 ROUT:CLOS:ACT? */ {kNone},
    /* 128 ROUT:CLOS:LLIS? */ {kOptDefaultList},
    /* 129 ROUT:CLOS:LLIS */ {kDefaultListElseBoolean},
    /* 130 ROUT:ESC? */ {kNone},
    /* 131 ROUT:LOWL? */ {kBlock},
    /* 132 ROUT:MMEM:DATA? */ {kChannelList},
    /* 133 ROUT:MMEM:DATA */ {kChannelList, kBlock},
    /* 134 ROUT:MMEM:NORM? */ {kChannelList},
    /* 135 ROUT:MMEM:NORM */ {kChannelList, kBlock},
    /* 136 ROUT:PROB:MOD? */ {kChannelList},
    /* 137 ROUT:PROB:SER? */ {kChannelList},
    /* 138 ROUT:PROB:DES? */ {kChannelList},
    /* 139 ROUT:PROB:MIN? */ {kChannelList},
    /* 140 ROUT:PROB:MAX? */ {kChannelList},
    /* 141 ROUT:PROB:SCAN? */ {kNone},
    /* 142 ROUT:PROB:HALL? */ {kNone},
    /* 143 ROUT:PROB:HALL:RAW? */ {kOptionalBoolean},
    // sweep and pulse
    /* 144 SWE? */ {kNone},
    /* 145 SWE */ {kAutoManualList},
    /* 146 SWE:OFFS:TIME? */ {kOptMinimumList},
    /* 147 SWE:OFFS:TIME */ {kMinimumListElseSecond},
    /* 148 SWE:TIME? */ {kOptMinimumList},
    /* 149 SWE:TIME */ {kMinimumListElseSecond},
    /* 150 SWE:FREQ? */ {kOptMinimumList},
    /* 151 SWE:FREQ */ {kMinimumListElseHertz},
    /* 152 PULS? */ {kNone},
    /* 153 PULS */ {kAutoManualList},
    /* 154 PULS:PER? */ {kOptMinimumList},
    /* 155 PULS:PER */ {kMinimumListElseSecond},
    /* 156 PULS:WIDT? */ {kOptMinimumList},
    /* 157 PULS:WIDT */ {kMinimumListElseSecond},
    // STATus transition filters and sub-registers
    /* 158 STAT:OPER:NTR? */ {kNone},
    /* 159 STAT:OPER:NTR */ {kNumber},
    /* 160 STAT:OPER:PTR? */ {kNone},
    /* 161 STAT:OPER:PTR */ {kNumber},
    /* 162 STAT:OPER:BIT11? */ {kNone},
    /* 163 STAT:OPER:BIT11:COND? */ {kNone},
    /* 164 STAT:OPER:BIT11:ENAB? */ {kNone},
    /* 165 STAT:OPER:BIT11:ENAB */ {kNumber},
    /* 166 STAT:OPER:BIT11:NTR? */ {kNone},
    /* 167 STAT:OPER:BIT11:NTR */ {kNumber},
    /* 168 STAT:OPER:BIT11:PTR? */ {kNone},
    /* 169 STAT:OPER:BIT11:PTR */ {kNumber},
    /* 170 STAT:OPER:BIT12? */ {kNone},
    /* 171 STAT:OPER:BIT12:COND? */ {kNone},
    /* 172 STAT:OPER:BIT12:ENAB? */ {kNone},
    /* 173 STAT:OPER:BIT12:ENAB */ {kNumber},
    /* 174 STAT:OPER:BIT12:NTR? */ {kNone},
    /* 175 STAT:OPER:BIT12:NTR */ {kNumber},
    /* 176 STAT:OPER:BIT12:PTR? */ {kNone},
    /* 177 STAT:OPER:BIT12:PTR */ {kNumber},
    /* 178 STAT:QUES:NTR? */ {kNone},
    /* 179 STAT:QUES:NTR */ {kNumber},
    /* 180 STAT:QUES:PTR? */ {kNone},
    /* 181 STAT:QUES:PTR */ {kNumber},
    /* 182 STAT:QUES:BIT12? */ {kNone},
    /* 183 STAT:QUES:BIT12:COND? */ {kNone},
    /* 184 STAT:QUES:BIT12:ENAB? */ {kNone},
    /* 185 STAT:QUES:BIT12:ENAB */ {kNumber},
    /* 186 STAT:QUES:BIT12:NTR? */ {kNone},
    /* 187 STAT:QUES:BIT12:NTR */ {kNumber},
    /* 188 STAT:QUES:BIT12:PTR? */ {kNone},
    /* 189 STAT:QUES:BIT12:PTR */ {kNumber},
    // SYSTem communication, lock, power, temperature and dates
    /* 190 SYST:COMM:ETH? */ {kOptDefaultList},
    /* 191 SYST:COMM:ETH */ {kDefaultListElseBoolean},
    /* 192 SYST:COMM:ETH:IDEN? */ {kNone},
    /* 193 SYST:COMM:ETH:IDEN */ {kText},
    /* 194 SYST:COMM:ETH:AUTO? */ {kOptDefaultList},
    /* 195 SYST:COMM:ETH:AUTO */ {kDefaultListElseBoolean},
    /* 196 SYST:COMM:ETH:ADDR? */ {kNone},
    /* 197 SYST:COMM:ETH:ADDR */ {kText},
    /* 198 SYST:COMM:ETH:MASK? */ {kNone},
    /* 199 SYST:COMM:ETH:MASK */ {kText},
    /* 200 SYST:COMM:ETH:BRO? */ {kNone},
    /* 201 SYST:COMM:ETH:BRO */ {kText},
    /* 202 SYST:COMM:ETH:GAT? */ {kNone},
    /* 203 SYST:COMM:ETH:GAT */ {kText},
    /* 204 SYST:COMM:ETH:DNSS? */ {kNone},
    /* 205 SYST:COMM:ETH:DNSS */ {kText},
    /* 206 SYST:COMM:ETH:DOM? */ {kNone},
    /* 207 SYST:COMM:ETH:DOM */ {kText},
    /* 208 SYST:COMM:ETH:NBNS? */ {kOptDefaultList},
    /* 209 SYST:COMM:ETH:NBNS */ {kDefaultListElseBoolean},
    /* 210 SYST:COMM:ETH:REST */ {kNone},
    /* 211 SYST:COMM:MODB? */ {kOptDefaultList},
    /* 212 SYST:COMM:MODB */ {kDefaultListElseBoolean},
    /* 213 SYST:COMM:MODB:HOST? */ {kNone},
    /* 214 SYST:COMM:MODB:HOST */ {kText},
    /* 215 SYST:COMM:MODB:NCON? */ {kOptMinimumList},
    /* 216 SYST:COMM:MODB:NCON */ {kMinimumListElseNumber},
    /* 217 SYST:COMM:MODB:F32? */ {kOptDefaultList},
    /* 218 SYST:COMM:MODB:F32 */ {kDefaultListElseBoolean},
    /* 219 SYST:COMM:USBT? */ {kOptDefaultList},
    /* 220 SYST:COMM:USBT */ {kDefaultListElseBoolean},
    /* 221 SYST:COMM:VXI11? */ {kOptDefaultList},
    /* 222 SYST:COMM:VXI11 */ {kDefaultListElseBoolean},
    /* 223 SYST:LOCK:REQ? */ {kNone},
    /* 224 SYST:LOCK:REL */ {kNone},
    /* 225 SYST:POFF */ {kOptDefaultListElseBoolean},
    /* 226 SYST:TEMP? */ {kNone},
    /* 227 SYST:CDAT? */ {kNone},
    /* 228 SYST:MDAT? */ {kNone},
    // TRIGger
    /* 229 TRIG:COUN? */ {kOptMinimumList},
    /* 230 TRIG:COUN */ {kMinimumListElseNumber},
    /* 231 TRIG:SLOP? */ {kNone},
    /* 232 TRIG:SLOP */ {kSlopeList},
    /* 233 TRIG:SOUR? */ {kOptDefaultList},
    /* 234 TRIG:SOUR */ {kTriggerSourceList},
    /* 235 TRIG:TIM? */ {kOptMinimumList},
    /* 236 TRIG:TIM */ {kMinimumListElseSecond},
    /* 237 TRIG:SEQ2:LEV? */ {kOptMinimumList},
    /* 238 TRIG:SEQ2:LEV */ {kMinimumListElseFieldInTesla},
    /* 239 TRIG:SEQ2:SLOP? */ {kNone},
    /* 240 TRIG:SEQ2:SLOP */ {kSlopeList},
    // UNIT
    /* 241 UNIT? */ {kOptDefaultList},
    /* 242 UNIT */ {kUnitList},
    /* 243 UNIT:ALL? */ {kNone},
    /* 244 UNIT:PPMR? */ {kOptMinimumList},
    /* 245 UNIT:PPMR */ {kMinimumListElseFieldNoPpm},
};
// clang-format on

}  // namespace NV3318
