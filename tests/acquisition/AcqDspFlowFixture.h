// AcqDspFlowFixture.h - test support: the acquisition's flows run in the
// test's own thread against the simulated DSP program booted from the
// build's program file, at the known field, with one test probe selected
// (the flows' peripherals are OneProbe).
//
// SetUpAt builds the tree with the known-field settings, the probe at the
// given channel and the selection of that one probe; Boot does what the
// system flow does at a (re)start: load, SYSTEM_READY, a fresh heartbeat
// check, the status word.
//
// Threads: the test's thread, the kernel's interrupt delivery thread and the
// DSP program's thread. Depends on: DspBoardTest, CTestProbe, OneProbe,
// AcqKnownField, the acquisition's flows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "AcqBoardTest.h"
#include "AcqKnownField.h"
#include "CTestProbe.h"
#include "DspBoardTest.h"
#include "Host/acquisition/AcquisitionFlows.h"
#include "Host/acquisition/CEventRegister.h"
#include "OneProbePeripherals.h"
#include "VocabularyTree.h"
#include "dsp/CNV3318DSP.h"
#include "dsp/DSPMessage.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/Units.h"
#include "platform/devices.h"
#include "sim/SimulatedDsp.h"

namespace acqtest {

class AcqDspFlowTest : public AcqBoardTest {
 protected:
  // Call from the derived SetUp (ASSERT_NO_FATAL_FAILURE).
  void SetUpAt(const NV3318::CNV3318Channel& probeChannel) {
    using namespace NV3318;
    ASSERT_NO_FATAL_FAILURE(BootAcquisitionBoard());
    SetKnownFieldSettings();

    m_probe = std::make_shared<dsptest::CTestProbe>(probeChannel);
    m_probe->gyroRatio = kProtonRatio;
    m_probe->minFreq = 2e6;
    m_probe->maxFreq = 130e6;
    sPwPhysicalInformation& record = m_probe->AddRecord();
    record.MinFreq = 2e6;
    record.MaxFreq = 130e6;
    record.GyroRatio = kProtonRatio;
    record.TuningCurve = {100, 200, 300};
    record.NoiseLevelCurve = {7};
    ASSERT_EQ(0, PublishSelectedProbe(m_probe.get()));
    m_peripherals = std::make_unique<OneProbe>(m_probe);
    m_selection.channels = {probeChannel};
    m_selection.channelClass = kChannelClassOneProbe;

    board().dsp().set_field(kField);
    board().dsp().set_gyro_ratio(kProtonRatio);
    board().dsp().set_noise(kNoiseHz);
    ResetDspHeartbeatCheck();
  }

  void TearDown() override {
    using namespace NV3318;
    CNV3318DSP::ReleaseLock();
    PublishSelectedProbe(nullptr);
    m_probe->ClearRecords();
    EndAcquisitionBoard();
  }

  // The system flow's boot: load, SYSTEM_READY (waited for up to the test's
  // bound: a sanitized build boots slower than the flow's own budget), a
  // fresh heartbeat check, the status word.
  void Boot() {
    using namespace NV3318;
    ASSERT_EQ(0, CNV3318DSP::LoadDSPCode());
    ASSERT_EQ(kEventDspInterrupt, CEventRegister::WaitForEvent(kSourceDspInterrupt, 10000, 0));
    uint32_t status = 0;
    ASSERT_EQ(0u, CNV3318DSP::Receive(SYSTEM_READY, status));
    ResetDspHeartbeatCheck();
    ProcessDSPStatus(status);
  }

  std::shared_ptr<dsptest::CTestProbe> m_probe;
  std::unique_ptr<OneProbe> m_peripherals;
  NV3318::sAcqSelection m_selection;
};

}  // namespace acqtest
