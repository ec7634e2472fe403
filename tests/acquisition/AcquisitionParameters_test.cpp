// Mode defaults, the reference-clock selection and the acquisition's reset
// against a scripted DSP on the simulated board: which nodes change and who
// is told, the refusals, a silent DSP (38, the lock free, the interface
// ready for the next exchange), and the order of the reset's steps.
#include "Host/acquisition/AcquisitionParameters.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "DspLinkTest.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "LogCapture.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/eError.h"

namespace {

using dsptest::ScriptedDsp;
using dsptest::sDspReply;
using dsptest::sDspRequest;

// Subscriber calls by node name, with the attribute index.
std::vector<std::pair<CParameterNode*, int32_t>> g_calls;
// Appends one entry per notification to the file-wide g_calls, so repeats and their order stay
// visible to the tests. Tests that write nodes themselves clear the list before the call they
// examine.
void Record(CParameterNode* node, int32_t event, void*) { g_calls.emplace_back(node, event); }

class AcquisitionParameters : public dsptest::DspLinkTest {
 protected:
  // The order matters: the node handles are dereferenced by everything after BindParameterNodes,
  // and binding comes after the vocabulary tree is built. Subscribing comes last, so the default
  // values written here are not recorded as calls.
  void SetUp() override {
    dsptest::DspLinkTest::SetUp();
    // Whatever the event sources open is added to the base fixture's baseline. If the call opens
    // three devices the baseline rises by three; a call that opens none adds zero.
    const size_t open = plat::dev_open_count();
    NV3318::AcqEventSources();
    m_open_before += plat::dev_open_count() - open;  // the sources live until exit
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
    // Defaults of the twelve mode nodes, values equal to them.
    SetString(MeasureParmsSearchModeNode, "AUTO");
    SetString(MeasureParmsMeasurementModeNode, "AUTO");
    SetBool(MeasureParmsAveragingSignalActiveNode, false);
    SetBool(MeasureParmsAveragingMeasurementActiveNode, false);
    SetString(MeasureParmsProbeMatchingTuningModeNode, "AUTO");
    SetString(MeasureParmsPulseModeNode, "AUTO");
    SetString(MeasureParmsSampleModeNode, "AUTO");
    SetBool(TriggerParmsTriggerOutStateNode, false);
    SetString(TriggerParmsTriggerInSourceNode, "IMMediate");
    // The count is an integer, so it is written directly instead of through the string and bool
    // helpers.
    ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Default, 1));
    ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Value, 1));
    SetBool(TriggerParmsTriggerInContinuousNode, false);
    SetString(RefClockParmsModeNode, "INTernal");
    // row.handle points at the global handle variable, hence the double dereference. Every bound
    // node is watched, not only the modes, so a change to an unrelated node also shows up in
    // g_calls.
    for (const sBoundNode& row : BoundNodeTable) (*row.handle)->Subscribe(Record, nullptr);
    g_calls.clear();
  }

  void TearDown() override {
    // Teardown mirrors SetUp: the tree, built after the base fixture was set up, goes before the
    // base is torn down.
    m_tree.reset();
    dsptest::DspLinkTest::TearDown();
  }

  // A failed ASSERT returns from this helper only, and SetUp carries on with the next node. The
  // failure is still fatal to the test, so its body does not run.
  static void SetString(CParameterNode* node, const char* value) {
    ASSERT_EQ(0, node->SetAttribute(Default, value));
    ASSERT_EQ(0, node->SetAttribute(Value, value));
  }
  static void SetBool(CParameterNode* node, bool value) {
    ASSERT_EQ(0, node->SetAttribute(Default, value));
    ASSERT_EQ(0, node->SetAttribute(Value, value));
  }

  std::vector<uint32_t> RequestIds() {
    std::vector<uint32_t> ids;
    for (const sDspRequest& request : dsp().Requests()) ids.push_back(request.idWord);
    return ids;
  }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
};

// ---------------------------------------------------------- defaults --

TEST_F(AcquisitionParameters, NothingChangesWhenEveryModeHoldsItsDefault) {
  NV3318::SetDefaultModes();
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(AcquisitionParameters, OnlyTheChangedModesAreRestoredAndReported) {
  ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Value, 25));
  ASSERT_EQ(0, RefClockParmsModeNode->SetAttribute(Value, "EXTernal"));
  ASSERT_EQ(0, MeasureParmsSearchLowNode->SetAttribute(Value, 0.25));  // not a mode
  // Drops anything the three writes above reported, leaving only what SetDefaultModes causes.
  g_calls.clear();
  NV3318::SetDefaultModes();
  // Comparing whole vectors checks the order as well as the content: the trigger count is reported
  // before the clock mode, once each, and the search limit not at all.
  const std::vector<std::pair<CParameterNode*, int32_t>> expected = {
      {TriggerParmsTriggerInCountNode, Value}, {RefClockParmsModeNode, Value}};
  EXPECT_EQ(expected, g_calls);
  int32_t count = 0;
  TriggerParmsTriggerInCountNode->GetAttribute(Value, count);
  EXPECT_EQ(1, count);
  EXPECT_EQ("INTernal", RefClockParmsModeNode->GetStringAttribute(Value));
  EXPECT_EQ(0.25, MeasureParmsSearchLowNode->GetFloat64Attribute(Value));
}

// Each of the twelve mode nodes, changed alone, is restored and reported
// once; no other node is touched.
struct sModeNodeCase {
  // Used only as the test name suffix, so it must keep to letters, digits and underscores.
  const char* path;
  // Address of the handle variable, not the handle itself. The parameter list is built before any
  // SetUp has bound the nodes, so the handle may be read only inside the test body.
  CParameterNode** handle;
};

class ModeNode : public AcquisitionParameters,
                 public ::testing::WithParamInterface<sModeNodeCase> {};

TEST_P(ModeNode, IsRestoredAlone) {
  CParameterNode* node = *GetParam().handle;
  ASSERT_NE(nullptr, node);
  std::string text;
  bool flag = false;
  int32_t number = 0;
  // The node's type is found by trying each overload until one returns 0. The value is then moved
  // off its default: "AUTO" becomes "AUTOx", false becomes true, and the count goes from 1 to 6.
  if (node->GetAttribute(Default, text) == 0) {
    ASSERT_EQ(0, node->SetAttribute(Value, text + "x"));
  } else if (node->GetAttribute(Default, flag) == 0) {
    ASSERT_EQ(0, node->SetAttribute(Value, !flag));
  } else {
    ASSERT_EQ(0, node->GetAttribute(Default, number));
    ASSERT_EQ(0, node->SetAttribute(Value, number + 5));
  }
  g_calls.clear();
  NV3318::SetDefaultModes();
  const std::vector<std::pair<CParameterNode*, int32_t>> expected = {{node, Value}};
  EXPECT_EQ(expected, g_calls);
  // g_calls is deliberately not cleared before this second call. The list must still hold the
  // single entry from the first one, which shows that a value equal to its default is not written
  // again.
  NV3318::SetDefaultModes();
  EXPECT_EQ(expected, g_calls) << "nothing more once restored";
}

INSTANTIATE_TEST_SUITE_P(
    Twelve, ModeNode,
    ::testing::Values(
        sModeNodeCase{"search_mode", &MeasureParmsSearchModeNode},
        sModeNodeCase{"measurement_mode", &MeasureParmsMeasurementModeNode},
        sModeNodeCase{"signal_averaging", &MeasureParmsAveragingSignalActiveNode},
        sModeNodeCase{"measurement_averaging", &MeasureParmsAveragingMeasurementActiveNode},
        sModeNodeCase{"matching_tuning_mode", &MeasureParmsProbeMatchingTuningModeNode},
        sModeNodeCase{"pulse_mode", &MeasureParmsPulseModeNode},
        sModeNodeCase{"sample_mode", &MeasureParmsSampleModeNode},
        sModeNodeCase{"trigger_out_state", &TriggerParmsTriggerOutStateNode},
        sModeNodeCase{"trigger_source", &TriggerParmsTriggerInSourceNode},
        sModeNodeCase{"trigger_count", &TriggerParmsTriggerInCountNode},
        sModeNodeCase{"continuous", &TriggerParmsTriggerInContinuousNode},
        sModeNodeCase{"ref_clock_mode", &RefClockParmsModeNode}),
    [](const auto& info) { return std::string(info.param.path); });

// --------------------------------------------------- reference clock --

struct sExtRefCase {
  // One row gives the inputs to ConfigureExtRef (running, initiated), the DSP's behaviour
  // (silent), and the expected outcome: return code, clock mode node afterwards, and request ids
  // in the order sent.
  const char* name;
  bool running;
  bool initiated;
  bool silent;
  uint32_t expected;
  const char* modeAfter;
  std::vector<uint32_t> trace;
};

class ExtRef : public AcquisitionParameters, public ::testing::WithParamInterface<sExtRefCase> {};

TEST_P(ExtRef, ResultNodeAndTrace) {
  CWatchdog watchdog(std::chrono::seconds(30));
  const sExtRefCase& c = GetParam();
  const bool silent = c.silent;
  // Only EXTERNAL_REFERENCE goes unanswered in the silent case. ABORT still gets its reply,
  // without which the recovery could not complete. Each reply carries the request id plus the
  // fixed offset and status word 0x1.
  dsp().SetResponder([silent](const sDspRequest& request) -> std::optional<sDspReply> {
    if (silent && request.idWord == NV3318::EXTERNAL_REFERENCE) return std::nullopt;
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset, {}, 0x1);
  });
  EXPECT_EQ(c.expected, NV3318::ConfigureExtRef("EXTernal", c.running, c.initiated,
                                                NV3318::AcqDspReplyEvents()));
  EXPECT_EQ(c.modeAfter, RefClockParmsModeNode->GetStringAttribute(Value));
  EXPECT_EQ(c.trace, RequestIds());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  // The DSP's status word was applied when it answered.
  bool detected = false;
  // A refused call sends nothing, so the flag stays false. In the silent case the trace is not
  // empty and the flag is true, because the answer to ABORT brought the status word.
  RefClockExternalDetectedNode->GetAttribute(Value, detected);
  EXPECT_EQ(!c.trace.empty(), detected);
  // The interface is ready for the next request whatever happened.
  EXPECT_NE(NV3318::kDSPIfAwaitingReply, NV3318::CNV3318DSP::GetInterfaceState());
}

using namespace NV3318;
// The two refusals, 43 and 51, leave the node at "INTernal" and send nothing. A timeout, 38, comes
// after the node was written, so the new mode stays although the DSP never confirmed it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtRef,
    ::testing::Values(
        sExtRefCase{"Answered", true, false, false, 0, "EXTernal", {EXTERNAL_REFERENCE}},
        sExtRefCase{"DspNotRunning", false, false, false, 43, "INTernal", {}},
        sExtRefCase{"Initiated", true, true, false, 51, "INTernal", {}},
        // The late reply is cleared with ABORT, whose acknowledgement
        // carries the status word.
        sExtRefCase{"Silent", true, false, true, 38, "EXTernal", {EXTERNAL_REFERENCE, ABORT}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcquisitionParameters, AnExchangeLeftWaitingIsResynchronisedFirst) {
  CWatchdog watchdog(std::chrono::seconds(30));
  // An earlier exchange gave up on its reply.
  ASSERT_EQ(0u, NV3318::CNV3318DSP::Send(NV3318::PW_MEASURE_PARMS));
  // The reply is signalled, then the interrupt is acknowledged and the lock dropped without the
  // reply being read. That leaves the interface state at awaiting reply, which is the starting
  // point this test needs.
  ASSERT_TRUE(WaitForInterrupt());
  NV3318::CNV3318DSP::AckInterrupt();
  NV3318::CNV3318DSP::ReleaseLock();
  ASSERT_EQ(NV3318::kDSPIfAwaitingReply, NV3318::CNV3318DSP::GetInterfaceState());
  EXPECT_EQ(0u, NV3318::ConfigureExtRef("EXTernal", true, false, NV3318::AcqDspReplyEvents()));
  // The first id is the abandoned exchange. ABORT must come between it and the new request, and
  // the caller still gets 0, so the recovery is invisible in the result.
  const std::vector<uint32_t> expected = {NV3318::PW_MEASURE_PARMS, NV3318::ABORT,
                                          NV3318::EXTERNAL_REFERENCE};
  EXPECT_EQ(expected, RequestIds());
}

// Reacts to the Value attribute only, so notifications for other attributes pass without throwing.
void ThrowOnChange(CParameterNode*, int32_t event, void*) {
  if (event == Value) throw std::runtime_error("subscriber");
}

TEST_F(AcquisitionParameters, AnUnforeseenExceptionInTheExchangeIsNotAllowedAtItsSite) {
  CWatchdog watchdog(std::chrono::seconds(30));
  nvtest::LogCapture log;
  // Status word 0x1 turns the detected flag from false to true, and that change is what calls the
  // throwing subscriber in the middle of the exchange.
  dsp().SetResponder([](const sDspRequest& request) -> std::optional<sDspReply> {
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset, {}, 0x1);
  });
  // Applying the reply's status word runs a subscriber that throws.
  RefClockExternalDetectedNode->Subscribe(ThrowOnChange, nullptr);
  EXPECT_EQ(kErrorNotAllowed,
            NV3318::ConfigureExtRef("EXTernal", true, false, NV3318::AcqDspReplyEvents()));
  EXPECT_TRUE(log.Contains("Unforeseen exception at: " + NV3318::AcqLocation(673) + "\n"));
  // The mode node was written before the exchange and is not rolled back by the exception. The
  // lock, in contrast, must have been released on the way out.
  EXPECT_EQ("EXTernal", RefClockParmsModeNode->GetStringAttribute(Value));
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

// -------------------------------------------------------------- reset --

class FakeControl : public NV3318::CAcqControl {
 public:
  bool running = true;
  bool IsDspRunning() const override { return running; }
  bool IsInitiated() const override { return false; }
  // Takes a snapshot instead of aborting anything: the flag it was passed and the trigger count at
  // that moment, from which the test deduces whether the defaults were already restored.
  uint32_t AbortTrigger(bool fromReset) override {
    fromResetSeen = fromReset;
    // What the modes were when the abort ran.
    countAtAbort = 0;
    TriggerParmsTriggerInCountNode->GetAttribute(Value, countAtAbort);
    ++aborts;
    return 0;
  }
  void ClearLastAcquisitionError() override { lastError = 0; }
  int aborts = 0;
  bool fromResetSeen = false;
  // -1 means no abort ran, 0 that the count could not be read, and any other value is the count
  // seen during the abort.
  int32_t countAtAbort = -1;
  // Starts as a non-zero error so that clearing it can be observed.
  uint32_t lastError = kErrorDspTimeout;
};

TEST_F(AcquisitionParameters, ResetAbortsThenRestoresAndForgets) {
  ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Value, 7));
  NV3318::AcqResultStore.Resize(4);
  // Taking a record as writer and releasing it leaves one result a reader could take. The null
  // returned to kAcqReader after the reset therefore shows that it was discarded.
  NV3318::sAcqResults* record = NV3318::AcqResultStore.TryTake(NV3318::kAcqWriter);
  ASSERT_NE(nullptr, record);
  NV3318::AcqResultStore.ReleaseRecord(record);  // a ready result
  NV3318::IntermediateResults.Validate();

  FakeControl control;
  EXPECT_EQ(0u, NV3318::ResetAcquisition(control));
  EXPECT_EQ(1, control.aborts);
  EXPECT_TRUE(control.fromResetSeen);
  // 7 is the value set at the top of the test; 1 here would mean the defaults had been restored
  // before the abort.
  EXPECT_EQ(7, control.countAtAbort);  // the defaults come after the abort
  int32_t count = 0;
  TriggerParmsTriggerInCountNode->GetAttribute(Value, count);
  EXPECT_EQ(1, count);
  EXPECT_EQ(nullptr, NV3318::AcqResultStore.TryTake(NV3318::kAcqReader));
  EXPECT_FALSE(NV3318::IntermediateResults.IsValid());
  EXPECT_EQ(0u, control.lastError);
}

// The running check must precede every side effect: no abort, the last error kept, and the trigger
// count still 7.
TEST_F(AcquisitionParameters, ResetBeforeTheDspRunsChangesNothing) {
  ASSERT_EQ(0, TriggerParmsTriggerInCountNode->SetAttribute(Value, 7));
  FakeControl control;
  control.running = false;
  EXPECT_EQ(kErrorNotRunning, NV3318::ResetAcquisition(control));
  EXPECT_EQ(0, control.aborts);
  EXPECT_EQ(kErrorDspTimeout, control.lastError);
  int32_t count = 0;
  TriggerParmsTriggerInCountNode->GetAttribute(Value, count);
  EXPECT_EQ(7, count);
}

}  // namespace
