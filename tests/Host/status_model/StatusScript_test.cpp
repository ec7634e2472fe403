// StatusScript_test.cpp - the status-register driver's line protocol
// (PROTOCOL.md): whole scripts and the exact lines they print, so that a
// change of the output format or of the operation mapping shows up here
// before a comparison with another implementation diverges.
#include "StatusScript.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// One script and the complete output expected from it. The name becomes part of the test's name,
// so googletest accepts only letters, digits and underscores in it.
struct sScriptCase {
  const char* name;
  const char* script;
  const char* output;
};

// Googletest finds this overload when it prints a parameter, so a failure shows the case's name
// instead of raw pointers.
void PrintTo(const sScriptCase& c, std::ostream* os) { *os << c.name; }

class StatusScript : public ::testing::TestWithParam<sScriptCase> {};

TEST_P(StatusScript, PrintsTheProtocolLines) {
  std::ostringstream out;
  {
    // The runner lives in an inner block, so its destructor has closed the records before the
    // output is compared, and anything printed on the way out would count. The stream is declared
    // outside because the runner keeps a reference to it.
    NV3318::CStatusScript script(out);
    std::istringstream in(GetParam().script);
    script.Run(in);
  }
  EXPECT_EQ(GetParam().output, out.str());
}

// The part shared by both expected dumps: neither opening a host record nor posting errors without
// an update changes these fields.
const char kPowerOnDump[] =
    " ptr=255,255,65535,65535,65535,65535,65535 ntr=0,0,0,0,0,0,0 event=0,128,0,0,0,0,0"
    " enable=0,0,0,0,65535,65535,65535 mask=65535,65408,64767,64511,65531,32768,65287";

// The cases keep only the c_str() pointers, so these strings must live at namespace scope for the
// whole run.
const std::string kDeviceRecordDump =
    std::string("dump 0 cond=0,128,0,0,0,0,0 prev=0,128,0,0,0,0,0") + kPowerOnDump +
    " queue= msum=0 pending=0 lastsre=0\n";
// The two posts raise the condition of set 1 from 128 to 164, which is 128 + 32 + 4, while the
// previous condition and the event stay at 128 because no update has run.
const std::string kQueueDump = std::string("dump 1 cond=0,164,0,0,0,0,0 prev=0,128,0,0,0,0,0") +
                               kPowerOnDump + " queue=3,113 msum=0 pending=0 lastsre=0\n";

// Some expected values need tracing. In Overflow, eleven posts come back as 1 to 9, then 107 in
// place of 10 and 11, then 0 for the empty queue. In RefusedRequestRetried, each updateall repeats
// the request while the result is 5, and stops after one answered with 0.
// EveryRecordErrorInListOrder prints "rsv 2" first because record 2 was opened first. Enabling 255
// in set 0 reads back as 191, which is 255 without the 64 bit.
INSTANTIATE_TEST_SUITE_P(
    Scripts, StatusScript,
    ::testing::Values(
        sScriptCase{"DeviceRecordAtStart", "dump 0\n", kDeviceRecordDump.c_str()},
        sScriptCase{"QueueWithoutUpdate", "open 1 h\npost 1 3 1\npost 1 113 1\ndump 1\n",
                    kQueueDump.c_str()},
        sScriptCase{"PowerOnOnce", "open 1 h\nevent 1 1\nclearevent 1 1\nevent 1 1\n",
                    "event 1 1 128\nevent 1 1 0\n"},
        sScriptCase{"Overflow",
                    "open 1 h\npost 1 1 1\npost 1 2 1\npost 1 3 1\npost 1 4 1\npost 1 5 1\n"
                    "post 1 6 1\npost 1 7 1\npost 1 8 1\npost 1 9 1\npost 1 10 1\npost 1 11 1\n"
                    "pop 1\npop 1\npop 1\npop 1\npop 1\npop 1\npop 1\npop 1\npop 1\npop 1\npop 1\n",
                    "pop 1 1\npop 1 2\npop 1 3\npop 1 4\npop 1 5\npop 1 6\npop 1 7\npop 1 8\n"
                    "pop 1 9\npop 1 107\npop 1 0\n"},
        sScriptCase{"ServiceRequestAtTheEndOfAMessage",
                    "open 1 h\nenable 1 0 16 1\nmsg 1 1\nupdateall\nstb 1 1\nstb 1 0\n",
                    "rsv 1\nstb 1 16\nstb 1 80\n"},
        sScriptCase{"RefusedRequestRetried",
                    "open 1 h\nrsvresult 1 5\nmsg 1 1\nenable 1 0 16 0\nstb 1 1\nupdateall\n"
                    "rsvresult 1 0\nupdateall\nstb 1 1\nupdateall\n",
                    "rsv 1\nstb 1 80\nrsv 1\nrsv 1\nstb 1 16\n"},
        sScriptCase{"EveryRecordErrorInListOrder",
                    "open 2 h\nopen 1 h\nenable 1 0 4 1\nenable 2 0 4 1\npost 1 41 0\n"
                    "post 1 3 0\npop 2\npop 2\n",
                    "rsv 2\nrsv 1\npop 2 41\npop 2 0\n"},
        sScriptCase{"TemplateConditions",
                    "open 9 -\ncond 9 64 1 0\nopen 1 9\ncondition 1 6\nevent 1 6\nevent 9 6\n",
                    "condition 1 6 1\nevent 1 6 0\nevent 9 6 1\n"},
        sScriptCase{"FiltersAndEnables",
                    "open 1 h\nntr 1 2 4\nptr 1 2 0\ngetntr 1 2\ngetptr 1 2\nenable 1 0 255 1\n"
                    "getenable 1 0\npreset 1\ngetntr 1 2\ngetptr 1 2\n",
                    "getntr 1 2 4\ngetptr 1 2 0\ngetenable 1 0 191\ngetntr 1 2 0\n"
                    "getptr 1 2 65535\n"},
        sScriptCase{"DeviceConditionReachesHosts",
                    "open 1 h\ndevcond 49 1 1\ncondition 1 5\nevent 1 5\ncondition 0 2\n"
                    "clear 1\nevent 1 5\n",
                    "condition 1 5 0\nevent 1 5 2\ncondition 0 2 2048\nevent 1 5 0\n"},
        sScriptCase{"MalformedLines",
                    "\n# a comment\nbogus\nopen 1\nopen 1 x\ncond 9 3 1 0\ncond 0 70 1 0\n"
                    "enable 0 7 1 0\nenable 0 1 65536 0\nmsg 0 1\nopen 0 h\npost 0 133 0\n"
                    "pop 0 1\nopen 1 h\nclose 1\npop 1\n",
                    "error bogus\nerror open 1\nerror open 1 x\nerror cond 9 3 1 0\n"
                    "error cond 0 70 1 0\nerror enable 0 7 1 0\nerror enable 0 1 65536 0\n"
                    "error msg 0 1\nerror open 0 h\nerror post 0 133 0\nerror pop 0 1\n"
                    "error pop 1\n"}),
    [](const ::testing::TestParamInfo<sScriptCase>& info) { return info.param.name; });

}  // namespace
