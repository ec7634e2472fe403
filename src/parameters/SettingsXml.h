// SettingsXml.h - the settings file format of the parameter tree: writer,
// loader and well-formedness check.
//
// One settings file holds one subtree of the parameter tree: a Branch with
// everything below it. The format is plain UTF-8 XML 1.0 text without
// declaration (the loader accepts one that names UTF-8), comments or
// indentation, one element per line, every line ended by one line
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
// What the loader skips and what it refuses. A file written by another
// firmware version must still load, so parts of one element that this
// firmware does not understand are skipped, and the load goes on:
//   * attributes are applied in document order, and the first one that
//     cannot be applied ends that element's attributes (the rest are
//     ignored): an unknown attribute name, an attribute the node's type does
//     not have, a number that does not read whole and in range ("12abc",
//     "yes" for a Boolean, "2147483648" for an Int32, "1e999"), or a String
//     value the writer could not write back; such a value is never applied,
//     not even in part;
//   * an element of an unknown type creates nothing and is skipped with all
//     it contains; when a node of its name exists below the branch, that
//     node stays as it is (with everything below it) instead of being swept;
//   * attributes on a Branch and the value of a Pointer are ignored.
// The whole file is refused, with the tree unchanged, when it is not a
// well-formed settings file: not well-formed XML (a cut file included), a
// DOCTYPE (hence any entity), an encoding other than UTF-8 (declared, or
// UTF-16/UTF-32 text), more than kXmlMaxFileBytes bytes, an element whose
// first attribute is not "name" or whose name cannot be a path component
// (empty, ".", "..", '/', control bytes), a leaf at the top or an element
// inside a leaf, nesting or element count beyond the limits, a top element
// whose name is not the target's; and when merging it would break the tree:
// a node whose type differs from the element's, or a bound node that the
// sweep would destroy.
//
// Threads: any thread may save, load or check. ParameterTreeLock is held
// while the writer reads the subtree into text and while the loader checks
// the staging records against the tree, never during file I/O, and never
// while subscribers run: the merge takes it only inside each node operation,
// and subscribers run in the loading thread. Two loads, or a load and a save,
// of the same subtree must not overlap (the callers serialise them).
//
// Depends on: CParameterNode, FileReplacement, the platform file layer
// (plat::fs), expat.
//
// Limits: at most kXmlMaxFileBytes bytes, kXmlMaxDepth nested elements and
// kXmlMaxElements elements per file (the writer refuses trees beyond them
// too, so that whatever it writes loads back); no DOCTYPE, hence no entity
// declarations; input must be UTF-8. Files are read in kXmlBlockBytes
// blocks, never whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "parameters/CParameterNode.h"
#include "parameters/ParameterOptions.h"

// ---------------------------------------------------------------- status --

// Status values of this module (values of the firmware's error numbers).
// LoadParameterFile returns 0 or 4 on success and 9, 10 or 47 on a
// refusal (tree and handle untouched); CheckSettingsFile 0, 9 or 10;
// SaveParameterFile 0, 9, 11 or 47; the apply routines 0, 7 or 8 (the loader
// does not pass their status on: it only ends the element's attributes).
constexpr int kXmlOk = 0;             // success
constexpr int kXmlKeptNodesLost = 4;  // the sweep destroyed nodes the file named
constexpr int kXmlBadAttribute = 7;   // apply routines: unknown attribute name, or an
                                      // attribute the node's type lacks
constexpr int kXmlBadValue = 8;       // apply routines: a number that does not read whole
                                      // and in range, or a String value holding a byte the
                                      // writer refuses
constexpr int kXmlCannotOpen = 9;     // the file cannot be opened (or read)
constexpr int kXmlBadFile = 10;       // not a well-formed settings file: XML error,
                                      // DOCTYPE, not UTF-8, beyond kXmlMaxFileBytes, first
                                      // attribute not "name", bad name, leaf outside a
                                      // Branch, element inside a leaf, nesting or size
                                      // beyond the limits, top element not the target's,
                                      // an element whose existing node (or an earlier
                                      // element of the same name) has another type
constexpr int kXmlWriteFailed = 11;   // a write failed, or a name / String value cannot be
                                      // written (control byte, not UTF-8, not a valid name),
                                      // or the text would pass kXmlMaxFileBytes
constexpr int kXmlNodeRefused = 47;   // writer: the node is not a Branch or has an unknown
                                      // type; loader: the load would destroy a bound node

// ---------------------------------------------------------------- limits --

// Defaults and reasons in parameters/ParameterOptions.h. Nesting levels (the
// top Branch counting as 1), elements of one file (nodes of one saved
// subtree), the read block of the loader and the check:
constexpr int kXmlMaxDepth = NV_PARAM_XML_MAX_DEPTH;
constexpr int kXmlMaxElements = NV_PARAM_XML_MAX_ELEMENTS;
constexpr size_t kXmlBlockBytes = NV_PARAM_XML_BLOCK_BYTES;
// Largest settings file accepted, checked before any parsing, and largest
// text the writer produces.
constexpr size_t kXmlMaxFileBytes = NV_PARAM_XML_MAX_FILE_BYTES;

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
// path, as one file replacement (parameters/FileReplacement.h): the text is
// staged in a temporary, pushed to the storage, checked to parse back, and
// only then renamed over the file. A power loss at any moment leaves the
// previous file or the new one; on failure the temporary is removed and the
// previous file stays. Returns 0, 9 (the directory does not exist or the
// temporary cannot be created), 11 (a write, the sync, the check or the
// rename failed, or the text cannot be written), or 47 (node null or not a
// Branch).
int SaveParameterFile(const std::string& path, CParameterNode* node);

// The two halves of SaveParameterFile, for a caller that must run something
// between the writing and the check (the settings store enables interrupts
// again there). Stage writes the text into the temporary of `path` (stored
// in *staged): 0, 9, 11 or 47. Commit checks the staged file and renames it
// over `path`: 0 or 11; on failure the temporary is gone and `path` is as it
// was.
int StageParameterFile(const std::string& path, CParameterNode* node, std::string* staged);
int CommitParameterFile(const std::string& staged, const std::string& path);

// Whether `root` could still be saved with `value` as the value of the
// String node `node`: 0 when the value is text a file can carry and the
// whole file, escaped, stays within kXmlMaxFileBytes; 11 when it could not
// be written; 47 when the tree holds a node of unknown type. Nothing is
// changed. A null root checks only the text.
int CheckStringValueSavable(CParameterNode* root, const CParameterNode* node,
                            const std::string& value);

// Write a Branch element with all its children, recursively. Returns 0, 11
// (write failed, or a text that cannot be written or would pass
// kXmlMaxFileBytes; nothing is written then) or 47 (not a Branch, or a node
// of unknown type below it).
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
// and returns 0 or 4 (parts of elements that this firmware does not
// understand are skipped, see above). On a refusal returns 9, 10 or 47
// and changes neither the tree nor *handle.
int LoadParameterFile(const std::string& path, CParameterNode** handle, CParameterNode* subtree);

// Parse a file with the loader's parser configuration and limits and report
// whether it is a well-formed settings file: 0, 9 (cannot be opened or read)
// or 10.
int CheckSettingsFile(const std::string& path);

// ------------------------------------------------- staging of the loader --

// One attribute of an element, as the XML parser delivered it.
struct sXmlAttribute {
  std::string name;
  std::string text;
};

// One staged element. Elements of the same name below one Branch are merged
// into the first (the loader matches the first child of that name); the
// attribute list of each of them is kept, in document order, and applied on
// its own (one list ending early does not end the next).
struct sXmlElement {
  eNodeType type = Branch;
  std::string name;
  std::vector<std::vector<sXmlAttribute>> attributeLists;  // leaf types with attributes
  std::vector<std::unique_ptr<sXmlElement>> children;      // Branch only, first-appearance order
  std::map<std::string, size_t> childIndex;                // name -> position in children
  std::set<std::string> unknownNames;  // Branch only: names of skipped unknown elements
};

// Parser state of one load (the expat user data).
struct sXmlLoadState;

// expat handlers of the loader: stage the element (checking its name, type
// and nesting) / close it. The user data is an sXmlLoadState.
void XmlStartElementHandler(void* userData, const char* element, const char** attributes);
void XmlEndElementHandler(void* userData, const char* element);

// Apply one element's attributes to a node of the routine's type, in order,
// with the change test and notification of CParameterNode::SetAttribute.
// The first attribute that cannot be applied ends the list: 7 for an unknown
// name, an attribute the node's type lacks or a node of another type; 8 for
// a value text that does not read (Boolean and Int32: a base-10 integer that
// fits 32 bits, non-zero Boolean is true; Float64: a double that does not
// overflow; white space around the number is allowed) or a String text the
// writer would refuse. The attributes before it stay applied. 0 otherwise.
int ApplyBooleanAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyStringAttributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyInt32Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
int ApplyFloat64Attributes(CParameterNode* node, const std::vector<sXmlAttribute>& attributes);
