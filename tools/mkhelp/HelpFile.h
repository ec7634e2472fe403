// HelpFile.h - the content of the help file "/romfs/help.dat" (layout in
// Host/scpi_help_file.h), made from the SCPI command table: the header list
// that SYSTem:HELP:HEADers? answers and the syntax record of every command
// index that SYSTem:HELP:SYNTax? answers.
//
// The header list: a title line, then one line per command header in
// command-index order, lines joined by a new-line character (none after the
// last). Headers are written as the command table writes its patterns
// (upper case: the short form; lower case: the rest of the long form; [...]
// optional; # a numeric suffix; ? a query). Where a command exists both as a
// setting "X" and as a query "X?", the two share one line "X[?]", placed
// where the first of the two stands in the table. Written plainly, the 246
// patterns take about 6 kB, more than the list region holds; the shared
// lines bring them to about 4.2 kB.
//
// A syntax record: the command's header pattern, then, when it takes
// parameters, one space and the parameter forms separated by ",":
//     <NRf>              a decimal number
//     <NRf>[V|...]       a number with an optional unit suffix: the base
//                        unit of each quantity it accepts (the unit-suffix
//                        table's multiples of those units are accepted too)
//     ON|OFF|1|0         a boolean
//     AUTO|MANual        a keyword of the list; a list that also takes
//                        another form shows that form first:
//                        <NRf>|MINimum|MAXimum|DEFault
//     <string>           a quoted string
//     <text>             text taken as written (unquoted)
//     (@<channels>)      a channel list
//     <block>            an IEEE 488.2 definite-length arbitrary block
// Optional parameters are enclosed with their separator: "[,<NRf>]"; the
// brackets nest ("[a[,b]]"), since a later parameter needs the earlier ones.
// Shortening rule: a syntax text longer than a record holds (129 characters
// and the zero byte) is written again with every keyword in its short form
// (its upper-case letters and digits: "MIN|MAX|DEF"); if it still does not
// fit, the file is refused. Nothing is ever cut.
//
// Every text is checked against its region (4999 characters and the zero
// byte for the list, 129 and the zero byte for a record); one that does not
// fit makes the whole file fail with a message naming it.
//
// Context: host tool; pure functions over the tables they are given.
// Depends on: the SCPI message engine's tables (nv_host_scpi).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Host/scpi_command_table.h"
#include "Host/scpi_types.h"

namespace nvtools {

// The command table that the file describes: `count` patterns, each with
// kScpiDescriptorsPerCommand descriptors, and the unit-suffix table (ended
// by a row with an empty text).
struct HelpCommandTable {
  const char* const* patterns = nullptr;
  const NV3318::sScpiParameterDescriptor (*descriptors)[NV3318::kScpiDescriptorsPerCommand] =
      nullptr;
  size_t count = 0;
  const NV3318::sScpiUnitSuffix* suffixes = nullptr;
};

// The instrument's command table.
HelpCommandTable InstrumentCommandTable();

// The header list text (without its zero byte).
std::string MakeHeaderList(const HelpCommandTable& table);

// The syntax text of one command (full forms; `shortKeywords` writes every
// keyword in its short form).
std::string MakeSyntaxText(const HelpCommandTable& table, size_t index, bool shortKeywords);

// The syntax text that goes into the command's record: the full form, or
// the short-keyword form when the full one does not fit. False, with a
// message, when neither fits.
bool MakeRecordText(const HelpCommandTable& table, size_t index, std::string& text,
                    std::string& error);

// The whole file. False, with a message naming the text that does not fit
// its region, when one does not; `image` is then left empty.
bool MakeHelpFile(const HelpCommandTable& table, std::vector<uint8_t>& image, std::string& error);

}  // namespace nvtools
