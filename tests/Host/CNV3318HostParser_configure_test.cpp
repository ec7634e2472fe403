// CNV3318HostParser_configure_test.cpp - the measurement configuration
// commands: the configuration answer, the search mode, the search and
// tracking windows, the reference clock input and the trigger output, as
// whole program messages on the factory tree (response bytes and error
// queue), and what reaches the acquisition and the node subscribers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "HarnessExchangeTable.h"
#include "ParamNames.h"
#include "ParserTestFixture.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace NV3318::test {
namespace {

using Errors = std::vector<int16_t>;

// The configuration answer of the factory settings, with some fields'
// values replaced (label -> value text).
std::string ConfigurationAnswer(const std::map<std::string, std::string>& values = {}) {
  // Each row holds the label, the factory value and the unit suffix, in the order in which the
  // answer lists them. The label is also the key of the replacement map, so its leading colon and
  // trailing space belong to it. The whole text is compared byte for byte, so the spelling of a
  // unit counts: FSTEP ends in "Hz", the bandwidth and tracking fields in "HZ".
  const std::vector<std::vector<std::string>> fields = {
      {":CONF:MEAS:REJ ", "0", ""},
      {":CONF:MEAS:LEV ", "1.000000000000000e-01", " V"},
      {":CONF:MEAS:BAND ", "1.000000000000000e+04", " HZ"},
      {":CONF:MEAS:POIN ", "1024", ""},
      {":CONF:PROB:MODE ", "AUTO", ""},
      {":CONF:PROB:MATC ", "5.000000000000000e+00", " V"},
      {":CONF:PROB:TUN ", "5.000000000000000e+00", " V"},
      {":CONF:SEAR:LEV ", "5.000000000000000e-01", " V"},
      {":CONF:SEAR:FSTEP ", "1.000000000000000e+03", " Hz"},
      {":CONF:SEAR:MODE ", "AUTO", ""},
      {":CONF:SEAR:LOW ", "4.000000000000000e-02", " T"},
      {":CONF:SEAR:HIGH ", "1.400000000000000e+01", " T"},
      {":CONF:SEAR:VAL ", "1.000000000000000e+00", " T"},
      {":CONF:TRAC:LOW ", "1.000000000000000e+06", " HZ"},
      {":CONF:TRAC:HIGH ", "6.000000000000000e+08", " HZ"},
      {":CONF:TRAC:HYST ", "5", ""},
  };
  std::string answer;
  for (const std::vector<std::string>& field : fields) {
    // The lookup needs the exact label. A key without the trailing space matches no row, and that
    // field then keeps its factory text.
    const auto replaced = values.find(field[0]);
    // Only the value is exchanged; label and suffix stay. With {":CONF:MEAS:LEV ",
    // "1.000000000000000e+00"} the field becomes ":CONF:MEAS:LEV 1.000000000000000e+00 V;". An
    // empty replacement for the hysteresis, which has no suffix, leaves ":CONF:TRAC:HYST ;".
    answer += field[0] + (replaced != values.end() ? replaced->second : field[1]) + field[2] + ";";
  }
  // The text ends in the last field's ";" and has no newline. Cases that go through the harness
  // append "\n" themselves; those that use the command runner compare it as it is.
  return answer;
}

// Writes the node directly, without a program message, so a case can start from a mode other than
// the factory one. The function returns void because ASSERT_EQ needs that; a failed assertion
// leaves only this function, not the test that called it.
void SetMode(CParameterNode* node, const char* mode) {
  ASSERT_EQ(0, node->SetAttribute(Value, std::string(mode)));
}

// ---- whole messages through the command processor ---------------------------

class ConfigurationMessages : public HarnessTable {};

// One body serves both instantiations below, the configuration cases and the ppm reference cases.
// A new case is therefore a new row, not a new test.
TEST_P(ConfigurationMessages, ResponsesAndErrorQueue) { RunCase(); }

// A row gives the test's name, an optional preparation of the harness, the messages with their
// exact responses, and the errors expected in the queue. Names must be unique and made of letters
// and digits, as GoogleTest requires. A message of settings only is paired with an empty response.
// For the window rows, start from the factory values 0.04 T, 14 T and 1 T: after HIGH 5, a LOW of
// 6 lies above the high limit, so all three become 6 T, while LOW 2 with HIGH 3 only lifts the
// value from 1 T to 2 T.
INSTANTIATE_TEST_SUITE_P(
    Configuration, ConfigurationMessages,
    ::testing::Values(
        sHarnessCase{"FactoryAnswer", {}, {{"CONF?", ConfigurationAnswer() + "\n"}}, {}},
        // Each answer ends with its own ";"; the parser adds one between them.
        sHarnessCase{"TwoAnswersJoined",
                     {},
                     {{"CONF?;CONF?", ConfigurationAnswer() + ";" + ConfigurationAnswer() + "\n"}},
                     {}},
        sHarnessCase{"SettingsShowInTheAnswer",
                     {},
                     {{"CONF:MEAS:REJ 1;LEV 1;POIN 2048;:CONF:TRAC:HYST 7", ""},
                      {"CONF?", ConfigurationAnswer({{":CONF:MEAS:REJ ", "1"},
                                                     {":CONF:MEAS:LEV ", "1.000000000000000e+00"},
                                                     {":CONF:MEAS:POIN ", "2048"},
                                                     {":CONF:TRAC:HYST ", "7"}}) +
                                    "\n"}},
                     {}},
        // The stored tesla values, whatever unit is selected.
        sHarnessCase{
            "SearchWindowInTeslaUnderGauss",
            {},
            {{"UNIT GAUS;:CONF:SEAR:HIGH 20000", ""},
             {"CONF?",
              ConfigurationAnswer({{":CONF:SEAR:HIGH ", "2.000000000000000e+00"}}) + "\n"}},
            {}},
        // A new high limit below the low one drags low and the value down.
        sHarnessCase{
            "SearchHighDragsLowAndValue",
            {},
            {{"CONF:SEAR:LOW 1;HIGH 2", ""},
             {"CONF:SEAR:HIGH 0.5", ""},
             {"CONF:SEAR:LOW?;HIGH?;VAL?", "0.5 T;0.5 T;0.5 T\n"},
             {"CONF?", ConfigurationAnswer({{":CONF:SEAR:LOW ", "5.000000000000000e-01"},
                                            {":CONF:SEAR:HIGH ", "5.000000000000000e-01"},
                                            {":CONF:SEAR:VAL ", "5.000000000000000e-01"}}) +
                           "\n"}},
            {}},
        sHarnessCase{"SearchLowDragsHighAndValue",
                     {},
                     {{"CONF:SEAR:HIGH 5", ""},
                      {"CONF:SEAR:LOW 6", ""},
                      {"CONF:SEAR:LOW?;HIGH?;VAL?", "6 T;6 T;6 T\n"}},
                     {}},
        sHarnessCase{"SearchValueClampedIntoANarrowedWindow",
                     {},
                     {{"CONF:SEAR:LOW 2;:CONF:SEAR:HIGH 3", ""}, {"CONF:SEAR:VAL?", "2 T\n"}},
                     {}},
        // Refused (-222): nothing stored; the window stays as it was.
        sHarnessCase{
            "SearchLimitOutOfRange",
            {},
            {{"CONF:SEAR:HIGH 20", ""}, {"CONF:SEAR:LOW?;HIGH?;VAL?", "0.04 T;14 T;1 T\n"}},
            {-222}},
        sHarnessCase{"TrackingLowRaisesHigh",
                     {},
                     {{"CONF:TRAC:HIGH 2e6;LOW 3e6", ""},
                      {"CONF:TRAC:LOW?;HIGH?", "3000000 HZ;3000000 HZ\n"}},
                     {}},
        sHarnessCase{"TrackingHighLowersLow",
                     {},
                     {{"CONF:TRAC:LOW 5e6;HIGH 4e6", ""},
                      {"CONF:TRAC:LOW?;HIGH?", "4000000 HZ;4000000 HZ\n"}},
                     {}},
        sHarnessCase{"TrackingLimitsThatDoNotCross",
                     {},
                     {{"CONF:TRAC:LOW 5e6;HIGH 6e6", ""},
                      {"CONF:TRAC:LOW?;HIGH?", "5000000 HZ;6000000 HZ\n"}},
                     {}},
        sHarnessCase{
            "TrackingLimitOutOfRange",
            {},
            {{"CONF:TRAC:HIGH 7e8", ""}, {"CONF:TRAC:LOW?;HIGH?", "1000000 HZ;600000000 HZ\n"}},
            {-222}},
        sHarnessCase{"SearchModeSet", {}, {{"CONF:SEAR:MODE CUST;MODE?", "CUSTom\n"}}, {}},
        // While initiated only MANual may follow MANual.
        sHarnessCase{"SearchModeManualToManualWhileInitiated",
                     [](HostHarness& h) {
                       // The factory mode is AUTO, so MANual has to be put in place first;
                       // otherwise this would be the refused change from AUTO that a later row
                       // covers.
                       SetMode(MeasureParmsSearchModeNode, "MANual");
                       h.acquisition.initiated = 1;
                     },
                     {{"CONF:SEAR:MODE MAN;MODE?", "MANual\n"}},
                     {}},
        sHarnessCase{"SearchModeManualToAutoWhileInitiated",
                     [](HostHarness& h) {
                       // Same start as the row before, but the message asks for AUTO: the mode
                       // must stay MANual, with a single -221.
                       SetMode(MeasureParmsSearchModeNode, "MANual");
                       h.acquisition.initiated = 1;
                     },
                     {{"CONF:SEAR:MODE AUTO;MODE?", "MANual\n"}},
                     {-221}},
        // The generic step refuses too when the mode is not MANual.
        sHarnessCase{"SearchModeFromAutoWhileInitiated",
                     [](HostHarness& h) { h.acquisition.initiated = 1; },
                     {{"CONF:SEAR:MODE MAN;MODE?", "AUTO\n"}},
                     {-221, -221}},
        sHarnessCase{"ClockSourceExternal", {}, {{"INP:CLOC EXT;:INP:CLOC?", "EXTernal\n"}}, {}},
        sHarnessCase{"ClockSourceWhileTheAcquisitionIsStopped",
                     [](HostHarness& h) { h.acquisition.extRef.result = kErrorNotRunning; },
                     {{"INP:CLOC EXT;:INP:CLOC?", "INTernal\n"}},
                     {-200}},
        sHarnessCase{"ClockSourceExchangeFails",
                     [](HostHarness& h) { h.acquisition.extRef.throwError = kErrorDspTimeout; },
                     {{"INP:CLOC EXT;:INP:CLOC?", "INTernal\n"}},
                     {-200}},
        sHarnessCase{"ClockSourceWhileInitiated",
                     [](HostHarness& h) {
                       // The flag makes the generic step refuse the setting, which accounts for
                       // the -221.
                       h.acquisition.initiated = 1;
                       // The exchange is attempted even after that refusal, so it needs a result
                       // of its own. For the clock input kErrorTriggerState ends as 200, whereas
                       // the trigger output rows show the same code reported as -221.
                       h.acquisition.extRef.result = kErrorTriggerState;
                     },
                     {{"INP:CLOC EXT;:INP:CLOC?", "INTernal\n"}},
                     {-221, 200}},
        sHarnessCase{
            "TriggerOutputSettings",
            {},
            {{"OUTP ON;:OUTP:SHAP DC;POL INV;WIDT 0.002;DEL 0.5;:TRIG:SEQ2:LEV 2;SLOP NEG", ""},
             {"OUTP?;SHAP?;POL?;WIDT?;DEL?;:TRIG:SEQ2:LEV?;SLOP?",
              "1;DC;INVerted;0.002 S;0.5 S;2 T;NEGative\n"}},
            {}},
        sHarnessCase{"TriggerOutputWhileTheAcquisitionIsStopped",
                     [](HostHarness& h) { h.acquisition.triggerOut.result = kErrorNotRunning; },
                     {{"OUTP:WIDT 0.002;WIDT?", "0.002 S\n"}},
                     {-200}},
        sHarnessCase{"TriggerOutputExchangeFails",
                     [](HostHarness& h) { h.acquisition.triggerOut.result = kErrorDspTimeout; },
                     {{"OUTP:IMM", ""}},
                     {-200}},
        sHarnessCase{"TriggerOutputStateDiffers",
                     [](HostHarness& h) { h.acquisition.triggerOut.result = kErrorTriggerState; },
                     {{"OUTP ON", ""}},
                     {-221}},
        sHarnessCase{"TriggerOutputOtherFailure",
                     [](HostHarness& h) { h.acquisition.triggerOut.result = kErrorNoData; },
                     {{"OUTP:IMM", ""}},
                     {200}},
        // Initiated: the generic step refuses the setting, the acquisition
        // refuses the exchange.
        sHarnessCase{"TriggerOutputWhileInitiated",
                     [](HostHarness& h) {
                       h.acquisition.initiated = 1;
                       // This result alone yields one -221, as the row TriggerOutputStateDiffers
                       // shows; together with the refusal caused by the flag there are two. The
                       // delay stays at 0 S.
                       h.acquisition.triggerOut.result = kErrorTriggerState;
                     },
                     {{"OUTP:DEL 0.5;DEL?", "0 S\n"}},
                     {-221, -221}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

// The ppm reference is a field: a flux density, a proton frequency or a
// frequency, never a ppm value (that would be relative to itself).
INSTANTIATE_TEST_SUITE_P(
    PpmReference, ConfigurationMessages,
    ::testing::Values(sHarnessCase{"Tesla", {}, {{"UNIT:PPMR 1.5 T;PPMR?", "1.5 T\n"}}, {}},
                      sHarnessCase{"Gauss", {}, {{"UNIT:PPMR 5000 GAUSS;PPMR?", "0.5 T\n"}}, {}},
                      sHarnessCase{"PpmSuffixRefused",
                                   {},
                                   {{"UNIT:PPMR 2 PPM", ""}, {"UNIT:PPMR?", "1 T\n"}},
                                   {102}}),
    [](const ::testing::TestParamInfo<sHarnessCase>& info) { return info.param.name; });

// ---- what reaches the acquisition and the subscribers -----------------------

class ConfigurationCases : public ParserTest {
 protected:
  // The calls of the acquisition's DSP exchanges, in order.
  std::vector<std::string> ExchangeCalls() {
    std::vector<std::string> calls;
    for (const std::string& call : m_acquisition.log.Calls()) {
      // rfind with position 0 matches only at the start of the entry, which makes it a prefix
      // test. Arguments logged after the name are kept, so "TriggerOut(immediate)" and plain
      // "TriggerOut" remain distinguishable. Nothing is removed from the log, so a later call also
      // returns the earlier exchanges.
      if (call.rfind("TriggerOut", 0) == 0 || call.rfind("ConfigureExtRef", 0) == 0) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  // Declared before m_exec, which is constructed with it; members are initialised in declaration
  // order, so the two must not be swapped.
  CNV3318HostParser m_cases{m_acquisition, m_peripherals, m_system};
  ScpiCommandRunner m_exec{m_cases, m_host};
};

// Values a subscriber saw, in order (the node's own end is not a value).
struct sSeenValues {
  std::vector<std::string> values;
  // Static, so that it can be handed to Subscribe as a plain function, with the record itself
  // passed as the context.
  static void Record(CParameterNode* node, int32_t attribute, void* context) {
    // The tests subscribe a record on their own stack and do not unsubscribe. A notification of
    // another attribute that comes after the test body has ended must therefore return before
    // context is touched.
    if (attribute != Value) return;
    // The value is read from the node during the notification, so each entry is what the node held
    // at that moment. This is what makes a value visible that is stored and then taken back.
    static_cast<sSeenValues*>(context)->values.push_back(node->GetStringAttribute(Value));
  }
};

// The new mode is stored before the exchange and put back when the exchange throws. Both writes
// notify, so a subscriber sees two values although the setting as a whole fails. If the exchange
// came first, the list would be empty.
TEST_F(ConfigurationCases, FailedClockExchangeShowsTheNewModeThenTheOld) {
  sSeenValues seen;
  ASSERT_EQ(0, RefClockParmsModeNode->Subscribe(&sSeenValues::Record, &seen));
  m_acquisition.extRef.throwError = kErrorDspTimeout;
  m_exec.Run("INP:CLOC EXT");
  EXPECT_EQ(seen.values, (std::vector<std::string>{"EXTernal", "INTernal"}));
  EXPECT_EQ(m_host.TakeErrors(), Errors{-200});
  EXPECT_FALSE(EventRaised(m_host, kStatusReferenceClockChanged));
}

TEST_F(ConfigurationCases, ClockSourceRaisesItsEventOnlyOnSuccess) {
  m_exec.Run("INP:CLOC EXT");
  // Checked before the second message, because the log would then hold that exchange as well.
  EXPECT_EQ(ExchangeCalls(), std::vector<std::string>{"ConfigureExtRef(EXTernal)"});
  // This check also has to use up the event. If it stayed latched, the check after the failed
  // second setting would find the first one's event.
  EXPECT_TRUE(EventRaised(m_host, kStatusReferenceClockChanged));
  m_acquisition.extRef.result = kErrorNotRunning;
  m_exec.Run("INP:CLOC INT");
  EXPECT_FALSE(EventRaised(m_host, kStatusReferenceClockChanged));
  // The failed change falls back to the mode before it, here EXTernal, and not to the factory's
  // INTernal.
  EXPECT_EQ(RefClockParmsModeNode->GetStringAttribute(Value), "EXTernal");
}

// One setting with the exchange it must cause and the event it must raise. The two flags are
// separate because output settings and settings of the second trigger sequence share the exchange
// but not the event.
struct sTriggerOutputCase {
  const char* message;
  std::vector<std::string> exchanges;  // TriggerOut calls
  bool raisesOutputEvent;              // OPERation:BIT11 bit 7
  bool raisesTriggerEvent;             // OPERation:BIT11 bit 10
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct.
void PrintTo(const sTriggerOutputCase& c, std::ostream* out) { *out << c.message; }

class TriggerOutputTransfer : public ConfigurationCases,
                              public ::testing::WithParamInterface<sTriggerOutputCase> {};

TEST_P(TriggerOutputTransfer, OneExchangePerSetting) {
  const sTriggerOutputCase& c = GetParam();
  m_exec.Run(c.message);
  // The whole list is compared, so a second exchange for the same setting fails the case just as a
  // missing one does.
  EXPECT_EQ(ExchangeCalls(), c.exchanges);
  // Both events are bits of OPERation:BIT11, read (and cleared) once.
  const uint16_t events = m_host.TakeEvent(StatusEventTable[kStatusTriggerChanged].registerSet);
  // The mask leaves 0 or the bit's own weight, 128 for bit 7 and 1024 for bit 10, hence the
  // comparison with 0 before the result is matched against a bool. Both checks use the one value
  // taken above, since a second read would find the register cleared.
  EXPECT_EQ((events & StatusEventTable[kStatusTriggerOutputChanged].bitMask) != 0,
            c.raisesOutputEvent);
  EXPECT_EQ((events & StatusEventTable[kStatusTriggerChanged].bitMask) != 0, c.raisesTriggerEvent);
}

// The rows with a refused argument still expect an exchange and an event: both follow from the
// command having run, not from a changed value.
INSTANTIATE_TEST_SUITE_P(
    Settings, TriggerOutputTransfer,
    ::testing::Values(sTriggerOutputCase{"OUTP ON", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"OUTP:SHAP DC", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"OUTP:POL INV", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"OUTP:WIDT MAX", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"OUTP:DEL 0.1", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"TRIG:SEQ2:LEV 2", {"TriggerOut"}, false, true},
                      sTriggerOutputCase{"TRIG:SEQ2:SLOP EITH", {"TriggerOut"}, false, true},
                      // The immediate output writes no node and raises nothing.
                      sTriggerOutputCase{"OUTP:IMM", {"TriggerOut(immediate)"}, false, false},
                      // A refused argument passes the settings as they are.
                      sTriggerOutputCase{"OUTP:WIDT 5", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"OUTP:WIDT INF", {"TriggerOut"}, true, false},
                      sTriggerOutputCase{"TRIG:SEQ2:LEV 20", {"TriggerOut"}, false, true}),
    nvtest::ByPrintout{});

// One record is subscribed to four trigger output nodes, so a write to whichever of them would
// leave an entry. The empty list shows that the immediate output passes its request in the call
// alone.
TEST_F(ConfigurationCases, ImmediateOutputChangesNoSetting) {
  sSeenValues seen;
  for (CParameterNode* node : {TriggerParmsTriggerOutStateNode, TriggerParmsTriggerOutShapeNode,
                               TriggerParmsTriggerOutWidthNode, TriggerParmsTriggerOutLevelNode}) {
    ASSERT_EQ(0, node->Subscribe(&sSeenValues::Record, &seen));
  }
  m_exec.Run("OUTP:IMM");
  EXPECT_TRUE(seen.values.empty());
  EXPECT_EQ(m_host.TakeErrors(), Errors{});
}

// An unreadable field leaves its value empty and the unit reports 200; the
// other fields are still answered.
TEST_F(ConfigurationCases, UnreadableFieldLeftEmpty) {
  // The bound node pointer is a global that other tests use too, so it is kept here and put back
  // below.
  CParameterNode* const bound = MeasureParmsTrackingHysteresisNode;
  // With no node bound the field cannot be read, which stands for a read failure without needing a
  // fake node.
  MeasureParmsTrackingHysteresisNode = nullptr;
  const std::string answer = m_exec.Run("CONF?");
  // Restored before the expectations, and with no ASSERT in between that could leave the test
  // early with the pointer still null.
  MeasureParmsTrackingHysteresisNode = bound;
  // Label and ";" remain and only the value is missing, so the answer keeps its number of fields.
  EXPECT_EQ(answer, ConfigurationAnswer({{":CONF:TRAC:HYST ", ""}}));
  EXPECT_EQ(m_host.TakeErrors(), Errors{200});
}

}  // namespace
}  // namespace NV3318::test
