// The acquisition thread's DSP command operations, probe selection, set-up
// and search against a scripted DSP on the simulated board: the request
// traces, the errors and their sites, the DSP lock on every way out, the
// heartbeat, and an abort during a search (on manual ticks).
#include "Host/acquisition/AcquisitionFlows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "CTestProbe.h"
#include "DspLinkTest.h"
#include "Host/CAcqException.h"
#include "Host/CSCPIStatus.h"
#include "Host/acquisition/AcqLocation.h"
#include "Host/acquisition/AcquisitionStores.h"
#include "Host/acquisition/CEventRegister.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "LogCapture.h"
#include "ParamNames.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "parameters/eError.h"
#include "platform/kernel.h"

namespace {

using dsptest::CTestProbe;
using dsptest::ScriptedDsp;
using dsptest::sDspReply;
using dsptest::sDspRequest;
using NV3318::CAbortException;
using NV3318::CAcqError;
using NV3318::CFatalAcqException;
using NV3318::CNV3318Channel;
using NV3318::MeasuringProbeRef;
using NV3318::PeripheralRef;
using NV3318::sAcqSelection;

// Marks a frequency that is absent: a probe with nothing remembered, or a search that found
// nothing. NaN is unequal to itself, so the tests check it with std::isnan instead of EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The channel's text joins the bytes with slashes, so Path({1, 2}) reads "1/2"; that text is the
// key by which FakePeripherals finds its objects.
CNV3318Channel Path(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> path(bytes);
  return CNV3318Channel(path.data(), static_cast<uint8_t>(path.size()));
}

// The flows' view of the peripherals: the test's probes by their paths.
class FakePeripherals : public NV3318::CAcqPeripherals {
 public:
  // The list and the caller share the probe, so a test can still change its range, Hall reading or
  // remembered frequency after adding it. The type decides how ClassifyChannels counts the object:
  // in the Classify cases 2 is a probe, 3 a multiplexer and 6 a camera.
  std::shared_ptr<CTestProbe> Add(const CNV3318Channel& path, uint32_t type = 2) {
    auto probe = std::make_shared<CTestProbe>(path);
    probe->deviceType = type;
    objects.push_back(probe);
    return probe;
  }
  // The first object added at a path wins. Null means nothing is there, which is how the tests
  // build a missing channel.
  PeripheralRef FindByPath(const std::string& path) override {
    for (const auto& object : objects) {
      if (object->GetChannel().GetText() == path) return object;
    }
    return nullptr;
  }
  PeripheralRef FindByChannel(const CNV3318Channel& channel) override {
    return FindByPath(channel.GetText());
  }
  // Returns 0 or an error code, which SelectProbeChannel is expected to pass on as the code of its
  // CAcqError. Selecting also publishes the probe, as a raw pointer, so the object has to outlive
  // the publication.
  int SelectChannel(const CNV3318Channel& channel, PeripheralRef& selected) override {
    selections.push_back(channel);
    selected = FindByChannel(channel);
    // The value of kErrorNoUsableChannel. It leaves before publishing, so a refused selection does
    // not replace the probe published earlier.
    if (!selected) return 29;
    // Published as the registry does: the DSP requests describe it.
    return PublishSelectedProbe(dynamic_cast<CTestProbe*>(selected.get()));
  }
  // Stands for the registry's ownership: clearing it drops the registry's share, and a probe then
  // lives on only through a reference that a flow or a test holds.
  std::vector<std::shared_ptr<CTestProbe>> objects;
  std::vector<CNV3318Channel> selections;
};

// The DSP's answers: each request's acknowledgement with `status`, the
// search result, and a measurement of one record at `measured` Hz.
struct sDspAnswers {
  // In hertz, about 1.5 times kProton, which is a proton resonance at 1.5 T.
  double searchResult = 63.87e6;
  // Goes into every reply given, whatever its kind. Bits 0 and 1 are the reference clock's
  // detected and locked flags, so a test can drive them through any request.
  uint32_t status = 0;
  uint32_t resultKind = 0;
  double measured = 63.87e6;
  std::vector<uint32_t> silentTo;  // requests left unanswered
};

// Gives each test a new parameter tree, empty mailboxes, a heartbeat check without history and a
// DSP that answers every request. A test then changes only what its case needs, mostly by calling
// Answer or SetStatusBlock again before it runs the flow.
class AcquisitionFlows : public dsptest::DspLinkTest {
 protected:
  void SetUp() override {
    dsptest::DspLinkTest::SetUp();
    // The first use of the event sources in the process may open devices that stay open. The
    // difference goes into the baseline count, so that these handles do not look like ones the
    // test left behind.
    const size_t open = plat::dev_open_count();
    NV3318::AcqEventSources();
    m_open_before += plat::dev_open_count() - open;  // the sources live until exit
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    // Needs the tree of the line before, and has to succeed before the nodes are used below: they
    // are reached through the bound pointers.
    ASSERT_EQ(0, BindParameterNodes());
    MeasureParmsSearchModeNode->SetStringAttribute(Value, "AUTO");
    UnitsParmsSelectedNode->SetStringAttribute(Value, "T");
    // The mailboxes outlive a test. An abort left over from an earlier one would end the next
    // search, and a left-over message would be taken for the next trigger.
    NV3318::AcqEventSources().abortMailBox.Discard();
    NV3318::AcqEventSources().messageMailBox.Discard();
    // The check compares with the last heartbeat it saw. Without the reset, a value equal to the
    // previous test's last one would be fatal at the first poll; after it, the first check only
    // records.
    NV3318::ResetDspHeartbeatCheck();
    // Neither the searching nor the measuring flag is set, so a flow that polls finds the
    // operation over and goes on to fetch the result, although this heartbeat stands at 1
    // throughout.
    SetStatusBlock(1, 0, 0);
    Answer(sDspAnswers{});
  }

  void TearDown() override {
    // The published pointer owns nothing, and the probes go with m_peripherals after this method.
    // It is withdrawn first, while its object still exists.
    PublishSelectedProbe(nullptr);
    NV3318::AcqEventSources().abortMailBox.Discard();
    NV3318::AcqEventSources().messageMailBox.Discard();
    m_tree.reset();
    dsptest::DspLinkTest::TearDown();
  }

  // Runs a flow on manual ticks, on a kernel thread stepped until it ends:
  // every request is answered, so no reply time-out can run out however
  // slowly the machine delivers the DSP's interrupts. An exception the flow
  // throws is the test's failure.
  void OnManualTicks(const std::function<void()>& flow) {
    // Declared before the call, so it is destroyed after it: the call's thread is gone before the
    // clock returns to normal.
    plat::test_clock::ManualTicks ticks;
    nvtest::SteppedCall call(
        [&] {
          // The flow runs on another thread, from which an exception cannot reach the test's body,
          // so it is turned into a failure here.
          try {
            flow();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "the flow threw: " << e.what();
          }
        },
        "flow");
    // A failing ASSERT leaves only this helper. The caller's checks after it still run and may
    // report further failures.
    ASSERT_TRUE(call.StepToEnd(plat::ms_to_ticks(60000))) << "the flow did not end";
  }

  void SetStatusBlock(uint32_t heartbeat, uint32_t progress, uint32_t status) {
    // One lock is held over the three writes, so a reader that takes the board's lock gets
    // heartbeat, progress and status of the same moment. They are consecutive 32-bit words, at
    // offsets 0, 4 and 8.
    auto hold = board().lock();
    board().dsp_memory().write(NV3318::kDSPStatusBlockAddress, heartbeat);
    board().dsp_memory().write(NV3318::kDSPStatusBlockAddress + 4, progress);
    board().dsp_memory().write(NV3318::kDSPStatusBlockAddress + 8, status);
  }

  void Answer(const sDspAnswers& answers) {
    // The answers are captured by copy, so a caller may pass a temporary. Setting a responder
    // replaces the one before, which is how a test changes the script half-way.
    dsp().SetResponder([answers](const sDspRequest& request) -> std::optional<sDspReply> {
      // Checked before the replies are built, so silence also works for the two requests that have
      // a reply of their own.
      for (uint32_t silent : answers.silentTo) {
        if (request.idWord == silent) return std::nullopt;
      }
      if (request.idWord == NV3318::GET_SEARCH_RESULT) {
        std::vector<uint32_t> payload(4, 0);
        // The result is a double and takes two words, 2 and 3 of the four.
        NV3318::DSPPutDouble(&payload[2], answers.searchResult);
        return ScriptedDsp::Reply(NV3318::RETURN_SEARCH_RESULT, payload, answers.status);
      }
      if (request.idWord == NV3318::GET_PW_MEASUREMENT) {
        std::vector<uint32_t> payload(24, 0);
        // The indices are written as the message's word number less 4, because the payload begins
        // at word 4. The frequency at message word 18, for example, fills payload words 14 and 15.
        payload[6 - 4] = answers.resultKind;
        payload[12 - 4] = 1;  // one record at the area's start
        NV3318::DSPPutDouble(&payload[18 - 4], answers.measured);
        return ScriptedDsp::Reply(NV3318::RETURN_PW_MEASUREMENT, payload, answers.status);
      }
      // An acknowledgement's identifier is the request's plus a fixed offset, so this one line
      // answers every request without a result.
      return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset, {}, answers.status);
    });
  }

  // In the order the DSP took them. The tests compare the whole list, so an extra, a missing or a
  // swapped request fails.
  std::vector<uint32_t> RequestIds() {
    std::vector<uint32_t> ids;
    for (const sDspRequest& request : dsp().Requests()) ids.push_back(request.idWord);
    return ids;
  }
  // The last INITIATE_SEARCH request's low, high, centre and kind.
  struct sSearchRequest {
    // The request carries these as 32-bit floats, unlike the measurement's frequency, which is a
    // double. Expected values are therefore float literals or compared within a tolerance.
    float low, high, centre;
    uint32_t kind;
  };
  // Returns every search in order, not just one, so that a test over several channels can compare
  // each channel's range. The request's parameters start at word 4: three floats, then the kind as
  // a plain integer.
  std::vector<sSearchRequest> SearchRequests() {
    std::vector<sSearchRequest> out;
    for (const sDspRequest& r : dsp().Requests()) {
      if (r.idWord != NV3318::INITIATE_SEARCH) continue;
      out.push_back({NV3318::DSPWordFloat(r.words[4]), NV3318::DSPWordFloat(r.words[5]),
                     NV3318::DSPWordFloat(r.words[6]), r.words[7]});
    }
    return out;
  }

  // Held by pointer so that it is built after the base class's SetUp and dropped before the base
  // class's TearDown.
  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
  FakePeripherals m_peripherals;
};

// ------------------------------------------------- DSP command helpers --

TEST_F(AcquisitionFlows, TransactionWithoutReplyIsADspTimeoutAtItsSiteAndFreesTheLock) {
  CWatchdog watchdog(std::chrono::seconds(30));
  // Only the named request stays silent; the ABORT sent by AbortDSP further down is still
  // answered. The ticks are not manual here, so the 500 ms time-out really runs.
  Answer(sDspAnswers{.silentTo = {NV3318::PW_MEASURE_PARMS}});
  try {
    NV3318::DSPTransaction(NV3318::PW_MEASURE_PARMS, NV3318::PW_MEASURE_PARMS_ACK, 500);
    FAIL() << "no exception";
  } catch (const CAcqError& e) {
    EXPECT_EQ(NV3318::kErrorDspTimeout, e.GetCode());
    EXPECT_EQ("HostAcq encountered an error at: " + NV3318::AcqLocation(322) + ".\n",
              std::string(e.what()));
  }
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  // The interface still awaits the lost reply: AbortDSP brings it back.
  NV3318::AbortDSP();
  EXPECT_EQ(NV3318::kDSPIfReady, NV3318::CNV3318DSP::GetInterfaceState());
}

// A subscriber of a reference-clock node that throws while the reply's
// status word is applied: anything but the thread's end is error 47 at its
// site, after the log line of the catch-all, and the lock is free.
enum class eThrown { kRuntimeError, kThreadStop };

// gtest prints a parameter through this overload where it would otherwise show the raw value.
void PrintTo(const eThrown& c, std::ostream* os) {
  *os << (c == eThrown::kRuntimeError ? "runtime_error" : "thread stop");
}
class UnforeseenInTransaction : public AcquisitionFlows,
                                public ::testing::WithParamInterface<eThrown> {};

// Runs inside the write of the node, so the exception surfaces in the middle of DSPTransaction,
// while the DSP lock is held. Events other than Value pass without a throw.
void ThrowRuntimeError(CParameterNode*, int32_t event, void*) {
  if (event == Value) throw std::runtime_error("subscriber");
}
// The request to end the thread has to travel through the same catch-all unchanged; turned into an
// error, it would leave the acquisition thread running.
void ThrowThreadStop(CParameterNode*, int32_t event, void*) {
  if (event == Value) throw NV3318::sAcqThreadStop{};
}

TEST_P(UnforeseenInTransaction, IsNotAllowedOrPassesTheThreadsEnd) {
  CWatchdog watchdog(std::chrono::seconds(30));
  nvtest::LogCapture log;
  RefClockExternalDetectedNode->Subscribe(
      GetParam() == eThrown::kRuntimeError ? ThrowRuntimeError : ThrowThreadStop, nullptr);
  // The detected flag in the reply makes the transaction write the node subscribed to above, which
  // is what triggers the throw.
  Answer(sDspAnswers{.status = NV3318::kDspStatusExtRefDetected, .silentTo = {}});
  // Both start false, so a transaction that returns normally fails the checks for either kind.
  bool notAllowed = false;
  bool stopped = false;
  try {
    NV3318::DSPTransaction(NV3318::PW_MEASURE_PARMS, NV3318::PW_MEASURE_PARMS_ACK, 500);
  } catch (const CAcqError& e) {
    // The site is compared as well as the code: the error is raised at a different site from the
    // one in the log line checked below.
    notAllowed = e.GetCode() == NV3318::kErrorNotAllowed &&
                 std::string(e.what()) ==
                     "HostAcq encountered an error at: " + NV3318::AcqLocation(339) + ".\n";
  } catch (const NV3318::sAcqThreadStop&) {
    stopped = true;
  }
  EXPECT_EQ(GetParam() == eThrown::kRuntimeError, notAllowed);
  EXPECT_EQ(GetParam() == eThrown::kThreadStop, stopped);
  // Compared both ways: the log line has to appear for the runtime error and has to be absent for
  // the thread's end.
  EXPECT_EQ(GetParam() == eThrown::kRuntimeError,
            log.Contains("Unforeseen exception at: " + NV3318::AcqLocation(336) + "\n"));
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnforeseenInTransaction,
                         ::testing::Values(eThrown::kRuntimeError, eThrown::kThreadStop),
                         nvtest::ByPrintout{});

TEST_F(AcquisitionFlows, AbortDspRetriesOnceThenFailsFatally) {
  CWatchdog watchdog(std::chrono::seconds(30));
  // First ABORT unanswered, the second acknowledged: no exception.
  auto aborts = std::make_shared<std::atomic<int>>(0);
  dsp().SetResponder([aborts](const sDspRequest& request) -> std::optional<sDspReply> {
    // The count is tested only for ABORT requests, and fetch_add gives the value before the
    // increment, so just the first one goes unanswered. The counter is shared and atomic because
    // the responder runs apart from the test's thread.
    if (request.idWord == NV3318::ABORT && aborts->fetch_add(1) == 0) return std::nullopt;
    return ScriptedDsp::Reply(request.idWord + NV3318::kDSPReplyIdOffset);
  });
  NV3318::AbortDSP();
  // Exactly two: one retry after the lost acknowledgement, and no further request once the second
  // is acknowledged.
  EXPECT_EQ(2, aborts->load());
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());

  // Now the retry is lost as well, which turns the time-out into the fatal exception.
  Answer(sDspAnswers{.silentTo = {NV3318::ABORT}});
  try {
    NV3318::AbortDSP();
    FAIL() << "no exception";
  } catch (const CFatalAcqException& e) {
    EXPECT_EQ("HostAcq fatal exception at: " + NV3318::AcqLocation(1974) + ".\n",
              std::string(e.what()));
  }
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

// A status word and what it should publish: the two flags as the parameter nodes show them, and
// the same pair in the status register.
struct sStatusCase {
  uint32_t status;
  bool detected;
  bool locked;
  uint16_t bit12Register;  // QUEStionable bit 12 register's conditions, bits 0 to 2
};

void PrintTo(const sStatusCase& c, std::ostream* os) {
  *os << "status 0x" << std::hex << c.status << std::dec << (c.detected ? " detected" : "")
      << (c.locked ? " locked" : "");
}

class ProcessStatus : public AcquisitionFlows, public ::testing::WithParamInterface<sStatusCase> {};

TEST_P(ProcessStatus, PublishesTheReferenceClockFlags) {
  NV3318::ProcessDSPStatus(GetParam().status);
  // Start from the opposite of the expected values, so that a read which leaves its variable
  // untouched fails too.
  bool detected = !GetParam().detected;
  bool locked = !GetParam().locked;
  RefClockExternalDetectedNode->GetAttribute(Value, detected);
  RefClockExternalLockedNode->GetAttribute(Value, locked);
  EXPECT_EQ(GetParam().detected, detected);
  EXPECT_EQ(GetParam().locked, locked);
  // The register may hold further conditions; only bits 0 to 2 are compared.
  EXPECT_EQ(GetParam().bit12Register,
            NV3318::CSCPIStatus::ReadCondition(NV3318::CSCPIStatus::DeviceRecord(),
                                               NV3318::kSetQuestionableBit12) &
                0x7);
}

// Bit 0 is detected and bit 1 locked, so 0x3 gives both. The last case sets only higher bits,
// which have to leave both flags off.
INSTANTIATE_TEST_SUITE_P(Bits, ProcessStatus,
                         ::testing::Values(sStatusCase{0x3, true, true, 0x3},
                                           // locked counts only when detected
                                           sStatusCase{0x2, false, false, 0x0},
                                           sStatusCase{0x1, true, false, 0x1},
                                           sStatusCase{0x00300000, false, false, 0x0}),
                         nvtest::ByPrintout{});

// QUEStionable bit 11 (an external reference detected but not locked) as
// the acquisition thread sees it, subscribed to both flags: its event
// register shows a rise only where the reference really is unlocked, not
// between the writes of the two flags.
TEST_F(AcquisitionFlows, ReferenceClockFlagsRaiseBit11OnlyWhenUnlocked) {
  using NV3318::CNV3318HostAcquisition;
  // With the same handler on both nodes the condition is worked out again after each single write,
  // so a wrong order of the two writes would show as a short pulse of bit 11.
  RefClockExternalDetectedNode->Subscribe(&CNV3318HostAcquisition::OnStatusNodeChanged, nullptr);
  RefClockExternalLockedNode->Subscribe(&CNV3318HostAcquisition::OnStatusNodeChanged, nullptr);
  NV3318::CSCPIStatus& record = NV3318::CSCPIStatus::DeviceRecord();
  // With the negative transitions enabled a fall of the bit leaves an event too; otherwise the
  // step from 0x1 to 0x3 would go unseen.
  NV3318::CSCPIStatus::SetNTR(record, NV3318::kSetQuestionable, 0xFFFF);
  // Begin at a known state, then clear whatever getting there has recorded, so the first step
  // counts from status 0.
  NV3318::ProcessDSPStatus(0);
  NV3318::CSCPIStatus::ReadAndClearEvent(record, NV3318::kSetQuestionable);
  // status → whether bit 11 moved (either way) since the step before
  const std::pair<uint32_t, bool> steps[] = {{0x3, false}, {0x0, false}, {0x1, true},
                                             {0x3, true},  {0x1, true},  {0x3, true},
                                             {0x0, false}, {0x1, true},  {0x0, true}};
  // Bit 11 is detected and not locked. From 0x0 to 0x3 no event may appear, which holds only if
  // locked is written before detected; from 0x3 to 0x0 detected has to fall first. From 0x1 to 0x3
  // the bit really falls, so an event is due.
  for (const auto& [status, moved] : steps) {
    NV3318::ProcessDSPStatus(status);
    const uint16_t events =
        NV3318::CSCPIStatus::ReadAndClearEvent(record, NV3318::kSetQuestionable);
    EXPECT_EQ(moved, (events & 0x800) != 0) << "status 0x" << std::hex << status;
  }
  // The record is device-wide and outlasts the test, so the filter is put back for the tests that
  // follow.
  NV3318::CSCPIStatus::SetNTR(record, NV3318::kSetQuestionable, 0);
}

// The operation state as OPERation bits 3 to 5; a state above 3 changes
// nothing.
TEST_F(AcquisitionFlows, OperationStateSetsOperationBits3To5) {
  const auto bits = [] {
    return NV3318::CSCPIStatus::ReadCondition(NV3318::CSCPIStatus::DeviceRecord(),
                                              NV3318::kSetOperation) &
           0x38;
  };
  // The order matters: state 4 follows waiting for trigger, so 0x30 has to survive it, and
  // measuring then has to clear bit 5 as well as keep bit 4.
  const std::pair<uint32_t, uint16_t> cases[] = {{NV3318::kOperationSearching, 0x08},
                                                 {NV3318::kOperationWaitingForTrigger, 0x30},
                                                 {4, 0x30},
                                                 {NV3318::kOperationMeasuring, 0x10},
                                                 {NV3318::kOperationIdle, 0x00}};
  for (const auto& [state, expected] : cases) {
    NV3318::SetOperationState(state);
    EXPECT_EQ(expected, bits()) << "state " << state;
  }
}

TEST_F(AcquisitionFlows, HeartbeatThatStandsStillIsFatalAtTheCallersSite) {
  nvtest::LogCapture log;
  NV3318::CheckDspHeartbeat(7, 1922);  // the first check only records
  NV3318::CheckDspHeartbeat(8, 1922);
  try {
    // The second check moved the recorded value from 7 to 8, so 8 again means no beat since. The
    // number passed in is the caller's site, and the exception names that one, not the site of the
    // earlier checks.
    NV3318::CheckDspHeartbeat(8, 1807);
    FAIL() << "no exception";
  } catch (const CFatalAcqException& e) {
    EXPECT_EQ("HostAcq fatal exception at: " + NV3318::AcqLocation(1807) + ".\n",
              std::string(e.what()));
  }
  EXPECT_TRUE(log.Contains("Acquisition System heartbeat blocked!\n"));
}

TEST_F(AcquisitionFlows, TriggerMeasurementStatusByte) {
  CWatchdog watchdog(std::chrono::seconds(30));
  struct sCase {
    const char* mode;
    uint32_t status;
    uint8_t expected;
  };
  // The byte is 1 in manual mode, or when an external reference is detected but not locked (0x1).
  // Detected and locked (0x3) gives 0 again.
  const sCase cases[] = {{"AUTO", 0x0, 0}, {"MANual", 0x0, 1}, {"AUTO", 0x1, 1}, {"AUTO", 0x3, 0}};
  auto probe = m_peripherals.Add(Path({1}));
  ASSERT_EQ(0, PublishSelectedProbe(probe.get()));
  for (const sCase& c : cases) {
    MeasureParmsSearchModeNode->SetStringAttribute(Value, c.mode);
    // A frequency other than the default, so the result has to come from this reply. It crosses
    // the message as a double and can be compared exactly.
    Answer(sDspAnswers{.status = c.status, .measured = 42.0e6, .silentTo = {}});
    NV3318::sTriggerResult result;
    NV3318::TriggerMeasurement(result);
    EXPECT_EQ(c.expected, result.status) << c.mode << " " << c.status;
    ASSERT_EQ(1u, result.records.size());
    EXPECT_EQ(42.0e6, result.records[0].frequency);
    EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
  }
}

TEST_F(AcquisitionFlows, WaitForTriggerPostsTheSemaphoreAndRefusesOtherKinds) {
  CWatchdog watchdog(std::chrono::seconds(30));
  auto& box = NV3318::AcqEventSources().messageMailBox;
  // Posted before the wait, so WaitForTrigger finds the message already there and the test does
  // not block.
  ASSERT_TRUE(box.Post(NV3318::PipeMsg{NV3318::kPipeMsgBusTrigger, 0, 0, 0}));
  NV3318::WaitForTrigger();
  // A valid message, but not a trigger: it arrives in the same mailbox, and the wait has to end
  // with an error instead of counting it as one.
  ASSERT_TRUE(box.Post(NV3318::PipeMsg{NV3318::kPipeMsgInitiate, 0, 0, 0}));
  try {
    NV3318::WaitForTrigger();
    FAIL() << "no exception";
  } catch (const CAcqError& e) {
    EXPECT_EQ(NV3318::kErrorNotAllowed, e.GetCode());
  }
}

// -------------------------------------------------- probe selection --

TEST_F(AcquisitionFlows, SelectBeyondTheListIs29WithoutAbortingTheDsp) {
  // One channel, so index 1 is the first beyond the end. The index is refused before the DSP is
  // touched, hence the empty trace below.
  sAcqSelection selection{{Path({1})}, NV3318::kChannelClassOneProbe};
  m_peripherals.Add(Path({1}));
  try {
    NV3318::SelectProbeChannel(selection, m_peripherals, 1);
    FAIL() << "no exception";
  } catch (const CAcqError& e) {
    EXPECT_EQ(NV3318::kErrorNoUsableChannel, e.GetCode());
  }
  EXPECT_TRUE(RequestIds().empty());
}

TEST_F(AcquisitionFlows, SelectedProbeOutlivesTheRegistrysDrop) {
  CWatchdog watchdog(std::chrono::seconds(30));
  sAcqSelection selection{{Path({1, 2})}, NV3318::kChannelClassOneProbe};
  m_peripherals.Add(Path({1, 2}));
  MeasuringProbeRef probe = NV3318::SelectProbeChannel(selection, m_peripherals, 0);
  ASSERT_TRUE(probe);
  // The ABORT comes first, so that nothing is running on the DSP when the probe is connected.
  EXPECT_EQ((std::vector<uint32_t>{NV3318::ABORT, NV3318::PW_PROBE_CONNECT}), RequestIds());
  // From here on the returned reference alone keeps the probe alive; had the flow handed out a
  // mere pointer, the next line would read a destroyed object.
  m_peripherals.objects.clear();  // as ClearPeripherals drops it
  EXPECT_EQ("1/2", probe->GetChannel().GetText());
}

TEST_F(AcquisitionFlows, SelectionRefusedByThePeripheralsIsItsCodeAfterTheAbort) {
  CWatchdog watchdog(std::chrono::seconds(30));
  sAcqSelection selection{{Path({1, 4})}, NV3318::kChannelClassOneProbe};  // nothing there
  try {
    NV3318::SelectProbeChannel(selection, m_peripherals, 0);
    FAIL() << "no exception";
  } catch (const CAcqError& e) {
    EXPECT_EQ(NV3318::kErrorNoUsableChannel, e.GetCode());
  }
  // The abort is sent before the peripherals are asked, so a refused selection still leaves one
  // request in the trace.
  EXPECT_EQ(std::vector<uint32_t>{NV3318::ABORT}, RequestIds()) << "no PW_PROBE_CONNECT";
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

TEST_F(AcquisitionFlows, RememberedFrequencyIsTheFirstWithinTheLimits) {
  auto outside = m_peripherals.Add(Path({1, 1}));
  auto inside = m_peripherals.Add(Path({1, 2}));
  // With limits of 10 to 50 MHz the first channel's 80 MHz is passed over and the second's 30 MHz
  // taken. The index returned is the position in the selection, here 1.
  outside->SetLastFrequency(80.0e6);
  inside->SetLastFrequency(30.0e6);
  sAcqSelection selection{{Path({1, 1}), Path({1, 2})}, NV3318::kChannelClassProbes};
  double frequency = 0.0;
  uint16_t index = 0;
  EXPECT_EQ(inside,
            NV3318::GetProbeFrequency(selection, m_peripherals, 10.0e6, 50.0e6, frequency, index));
  EXPECT_EQ(30.0e6, frequency);
  EXPECT_EQ(1, index);

  // Now no channel qualifies. The frequency has to come back as NaN, not as the 30 MHz left in the
  // variable by the call before.
  inside->SetLastFrequency(kNaN);
  EXPECT_EQ(nullptr,
            NV3318::GetProbeFrequency(selection, m_peripherals, 10.0e6, 50.0e6, frequency, index));
  EXPECT_TRUE(std::isnan(frequency));

  struct sCase {
    sAcqSelection selection;
    uint32_t code;
  };
  // Two different failures: a selection without any channel, and a channel at which no object
  // exists.
  const sCase errors[] = {{sAcqSelection{{}, NV3318::kChannelClassNone}, NV3318::kErrorNoProbe},
                          {sAcqSelection{{Path({1, 9})}, NV3318::kChannelClassOneProbe},
                           NV3318::kErrorNoUsableChannel}};
  for (const sCase& c : errors) {
    try {
      NV3318::GetProbeFrequency(c.selection, m_peripherals, 10.0e6, 50.0e6, frequency, index);
      // Records the failure without leaving the test, so the other case still runs.
      ADD_FAILURE() << "no exception for " << c.code;
    } catch (const CAcqError& e) {
      EXPECT_EQ(c.code, e.GetCode());
    }
  }
}

// Every poll of a running DSP operation checks the heartbeat, each at its
// own site.
enum class ePolled { kConfirmation, kMeasurement };

void PrintTo(const ePolled& c, std::ostream* os) {
  *os << (c == ePolled::kConfirmation ? "confirmation" : "measurement");
}
class FrozenHeartbeat : public AcquisitionFlows, public ::testing::WithParamInterface<ePolled> {};

TEST_P(FrozenHeartbeat, IsFatalAtTheSiteOfThePoll) {
  CWatchdog watchdog(std::chrono::seconds(30));
  auto probe = m_peripherals.Add(Path({1}));
  ASSERT_EQ(0, PublishSelectedProbe(probe.get()));
  const bool confirmation = GetParam() == ePolled::kConfirmation;
  // The running flag keeps the flow polling while the heartbeat stays at 9: the first poll records
  // it and the next finds it unchanged. Requests are still answered, so the failure cannot be a
  // reply time-out.
  SetStatusBlock(9, 0, confirmation ? NV3318::kDspStatusSearching : NV3318::kDspStatusMeasuring);
  uint32_t site = 0;
  try {
    if (confirmation) {
      NV3318::ConfirmFrequency(40.0e6);
    } else {
      NV3318::sTriggerResult result;
      NV3318::TriggerMeasurement(result);
    }
    FAIL() << "no exception";
  } catch (const CFatalAcqException& e) {
    // Finds out which of the two sites the message names. If it names neither, site stays 0 and
    // the check below fails.
    for (uint32_t candidate : {1699u, 1922u}) {
      if (std::string(e.what()).find(NV3318::AcqLocation(candidate)) != std::string::npos) {
        site = candidate;
      }
    }
  }
  EXPECT_EQ(confirmation ? 1699u : 1922u, site);
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

INSTANTIATE_TEST_SUITE_P(Polls, FrozenHeartbeat,
                         ::testing::Values(ePolled::kConfirmation, ePolled::kMeasurement),
                         nvtest::ByPrintout{});

TEST(ChannelPath, ALengthBeyondThePathIsClamped) {
  const uint8_t bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Nine bytes are offered but a path holds five, so the rest are dropped. The copy below has to
  // keep the clamped length too.
  const CNV3318Channel channel(bytes, 9);
  EXPECT_EQ(5u, channel.GetLength());
  EXPECT_EQ("1/2/3/4/5", CNV3318Channel(channel).GetText());
}

struct sClassCase {
  const char* name;
  std::vector<uint32_t> types;  // 0: no object at that channel
  // As the cases show: 0 is a single probe, 1 a single camera, 2 several probes, and 3 a list that
  // cannot be used.
  int32_t expected;
};

class Classify : public AcquisitionFlows, public ::testing::WithParamInterface<sClassCase> {};

TEST_P(Classify, ByTheObjectsTypes) {
  std::vector<CNV3318Channel> channels;
  uint8_t n = 1;
  // The port number advances for a missing object as well. Types {2, 0} give channels 1/1 and 1/2
  // with an object only at 1/1.
  for (uint32_t type : GetParam().types) {
    channels.push_back(Path({1, n}));
    if (type != 0) m_peripherals.Add(Path({1, n}), type);
    ++n;
  }
  EXPECT_EQ(GetParam().expected, NV3318::ClassifyChannels(channels, m_peripherals));
}

// A single unsuitable member spoils the whole list: two probes are class 2, but with a camera
// added they are class 3, and so is a probe beside an empty channel.
INSTANTIATE_TEST_SUITE_P(Lists, Classify,
                         ::testing::Values(sClassCase{"empty", {}, 3}, sClassCase{"probe", {2}, 0},
                                           sClassCase{"camera", {6}, 1},
                                           sClassCase{"multiplexer", {3}, 3},
                                           sClassCase{"missing", {0}, 3},
                                           sClassCase{"probes", {2, 2}, 2},
                                           sClassCase{"probesAndCamera", {2, 2, 6}, 3},
                                           sClassCase{"probeAndMissing", {2, 0}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------- set-up --

struct sSetupCase {
  const char* name;
  uint32_t channelClass;
  const char* mode;
  // In hertz; 0 means that no start frequency is given, and the set-up then looks at the
  // remembered one.
  double start;
  double lastFrequency;  // of the probe
  double confirmed;      // what the DSP's confirmation finds
  std::vector<uint32_t> trace;
  // 1 when the set-up has already initiated the measurement, 0 when the search is still to come.
  int skipSearch;
  // Whether the flow hands back a selected probe. An acquisition error is accepted only where this
  // is false.
  bool probe;
  double lastAfter;   // NaN compared as NaN
  double measuredAt;  // INITIATE_MEASUREMENT's frequency, 0 for none
};

class Setup : public AcquisitionFlows, public ::testing::WithParamInterface<sSetupCase> {};

TEST_P(Setup, RequestTraceAndOutcome) {
  CWatchdog watchdog(std::chrono::seconds(30));
  const sSetupCase& c = GetParam();
  // Class 1 is the single camera, so the object gets the camera's type to match; the other classes
  // use a probe.
  auto probe = m_peripherals.Add(Path({1}), c.channelClass == 1 ? 6 : 2);
  probe->SetLastFrequency(c.lastFrequency);
  ASSERT_EQ(0, PublishSelectedProbe(probe.get()));
  MeasureParmsSearchModeNode->SetStringAttribute(Value, c.mode);
  // At kProton the limits of 1 T and 2 T are about 42.6 and 85.2 MHz. A remembered 1.5 * kProton
  // (63.9 MHz) lies between them, 3 * kProton (127.7 MHz) above. The conversion takes its ratio
  // from the probe published just before.
  MeasureParmsSearchLowNode->SetAttribute(Value, 1.0);  // tesla
  MeasureParmsSearchHighNode->SetAttribute(Value, 2.0);
  Answer(sDspAnswers{.searchResult = c.confirmed, .silentTo = {}});
  sAcqSelection selection{{Path({1})}, c.channelClass};
  // Neither 0 nor 1, so a flow that leaves it unset fails the comparison where a probe is
  // expected.
  int skip = -1;
  MeasuringProbeRef got;
  // Every request is answered: on manual ticks no reply time-out can run
  // out however slowly the machine delivers the DSP's interrupts.
  {
    plat::test_clock::ManualTicks ticks;
    nvtest::SteppedCall flow(
        [&] {
          try {
            got = NV3318::AcquisitionSetupFlow(selection, m_peripherals, c.start, skip);
          } catch (const CAcqError& e) {
            EXPECT_FALSE(c.probe) << "error " << e.GetCode();
          }
        },
        "setup flow");
    ASSERT_TRUE(flow.StepToEnd(plat::ms_to_ticks(60000))) << "the flow did not end";
  }
  using namespace NV3318;
  EXPECT_EQ(c.trace, RequestIds());
  EXPECT_EQ(c.probe, got != nullptr);
  if (c.probe) {
    EXPECT_EQ(c.skipSearch, skip);
  }
  if (std::isnan(c.lastAfter)) {
    EXPECT_TRUE(std::isnan(probe->GetLastFrequency()));
  } else {
    EXPECT_EQ(c.lastAfter, probe->GetLastFrequency());
  }
  // The loop only compares the frequency; that the request was sent at all is already settled by
  // the trace. Unlike a search's limits, it is a double in words 4 and 5.
  if (c.measuredAt != 0.0) {
    for (const sDspRequest& r : dsp().Requests()) {
      if (r.idWord == INITIATE_MEASUREMENT) {
        EXPECT_EQ(c.measuredAt, DSPGetDouble(&r.words[4]));
      }
    }
  }
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

using namespace NV3318;
// Hertz per tesla for protons.
constexpr double kProton = 42.57747892e6;
// In the confirmed case the measurement starts at the frequency the DSP found, 10 Hz above the
// remembered one, while the remembered value itself stays. In the unconfirmed case that value is
// cleared to NaN and the search is left to do. A remembered value outside the limits is neither
// tried nor cleared.
INSTANTIATE_TEST_SUITE_P(
    Flows, Setup,
    ::testing::Values(
        sSetupCase{"StartFrequency",
                   0,
                   "AUTO",
                   50.0e6,
                   kNaN,
                   0.0,
                   {PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT, INITIATE_MEASUREMENT},
                   1,
                   true,
                   kNaN,
                   50.0e6},
        sSetupCase{"Manual",
                   0,
                   "MANual",
                   50.0e6,
                   kNaN,
                   0.0,
                   {PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT},
                   0,
                   true,
                   kNaN,
                   0.0},
        sSetupCase{"Camera",
                   1,
                   "AUTO",
                   0.0,
                   kNaN,
                   0.0,
                   {PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT},
                   0,
                   true,
                   kNaN,
                   0.0},
        sSetupCase{"NoRememberedFrequency",
                   0,
                   "AUTO",
                   0.0,
                   kNaN,
                   0.0,
                   {PW_MEASURE_PARMS},
                   0,
                   false,
                   kNaN,
                   0.0},
        sSetupCase{"RememberedOutsideLimits",
                   0,
                   "AUTO",
                   0.0,
                   3.0 * kProton,
                   0.0,
                   {PW_MEASURE_PARMS},
                   0,
                   false,
                   3.0 * kProton,
                   0.0},
        sSetupCase{"RememberedConfirmed",
                   2,
                   "AUTO",
                   0.0,
                   1.5 * kProton,
                   1.5 * kProton + 10.0,
                   {PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT, INITIATE_SEARCH, GET_SEARCH_RESULT,
                    INITIATE_MEASUREMENT},
                   1,
                   true,
                   1.5 * kProton,
                   1.5 * kProton + 10.0},
        sSetupCase{"RememberedNotConfirmed",
                   0,
                   "AUTO",
                   0.0,
                   1.5 * kProton,
                   kNaN,
                   {PW_MEASURE_PARMS, ABORT, PW_PROBE_CONNECT, INITIATE_SEARCH, GET_SEARCH_RESULT},
                   0,
                   true,
                   kNaN,
                   0.0},
        sSetupCase{
            "UnusableClass", 3, "AUTO", 0.0, kNaN, 0.0, {PW_MEASURE_PARMS}, 0, false, kNaN, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a selected probe the search limits have no frequency: the set-up
// ends with the conversion's error instead of comparing a remembered
// frequency in hertz with limits left in tesla.
// With no probe selected the limits stay in tesla, and no remembered
// frequency lies between them: the set-up leaves the search to the
// sequence.
TEST_F(AcquisitionFlows, SetupWithLimitsThatCannotBeConvertedLeavesTheSearch) {
  CWatchdog watchdog(std::chrono::seconds(30));
  auto probe = m_peripherals.Add(Path({1}));
  probe->SetLastFrequency(1.5 * kProton);
  // Takes away the probe that the conversion needs. The limits stay at 1.0 and 2.0, and the
  // remembered 63.9 MHz, compared with them as plain numbers, lies outside.
  ASSERT_EQ(0, PublishSelectedProbe(nullptr));
  MeasureParmsSearchLowNode->SetAttribute(Value, 1.0);
  MeasureParmsSearchHighNode->SetAttribute(Value, 2.0);
  sAcqSelection selection{{Path({1})}, kChannelClassOneProbe};
  int skip = -1;
  MeasuringProbeRef held;
  EXPECT_NO_THROW(held = NV3318::AcquisitionSetupFlow(selection, m_peripherals, 0.0, skip));
  EXPECT_FALSE(held);
  EXPECT_EQ(0, skip);
  EXPECT_EQ(std::vector<uint32_t>{PW_MEASURE_PARMS}, RequestIds());
  // The frequency was not tried, so it has to be kept; only a confirmation that fails clears it.
  EXPECT_EQ(1.5 * kProton, probe->GetLastFrequency());
  EXPECT_FALSE(CNV3318DSP::OwnsLock());
}

TEST_F(AcquisitionFlows, ConfirmationAsksForKind2AtTheFrequency) {
  CWatchdog watchdog(std::chrono::seconds(30));
  Answer(sDspAnswers{.searchResult = 12.5e6, .silentTo = {}});
  double confirmed = 0.0;
  OnManualTicks([&] { confirmed = NV3318::ConfirmFrequency(12.5e6); });
  EXPECT_EQ(12.5e6, confirmed);
  const auto searches = SearchRequests();
  ASSERT_EQ(1u, searches.size());
  // The range shrinks to a single point: low, high and centre are all the frequency to confirm.
  // 12.5e6 is exact as a float, so equality holds.
  EXPECT_EQ(12.5e6f, searches[0].low);
  EXPECT_EQ(12.5e6f, searches[0].high);
  EXPECT_EQ(12.5e6f, searches[0].centre);
  EXPECT_EQ(NV3318::kSearchKindConfirm, searches[0].kind);
}

// ----------------------------------------------------------- search --

TEST_F(AcquisitionFlows, SearchVisitsEveryChannelAndKeepsTheLastResult) {
  CWatchdog watchdog(std::chrono::seconds(30));
  auto first = m_peripherals.Add(Path({1, 1}));
  auto second = m_peripherals.Add(Path({1, 2}));
  // Narrower than the limits of 10 to 50 MHz passed below, so this channel's request has to carry
  // 20 to 30 MHz, while the first keeps the full limits.
  second->minFreq = 20.0e6;
  second->maxFreq = 30.0e6;
  Answer(sDspAnswers{.searchResult = 25.0e6, .silentTo = {}});
  sAcqSelection selection{{Path({1, 1}), Path({1, 2})}, NV3318::kChannelClassProbes};
  MeasuringProbeRef probe;
  double found = 0.0;
  OnManualTicks(
      [&] { found = NV3318::SearchFlow(selection, m_peripherals, probe, 10.0e6, 50.0e6); });
  EXPECT_EQ(25.0e6, found);
  // The probe handed back is that of the last channel visited, which is the one left connected.
  EXPECT_EQ(second, probe);
  const auto searches = SearchRequests();
  ASSERT_EQ(2u, searches.size());
  // With no Hall estimate: a centred search around 0 Hz over each probe's
  // range, the bounds clipped to it.
  EXPECT_EQ(10.0e6f, searches[0].low);
  EXPECT_EQ(50.0e6f, searches[0].high);
  EXPECT_EQ(0.0f, searches[0].centre);
  EXPECT_EQ(NV3318::kSearchKindCentred, searches[0].kind);
  EXPECT_EQ(20.0e6f, searches[1].low);
  EXPECT_EQ(30.0e6f, searches[1].high);
  EXPECT_EQ(0.0f, searches[1].centre);
  EXPECT_EQ(NV3318::kSearchKindCentred, searches[1].kind);
  uint8_t progress = 0;
  float hall = 0.0f;
  NV3318::SearchProgress.Get(progress, hall);
  EXPECT_EQ(100, progress);
  EXPECT_EQ(NV3318::kNoHallEstimate, hall);
}

TEST_F(AcquisitionFlows, ProbeAboveTheLimitsIsNotSearched) {
  CWatchdog watchdog(std::chrono::seconds(30));
  auto probe = m_peripherals.Add(Path({1}));
  // The probe begins at 60 MHz, above the upper limit of 50 MHz. The two ranges do not overlap, so
  // no search is sent and the result is NaN.
  probe->minFreq = 60.0e6;
  sAcqSelection selection{{Path({1})}, NV3318::kChannelClassOneProbe};
  MeasuringProbeRef held;
  EXPECT_TRUE(std::isnan(NV3318::SearchFlow(selection, m_peripherals, held, 10.0e6, 50.0e6)));
  EXPECT_TRUE(SearchRequests().empty());
}

struct sHallCase {
  const char* name;
  bool enabled;
  bool sensor;
  // What the Hall reading returns: 0 for success, otherwise an error, after which the search runs
  // as if there were no sensor.
  int reading;
  double estimateHz;
  // The relative half-width of the range around the estimate: 0.1 at 40 MHz gives 36 to 44 MHz,
  // which the upper limit of 42 MHz then cuts to 36 to 42 MHz.
  float scale;
  double low, high;
  bool searched;
  float expectLow, expectHigh, expectCentre;
  uint32_t kind;
  float hallAfter;  // the published estimate
};

class HallSearch : public AcquisitionFlows, public ::testing::WithParamInterface<sHallCase> {};

TEST_P(HallSearch, NarrowsTheRangeAroundTheEstimate) {
  CWatchdog watchdog(std::chrono::seconds(30));
  const sHallCase& c = GetParam();
  auto probe = m_peripherals.Add(Path({1}));
  probe->hasHall = c.sensor;
  probe->hallResult = c.reading;
  // The sensor reports a field, so the estimate is divided by the probe's own ratio; the flow's
  // conversion back gives about estimateHz. Float rounding costs a few hertz, which the tolerances
  // of 100 Hz below absorb.
  probe->hallMagnitude = static_cast<float>(c.estimateHz / probe->gyroRatio);
  probe->hallScale = c.scale;
  ASSERT_EQ(0, PublishSelectedProbe(probe.get()));
  MeasureParmsSearchHallEnabledNode->SetAttribute(Value, c.enabled);
  Answer(sDspAnswers{.searchResult = 40.0e6, .silentTo = {}});
  sAcqSelection selection{{Path({1})}, NV3318::kChannelClassOneProbe};
  MeasuringProbeRef held;
  double found = 0.0;
  OnManualTicks([&] { found = NV3318::SearchFlow(selection, m_peripherals, held, c.low, c.high); });
  const auto searches = SearchRequests();
  if (!c.searched) {
    EXPECT_TRUE(std::isnan(found));
    EXPECT_TRUE(searches.empty());
  } else {
    EXPECT_EQ(40.0e6, found);
    ASSERT_EQ(1u, searches.size());
    EXPECT_NEAR(c.expectLow, searches[0].low, 100.0);
    EXPECT_NEAR(c.expectHigh, searches[0].high, 100.0);
    EXPECT_NEAR(c.expectCentre, searches[0].centre, 100.0);
    EXPECT_EQ(c.kind, searches[0].kind);
  }
  uint8_t progress = 0;
  float hall = 0.0f;
  NV3318::SearchProgress.Get(progress, hall);
  // Checked for a skipped search too: in EstimateOutside the range of 59.4 to 60.6 MHz misses the
  // limits and nothing is sent, yet the estimate of 60 MHz is still published.
  EXPECT_NEAR(c.hallAfter, hall, 100.0);
}

// The first three cases have no usable estimate, each for its own reason, and have to end in the
// same request: the full limits, centred on 0 Hz.
INSTANTIATE_TEST_SUITE_P(
    Cases, HallSearch,
    ::testing::Values(sHallCase{"Disabled", false, true, 0, 40.0e6, 0.1f, 10.0e6, 42.0e6, true,
                                10.0e6f, 42.0e6f, 0.0f, 1, -1.0f},
                      sHallCase{"NoSensor", true, false, 0, 40.0e6, 0.1f, 10.0e6, 42.0e6, true,
                                10.0e6f, 42.0e6f, 0.0f, 1, -1.0f},
                      sHallCase{"ReadingFails", true, true, 48, 40.0e6, 0.1f, 10.0e6, 42.0e6, true,
                                10.0e6f, 42.0e6f, 0.0f, 1, -1.0f},
                      sHallCase{"AroundEstimate", true, true, 0, 40.0e6, 0.1f, 10.0e6, 42.0e6, true,
                                36.0e6f, 42.0e6f, 40.0e6f, 1, 40.0e6f},
                      sHallCase{"EstimateOutside", true, true, 0, 60.0e6, 0.01f, 10.0e6, 50.0e6,
                                false, 0, 0, 0, 0, 60.0e6f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AcquisitionFlows, SearchWithAFrozenHeartbeatIsFatal) {
  CWatchdog watchdog(std::chrono::seconds(30));
  nvtest::LogCapture log;
  SetStatusBlock(5, 30, NV3318::kDspStatusSearching);  // searching, heartbeat frozen
  try {
    NV3318::SearchStep(10.0e6f, 50.0e6f, std::numeric_limits<float>::quiet_NaN());
    FAIL() << "no exception";
  } catch (const CFatalAcqException& e) {
    EXPECT_EQ("HostAcq fatal exception at: " + NV3318::AcqLocation(1807) + ".\n",
              std::string(e.what()));
  }
  EXPECT_TRUE(log.Contains("Acquisition System heartbeat blocked!\n"));
  uint8_t progress = 0;
  float hall = 0.0f;
  NV3318::SearchProgress.Get(progress, hall);
  // The progress word of the status block was published before the heartbeat check ended the
  // search.
  EXPECT_EQ(30, progress);
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

// The search polls the status block every kSearchPollMs while the DSP's
// heartbeat advances; an abort posted during a poll ends the search at once,
// with no result fetched. The ticks are manual: the search runs on a kernel
// thread of its own and the test is the DSP, beating between the polls it
// steps.
TEST_F(AcquisitionFlows, AbortDuringTheSearchEndsItAtTheNextPoll) {
  CWatchdog watchdog(std::chrono::seconds(30));
  plat::test_clock::ManualTicks ticks;
  constexpr plat::tick_t kPoll = plat::ms_to_ticks(NV3318::kSearchPollMs);
  SetStatusBlock(1, 10, NV3318::kDspStatusSearching);  // searching from the start
  bool aborted = false;
  std::string other;
  nvtest::SteppedCall search(
      [&] {
        // Either the abort is recorded or the reason for another outcome goes into the text, which
        // the checks on the test's thread then print.
        try {
          NV3318::SearchStep(10.0e6f, 50.0e6f, std::numeric_limits<float>::quiet_NaN());
          other = "no exception";
        } catch (const CAbortException&) {
          aborted = true;
        } catch (const std::exception& e) {
          other = e.what();
        }
      },
      "search");
  // Lets the search run as far as it can without a tick passing, which brings it into its first
  // wait between polls.
  ASSERT_TRUE(plat::test_clock::settle());
  // INITIATE_SEARCH has been answered: the flow polls.
  ASSERT_FALSE(search.finished()) << other;
  ASSERT_EQ(1u, SearchRequests().size());
  ASSERT_EQ(NV3318::kDSPIfReady, NV3318::CNV3318DSP::GetInterfaceState());
  // A few polls while the heartbeat advances, each waiting its whole period.
  for (uint32_t beat = 2; beat <= 4; ++beat) {
    SetStatusBlock(beat, 10, NV3318::kDspStatusSearching);
    const plat::tick_t pollEnd = plat::now_ticks() + kPoll;
    // Stop one tick short of the period. The next deadline still has to be its end, which shows
    // that the search is waiting out the whole period and not polling sooner.
    ASSERT_TRUE(plat::test_clock::advance_to(pollEnd - 1));
    EXPECT_EQ(pollEnd, plat::test_clock::next_deadline()) << "poll " << beat;
    ASSERT_TRUE(plat::test_clock::advance_to(pollEnd));
    ASSERT_FALSE(search.finished()) << "poll " << beat << ": " << other;
  }
  // The abort comes during the next poll: it ends it without a tick passing.
  NV3318::AcqEventSources().abortMailBox.Post(NV3318::AbortMsg{0, 0});
  ASSERT_TRUE(plat::test_clock::settle());
  EXPECT_TRUE(search.finished()) << "the abort did not end the poll";
  // After a failure the thread is still running and uses this test's locals by reference, so it is
  // stepped to its end before they go out of scope.
  if (!search.finished()) {
    EXPECT_TRUE(search.StepToEnd());
  }
  EXPECT_TRUE(aborted) << other;
  // The search request stands alone: the abort exception leaves before GET_SEARCH_RESULT, and
  // SearchStep itself sends the DSP no ABORT.
  EXPECT_EQ(std::vector<uint32_t>{NV3318::INITIATE_SEARCH}, RequestIds()) << "no result fetched";
  EXPECT_FALSE(NV3318::CNV3318DSP::OwnsLock());
}

}  // namespace
