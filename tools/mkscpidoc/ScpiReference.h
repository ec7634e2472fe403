// ScpiReference.h - the SCPI command reference (docs/scpi.md), made from the
// command table (patterns, parameter descriptors, unit suffixes, command
// attributes), the syntax texts of the help file and the factory settings.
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

// The reference text in Markdown. False, with a message, when a command's
// node has no row in the node vocabulary or no node in `factory`: a
// reference that silently left out a node's bounds would look complete.
bool MakeScpiReference(const FactoryNodes& factory, std::string& text, std::string& error);

}  // namespace nvtools
