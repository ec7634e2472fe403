// tests/peripherals/topology_registry_test.cpp - topology discovery on the
// simulated board: the objects, their paths and indexes, the scan and probe
// channel lists, when a retrieval rebuilds and when it keeps the objects,
// failures that empty the registry, references that outlive a rebuild, the
// monitor telling the subscribers about an unplug and a re-plug at its next
// sample (on manual ticks), and plug and unplug churn while other threads
// query the registry.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "RegistryFixture.h"
#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "peripherals/CNV3318PulsedCameraHead.h"
#include "peripherals/CTopologyMonitorThread.h"

namespace {

using namespace registry_test;
using NV3318::CNV3318Peripheral;
using NV3318::PeripheralRef;

struct DiscoveryCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It takes the
  // base fixture because Discovery is only declared below; the lambdas cast down, which is valid
  // since the running test object derives from Discovery.
  void (*plug)(RegistryOnSimulatedBoard&);
  // One "path tType #index" entry per object, in the registry's own order and joined with " | ".
  const char* listing;
  const char* scan;  // "path type id serial children measuring" per record
  bool fca;
};

class Discovery : public RegistryOnSimulatedBoard,
                  public ::testing::WithParamInterface<DiscoveryCase> {
 public:
  using RegistryOnSimulatedBoard::Camera;
  using RegistryOnSimulatedBoard::Multiplexer;
  using RegistryOnSimulatedBoard::Plug;
  using RegistryOnSimulatedBoard::Probe;
  // Public access to the simulated controller for the lambdas of the table, which are not members
  // of the fixture. The using declarations above serve the same end.
  sim::PeripheralController& Controller() { return controller(); }
};

// Flattens the scan list into one string, so a single comparison covers the order, the number and
// the fields of the records. The identifier is printed as four hex digits, the rest in decimal: a
// lone default probe reads "1 2 0201 1001 0 1". An empty list gives an empty string.
std::string ScanText() {
  std::vector<NV3318::sScanRecord> records;
  CNV3318Peripheral::GetScanList(records);
  std::string text;
  for (const NV3318::sScanRecord& r : records) {
    if (!text.empty()) text += " | ";
    char line[96];
    std::snprintf(line, sizeof line, "%s %u %04X %u %u %u", r.path.GetText().c_str(), r.deviceType,
                  r.deviceId, r.serialNumber, r.childCount, r.measuring);
    text += line;
  }
  return text;
}

std::string ChannelsText(const std::vector<CNV3318Channel>& channels) {
  std::string text;
  for (const CNV3318Channel& c : channels) text += (text.empty() ? "" : " ") + c.GetText();
  return text;
}

TEST_P(Discovery, ObjectsPathsIndexesAndScanList) {
  const DiscoveryCase& c = GetParam();
  // The devices have to be plugged before the start, because the listing checked next comes from
  // the topology found during StartPeripherals.
  c.plug(*this);
  StartPeripherals();
  EXPECT_EQ(Listing(), c.listing);
  EXPECT_EQ(ScanText(), c.scan);
  EXPECT_EQ(CNV3318Peripheral::IsFCAPresent(), c.fca);

  // The probe channels must be exactly the channels of the measuring objects, in the same order as
  // GetPeripherals returns them. The expected text is built from the objects themselves, so it
  // needs no column in the table.
  std::vector<CNV3318Channel> channels;
  CNV3318Peripheral::GetProbeChannels(channels);
  std::string measuring;
  for (const PeripheralRef& device : CNV3318Peripheral::GetPeripherals()) {
    if (device->IsMeasuring())
      measuring += (measuring.empty() ? "" : " ") + device->GetChannel().GetText();
  }
  EXPECT_EQ(ChannelsText(channels), measuring);
  EXPECT_FALSE(PathBroken());
  // Discovery alone selects nothing, so no object may be published yet.
  EXPECT_EQ(PublishedObject(), nullptr);
  // Starts as null so that a non-null value can only come from GetAttribute.
  void* list = nullptr;
  CurrentProbeCurrentChannelListNode->GetAttribute(0, list);
  EXPECT_NE(list, nullptr) << "the current channel list is published";
}

// The first case plugs nothing and finds the probe the simulated board starts with; the other
// cases clear the controller first to get rid of it.
const DiscoveryCase kDiscoveryCases[] = {
    {"DefaultProbeOnTheInput", [](RegistryOnSimulatedBoard&) {}, "1 t2 #0", "1 2 0201 1001 0 1",
     false},
    {"MultiplexerWithProbeAndCamera",
     [](RegistryOnSimulatedBoard& t) {
       auto& d = static_cast<Discovery&>(t);
       d.Controller().clear();
       d.Plug({}, Discovery::Multiplexer(3));
       d.Plug({1}, Discovery::Probe(1111));
       // The three heads under 1/3 repeat the camera's identifier and serial number in the scan
       // list. The probe takes index 0 and the camera 1, so both share one count, while the
       // multiplexer and the heads show 0.
       d.Plug({3}, Discovery::Camera(6060, 3));
     },
     "1 t3 #0 | 1/1 t2 #0 | 1/3 t6 #1 | 1/3/1 t2 #0 | 1/3/2 t2 #0 | 1/3/3 t2 #0",
     "1 3 0301 3001 3 0 | 1/1 2 0201 1111 0 1 | 1/3 6 0601 6060 3 1 | 1/3/1 2 0601 6060 0 1 | "
     "1/3/2 2 0601 6060 0 1 | 1/3/3 2 0601 6060 0 1",
     false},
    {"TwoProbesNumberedInPortOrder",
     [](RegistryOnSimulatedBoard& t) {
       auto& d = static_cast<Discovery&>(t);
       d.Controller().clear();
       d.Plug({}, Discovery::Multiplexer(2));
       // Port 2 is plugged before port 1 on purpose: the probe on port 1 still gets index 0, so
       // the order of plugging does not matter.
       d.Plug({2}, Discovery::Probe(2222));
       d.Plug({1}, Discovery::Probe(1111));
     },
     "1 t3 #0 | 1/1 t2 #0 | 1/2 t2 #1",
     "1 3 0301 3001 2 0 | 1/1 2 0201 1111 0 1 | 1/2 2 0201 2222 0 1", false},
    {"NestedMultiplexerNumberedDepthFirst",
     [](RegistryOnSimulatedBoard& t) {
       auto& d = static_cast<Discovery&>(t);
       d.Controller().clear();
       d.Plug({}, Discovery::Multiplexer(3));
       // List order and numbering differ here. 1/2 is listed ahead of 1/1, yet the numbering goes
       // down port 1 first, so 1/1/2 gets index 0 and 1/2 gets index 1.
       d.Plug({1}, Discovery::Multiplexer(2, 0x0301, 3002));
       d.Plug({1, 2}, Discovery::Probe(1122));
       d.Plug({2}, Discovery::Probe(2000));
     },
     "1 t3 #0 | 1/2 t2 #1 | 1/1 t3 #0 | 1/1/2 t2 #0",
     "1 3 0301 3001 3 0 | 1/2 2 0201 2000 0 1 | 1/1 3 0301 3002 2 0 | 1/1/2 2 0201 1122 0 1",
     false},
    {"FrontEndMultiplexer",
     [](RegistryOnSimulatedBoard& t) {
       auto& d = static_cast<Discovery&>(t);
       d.Controller().clear();
       // Still device type 3 like the other multiplexers; the identifier 1B86 is what makes
       // IsFCAPresent answer true.
       d.Plug({}, Discovery::Multiplexer(2, 0x1B86, 7046));
       d.Plug({1}, Discovery::Probe(1111));
     },
     "1 t3 #0 | 1/1 t2 #0", "1 3 1B86 7046 2 0 | 1/1 2 0201 1111 0 1", true},
    {"CameraTooDeepForItsHeads",
     [](RegistryOnSimulatedBoard& t) {
       auto& d = static_cast<Discovery&>(t);
       d.Controller().clear();
       d.Plug({}, Discovery::Multiplexer(1, 0x0301, 3001));
       d.Plug({1}, Discovery::Multiplexer(1, 0x0301, 3002));
       d.Plug({1, 1}, Discovery::Multiplexer(1, 0x0301, 3003));
       d.Plug({1, 1, 1}, Discovery::Multiplexer(1, 0x0301, 3004));
       // The camera sits at the fifth level, so its heads would need a sixth. The scan record
       // still reports 2 children, but no head objects are listed.
       d.Plug({1, 1, 1, 1}, Discovery::Camera(6060, 2));
     },
     "1 t3 #0 | 1/1 t3 #0 | 1/1/1 t3 #0 | 1/1/1/1 t3 #0 | 1/1/1/1/1 t6 #0",
     "1 3 0301 3001 1 0 | 1/1 3 0301 3002 1 0 | 1/1/1 3 0301 3003 1 0 | "
     "1/1/1/1 3 0301 3004 1 0 | 1/1/1/1/1 6 0601 6060 2 1",
     false},
    {"NothingConnected",
     [](RegistryOnSimulatedBoard& t) { static_cast<Discovery&>(t).Controller().clear(); }, "", "",
     false},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, Discovery, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryOnSimulatedBoard, UnchangedTopologyKeepsTheObjectsAndTheSelection) {
  PlugMultiplexerWithProbeAndCamera();
  StartPeripherals();
  // Holding this reference keeps the object's address taken, so the pointer comparison below
  // cannot be fooled by a new object placed in freed memory.
  const PeripheralRef probe = CNV3318Peripheral::FindByPath("1/1");
  ASSERT_NE(probe, nullptr);
  PeripheralRef selected;
  ASSERT_EQ(CNV3318Peripheral::SelectChannel(Channel({1, 1}), selected), 0);
  // The build read the controller's change latch; the next retrieval finds
  // nothing changed (the same root device) and keeps everything.
  ASSERT_EQ(CNV3318Peripheral::RetrieveTopology(), 0);
  EXPECT_EQ(CNV3318Peripheral::FindByPath("1/1"), probe);
  EXPECT_NE(PublishedObject(), nullptr);
}

TEST_F(RegistryOnSimulatedBoard, BrokenPathRebuildsAndIsMadeWholeAgain) {
  PlugMultiplexerWithProbeAndCamera();
  StartPeripherals();
  // This retrieval uses up the change latched by the start. The next one then has the broken path
  // as its only reason to rebuild.
  ASSERT_EQ(CNV3318Peripheral::RetrieveTopology(), 0);
  const PeripheralRef before = CNV3318Peripheral::FindByPath("1/3");
  // Sets the node by hand, standing in for what the monitor does on an unplug.
  ASSERT_EQ(0, CurrentProbeNmrPathBrokenNode->SetAttribute(0, true));
  ASSERT_EQ(CNV3318Peripheral::RetrieveTopology(), 0);
  const PeripheralRef after = CNV3318Peripheral::FindByPath("1/3");
  ASSERT_NE(after, nullptr);
  // The old object is still alive through its reference, so a different pointer proves that a new
  // one was made.
  EXPECT_NE(after, before) << "rebuilt";
  EXPECT_FALSE(PathBroken());
}

TEST_F(RegistryOnSimulatedBoard, AnotherDeviceOnTheInputIsRebuilt) {
  StartPeripherals();
  ASSERT_EQ(CNV3318Peripheral::FindByPath("1")->GetSerialNumber(), 1001u);
  // The path stays "1" and the device type stays a probe; only another serial number tells the
  // registry that the device was exchanged.
  controller().clear();
  Plug({}, Probe(2002));
  ASSERT_EQ(CNV3318Peripheral::RetrieveTopology(), 0);
  ASSERT_NE(CNV3318Peripheral::FindByPath("1"), nullptr);
  EXPECT_EQ(CNV3318Peripheral::FindByPath("1")->GetSerialNumber(), 2002u);
}

TEST_F(RegistryOnSimulatedBoard, ControllerThatStopsAnsweringEmptiesTheRegistry) {
  StartPeripherals();
  PeripheralRef selected;
  ASSERT_EQ(CNV3318Peripheral::SelectChannel(Channel({1}), selected), 0);
  controller().corrupt_reads(0, 1000000);
  // A failed retrieval returns its error and also drops the objects, the scan list and the
  // published selection, so nobody goes on with a topology that could not be confirmed.
  EXPECT_EQ(CNV3318Peripheral::RetrieveTopology(), 30);
  EXPECT_EQ(Listing(), "");
  EXPECT_EQ(ScanText(), "");
  EXPECT_EQ(PublishedObject(), nullptr);
  // The reference handed out before stays usable.
  EXPECT_EQ(selected->GetSerialNumber(), 1001u);
}

TEST_F(RegistryOnSimulatedBoard, ReferencesOutliveTheRegistry) {
  PlugMultiplexerWithProbeAndCamera();
  StartPeripherals();
  PeripheralRef head = CNV3318Peripheral::FindByPath("1/3/2");
  ASSERT_NE(head, nullptr);
  ASSERT_EQ(head->Init(), 0);
  CNV3318Peripheral::ClearPeripherals();
  EXPECT_EQ(CNV3318Peripheral::FindByPath("1/3/2"), nullptr);
  // The head answers through its camera, which its reference keeps alive.
  EXPECT_EQ(head->GetSerialNumber(), 6060u);
  EXPECT_EQ(head->GetName(), "Pulsed camera");
  // The cast result is a bare pointer without a share in the object; it is valid only as long as
  // the reference is held.
  auto* measuring = dynamic_cast<NV3318::CNV3318PwMeasuringPeripheral*>(head.get());
  ASSERT_NE(measuring, nullptr);
  EXPECT_DOUBLE_EQ(measuring->GetMaxFreq(), 120.0e6);
}

TEST_F(RegistryOnSimulatedBoard, ClearingUnpublishesTheSelection) {
  StartPeripherals();
  PeripheralRef selected;
  ASSERT_EQ(CNV3318Peripheral::SelectChannel(Channel({1}), selected), 0);
  EXPECT_NE(PublishedObject(), nullptr);
  CNV3318Peripheral::ClearPeripherals();
  EXPECT_EQ(PublishedObject(), nullptr);
  // Clearing must drop the list of current channels together with the published object, or the two
  // would contradict each other.
  std::vector<CNV3318Channel> current;
  CNV3318Peripheral::GetCurrentChannelList(current);
  EXPECT_TRUE(current.empty());
}

// The monitor's test runs on manual ticks: a call that waits on the link's
// polls runs on a kernel thread of its own, stepped from one deadline to the
// next until it returns (a minute of ticks at most).
constexpr plat::tick_t kCallLimit = plat::ms_to_ticks(60000);

// Returns false when the call has not ended within the limit. Called directly on manual ticks,
// such a function would wait for ticks that nobody advances.
bool Stepped(std::function<void()> what) {
  nvtest::SteppedCall call(std::move(what), "start");
  return call.StepToEnd(kCallLimit);
}

int SteppedRetrieval() {
  // Starts at -1 so that a retrieval that never finished cannot pass for the success value 0.
  int result = -1;
  {
    // The call writes to result through a reference, so the inner scope ends it before the value
    // is read.
    nvtest::SteppedCall call([&] { result = CNV3318Peripheral::RetrieveTopology(); }, "retrieval");
    EXPECT_TRUE(call.StepToEnd(kCallLimit)) << "the retrieval did not end";
  }
  return result;
}

// 68 is the event for a newly plugged device; the unplug reports 67.
bool PluggedEventSet() {
  const std::vector<uint32_t> events = Events();
  return std::find(events.begin(), events.end(), 68u) != events.end();
}

TEST_F(RegistryOnSimulatedBoard, UnplugAndReplugWhileTheMonitorRuns) {
  CWatchdog watchdog(std::chrono::seconds(60), "UnplugAndReplugWhileTheMonitorRuns");
  // Switched to manual ticks before the peripherals start, so that the monitor's very first wait
  // is already under the test's control.
  plat::test_clock::ManualTicks ticks;
  constexpr plat::tick_t kPeriod = NV3318::CTopologyMonitorThread::kPeriodTicks;
  // Atomic because the callback may run on the monitor's thread or on that of a stepped call while
  // the test reads the count.
  std::atomic<int> told{0};
  CurrentProbeNmrPathBrokenNode->Subscribe(
      [](CParameterNode*, int32_t event, void* context) {
        if (event == 0) static_cast<std::atomic<int>*>(context)->fetch_add(1);
      },
      &told);
  ASSERT_TRUE(Stepped([this] { StartPeripherals(); }));
  ASSERT_EQ(Listing(), "1 t2 #0");
  // Step to the monitor's next sample: from then on it samples at every
  // period's tick counted from there.
  NV3318::CTopologyMonitorThread& monitor = CNV3318Peripheral::GetTopologyMonitor();
  const uint64_t seen = monitor.GetSamples();
  ASSERT_TRUE(nvtest::StepUntil([&] { return monitor.GetSamples() > seen; }, kPeriod));
  const plat::tick_t phase = plat::now_ticks();
  const auto nextSample = [&] {
    // The first sample tick strictly after now. With a phase of 100 and a period of 50, ticks 100
    // and 149 both give 150, while 150 itself gives 200.
    return phase + ((plat::now_ticks() - phase) / kPeriod + 1) * kPeriod;
  };

  controller().unplug({});
  // Stopping one tick short and then stepping by one pins the discovery to the sample itself,
  // neither earlier nor later.
  ASSERT_TRUE(plat::test_clock::advance_to(nextSample() - 1));
  EXPECT_FALSE(PathBroken()) << "noticed before the monitor's next sample";
  EXPECT_EQ(told.load(), 0);
  ASSERT_TRUE(plat::test_clock::step(1));
  ASSERT_TRUE(PathBroken()) << "not noticed at the monitor's next sample";
  EXPECT_GE(told.load(), 1);
  // An empty input is a valid topology: the retrieval succeeds with 0 and leaves an empty list,
  // unlike a controller that does not answer.
  ASSERT_EQ(SteppedRetrieval(), 0);
  EXPECT_EQ(Listing(), "");

  PlugMultiplexerWithProbeAndCamera();
  ASSERT_TRUE(plat::test_clock::advance_to(nextSample() - 1));
  EXPECT_FALSE(PluggedEventSet()) << "noticed before the monitor's next sample";
  ASSERT_TRUE(plat::test_clock::step(1));
  ASSERT_TRUE(PluggedEventSet()) << "the plug not noticed at the monitor's next sample";
  // Taken after the plug was noticed, so that a higher count afterwards comes from the retrieval
  // making the path whole.
  const int toldBefore = told.load();
  ASSERT_EQ(SteppedRetrieval(), 0);
  EXPECT_EQ(Listing(), "1 t3 #0 | 1/1 t2 #0 | 1/3 t6 #1 | 1/3/1 t2 #0 | 1/3/2 t2 #0 | 1/3/3 t2 #0");
  EXPECT_FALSE(PathBroken()) << "the rebuild makes the path whole";
  EXPECT_GT(told.load(), toldBefore) << "the subscribers were told of the rebuild";
  const std::vector<uint32_t> events = Events();
  ASSERT_GE(events.size(), 2u);
  // The unplug came first, so its event is still at the front; the earlier PluggedEventSet calls
  // did not remove it by reading.
  EXPECT_EQ(events.front(), 67u) << "path broken on the unplug";
}

// Rounds of the querying threads, so that the churn and the clearer wait
// for the others to have run between their changes instead of sleeping.
class Rounds {
 public:
  // The counter is atomic, but it is still raised under the lock. Otherwise the change and its
  // notification could fall between a waiter's test of the condition and its going to sleep, and
  // the wake-up would be lost.
  void Count(std::atomic<uint64_t>& counter) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      counter.fetch_add(1);
    }
    // Waiters for different counters share this one condition variable, so all are woken and each
    // tests its own condition again.
    m_changed.notify_all();
  }
  // Until `counter` has passed `from` or `stop` is set.
  void WaitPast(const std::atomic<uint64_t>& counter, uint64_t from,
                const std::atomic<bool>& stop) {
    // The caller has to read `from` before making its change; a round finished in between then
    // counts and the wait returns at once.
    std::unique_lock<std::mutex> hold(m_lock);
    m_changed.wait(hold, [&] { return counter.load() > from || stop.load(); });
  }
  void Stop(std::atomic<bool>& stop) {
    {
      // Set under the lock for the same reason as in Count, so that a waiting thread cannot miss
      // the end.
      std::lock_guard<std::mutex> hold(m_lock);
      stop.store(true);
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
};

// Threads query, route and hold references while another plugs and unplugs
// the devices and the monitor runs: no object is used after it was freed
// (ASan) and every shared word is locked (TSan).
TEST_F(RegistryOnSimulatedBoard, PlugChurnWhileQueriesRun) {
  CWatchdog watchdog(std::chrono::seconds(120), "PlugChurnWhileQueriesRun");
  PlugMultiplexerWithProbeAndCamera();
  StartPeripherals();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> routed{0};
  std::atomic<uint64_t> queried{0};
  Rounds rounds;
  std::thread churn([&] {
    // Even rounds unplug both devices and odd rounds plug them again. The last round, 29, is odd,
    // so the loop normally ends with the devices connected.
    for (int i = 0; i < 30 && !stop.load(); ++i) {
      const uint64_t queriedBefore = queried.load();
      if (i % 2 == 0) {
        controller().unplug({3});
        controller().unplug({1});
      } else {
        // Each new probe has its own serial number, 1112 in round 1 up to 1140 in round 29, so it
        // counts as another device and not the old one returning.
        Plug({1}, Probe(1111 + static_cast<uint32_t>(i)));
        Plug({3}, Camera(6060, 3));
      }
      // The others query each topology at least once.
      rounds.WaitPast(queried, queriedBefore, stop);
    }
    // The other three threads loop until this is set, and it also wakes the clearer if it is
    // waiting for a round.
    rounds.Stop(stop);
  });
  std::thread router([&] {
    while (!stop.load()) {
      // The results are ignored on purpose: an unplug or a clear may come between any two calls,
      // so errors are expected here.
      CNV3318Peripheral::RetrieveTopology();
      CNV3318Peripheral::RouteToChannel({Channel({1, 1})});
      PeripheralRef current;
      CNV3318Peripheral::GetCurrentProbePath(current);
      std::vector<CNV3318Channel> list;
      CNV3318Peripheral::GetCurrentChannelList(list);
      // Counted twice because the clearer waits on the router's rounds alone, while the churn
      // accepts a round of either querying thread.
      rounds.Count(routed);
      rounds.Count(queried);
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      // Either lookup may give null, depending on what is plugged and whether the registry was
      // just cleared.
      PeripheralRef head = CNV3318Peripheral::FindByPath("1/3/3");
      PeripheralRef probe = CNV3318Peripheral::FindByChannel(Channel({1, 1}));
      std::vector<NV3318::sScanRecord> scan;
      CNV3318Peripheral::GetScanList(scan);
      CNV3318Peripheral::RetrieveTopology();
      // Used after the registry may have dropped them.
      if (head != nullptr) {
        // The reference keeps the object in memory; the lock guards what it reads against the
        // other threads. The serial number can be checked because the same camera, 6060, is
        // plugged each time.
        CRecursiveMutexGuard guard(NV3318::PeripheralLock);
        EXPECT_EQ(head->GetSerialNumber(), 6060u);
        EXPECT_EQ(head->GetChannel().GetText(), "1/3/3");
      }
      if (probe != nullptr) {
        CRecursiveMutexGuard guard(NV3318::PeripheralLock);
        // Only the type is checked, since the probe's serial number changes from round to round.
        EXPECT_EQ(probe->GetDeviceType(), 2u);
      }
      rounds.Count(queried);
    }
  });
  std::thread clearer([&] {
    while (!stop.load()) {
      // Read before clearing, and then waited on, so the router gets through a round between
      // clears instead of the registry being emptied without pause.
      const uint64_t routedBefore = routed.load();
      CNV3318Peripheral::ClearPeripherals();
      rounds.WaitPast(routed, routedBefore, stop);  // once per round of the router
    }
  });
  // All four threads use the counters and `rounds` on this stack frame by reference, so each has
  // to be joined before the test returns.
  churn.join();
  router.join();
  reader.join();
  clearer.join();
  // The registry still works after the churn.
  PlugMultiplexerWithProbeAndCamera();
  // Emptied first so that the retrieval has to build everything anew and cannot succeed by keeping
  // objects from the churn.
  CNV3318Peripheral::ClearPeripherals();
  ASSERT_EQ(CNV3318Peripheral::RetrieveTopology(), 0);
  EXPECT_EQ(CNV3318Peripheral::FindByPath("1/3/3")->GetSerialNumber(), 6060u);
}

}  // namespace
