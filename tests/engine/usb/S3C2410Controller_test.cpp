// Tests of the generic USB controller on the S3C2410 port, with the OS
// device's "USB Interrupt Handler" thread and the simulated controller's
// interrupt: configuration switching, stalls by address, the bus reset, the
// order of bus events in one pass, event dispatching and its hold, the
// thread-level re-wake, and failures handed to the exception observer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SteppedCall.h"
#include "TestWatchdog.h"
#include "UsbTestSupport.h"
#include "engine/os/COSUsbDevice.h"
#include "engine/usb/stack/CS3C2410Controller.h"
#include "engine/usb/stack/UsbLog.h"

namespace {

using namespace usbtest;
using H = sim::UsbHandshake;

class CDeviceRecorder : public CUsbDeviceEventObserver {
 public:
  void OnConfigurationChanged(uint8_t c, uint32_t* status) override {
    if (*status == 0) Push("configuration " + std::to_string(c));
  }
  void OnInterfaceChanged(uint8_t c, uint8_t i, uint8_t a, uint32_t* status) override {
    if (*status == 0)
      Push("interface " + std::to_string(c) + std::to_string(i) + std::to_string(a));
  }
  void OnDisconnect(uint32_t* status) override {
    if (*status == 0) Push("disconnect");
  }
  void OnBusReset(uint32_t* status) override {
    if (*status == 0) Push("reset");
  }
  void OnSuspend(uint32_t* status) override {
    if (*status == 0) Push("suspend");
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
  }

 private:
  void Push(std::string e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::move(e));
  }
  std::mutex m_lock;
  std::vector<std::string> m_events;
};

class CExceptionRecorder : public CUsbExceptionEventObserver {
 public:
  void OnUsbException(COSUsbDevice*, uint32_t* status) override { last.store(*status); }
  std::atomic<uint32_t> last{0};
};

class S3C2410Controller : public simtest::BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    m_os = std::make_unique<COSUsbDevice>(0);
    uint32_t status = 0;
    m_controller = std::make_unique<CS3C2410Controller>(m_os.get(), &m_exceptions, &status);
    m_control = m_controller->CreateControlEndpoint(&m_ep0, &status);
    m_bulkIn = m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointBulkIn, &m_class, &status);
    m_bulkOut = m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointBulkOut, &m_class, &status);
    m_interruptIn =
        m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointInterruptIn, &m_class, &status);
    ASSERT_EQ(status, 0u);
    m_ep0.onSetup = [this](const SUsbSetupPacket& setup, uint32_t* s) { Answer(setup, s); };
    m_controller->Enable(&m_device, &status);
    m_controller->EnableEventDispatching(&status);
    ASSERT_EQ(status, 0u);
    m_host = std::make_unique<CHost>(board().usb());
    board().usb().bus_reset();
    ASSERT_TRUE(WaitFor([&] { return !m_device.Events().empty(); }));
  }

  void TearDown() override {
    uint32_t status = 0;
    m_controller->DisableEventDispatching(&status);
    m_controller->Disable(&status);
    for (CUsbControllerEndpoint* e : {m_control, m_bulkIn, m_bulkOut, m_interruptIn}) {
      m_controller->DestroyEndpoint(e);
    }
    m_controller.reset();
    m_os.reset();
    BoardTest::TearDown();
  }

  // A small device on endpoint 0: SET_ADDRESS, SET_CONFIGURATION and a
  // failing vendor request; everything else is refused.
  void Answer(const SUsbSetupPacket& setup, uint32_t* status) {
    m_inHandler.store(m_controller->IsHandlerThread());
    if (setup.bRequest == 5) {
      m_controller->SetAddress(setup.wValue);
      m_control->CompleteStatusStage(status);
    } else if (setup.bRequest == 9) {
      m_controller->SetConfiguration(static_cast<uint8_t>(setup.wValue), status);
      m_control->CompleteStatusStage(status);
    } else if (setup.bRequest == 0x42) {
      if (m_holdSetup) {
        m_entered.post();
        m_release.wait();
        plat::delay(5);
        m_left.store(true);
      } else {
        *status = kMxDriverFault;
      }
    } else {
      m_control->Halt(status);
    }
  }

  // A request without data stage; answers the status stage's handshake.
  H NoDataRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index = 0) {
    if (m_host->Setup(Request(type, request, value, index, 0)) != H::kAck) return H::kNoResponse;
    H h = H::kNak;
    WaitFor([&] {
      h = m_host->In(0).handshake;
      return h != H::kNak;
    });
    return h;
  }
  H OutUntilTaken(uint8_t ep, const std::vector<uint8_t>& data) {
    H h = H::kNak;
    WaitFor([&] {
      h = m_host->Out(ep, data);
      return h != H::kNak;
    });
    return h;
  }
  // True once the firmware has left the controller's registers alone for
  // 100 ms; false if no such quiet spell came within about 3 s.
  bool Settles() {
    for (int i = 0; i < 30; ++i) {
      const uint64_t seen = board().usb().activity();
      if (!board().usb().wait_activity(
              seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
        return true;
      }
    }
    return false;
  }
  void Configure(uint8_t value) {
    ASSERT_EQ(NoDataRequest(0x00, 9, value), H::kAck);
    ASSERT_TRUE(WaitFor([&] { return m_controller->GetConfiguration() == value; }));
  }

  std::unique_ptr<COSUsbDevice> m_os;
  CExceptionRecorder m_exceptions;
  CDeviceRecorder m_device;
  CRecordingObserver m_ep0;
  CRecordingObserver m_class;
  std::unique_ptr<CS3C2410Controller> m_controller;
  CUsbControllerEndpoint* m_control = nullptr;
  CUsbControllerEndpoint* m_bulkIn = nullptr;
  CUsbControllerEndpoint* m_bulkOut = nullptr;
  CUsbControllerEndpoint* m_interruptIn = nullptr;
  std::unique_ptr<CHost> m_host;
  std::atomic<bool> m_inHandler{false};
  bool m_holdSetup = false;
  plat::Semaphore m_entered;
  plat::Semaphore m_release;
  std::atomic<bool> m_left{false};
  CWatchdog m_watchdog{std::chrono::seconds(60), "S3C2410Controller"};
};

TEST_F(S3C2410Controller, RegistryQueriesBeforeAnyConfiguration) {
  EXPECT_TRUE(m_controller->IsConfigurationValid(0));
  EXPECT_TRUE(m_controller->IsConfigurationValid(1));
  EXPECT_FALSE(m_controller->IsConfigurationValid(2));
  EXPECT_TRUE(m_controller->IsInterfaceValid(1, 0, 0));
  EXPECT_FALSE(m_controller->IsInterfaceValid(1, 0, 1));
  EXPECT_EQ(m_controller->GetAlternateSetting(0), 0xFF);
  EXPECT_FALSE(m_controller->IsInterfaceActive(0));
  EXPECT_EQ(m_controller->GetSpeed(), kUsbFullSpeed);
  uint32_t status = 0;
  m_controller->StallEndpoint(0x81, &status);
  EXPECT_EQ(status, kMxUsbEndpointNotFound) << "not active before SET_CONFIGURATION";
}

TEST_F(S3C2410Controller, SetConfigurationActivatesItsEndpointsInKindOrder) {
  Configure(1);
  EXPECT_EQ(m_device.Events().back(), "configuration 1");
  ASSERT_EQ(m_controller->GetActiveCount(), 4u);
  EXPECT_EQ(m_controller->GetActive(0), m_bulkOut);
  EXPECT_EQ(m_controller->GetActive(1), m_bulkIn);
  EXPECT_EQ(m_controller->GetActive(2), m_interruptIn);
  EXPECT_EQ(m_controller->GetActive(3), m_control);
  EXPECT_EQ(m_controller->GetAlternateSetting(0), 0);
  EXPECT_TRUE(m_inHandler.load()) << "requests run in the handler thread";
  EXPECT_FALSE(m_controller->IsHandlerThread());

  uint32_t status = 0;
  m_controller->StallEndpoint(0x81, &status);
  EXPECT_TRUE(m_controller->IsEndpointStalled(0x81, &status));
  EXPECT_EQ(m_host->In(1).handshake, H::kStall);
  m_controller->ClearEndpointStall(0x81, &status);
  EXPECT_FALSE(m_controller->IsEndpointStalled(0x81, &status));
  EXPECT_EQ(status, 0u);
}

// Setting the current configuration again leaves it first: a running
// transfer ends with result 3 and the class hears the change again.
TEST_F(S3C2410Controller, SetConfigurationAgainRestartsTheEndpoints) {
  Configure(1);
  uint32_t status = 0;
  m_controller->DisableEventDispatching(&status);
  auto chain = Chunk(Pattern(200));
  m_bulkIn->StartTransmit(chain.get(), &status);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(NoDataRequest(0x00, 9, 1), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_device.Events().size() >= 3; }));
  auto events = m_class.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, kUsbResultAborted);
  EXPECT_EQ(m_device.Events().back(), "configuration 1");
  EXPECT_EQ(m_controller->GetActiveCount(), 4u);
  EXPECT_FALSE(m_controller->IsEndpointStalled(0x81, &status));
}

TEST_F(S3C2410Controller, SetConfigurationZeroStallsTheBulkEndpoints) {
  Configure(1);
  ASSERT_EQ(NoDataRequest(0x00, 9, 0), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_device.Events().back() == "configuration 0"; }));
  EXPECT_EQ(m_controller->GetConfiguration(), 0);
  EXPECT_EQ(m_controller->GetActiveCount(), 1u);
  EXPECT_EQ(m_host->In(1).handshake, H::kStall);
  EXPECT_EQ(m_host->Out(2, Pattern(3)), H::kStall);
}

// A bus reset returns the device to the Default state (USB 2.0 §9.1.1.3):
// no configuration, address 0, and enumeration starts over.
TEST_F(S3C2410Controller, BusResetDeconfiguresAndReturnsToAddressZero) {
  ASSERT_EQ(NoDataRequest(0x00, 5, 7), H::kAck);
  ASSERT_EQ(board().usb().function_address(), 7);
  m_host->address = 7;
  Configure(1);
  auto events = m_device.Events().size();
  board().usb().bus_reset();
  ASSERT_TRUE(WaitFor([&] { return m_device.Events().size() > events; }));
  EXPECT_EQ(m_device.Events().back(), "reset");
  EXPECT_EQ(m_controller->GetConfiguration(), 0);
  EXPECT_EQ(m_controller->GetActiveCount(), 1u);
  EXPECT_EQ(board().usb().function_address(), 0);
  m_host->address = 0;
  EXPECT_EQ(m_host->In(1).handshake, H::kStall);
  Configure(1);
  m_host->ResetToggle(2);
  auto chain = Room(4);
  uint32_t status = 0;
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(chain.get(), &status);
  m_controller->EnableEventDispatching(&status);
  EXPECT_EQ(OutUntilTaken(2, Pattern(4)), H::kAck);
  EXPECT_TRUE(WaitFor([&] { return m_class.Count() == 1; }));
}

TEST_F(S3C2410Controller, OnePassReportsSuspendBeforeReset) {
  uint32_t status = 0;
  m_controller->DisableEventDispatching(&status);
  const size_t before = m_device.Events().size();
  board().usb().suspend();
  board().usb().bus_reset();
  m_controller->EnableEventDispatching(&status);
  ASSERT_TRUE(WaitFor([&] { return m_device.Events().size() >= before + 2; }));
  const auto events = m_device.Events();
  EXPECT_EQ(events[before], "suspend");
  EXPECT_EQ(events[before + 1], "reset");
}

// A reception armed while the rest of a packet waits in the FIFO (no
// interrupt will announce it) gets its service pass from the re-wake.
TEST_F(S3C2410Controller, ReceptionArmedOnWaitingDataIsServedWithoutAnInterrupt) {
  Configure(1);
  uint32_t status = 0;
  auto first = Room(12);
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(first.get(), &status);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(OutUntilTaken(2, Pattern(64)), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_class.Count() == 1; }));
  m_class.Take();

  auto second = Room(64);
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(second.get(), &status);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(OutUntilTaken(2, Pattern(12, 64)), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_class.Count() == 1; }));
  EXPECT_EQ(Bytes(*second, 64), Pattern(64, 12));
}

// The class arms its next reception from the completion of the last one,
// inside the service pass, often on bytes the FIFO holds already: a packet
// taken in sixteen receptions, each armed by its predecessor's completion,
// is taken whole although only the packet's arrival raised an interrupt.
TEST_F(S3C2410Controller, ReceptionsArmedInsideThePassOnWaitingDataAreAllServed) {
  Configure(1);
  std::vector<std::unique_ptr<CMessageChunk>> parts;
  for (int i = 0; i < 16; ++i) parts.push_back(Room(4));
  size_t armed = 1;  // the handler thread's only
  m_class.onReceive = [&](uint32_t* status) {
    if (armed < parts.size()) m_bulkOut->StartReceive(parts[armed++].get(), status);
  };
  uint32_t status = 0;
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(parts[0].get(), &status);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(OutUntilTaken(2, Pattern(64)), H::kAck);
  const bool all = WaitFor([&] { return m_class.Count() == 16; });
  // The hook and a reception still armed go before anything may return:
  // they refer to this scope.
  m_controller->DisableEventDispatching(&status);
  m_class.onReceive = nullptr;
  uint32_t left = 0;
  m_bulkOut->AbortTransfer(&left, &status);
  ASSERT_TRUE(all) << m_class.Count() << " of 16";
  for (const SEvent& e : m_class.Take()) {
    EXPECT_EQ(e.result, kUsbResultCompleted);
    EXPECT_EQ(e.count, 4u);
  }
  for (uint8_t i = 0; i < 16; ++i) {
    EXPECT_EQ(Bytes(*parts[i], 4), Pattern(4, static_cast<uint8_t>(4 * i))) << "part " << +i;
  }
  m_controller->EnableEventDispatching(&status);
}

// A reception armed on waiting data and aborted before its pass leaves no
// work behind: the handler thread goes quiet (no pass after pass touching
// the controller), and the next reception takes the next packet.
TEST_F(S3C2410Controller, ReceptionAbortedBeforeItsPassLeavesTheHandlerIdle) {
  Configure(1);
  ASSERT_EQ(OutUntilTaken(2, Pattern(8)), H::kAck);
  uint32_t status = 0;
  auto aborted = Room(4);
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(aborted.get(), &status);
  uint32_t count = 0;
  m_bulkOut->AbortTransfer(&count, &status);
  EXPECT_EQ(count, 4u);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(status, 0u);
  // A pass may still be under way; then the controller is left alone.
  EXPECT_TRUE(Settles()) << "the handler thread keeps touching the controller";

  auto next = Room(8);
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->StartReceive(next.get(), &status);
  m_controller->EnableEventDispatching(&status);
  ASSERT_EQ(OutUntilTaken(2, Pattern(8, 100)), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_class.Count() == 1; }));
  EXPECT_EQ(Bytes(*next, 8), Pattern(8, 100));
}

// The engine's threads may touch endpoints only when no service pass runs:
// stopping dispatching from another thread waits for the pass in progress.
TEST_F(S3C2410Controller, DisablingDispatchingWaitsForTheRunningPass) {
  m_holdSetup = true;
  ASSERT_EQ(m_host->Setup(Request(0x40, 0x42, 0, 0, 0)), H::kAck);
  ASSERT_TRUE(m_entered.timed_wait(simtest::within_seconds(10)));
  // On manual ticks the held pass ends 5 ticks after its release; the
  // stopper, a kernel thread, is settled once it waits for the pass.
  plat::test_clock::ManualTicks ticks;
  std::atomic<bool> passEndedFirst{false};
  {
    nvtest::SteppedCall stopper(
        [&] {
          uint32_t status = 0;
          m_controller->DisableEventDispatching(&status);
          passEndedFirst.store(m_left.load());
        },
        "stopper");
    EXPECT_TRUE(plat::test_clock::settle());
    EXPECT_FALSE(stopper.finished()) << "returned while the pass runs";
    m_release.post();
    EXPECT_TRUE(plat::test_clock::step(4));
    EXPECT_FALSE(stopper.finished()) << "returned before the pass ended";
    EXPECT_TRUE(plat::test_clock::step(1));
    EXPECT_TRUE(stopper.finished()) << "not returned when the pass ended";
    ASSERT_TRUE(stopper.StepToEnd(100));
  }
  EXPECT_TRUE(passEndedFirst.load());
  EXPECT_FALSE(m_controller->IsEventDispatchingEnabled());
}

TEST_F(S3C2410Controller, FailureOfAPassGoesToTheExceptionObserver) {
  ASSERT_EQ(m_host->Setup(Request(0x40, 0x42, 0, 0, 0)), H::kAck);
  ASSERT_TRUE(WaitFor([&] { return m_exceptions.last.load() != 0; }));
  EXPECT_EQ(m_exceptions.last.load(), kMxDriverFault);
  // The next pass runs again.
  ASSERT_EQ(NoDataRequest(0x00, 5, 3), H::kAck);
}

std::string g_dump;
void CaptureDump(const char* text) { g_dump += text; }

TEST(S3C2410RegisterDump, PrintsElevenRegistersOnTwoLinesThenTheSpecialOnes) {
  uint32_t frame[CS3C2410Controller::kFrameWords];
  for (uint32_t i = 0; i < CS3C2410Controller::kFrameWords; ++i) frame[i] = 0x1000 + i;
  g_dump.clear();
  UsbSetLogSink(CaptureDump);
  CS3C2410Controller::DumpRegisters(frame);
  UsbSetLogSink(nullptr);
  EXPECT_NE(g_dump.find("Registers:\nR0: 00001000 00001001 00001002 00001003 00001004 00001005 \n"
                        "R6: 00001006 00001007 00001008 00001009 0000100A \n"),
            std::string::npos)
      << g_dump;
  EXPECT_NE(g_dump.find("FP: 0000100B, SP: 0000100D, LR: 0000100E, PC: 0000100F, PSR: 00001010\n"),
            std::string::npos);
  EXPECT_EQ(g_dump.find(" >`)  \n"), 7u);
}

}  // namespace
