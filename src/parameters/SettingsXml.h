// SettingsXml.h - the settings file format of the parameter tree: writer,
// loader and well-formedness check.
//
// One settings file holds one subtree of the parameter tree: a Branch with
// everything below it. The format is plain XML 1.0 text without declaration,
// comments or indentation, one element per line, every line ended by one line
// feed. Elements are named by the node types ("Branch", "Boolean", "Pointer",
// "String", "Int32", "Float64"); attributes are "name" first, then the
// node's present attributes in index order ("value", "minimum", "maximum",
// "default", "choices", "digits"):
//
//     <Branch name="units_parms">
//     <String name="selected" value="T" default="T" choices="T,MT,..."/>
//     <Float64 name="ppm_ref" value="1" minimum="0" maximum="30" default="1" digits="6"/>
//     </Branch>
//
// Numbers are written with "%d" (Boolean 0/1, Int32) and "%.15g" (Float64);
// a Pointer keeps its place and name but never its value ("00000000").
// Attribute texts are escaped (& < > " as entities, TAB/LF/CR as character
// references); other control bytes are refused.
//
// Loading parses the whole file into light staging records first, checks
// them against the target subtree, and only then merges: nodes are matched
// by name below their branch, missing ones created (appended in file order),
// attributes set with change notification, and nodes the file does not name
// swept. A refused file leaves the tree, its keep flags and the caller's
// handle untouched and calls no subscriber.
//
// Threads: any thread may save, load or check. ParameterTreeLock is held
// while the writer reads the subtree into text and while the loader checks
// the staging records against the tree, never during file I/O, and never
// while subscribers run: the merge takes it only inside each node operation,
// and subscribers run in the loading thread. Two loads, or a load and a save,
// of the same subtree must not overlap (the callers serialise them).
//
// Depends on: CParameterNode, the platform file layer (plat::fs), expat.
//
// Limits: at most kXmlMaxDepth nested elements and kXmlMaxElements elements
// per file (the writer refuses trees beyond them too, so that whatever it
// writes loads back); no DOCTYPE, hence no entity declarations; input must
// be UTF-8. Files are read in kXmlBlockBytes blocks, never whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "parameters/CParameterNode.h"

// ---------------------------------------------------------------- status --

// Status values of this module (values of the firmware's error numbers).
constexpr int kXmlOk = 0;             // success
constexpr int kXmlKeptNodesLost = 4;  // the sweep destroyed nodes the file named
constexpr int kXmlBadAttribute = 7;   // unknown attribute name, attribute the element's type
                                      // lacks, or an element whose existing node has another type
constexpr int kXmlBadValue = 8;       // a number that does not read (or overflows), or a
                                      // String value holding a control byte
constexpr int kXmlCannotOpen = 9;     // the file cannot be opened (or read)
constexpr int kXmlBadFile = 10;       // not well-formed XML, DOCTYPE, unknown element, bad
                                      // name, leaf outside a Branch, nesting or size beyond
                                      // the limits, top element not the target's name
constexpr int kXmlWriteFailed = 11;   // a write failed, or a name / String value cannot be
                                      // written (control byte, not UTF-8, not a valid name)
constexpr int kXmlNodeRefused = 47;   // writer: the node is not a Branch or has an unknown
                                      // type; loader: the load would destroy a bound node

// ---------------------------------------------------------------- limits --

constexpr int kXmlMaxDepth = 16;         // nesting levels, the top Branch counting as 1
constexpr int kXmlMaxElements = 20000;   // elements of one file (nodes of one saved subtree)
constexpr size_t kXmlBlockBytes = 1024;  // read block of the loader and the check

// ----------------------------------------------------------- name tables --

// Element names by eNodeType.
extern const char* const XmlElementNames[kNodeTypeCount];
// Attribute names by eNodeAttribute.
extern const char* const XmlAttributeNames[kNodeAttributeCount];
// Number syntax read per type ("" for Branch, Pointer and String): "%d" is a
// base-10 integer that fits 32 bits, "%lf" a double that does not overflow;
// both may be surrounded by white space and must be consumed whole.
extern const char* const XmlReadFormats[kNodeTypeCount];
// printf formats written per type ("" for Branch, Pointer and String).
extern const char* const XmlWriteFormats[kNodeTypeCount];

// --------------------------------------------------------------- writer --

// Save a Branch and everything below it as a settings file at a firmware
// path. The text goes to "<path>.tmp", which replaces the file only when
// every write succeeded; on failure the temporary is removed and the previous
// file stays. Returns 0, 9 (temporary cannot be created), 11, or 47 (node
// null or not a Branch).
int SaveParameterFile(const std::string& path, CParameterNode* node);

// Write a Branch element with all its children, recursively. Returns 0, 11
// (write failed or a text that cannot be written; nothing is written then)
// or 47 (not a Branch, or a node of unknown type below it).
int WriteParameterSubtree(CParameterNode* branch, FILE* file);

// Write the line of a Pointer node: its name and a value of eight zeros.
// Returns 0 or 11.
int WritePointerNode(CParameterNode* node, FILE* file);

// Write the line of a String node with its value, default and choices,
// escaped. Returns 0 or 11 (nothing written when a text cannot be written).
int WriteStringNode(CParameterNode* node, FILE* file);

// --------------------------------------------------------------- loader --

// Merge a settings file into `subtree` (null: build a new detached Branch).
// On success stores in *handle the Branch that now holds the file's contents
// and returns 0 or 4; on any failure returns 7, 8, 9, 10 or 47 and changes
// neither the tree nor *handle.
int LoadParameterFile(const std::string& path, CParameterNode** handle, CParameterNode* subtree);

// Parse a file with the loader's parser configuration and report whether it
// is well-formed: 0, 9 (cannot be opened or read) or 10.
int CheckSettingsFile(const std::string& path);

// ------------------------------------------------- staging of the loader --

// One attribute of a staged element, converted by the element's type.
struct sXmlAttribute {
  int index = 0;  // eNodeAttribute
  bool boolValue = false;
  int32_t intValue = 0;
  double doubleValue = 0.0;
  std::string text;  // String values
};

// One staged element. Elements of the same name below one Branch are merged
// into the first (the loader matches the first child of that name), their
// attributes kept in document order.
struct sXmlElement {
  eNodeType type = Branch;
  std::string name;
  std::vector<sXmlAttribute> attributes;
  std::vector<std::unique_ptr<sXmlElement>> children;  // Branch only, first-appearance order
  std::map<std::string, size_t> childIndex;            // name -> position in children
};

// Parser state of one load (the expat user data).
struct sXmlLoadState;

// expat handlers of the loader: stage the element (checking its name, type,
// nesting and attributes) / close it. The user data is an sXmlLoadState.
void XmlStartElementHandler(void* userData, const char* element, const char** attributes);
void XmlEndElementHandler(void* userData, const char* element);

// Apply staged attributes to a node of the matching type with the change
// test and notification of CParameterNode::SetAttribute. Returns 0, or 7
// when the node refuses one (the rest are then not applied).
int ApplyBooleanAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyStringAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyInt32Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyFloat64Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
