// ScpiReference.h - the SCPI command reference (docs/scpi.md), made from the
// command table (patterns, parameter descriptors, unit suffixes, command
// attributes), the syntax texts of the help file and the factory settings.
//
// Beside the table's facts, every header has a text of its own, written by
// hand in the command texts file (docs/scpi-commands.txt, keyed by the
// header): what the command does, the answer's format with an example
// answer (queries), its value after a factory start and what changes it,
// side effects and the errors it posts. The reference is refused while a
// header has no text, a query no answer format, or the file names a header
// that the table no longer has.
//
// The reference groups the commands by subsystem (the first node of the
// header that is not optional; the IEEE 488.2 common commands first, then
// the subsystems in alphabetical order) and lists, per header in
// command-index order: its syntax, whether it is a query or a setting, each
// parameter with the units it accepts, the parameter node it reads or
// writes with that node's unit, and the node's factory bounds (minimum and
// maximum, or the choices of a text node) as the factory settings file
// gives them. A loaded settings file can change those bounds, which the
// text says.
//
// The tables are read through their public arrays only (the same ones the
// firmware reads), so that a change of the table's layout changes
// CommandTableView and nothing else.
//
// Context: host tool; pure functions, except LoadFactoryNodes (reads a file).
// Depends on: nv_host_scpi (tables), nv_host_parser (command attributes),
// nv_parameters (node handles), nv_tools_help (syntax texts), expat.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace nvtools {

// One leaf node of a settings file, by its path from the root ("a/b/c").
struct FactoryNode {
  std::string type;  // element name: Boolean, Int32, Float64, String, Pointer
  std::string minimum, maximum, defaultValue, choices;
  bool hasBounds = false;  // minimum and maximum given
};

using FactoryNodes = std::map<std::string, FactoryNode>;

// Reads the leaf nodes of the settings file `path`. False, with a message,
// when the file cannot be read or is not well-formed XML.
bool LoadFactoryNodes(const std::string& path, FactoryNodes& nodes, std::string& error);

// The same from the text of a settings file (`name` appears in messages).
bool ParseFactoryNodes(const std::string& text, const std::string& name, FactoryNodes& nodes,
                       std::string& error);

// The hand-written text of one header. `does` is required for every
// header, `answer` and `example` for every query; the others may be empty.
struct CommandText {
  std::string does;     // what the command does
  std::string answer;   // the answer's format and unit
  std::string example;  // one real answer of the instrument, verbatim
  std::string value;    // value after a factory start; what *RST, MEAS? do to it
  std::string effects;  // side effects a user would not guess
  std::string errors;   // the errors it posts, and when
};

using CommandTexts = std::map<std::string, CommandText>;

// Reads the command texts file. Its format, line by line: "== HEADER"
// starts a header's entry; "Key: text" starts a field (keys Does, Answer,
// Example, Value, Effects, Errors); a line that starts with a blank
// continues the field above; lines starting with ";" and empty lines are
// skipped. False, with "name:line: message", for a line outside an entry,
// an unknown key, a field given twice or a header given twice.
bool ParseCommandTexts(const std::string& text, const std::string& name, CommandTexts& texts,
                       std::string& error);
bool LoadCommandTexts(const std::string& path, CommandTexts& texts, std::string& error);

// The reference text in Markdown. False, with a message, when a command's
// node has no row in the node vocabulary or no node in `factory`: a
// reference that silently left out a node's bounds would look complete.
// Also false when `texts` holds a header the command table does not have,
// or a text that lacks a required field, or (with `requireAll`) when a
// header has no text.
bool MakeScpiReference(const FactoryNodes& factory, const CommandTexts& texts, bool requireAll,
                       std::string& text, std::string& error);

}  // namespace nvtools
