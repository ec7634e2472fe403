// Tests of the standard device requests (USB 2.0 §9.4) on the S3C2410
// controller with the interrupt thread, played by a host on the simulated
// bus: the STALL matrix, descriptor reads in packets, the halt feature and
// GET_STATUS, SET_ADDRESS taking effect after its status stage.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestWatchdog.h"
#include "UsbDescriptorBuild.h"
#include "UsbTestSupport.h"
#include "engine/os/COSUsbDevice.h"
#include "engine/usb/stack/CS3C2410Controller.h"
#include "engine/usb/stack/CUsbStandardRequestManager.h"

namespace {

using namespace usbtest;
using H = sim::UsbHandshake;

// Endpoint 0's observer as the device manager routes it: standard requests
// to the request manager, everything else refused.
class CRouter : public CUsbEndpointEventObserver, public CUsbDeviceEventObserver {
 public:
  CUsbStandardRequestManager* requests = nullptr;
  CUsbControllerEndpoint* control = nullptr;

  // Standard requests go to the request manager. Class, vendor and reserved types halt endpoint 0,
  // which the host sees as a STALL. The VendorRequest row (type 0x40) takes this branch, so its
  // expected STALL comes from here and not from the request manager.
  void OnSetup(const SUsbSetupPacket& setup, uint32_t* status) override {
    if ((setup.bmRequestType & kUsbRequestTypeMask) == kUsbRequestTypeStandard) {
      requests->HandleRequest(setup, status);
    } else {
      control->Halt(status);
    }
  }
  // A completion is forwarded only while the manager has a request under way. Any other completion
  // on endpoint 0 is dropped, so the manager is never handed the end of a transfer it is not
  // waiting for.
  void OnReceiveComplete(uint32_t, uint32_t r, uint32_t n, uint32_t* status) override {
    if (requests->IsRequestInProgress()) requests->OnReceiveComplete(r, n, status);
  }
  void OnTransmitComplete(uint32_t, uint32_t r, uint32_t n, uint32_t* status) override {
    if (requests->IsRequestInProgress()) requests->OnTransmitComplete(r, n, status);
  }
  void OnConfigurationChanged(uint8_t, uint32_t*) override {}
  void OnInterfaceChanged(uint8_t, uint8_t, uint8_t, uint32_t*) override {}
  void OnDisconnect(uint32_t*) override {}
  void OnBusReset(uint32_t*) override {}
  void OnSuspend(uint32_t*) override {}
};

class CNoExceptions : public CUsbExceptionEventObserver {
 public:
  void OnUsbException(COSUsbDevice*, uint32_t* status) override {
    ADD_FAILURE() << "USB exception " << std::hex << *status;
  }
};

// What a control transfer ended with: a STALL, or the data and an ACKed
// status stage.
struct SOutcome {
  bool stalled = false;
  std::vector<uint8_t> data;
  // Sizes of the IN packets of the data stage, in order of arrival. A closing zero-length packet
  // is recorded as 0. Both vectors stay empty for a request without a data stage.
  std::vector<size_t> packets;
};

class StandardRequests : public simtest::BoardTest {
 protected:
  // Builds the device side from the bottom up: controller, endpoints, descriptors, request
  // manager, router, and the host last. One status variable passes through every step and is
  // asserted once at the end.
  void SetUp() override {
    BoardTest::SetUp();
    m_os = std::make_unique<COSUsbDevice>(0);
    uint32_t status = 0;
    m_controller = std::make_unique<CS3C2410Controller>(m_os.get(), &m_exceptions, &status);
    m_control = m_controller->CreateControlEndpoint(&m_router, &status);
    m_bulkIn = m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointBulkIn, &m_class, &status);
    m_bulkOut = m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointBulkOut, &m_class, &status);
    m_interruptIn =
        m_controller->CreateEndpoint(1, 0, 0, kUsbEndpointInterruptIn, &m_class, &status);
    m_descriptors = std::make_unique<CUsbDescriptorSet>(&status);
    SDescriptorSettings settings;
    // The ProductString row depends on this text: three characters at two bytes each plus the
    // two-byte header give a length byte of 0x08.
    settings.productText = "abc";
    BuildInterface(*m_descriptors, settings, &status);
    BuildDevice(*m_descriptors, settings, &status);
    m_requests =
        std::make_unique<CUsbStandardRequestManager>(m_controller.get(), m_control, &status);
    m_requests->Initialize(m_descriptors.get(), &status);
    // The DeviceStatus row expects 0x01 in its first byte because of this setting; bit 0 of the
    // device status reports self-power.
    m_requests->SetPowerSource(kUsbSelfPowered, &status);
    // Both pointers must be set before the controller is enabled and dispatching starts, since
    // OnSetup uses them without a null check.
    m_router.requests = m_requests.get();
    m_router.control = m_control;
    m_controller->Enable(&m_router, &status);
    m_controller->EnableEventDispatching(&status);
    ASSERT_EQ(status, 0u);
    m_host = std::make_unique<CHost>(board().usb());
    board().usb().bus_reset();
  }

  // Dispatching stops first, so that no event reaches the router while its parts are taken down.
  // The endpoints go back to the controller that created them before it is destroyed, and the
  // controller goes before the COSUsbDevice it was built on.
  void TearDown() override {
    uint32_t status = 0;
    m_controller->DisableEventDispatching(&status);
    m_controller->Disable(&status);
    m_requests->Release();
    for (CUsbControllerEndpoint* e : {m_control, m_bulkIn, m_bulkOut, m_interruptIn}) {
      m_controller->DestroyEndpoint(e);
    }
    m_controller.reset();
    m_os.reset();
    BoardTest::TearDown();
  }

  // Polls endpoint 0 with IN tokens for as long as the device answers NAK, because the reply is
  // prepared on the interrupt thread and may not be ready at the first try. The last answer is
  // left in result; if the wait gives up, the returned handshake is still kNak.
  H InUntilAnswered(sim::UsbInResult* result) {
    WaitFor([&] {
      *result = m_host->In(0);
      return result->handshake != H::kNak;
    });
    return result->handshake;
  }

  // Plays one whole control transfer as the host. SETUP must be ACKed even for a request the
  // device refuses, as the refusal shows only in the following stage. Requests that send data to
  // the device are not supported: with bit 7 clear, wLength must be 0, since no OUT data stage is
  // played.
  SOutcome Control(const std::array<uint8_t, 8>& request) {
    SOutcome outcome;
    EXPECT_EQ(m_host->Setup(request), H::kAck);
    const SUsbSetupPacket setup = UsbSetupFromWire(request.data());
    sim::UsbInResult r;
    // Without a data stage the status stage is an IN, which succeeds with a zero-length packet. A
    // read with wLength 0 takes this path too, whatever its direction bit says.
    if ((setup.bmRequestType & 0x80) == 0 || setup.wLength == 0) {
      outcome.stalled = InUntilAnswered(&r) == H::kStall;
      EXPECT_TRUE(outcome.stalled || r.data.empty());
      return outcome;
    }
    for (;;) {
      if (InUntilAnswered(&r) == H::kStall) {
        outcome.stalled = true;
        return outcome;
      }
      EXPECT_EQ(r.handshake, H::kAck);
      if (r.handshake != H::kAck) return outcome;
      outcome.packets.push_back(r.data.size());
      outcome.data.insert(outcome.data.end(), r.data.begin(), r.data.end());
      // A packet shorter than 8 bytes or reaching wLength ends the data stage. The 18-byte device
      // descriptor read with length 64 arrives as 8, 8, 2 and ends on the 2. The 8-byte product
      // string read with length 255 fills its packet without reaching 255, so the loop asks once
      // more and expects a zero-length packet.
      if (r.data.size() < 8 || outcome.data.size() >= setup.wLength) break;
    }
    EXPECT_EQ(m_host->Out(0, {}), H::kAck) << "status stage";
    // The manager finishes the request on the interrupt thread after the host's OUT has been
    // ACKed. Waiting here keeps the next SETUP from overlapping a request still in progress.
    EXPECT_TRUE(WaitFor([&] { return !m_requests->IsRequestInProgress(); }));
    return outcome;
  }
  void Configure() { ASSERT_FALSE(Control(Request(0x00, 9, 1, 0, 0)).stalled); }

  std::unique_ptr<COSUsbDevice> m_os;
  // The controller holds pointers to these three observers, so they are declared before it and
  // outlive it.
  CNoExceptions m_exceptions;
  CRouter m_router;
  CRecordingObserver m_class;
  std::unique_ptr<CS3C2410Controller> m_controller;
  CUsbControllerEndpoint* m_control = nullptr;
  CUsbControllerEndpoint* m_bulkIn = nullptr;
  CUsbControllerEndpoint* m_bulkOut = nullptr;
  CUsbControllerEndpoint* m_interruptIn = nullptr;
  std::unique_ptr<CUsbDescriptorSet> m_descriptors;
  std::unique_ptr<CUsbStandardRequestManager> m_requests;
  std::unique_ptr<CHost> m_host;
  // Each test runs on a fresh fixture, so the 60 seconds count per test and not for the whole
  // suite.
  CWatchdog m_watchdog{std::chrono::seconds(60), "StandardRequests"};
};

struct SRequestCase {
  // Becomes the test's name suffix, so it must be unique and contain only letters, digits and
  // underscores.
  const char* name;
  bool configured;
  std::array<uint8_t, 8> request;
  bool stall;
  // Not compared when stall is true.
  std::vector<uint8_t> data;  // expected data (control reads)
};

// The first n bytes of v, or all of v when it is shorter.
std::vector<uint8_t> Head(const std::vector<uint8_t>& v, size_t n) {
  return std::vector<uint8_t>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

class StandardRequestMatrix : public StandardRequests,
                              public ::testing::WithParamInterface<SRequestCase> {};

TEST_P(StandardRequestMatrix, AnswersOrStalls) {
  const SRequestCase& c = GetParam();
  if (c.configured) Configure();
  const SOutcome outcome = Control(c.request);
  EXPECT_EQ(outcome.stalled, c.stall);
  if (!c.stall) {
    EXPECT_EQ(outcome.data, c.data);
  }
  // Endpoint 0 serves the next request whatever happened.
  EXPECT_EQ(Control(Request(0x80, 8, 0, 0, 1)).data.size(), 1u);
}

// Request takes bmRequestType, bRequest, wValue, wIndex and wLength. For descriptor reads the high
// byte of wValue is the type and the low byte the index, so 0x0303 is string 3. The language in
// wIndex matters for that string (0x0407 stalls) but not for string 0, which is answered even with
// 0x1234. Address 128 stalls because USB addresses have seven bits.
INSTANTIATE_TEST_SUITE_P(
    Requests, StandardRequestMatrix,
    ::testing::Values(
        SRequestCase{"DeviceDescriptor", false, Request(0x80, 6, 0x0100, 0, 64), false,
                     GoldenDevice()},
        SRequestCase{
            "DeviceDescriptorIndexNotZero", false, Request(0x80, 6, 0x0101, 0, 64), true, {}},
        SRequestCase{"ConfigurationHeader", false, Request(0x80, 6, 0x0200, 0, 9), false,
                     Head(GoldenConfiguration(), 9)},
        SRequestCase{"ConfigurationBlock", false, Request(0x80, 6, 0x0200, 0, 255), false,
                     GoldenConfiguration()},
        SRequestCase{"ConfigurationIndexOne", false, Request(0x80, 6, 0x0201, 0, 255), true, {}},
        SRequestCase{"ConfigurationWithIndex", false, Request(0x80, 6, 0x0200, 1, 255), true, {}},
        SRequestCase{"LanguageList",
                     false,
                     Request(0x80, 6, 0x0300, 0x1234, 255),
                     false,
                     {0x04, 0x03, 0x09, 0x04}},
        SRequestCase{"ProductString",
                     false,
                     Request(0x80, 6, 0x0303, 0x0409, 255),
                     false,
                     {0x08, 0x03, 'a', 0, 'b', 0, 'c', 0}},
        SRequestCase{"StringOtherLanguage", false, Request(0x80, 6, 0x0303, 0x0407, 255), true, {}},
        SRequestCase{"StringAbsent", false, Request(0x80, 6, 0x0309, 0x0409, 255), true, {}},
        SRequestCase{"DeviceQualifier", false, Request(0x80, 6, 0x0600, 0, 10), true, {}},
        SRequestCase{"OtherSpeedConfiguration", false, Request(0x80, 6, 0x0700, 0, 255), true, {}},
        SRequestCase{"DescriptorWithLengthZero", false, Request(0x80, 6, 0x0100, 0, 0), false, {}},
        SRequestCase{"DescriptorTypeOutOfRequest", false, Request(0x00, 6, 0x0100, 0, 0), true, {}},
        SRequestCase{"SetAddress128", false, Request(0x00, 5, 128, 0, 0), true, {}},
        SRequestCase{"SetAddress0", false, Request(0x00, 5, 0, 0, 0), false, {}},
        SRequestCase{"SetAddressWithIndex", false, Request(0x00, 5, 3, 1, 0), true, {}},
        SRequestCase{"DeviceStatus", false, Request(0x80, 0, 0, 0, 2), false, {0x01, 0x00}},
        SRequestCase{"InterfaceStatus", false, Request(0x81, 0, 0, 0, 2), false, {0x00, 0x00}},
        SRequestCase{
            "StatusOfEndpointZero", false, Request(0x82, 0, 0, 0x00, 2), false, {0x00, 0x00}},
        SRequestCase{"StatusOfInactiveEndpoint", false, Request(0x82, 0, 0, 0x81, 2), true, {}},
        SRequestCase{"StatusOfAbsentEndpoint", true, Request(0x82, 0, 0, 0x85, 2), true, {}},
        SRequestCase{"StatusOfOtherRecipient", false, Request(0x83, 0, 0, 0, 2), true, {}},
        SRequestCase{"StatusWithLengthOne", false, Request(0x80, 0, 0, 0, 1), true, {}},
        SRequestCase{"HaltEndpointZero", true, Request(0x02, 3, 0, 0x00, 0), true, {}},
        SRequestCase{"HaltEndpointZeroIn", true, Request(0x02, 3, 0, 0x80, 0), true, {}},
        SRequestCase{"ClearHaltEndpointZero", true, Request(0x02, 1, 0, 0x00, 0), true, {}},
        SRequestCase{"DeviceRemoteWakeup", true, Request(0x00, 3, 1, 0, 0), true, {}},
        SRequestCase{"ClearDeviceFeature", true, Request(0x00, 1, 1, 0, 0), true, {}},
        SRequestCase{"InterfaceFeature", true, Request(0x01, 3, 0, 0, 0), true, {}},
        SRequestCase{"HaltAbsentEndpoint", true, Request(0x02, 3, 0, 0x85, 0), true, {}},
        SRequestCase{"HaltBulkIn", true, Request(0x02, 3, 0, 0x81, 0), false, {}},
        SRequestCase{"ConfigurationBeforeSet", false, Request(0x80, 8, 0, 0, 1), false, {0x00}},
        SRequestCase{"ConfigurationAfterSet", true, Request(0x80, 8, 0, 0, 1), false, {0x01}},
        SRequestCase{"SetConfigurationMasked", false, Request(0x00, 9, 0x11, 0, 0), false, {}},
        SRequestCase{"SetAbsentConfiguration", false, Request(0x00, 9, 2, 0, 0), true, {}},
        SRequestCase{"SetInterfaceUnconfigured", false, Request(0x01, 11, 0, 0, 0), true, {}},
        SRequestCase{"SetInterface", true, Request(0x01, 11, 0, 0, 0), false, {}},
        SRequestCase{"SetAbsentAlternate", true, Request(0x01, 11, 1, 0, 0), true, {}},
        SRequestCase{"GetInterface", true, Request(0x81, 10, 0, 0, 1), false, {0x00}},
        SRequestCase{"GetInterfaceUnconfigured", false, Request(0x81, 10, 0, 0, 1), true, {}},
        SRequestCase{"SetDescriptor", false, Request(0x00, 7, 0x0100, 0, 0), true, {}},
        SRequestCase{"SynchFrame", true, Request(0x82, 12, 0, 0x81, 2), true, {}},
        SRequestCase{"CodeAboveTheTable", false, Request(0x00, 13, 0, 0, 0), true, {}},
        SRequestCase{"ReservedCode", false, Request(0x00, 2, 0, 0, 0), true, {}},
        SRequestCase{"VendorRequest", false, Request(0x40, 1, 0, 0, 0), true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StandardRequests, DeviceDescriptorTravelsInPacketsOfEight) {
  const SOutcome outcome = Control(Request(0x80, 6, 0x0100, 0, 64));
  EXPECT_EQ(outcome.packets, (std::vector<size_t>{8, 8, 2}));
}

// Value 0x11 selects configuration 1, so bit 4 is ignored and not refused, whereas value 2 stalls
// in the matrix. The matrix row sees only the successful status stage; this test also reads the
// resulting configuration.
TEST_F(StandardRequests, SetConfigurationMaskedSelectsConfigurationOne) {
  ASSERT_FALSE(Control(Request(0x00, 9, 0x11, 0, 0)).stalled);
  EXPECT_EQ(m_controller->GetConfiguration(), 1);
}

TEST_F(StandardRequests, HaltFeatureShowsInGetStatusUntilCleared) {
  Configure();
  ASSERT_FALSE(Control(Request(0x02, 3, 0, 0x81, 0)).stalled);
  EXPECT_EQ(Control(Request(0x82, 0, 0, 0x81, 2)).data, (std::vector<uint8_t>{1, 0}));
  // Two INs in a row, since sending one STALL must not by itself release the endpoint.
  EXPECT_EQ(m_host->In(1).handshake, H::kStall);
  EXPECT_EQ(m_host->In(1).handshake, H::kStall) << "the halt lasts until cleared";
  ASSERT_FALSE(Control(Request(0x02, 1, 0, 0x81, 0)).stalled);
  EXPECT_EQ(Control(Request(0x82, 0, 0, 0x81, 2)).data, (std::vector<uint8_t>{0, 0}));
  // NAK shows that the endpoint is working again but has nothing to send.
  EXPECT_EQ(m_host->In(1).handshake, H::kNak);
}

// The host may not clear a halt the interface class holds.
TEST_F(StandardRequests, ClearFeatureOnAClassHaltedEndpointStalls) {
  Configure();
  uint32_t status = 0;
  // Dispatching is held off while the test thread halts the endpoint directly, so the call cannot
  // interleave with event handling. This halt does not come from a SET_FEATURE request, which is
  // what sets it apart from the one in the previous test.
  m_controller->DisableEventDispatching(&status);
  m_bulkOut->Halt(&status);
  m_controller->EnableEventDispatching(&status);
  EXPECT_TRUE(Control(Request(0x02, 1, 0, 0x02, 0)).stalled);
  // The refused clear must leave the halt in place, so the status still reads 1.
  EXPECT_EQ(Control(Request(0x82, 0, 0, 0x02, 2)).data, (std::vector<uint8_t>{1, 0}));
}

// The new address applies after the status stage (USB 2.0 §9.4.6).
TEST_F(StandardRequests, SetAddressTakesEffectAfterItsStatusStage) {
  // The host polls the status stage at its old address. Had the device switched to 9 on the SETUP
  // already, that IN would go unanswered and this transfer would not complete.
  ASSERT_FALSE(Control(Request(0x00, 5, 9, 0, 0)).stalled);
  EXPECT_EQ(board().usb().function_address(), 9);
  // From here on the device answers only at address 9, so the host must follow before its next
  // request.
  m_host->address = 9;
  EXPECT_EQ(Control(Request(0x80, 6, 0x0100, 0, 18)).data, GoldenDevice());
}

}  // namespace
