// tests/tools/mkscpidoc_test.cpp - the SCPI command reference generator: every
// command header once under its subsystem, the nodes' bounds taken from the
// settings file it is given, and the refusals that keep a reference from
// looking complete when it is not.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Host/scpi_command_table.h"
#include "nvtools/HelpFile.h"
#include "nvtools/ScpiReference.h"

namespace {

// A file that cannot be opened yields an empty string here, with no failure recorded. The tests
// that edit this text notice that themselves, because they assert that the element they look for
// was found. Binary mode keeps the bytes as they are on disk.
std::string factory_text() {
  std::ifstream file(NV_FACTORY_FILE, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a value. A
// refused file is therefore recorded as a failure, but the caller still goes on with whatever the
// nodes hold.
nvtools::FactoryNodes factory_nodes(const std::string& text) {
  nvtools::FactoryNodes nodes;
  std::string error;
  EXPECT_TRUE(nvtools::ParseFactoryNodes(text, "factory.xml", nodes, error)) << error;
  return nodes;
}

nvtools::CommandTexts command_texts() {
  std::ifstream file(NV_SCPI_TEXTS, std::ios::binary);
  // The braces stand for the end-of-stream iterator. They also keep this line from being read as a
  // function declaration, which two parenthesised iterators could cause.
  const std::string text(std::istreambuf_iterator<char>(file), {});
  nvtools::CommandTexts texts;
  std::string error;
  EXPECT_TRUE(nvtools::ParseCommandTexts(text, "scpi-commands.txt", texts, error)) << error;
  return texts;
}

// Passes false for the require-all flag, so a header without a text does not fail the tests built
// on this helper; full coverage has its own test below.
std::string reference(const nvtools::FactoryNodes& nodes) {
  std::string text;
  std::string error;
  EXPECT_TRUE(nvtools::MakeScpiReference(nodes, command_texts(), false, text, error)) << error;
  return text;
}

// The entry of one header: from its heading to the next heading.
std::string entry(const std::string& text, const std::string& pattern) {
  // The closing backtick and newline make the match exact: `TRIGger:SEQuence2:LEVel` does not find
  // the entry of its query form, whose heading goes on with a question mark.
  const std::string heading = "\n### `" + pattern + "`\n";
  const size_t at = text.find(heading);
  // A missing header gives an empty string, in which any search for an unwanted text also finds
  // nothing. Check that an entry is not empty before relying on such a negative check.
  if (at == std::string::npos) return {};
  // Matches both heading levels, so the last entry of a section ends at the next section's heading
  // instead of running into it. The last entry of the document runs to the end of the text.
  const size_t end = text.find("\n#", at + heading.size());
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Advances by one character, not by the length of the match, so overlapping matches count.
  // Heading strings begin and end with a newline, and two headings on adjacent lines share one;
  // skipping the whole match would miss the second.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ScpiReference, EveryHeaderOnceUnderItsSubsystem) {
  const std::string text = reference(factory_nodes(factory_text()));
  const nvtools::HelpCommandTable table = nvtools::InstrumentCommandTable();
  ASSERT_EQ(table.count, static_cast<size_t>(NV3318::kScpiCommandCount));
  for (size_t i = 0; i < table.count; ++i) {
    const std::string heading = "\n### `" + std::string(table.patterns[i]) + "`\n";
    EXPECT_EQ(count(text, heading), 1u) << table.patterns[i];
  }
  // Each pattern was found once above; an equal total shows that the document has no entry beyond
  // those of the table.
  EXPECT_EQ(count(text, "\n### "), table.count);

  // A header lies in the section of its first node that is not optional;
  // an optional leading node ("[CALCulate:]") names no subsystem.
  struct Case {
    const char* pattern;
    const char* section;
  };
  const Case cases[] = {
      {"*IDN?", "\n## IEEE 488.2 common commands\n"},
      {"[CALCulate:]AVERage#:COUNt?", "\n## AVERage\n"},
      {"STATus:QUEStionable:BIT12:PTRansition", "\n## STATus\n"},
      {"SYSTem:ERRor[:NEXT]?", "\n## SYSTem\n"},
  };
  for (const Case& c : cases) {
    const size_t heading = text.find("\n### `" + std::string(c.pattern) + "`\n");
    ASSERT_NE(heading, std::string::npos) << c.pattern;
    // Searches backwards for the nearest section heading. Entry headings cannot match, since they
    // have a third # where this text has a space.
    const size_t section = text.rfind("\n## ", heading);
    ASSERT_NE(section, std::string::npos) << c.pattern;
    // Compares the whole section line with its final newline, so a longer section name that merely
    // starts the same way does not pass.
    EXPECT_EQ(text.compare(section, std::string(c.section).size(), c.section), 0)
        << c.pattern << " lies under " << text.substr(section, 40);
  }
  EXPECT_EQ(count(text, "\n## CALCulate\n"), 0u);
}

TEST(ScpiReference, EntriesCarryKindParametersNodeAndFactoryBounds) {
  std::string text = factory_text();
  // Bounds and choices come from the file given, not from the firmware's
  // own copy of the factory settings.
  const std::string level =
      "<Float64 name=\"level\" value=\"1\" minimum=\"0.04\" maximum=\"14\" default=\"1\"";
  const size_t at = text.find(level);
  ASSERT_NE(at, std::string::npos) << "fixture: the trigger level node changed";
  // The new values all differ from the old ones (0.04 to 0.5, 14 to 9.25, default 1 to 2), so the
  // expected node line below can only come from the edited text. The rest of the element after the
  // default attribute stays as it was.
  text.replace(at, level.size(),
               "<Float64 name=\"level\" value=\"1\" minimum=\"0.5\" maximum=\"9.25\" "
               "default=\"2\"");
  const std::string doc = reference(factory_nodes(text));

  struct Case {
    const char* pattern;
    // Fragments that must each occur somewhere in the entry; their order is not checked. Some
    // include a newline and a list number to pin a parameter's position. Neighbouring literals
    // without a comma between them form one fragment.
    std::vector<std::string> lines;
  };
  // A setting and its query are separate headers with separate entries. A header with # has one
  // entry for all its suffixes, which is why the AVERage count query expects two node paths, one
  // for suffix 1 and one for suffix 2.
  const Case cases[] = {
      {"TRIGger:SEQuence2:LEVel",
       {"- **Kind**: setting",
        "- **Syntax**: `TRIGger:SEQuence2:LEVel <NRf>[T|PPM|HZP|HZ]|MINimum|MAXimum|DEFault`",
        "`trigger_parms/trigger_out/level` (Float64; factory bounds 0.5 to 9.25; factory "
        "default 2)",
        "`KGAUSS`", "a bare number is taken in `T`",
        "the query answers in the unit chosen with `UNIT`",
        "- **During a measurement**: reports -221 \"Settings conflict\", then runs its own"}},
      {"CONFigure:SEARch[:LIMit]:HIGH",
       {"a bare number is taken in the unit chosen with `UNIT`",
        "`UGAUSS`, `MGAUSS`, "
        "`GAUSS`, `KGAUSS`"}},
      {"TRIGger:SEQuence2:LEVel?", {"answered in the unit chosen with `UNIT`"}},
      {"[CALCulate:]AVERage#:COUNt",
       {"- **During a measurement**: refused with -221",
        "- **Remote lock**: refused with -221 \"Settings conflict\" while another client"}},
      {"CONFigure:SEARch[:LIMit]:VALue",
       {"- **During a measurement**: unless the search mode is `MANual`, refused"}},
      {"[CALCulate:]AVERage#:COUNt?",
       {"- **Kind**: query", "suffix 1 (or none): `measure_parms/averaging/signal/count`",
        "suffix 2: `measure_parms/averaging/measurement/count`",
        "1. optional: one of `MINimum`, `MAXimum`, `DEFault`"}},
      {"FORMat[:DATA]",
       {"factory bounds: one of `ASCii`, `INTeger`", "1. one of `ASCii`, `INTeger`"}},
      {"MMEMory:STORe[:STATe]",
       {"- **Parameters**:\n  1. a number", "\n  2. a quoted string",
        "\n  3. one of `ALL`, `COMMunication`"}},
      {"ROUTe:CLOSe", {"each path 1 to 6 numbers from 1 to 255"}},
      {"*CLS", {"- **Parameters**: none", "- **Remote lock**: runs"}},
  };
  for (const Case& c : cases) {
    // Searching only this header's entry keeps a phrase from another header's entry from
    // satisfying the case.
    const std::string e = entry(doc, c.pattern);
    ASSERT_FALSE(e.empty()) << c.pattern;
    for (const std::string& line : c.lines) {
      EXPECT_NE(e.find(line), std::string::npos) << c.pattern << ": no \"" << line << "\" in\n"
                                                 << e;
    }
  }
  // The loop has already asserted that this entry exists, so finding nothing here really means
  // that the entry has no node line.
  EXPECT_EQ(entry(doc, "*CLS").find("**Node**"), std::string::npos);
  // A suffix is matched only in full: no mixed-case spelling suggests a
  // short form.
  for (const char* shortened : {"`GAUSs`", "`KGAUss`", "`MGAUss`", "`UGAUss`"}) {
    // The search is case-sensitive and includes both backticks, so the full spelling `GAUSS`,
    // which the entry must contain, does not trip it.
    EXPECT_EQ(entry(doc, "CONFigure:SEARch[:LIMit]:HIGH").find(shortened), std::string::npos)
        << shortened;
  }
}

// The hand-written texts: each lands in its header's entry, and the
// generator refuses a text for a header that is gone, a query without its
// answer format or example, and (when all are required) a header without
// a text, so that the reference cannot silently fall behind the table.
TEST(ScpiReference, CommandTextsAreCheckedAgainstTheTable) {
  const nvtools::FactoryNodes nodes = factory_nodes(factory_text());
  // Returns the result instead of checking it, so that the same call serves accepted and refused
  // texts. The fixed name t.txt is what the expected messages below begin with.
  const auto parse = [](const std::string& text, nvtools::CommandTexts& texts, std::string& error) {
    return nvtools::ParseCommandTexts(text, "t.txt", texts, error);
  };

  nvtools::CommandTexts texts;
  std::string error;
  // The sample also exercises a comment line, a blank line between headers and a continued field:
  // "Names the" and the indented "instrument." must come out joined by a single space.
  ASSERT_TRUE(
      parse("; a comment\n== *IDN?\nDoes: Names the\n  instrument.\nAnswer: four "
            "fields.\nExample: A,B,1,v\n\n== *CLS\nDoes: Clears.\nErrors: none.\n",
            texts, error))
      << error;
  std::string doc;
  // Only two headers have texts here, so requiring all of them would make this call fail.
  ASSERT_TRUE(nvtools::MakeScpiReference(nodes, texts, false, doc, error)) << error;
  const std::string idn = entry(doc, "*IDN?");
  EXPECT_NE(idn.find("`\n\nNames the instrument.\n\n- **Syntax**"), std::string::npos) << idn;
  EXPECT_NE(idn.find("- **Answer**: four fields.\n- **Example answer**: `A,B,1,v`\n"),
            std::string::npos)
      << idn;
  EXPECT_NE(entry(doc, "*CLS").find("- **Errors**: none.\n"), std::string::npos);

  // Refused by the generator.
  struct MakeCase {
    const char* name;
    std::string text;
    // False in the first four cases, because their texts leave nearly every header uncovered and
    // that alone would be a reason to refuse. The last case sets it to test exactly that refusal.
    bool requireAll;
    const char* message;
  };
  const MakeCase makeCases[] = {
      {"stale header", "== *FOO?\nDoes: x.\nAnswer: y.\nExample: 1\n", false,
       "*FOO?, which is no header"},
      {"query without answer", "== *IDN?\nDoes: x.\nExample: 1\n", false,
       "*IDN?: the "
       "command texts give no Answer"},
      {"query without example", "== *IDN?\nDoes: x.\nAnswer: y.\n", false, "no Example"},
      {"header without does", "== *CLS\nErrors: none.\n", false,
       "*CLS: the command texts "
       "give no Does"},
      {"a header without text", "== *CLS\nDoes: x.\n", true, "*ESE: no text"},
  };
  for (const MakeCase& c : makeCases) {
    nvtools::CommandTexts t;
    // The text must pass the reader first, so that the refusal checked next is the generator's
    // own.
    ASSERT_TRUE(parse(c.text, t, error)) << c.name << ": " << error;
    std::string out;
    EXPECT_FALSE(nvtools::MakeScpiReference(nodes, t, c.requireAll, out, error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    // A refusal must leave no partial document behind.
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // Refused by the reader, with the line.
  struct ParseCase {
    const char* name;
    std::string text;
    const char* message;
  };
  const ParseCase parseCases[] = {
      {"unknown key", "== *CLS\nDoes: x.\nNotes: y.\n", "t.txt:3: \"Notes: y.\" is not a field"},
      {"field twice", "== *CLS\nDoes: x.\nDoes: y.\n", "t.txt:3: Does given twice"},
      {"header twice", "== *CLS\nDoes: x.\n== *CLS\n", "t.txt:3: *CLS given twice"},
      {"before any header", "Does: x.\n", "t.txt:1: a line before the first"},
      {"empty field", "== *CLS\nDoes:\n", "t.txt:2: Does is empty"},
  };
  for (const ParseCase& c : parseCases) {
    nvtools::CommandTexts t;
    EXPECT_FALSE(parse(c.text, t, error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
}

// The checked-in texts cover every header of the table.
TEST(ScpiReference, TheCheckedInTextsCoverEveryHeader) {
  std::string doc;
  std::string error;
  // With the flag true, adding a header to the table without adding its text to the checked-in
  // file fails here.
  EXPECT_TRUE(
      nvtools::MakeScpiReference(factory_nodes(factory_text()), command_texts(), true, doc, error))
      << error;
}

TEST(ScpiReference, RefusesAFileWithoutACommandsNodeOrNotWellFormed) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // in the error; "" when parsing succeeds and making fails
  };
  std::string withoutLevel = factory_text();
  const size_t at = withoutLevel.find("<Float64 name=\"level\" value=\"1\" minimum=\"0.04\"");
  ASSERT_NE(at, std::string::npos);
  // Removes the element through its closing "/>": the + 2 covers those two characters, and
  // subtracting the start turns the end position into a length. The branch around it stays
  // well-formed, so only the node is missing.
  withoutLevel.erase(at, withoutLevel.find("/>", at) + 2 - at);
  const Case cases[] = {
      {"node missing", withoutLevel, "trigger_parms/trigger_out/level is not in the factory"},
      {"not well-formed", "<Branch name=\"root\"><Int32 name=\"a\"></Branch>", "line 1"},
  };
  for (const Case& c : cases) {
    nvtools::FactoryNodes nodes;
    std::string error;
    std::string doc;
    // When parsing fails, the generator is not run, so the error checked below is still the
    // parser's.
    const bool ok = nvtools::ParseFactoryNodes(c.text, "f.xml", nodes, error) &&
                    nvtools::MakeScpiReference(nodes, command_texts(), false, doc, error);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    EXPECT_TRUE(doc.empty()) << c.name;
  }
}

TEST(ScpiReference, NodePathsFollowNestedBranchesBelowTheRoot) {
  // The root's name is not part of a path, and branches are not nodes themselves: the three leaves
  // become a/b/c, a/d and e.
  const nvtools::FactoryNodes nodes = factory_nodes(
      "<Branch name=\"root\"><Branch name=\"a\"><Branch name=\"b\">"
      "<Int32 name=\"c\" value=\"1\" minimum=\"-3\" maximum=\"7\" default=\"1\"/></Branch>"
      "<String name=\"d\" value=\"X\" default=\"X\" choices=\"X|Y\"/></Branch>"
      "<Boolean name=\"e\" value=\"0\" default=\"0\"/></Branch>");
  ASSERT_EQ(nodes.size(), 3u);
  // Asserted before the lookups below, since at() throws for a path that is not there.
  ASSERT_EQ(nodes.count("a/b/c"), 1u);
  // Bounds are kept as the text of the attribute, not as numbers.
  EXPECT_EQ(nodes.at("a/b/c").minimum, "-3");
  EXPECT_EQ(nodes.at("a/b/c").maximum, "7");
  EXPECT_EQ(nodes.at("a/d").choices, "X|Y");
  // This String has choices but neither a minimum nor a maximum.
  EXPECT_FALSE(nodes.at("a/d").hasBounds);
  EXPECT_EQ(nodes.at("e").type, "Boolean");
}

}  // namespace
