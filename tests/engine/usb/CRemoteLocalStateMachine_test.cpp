// Tests of the USB488 remote/local state machine: every state against every
// event (USBTMC-USB488 subclass §4.3), what is reported and when.
#include "engine/usb/class/CRemoteLocalStateMachine.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ParamNames.h"

namespace {

// The tests' own names for the states; StateOf maps them to the machine's objects. The values are
// not the reported ids: kRemote is 2 here, while the table expects id 1 for it. They do index
// kStates in PrintTo, so both lists must keep the same order.
enum eState { kLocal, kLocalWithRen, kRemote, kLocalWithLockout, kRemoteWithLockout };
enum eEvent { kRen1, kRen0, kGoRemote, kLocalControl, kLockout, kGoToLocal };
// Negative, so it cannot equal an id in the table, where the reported ids run from 0 to 3.
constexpr int kNone = -1;

class CRecorder : public CRemoteLocalStateMachineObserver {
 public:
  // The cast lets the ids compare directly with sTransition::reported, which is signed to make
  // room for kNone.
  void RemoteLocalChanged(uint32_t stateId) override { ids.push_back(static_cast<int>(stateId)); }
  std::vector<int> ids;
};

void Apply(CRemoteLocalStateMachine& machine, eEvent event) {
  switch (event) {
    case kRen1:
      machine.RenAsserted();
      break;
    case kRen0:
      machine.RenDeasserted();
      break;
    case kGoRemote:
      machine.GoRemote();
      break;
    case kLocalControl:
      machine.LocalControl();
      break;
    case kLockout:
      machine.LocalLockout();
      break;
    case kGoToLocal:
      machine.GoToLocal();
      break;
  }
}

// Tests compare the returned pointer with GetState(), not just ids, because Local and LocalWithRen
// both report id 0 and an id could not tell them apart.
const CRemoteLocalState* StateOf(CRemoteLocalStateMachine& machine, eState state) {
  switch (state) {
    case kLocal:
      return machine.Local();
    case kLocalWithRen:
      return machine.LocalWithRen();
    case kRemote:
      return machine.Remote();
    case kLocalWithLockout:
      return machine.LocalWithLockout();
    case kRemoteWithLockout:
      return machine.RemoteWithLockout();
  }
  // Reached only with a value outside the enumerators.
  return nullptr;
}

// Events that lead from Local to each state (reporting off on the way).
std::vector<eEvent> PathTo(eState state) {
  switch (state) {
    case kLocal:
      return {};
    case kLocalWithRen:
      return {kRen1};
    case kRemote:
      return {kRen1, kGoRemote};
    case kLocalWithLockout:
      return {kRen1, kLockout};
    case kRemoteWithLockout:
      // REN has to come first, since Local ignores both GoRemote and Lockout. The path runs Local,
      // LocalWithRen, Remote, RemoteWithLockout.
      return {kRen1, kGoRemote, kLockout};
  }
  return {};
}

struct sTransition {
  eState from;
  eEvent event;
  eState to;
  int reported;  // the id the observer receives, or kNone
};

// GoogleTest finds this overload through the namespace of sTransition, so it has to stay beside
// the type. A row from kRemote on kRen0 prints as "Remote on Ren0".
void PrintTo(const sTransition& c, std::ostream* os) {
  static const char* const kStates[] = {"Local", "LocalWithRen", "Remote", "LocalWithLockout",
                                        "RemoteWithLockout"};
  static const char* const kEvents[] = {"Ren1",         "Ren0",    "GoRemote",
                                        "LocalControl", "Lockout", "GoToLocal"};
  *os << kStates[c.from] << " on " << kEvents[c.event];
}

class TransitionTable : public ::testing::TestWithParam<sTransition> {};

TEST_P(TransitionTable, MovesAndReportsOnlyVisibleChanges) {
  const sTransition& row = GetParam();
  // Declared before the machine, which holds its address, so that it is destroyed after it.
  CRecorder recorder;
  CRemoteLocalStateMachine machine(&recorder);
  for (eEvent step : PathTo(row.from)) Apply(machine, step);
  // Stops the row if the path went astray; otherwise the event would be tried from the wrong
  // state.
  ASSERT_EQ(machine.GetState(), StateOf(machine, row.from));
  // Switched on only now, so that the steps of the path leave no ids. Enabling must not report the
  // current state either: Remote on Ren1 expects an empty recorder.
  machine.EnableReporting(true);
  Apply(machine, row.event);
  EXPECT_EQ(machine.GetState(), StateOf(machine, row.to));
  // A row may change state and still expect no report: Local to LocalWithRen keeps id 0.
  if (row.reported == kNone) {
    EXPECT_TRUE(recorder.ids.empty());
  } else {
    // Braces build a vector holding this one id, so a second report of the same change fails too.
    EXPECT_EQ(recorder.ids, std::vector<int>{row.reported});
  }
}

// The whole matrix: five states by six events; unlisted events change nothing.
INSTANTIATE_TEST_SUITE_P(
    EveryStateAndEvent, TransitionTable,
    ::testing::Values(sTransition{kLocal, kRen1, kLocalWithRen, kNone},
                      sTransition{kLocal, kRen0, kLocal, kNone},
                      sTransition{kLocal, kGoRemote, kLocal, kNone},
                      sTransition{kLocal, kLocalControl, kLocal, kNone},
                      sTransition{kLocal, kLockout, kLocal, kNone},
                      sTransition{kLocal, kGoToLocal, kLocal, kNone},
                      sTransition{kLocalWithRen, kRen1, kLocalWithRen, kNone},
                      sTransition{kLocalWithRen, kRen0, kLocal, kNone},
                      sTransition{kLocalWithRen, kGoRemote, kRemote, 1},
                      sTransition{kLocalWithRen, kLocalControl, kLocalWithRen, kNone},
                      sTransition{kLocalWithRen, kLockout, kLocalWithLockout, 2},
                      sTransition{kLocalWithRen, kGoToLocal, kLocalWithRen, kNone},
                      sTransition{kRemote, kRen1, kRemote, kNone},
                      sTransition{kRemote, kRen0, kLocal, 0},
                      sTransition{kRemote, kGoRemote, kRemote, kNone},
                      sTransition{kRemote, kLocalControl, kLocalWithRen, 0},
                      sTransition{kRemote, kLockout, kRemoteWithLockout, 3},
                      sTransition{kRemote, kGoToLocal, kLocalWithRen, 0},
                      sTransition{kLocalWithLockout, kRen1, kLocalWithLockout, kNone},
                      sTransition{kLocalWithLockout, kRen0, kLocal, 0},
                      sTransition{kLocalWithLockout, kGoRemote, kRemoteWithLockout, 3},
                      sTransition{kLocalWithLockout, kLocalControl, kLocalWithLockout, kNone},
                      sTransition{kLocalWithLockout, kLockout, kLocalWithLockout, kNone},
                      sTransition{kLocalWithLockout, kGoToLocal, kLocalWithLockout, kNone},
                      sTransition{kRemoteWithLockout, kRen1, kRemoteWithLockout, kNone},
                      sTransition{kRemoteWithLockout, kRen0, kLocal, 0},
                      sTransition{kRemoteWithLockout, kGoRemote, kRemoteWithLockout, kNone},
                      sTransition{kRemoteWithLockout, kLocalControl, kRemoteWithLockout, kNone},
                      sTransition{kRemoteWithLockout, kLockout, kRemoteWithLockout, kNone},
                      sTransition{kRemoteWithLockout, kGoToLocal, kLocalWithLockout, 2}),
    nvtest::ByPrintout{});

TEST(RemoteLocal, StartsLocalAndReportsNothingUntilEnabled) {
  CRecorder recorder;
  CRemoteLocalStateMachine machine(&recorder);
  EXPECT_EQ(machine.GetStateId(), 0u);
  EXPECT_FALSE(machine.IsReportingEnabled());
  machine.RenAsserted();
  machine.GoRemote();
  EXPECT_EQ(machine.GetStateId(), 1u);
  EXPECT_TRUE(recorder.ids.empty());
  machine.EnableReporting(true);
  machine.GoToLocal();
  machine.EnableReporting(false);
  // GoToLocal left REN asserted, so this message does reach Remote, but silently.
  machine.GoRemote();
  // Only GoToLocal fell within the enabled span. The earlier move to Remote is not reported late
  // when reporting starts.
  EXPECT_EQ(recorder.ids, std::vector<int>{0});
  EXPECT_EQ(machine.GetStateId(), 1u);
}

// A message without REN stays local; REN, a message, then GO_TO_LOCAL.
TEST(RemoteLocal, HostSequenceReportsRemoteThenLocalWithRen) {
  CRecorder recorder;
  CRemoteLocalStateMachine machine(&recorder);
  machine.EnableReporting(true);
  machine.GoRemote();
  EXPECT_EQ(machine.GetState(), machine.Local());
  machine.RenAsserted();
  machine.GoRemote();
  machine.GoToLocal();
  // RenAsserted adds no entry because the id stays 0. The outer parentheses keep the macro from
  // splitting its arguments at the comma in the braces.
  EXPECT_EQ(recorder.ids, (std::vector<int>{1, 0}));
  // The last id, 0, would fit Local as well; the pointer shows that REN is still asserted.
  EXPECT_EQ(machine.GetState(), machine.LocalWithRen());
}

}  // namespace
