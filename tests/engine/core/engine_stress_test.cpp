// engine_stress_test.cpp - concurrency: two bus threads and one application
// thread drive one device with random operations (10^4 steps in all, bounded
// in time). Every input record comes back exactly once, every queued response
// ends exactly once (sent, interrupted, discarded or taken back), the event
// queue never grows past its capacity and every hold of the bus is released.
// Run it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"

namespace {

constexpr uint32_t kApplicationSteps = 4000;
constexpr uint32_t kBusSteps = 3000;  // per bus thread
constexpr size_t kResponseSlots = 64;

// The application's view of its buffers.
struct SLedger {
  alignas(4) unsigned char input[64] = {};
  bool inputInstalled = false;
  uint32_t inputInstalls = 0;
  uint32_t inputReturns = 0;
  uint32_t doubleReturns = 0;

  struct SSlot {
    alignas(4) unsigned char data[32] = {};
    bool outstanding = false;     // queued and not known to be back
    bool maybeTakenBack = false;  // a take-back op succeeded while it was outstanding
    uint32_t eventReturns = 0;
  };
  std::array<SSlot, kResponseSlots> slots;
  int current = -1;             // the slot queued last
  bool messageWaiting = false;  // an input event with END came and was not served
  uint32_t queued = 0;
  uint32_t ended = 0;
  uint32_t lost = 0;

  int FindSlot(void* buffer) {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].data == buffer) return static_cast<int>(i);
    }
    return -1;
  }
};

using Stress = EngineTest;

TEST_F(Stress, RandomTrafficKeepsEveryBufferAccountedFor) {
  CWatchdog watchdog(std::chrono::seconds(120), "engine test");
  CRawDevice app;
  ASSERT_EQ(0u, app.Register({0, 1, 2, 3, 4, 5, 7}));
  CFakePhysicalInterface* bus = app.Fake();
  auto device = app.Device();
  SLedger ledger;

  // Callbacks run in the application thread (it pumps the events).
  app.SetOnEvent([&](const SSeenEvent& e) {
    if (e.code == 0 || e.code == 24) ledger.messageWaiting = true;
    if (e.code <= 3 && e.buffer != nullptr) {
      EXPECT_EQ(ledger.input, e.buffer);
      if (!ledger.inputInstalled) ++ledger.doubleReturns;
      ledger.inputInstalled = false;
      ++ledger.inputReturns;
    }
    if (e.code >= 8 && e.code <= 10 && e.buffer != nullptr) {
      const int slot = ledger.FindSlot(e.buffer);
      ASSERT_GE(slot, 0);
      SLedger::SSlot& s = ledger.slots[static_cast<size_t>(slot)];
      ++s.eventReturns;
      if (!s.outstanding && !s.maybeTakenBack) ++ledger.doubleReturns;
      if (s.eventReturns > 1) ++ledger.doubleReturns;
      s.outstanding = false;
    }
    if (e.code == 36) {
      uint32_t status = 0;
      app.Object()->SetStatusByte(0x11, &status);
    }
  });

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> applicationProgress{0};
  std::atomic<uint32_t> busProgress[2] = {0, 0};
  auto busThread = [&](uint32_t seed, uint32_t index) {
    std::mt19937 random(seed);
    for (uint32_t step = 0; step < kBusSteps && !stop.load(); ++step) {
      busProgress[index].store(step);
      // Stay within a few steps of the application so that both sides interleave.
      while (!stop.load() &&
             applicationProgress.load() * kBusSteps < (step - 8) * kApplicationSteps && step > 8) {
        std::this_thread::yield();
      }
      switch (random() % 12) {
        case 0:
        case 1:
        case 2: {
          const std::string message(1 + random() % 40, static_cast<char>('a' + random() % 26));
          bus->Write(message, random() % 4 != 0);
          break;
        }
        case 3:
          bus->WritePartial(std::string(1 + random() % 8, 'p'));
          break;
        case 4:
        case 5:
          bus->Read(1 + random() % 64);
          break;
        case 6:
          bus->CompleteRead();
          break;
        case 7:
          bus->AbandonRead();
          break;
        case 8:
          if (random() % 8 == 0) bus->DeviceClear();
          break;
        case 9:
          if (random() % 4 == 0) bus->Trigger();
          break;
        case 10:
          bus->SerialPollBegin();
          bus->SerialPollEnd();
          break;
        case 11:
          bus->RemoteLocal(1 + random() % 4);
          break;
      }
    }
  };
  // A bus thread that has finished counts as being at its end.
  auto busThreadToEnd = [&](uint32_t seed, uint32_t index) {
    busThread(seed, index);
    busProgress[index].store(kBusSteps);
  };
  std::thread busA(busThreadToEnd, 11u, 0u);
  std::thread busB(busThreadToEnd, 23u, 1u);

  std::mt19937 random(5);
  uint32_t highWater = 0;
  auto queueResponse = [&] {
    for (size_t i = 0; i < ledger.slots.size(); ++i) {
      SLedger::SSlot& s = ledger.slots[i];
      if (s.outstanding || s.maybeTakenBack) continue;
      s.eventReturns = 0;
      if (app.Queue(s.data, 1 + random() % 32) == 0) {
        s.outstanding = true;
        ledger.current = static_cast<int>(i);
        ++ledger.queued;
      }
      return;
    }
  };
  auto applicationStep = [&](uint32_t choice) {
    uint32_t status = 0;
    switch (choice) {
      case 0:
      case 1:
      case 2:
        if (!ledger.inputInstalled && app.SetInput(ledger.input, 64) == 0) {
          ledger.inputInstalled = true;
          ++ledger.inputInstalls;
        }
        break;
      case 3:
        if (random() % 4 == 0 && app.Call(&CMxDeviceInterface::ReleaseInputBuffer) == 0) {
          if (!ledger.inputInstalled) ++ledger.doubleReturns;
          ledger.inputInstalled = false;
          ++ledger.inputReturns;
        }
        break;
      case 4:
      case 5:
        // Serve a received message as a parser would: query, response, done.
        if (ledger.messageWaiting) {
          ledger.messageWaiting = false;
          if (app.Call(&CMxDeviceInterface::QueryDetected) == 0) queueResponse();
          app.Call(&CMxDeviceInterface::AcknowledgeOperation);
        }
        break;
      case 6:
        app.Call(&CMxDeviceInterface::QueryDetected);
        break;
      case 7:
        queueResponse();
        break;
      case 8:
        app.Call(&CMxDeviceInterface::AcknowledgeOperation);
        break;
      case 9:
        app.Call(&CMxDeviceInterface::ContinueMessage);
        break;
      case 10:
        if (app.Call(&CMxDeviceInterface::ReleaseResponse) == 0 && ledger.current >= 0) {
          // Succeeds only while the response is in transfer: no event will come for it.
          SLedger::SSlot& s = ledger.slots[static_cast<size_t>(ledger.current)];
          if (!s.outstanding) ++ledger.doubleReturns;
          s.outstanding = false;
        }
        break;
      case 11:
      case 12: {
        const uint32_t result = choice == 11 ? app.Call(&CMxDeviceInterface::AbortResponse)
                                             : app.Call(&CMxDeviceInterface::SignalDeadlock);
        if (result == 0 && ledger.current >= 0) {
          SLedger::SSlot& s = ledger.slots[static_cast<size_t>(ledger.current)];
          if (s.outstanding) s.maybeTakenBack = true;
        }
        break;
      }
      case 13:
        app.Object()->RequestService(&status);
        break;
      default:
        app.Pump();
        break;
    }
  };
  for (uint32_t step = 0; step < kApplicationSteps; ++step) {
    // Stay within a few steps of the bus threads as well.
    while (step > 8) {
      const uint32_t slowest = std::min(busProgress[0].load(), busProgress[1].load());
      if (static_cast<uint64_t>(slowest) * kApplicationSteps >=
          static_cast<uint64_t>(step - 8) * kBusSteps) {
        break;
      }
      app.Pump();  // a bus thread may wait for the events to be taken
      std::this_thread::yield();
    }
    applicationStep(random() % 18);
    applicationProgress.store(step + 1);
    const uint32_t queuedNow = device->GetQueuedEventCount();
    if (queuedNow > highWater) highWater = queuedNow;
  }
  stop.store(true);
  // Keep serving the bus threads until they have finished their last actions.
  std::atomic<bool> busDone{false};
  std::thread joiner([&] {
    busA.join();
    busB.join();
    busDone.store(true);
  });
  while (!busDone.load()) {
    app.Pump();
    std::this_thread::yield();
  }
  joiner.join();

  // Quiesce: finish the message in progress and take back what is still out.
  bus->AbandonRead();
  for (int round = 0; round < 8; ++round) {
    app.Pump();
    app.Call(&CMxDeviceInterface::AcknowledgeOperation);
    applicationStep(11);  // AbortResponse, accounted for
    app.Pump();
  }
  if (ledger.inputInstalled && app.Call(&CMxDeviceInterface::ReleaseInputBuffer) == 0) {
    ledger.inputInstalled = false;
    ++ledger.inputReturns;
  }
  if (ledger.current >= 0 && app.Call(&CMxDeviceInterface::ReleaseResponse) == 0) {
    SLedger::SSlot& s = ledger.slots[static_cast<size_t>(ledger.current)];
    s.outstanding = false;
    s.maybeTakenBack = true;
  }
  app.Pump();

  for (const SLedger::SSlot& s : ledger.slots) {
    EXPECT_LE(s.eventReturns, 1u) << "a response ended twice";
    if (s.outstanding && !s.maybeTakenBack) ++ledger.lost;
  }
  EXPECT_EQ(0u, ledger.doubleReturns) << "a buffer came back twice";
  EXPECT_FALSE(ledger.inputInstalled) << "the input record never came back";
  EXPECT_EQ(ledger.inputInstalls, ledger.inputReturns);
  EXPECT_EQ(0u, ledger.lost) << "a queued response never ended";
  EXPECT_GT(ledger.inputInstalls, 50u) << "the run exercised too little";
  EXPECT_GT(ledger.queued, 30u) << "the run exercised too little";
  EXPECT_LE(highWater, CMxDevice::kQueueCapacity);
  EXPECT_LE(device->GetQueueHighWater(), CMxDevice::kQueueCapacity) << "the queue overflowed";
  EXPECT_EQ(0u, bus->HoldCount()) << "a hold of the bus was never released";
  EXPECT_LE(bus->MaxHoldDepth(), 2u);
  EXPECT_EQ(0u, bus->UnbalancedEnables());
}

}  // namespace
