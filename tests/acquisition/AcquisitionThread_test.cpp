// The acquisition thread itself: started on the simulated board with the
// build's DSP program and a proton probe on the peripheral bus (channel
// 1/1), INITiate at 1.5 T (AUTO search without the Hall sensor, IMMediate
// trigger, count 1) hands the reader one result of the field within the
// noise, and the trigger system returns to idle.
//
// Threads: see AcqThreadFixture.h.
#include <gtest/gtest.h>

#include "AcqThreadFixture.h"
#include "TestWatchdog.h"

namespace {

using namespace NV3318;

using AcquisitionThread = acqtest::AcqThreadTest;

TEST_F(AcquisitionThread, InitiateImmediateMeasuresTheField) {
  CWatchdog watchdog(std::chrono::seconds(60));
  StartAcquisition();
  ASSERT_EQ(0u, Initiate());
  // While initiated, the reader waits for the sequence's record.
  ExpectOneResultOfTheField();
  EXPECT_EQ(0u, CNV3318HostAcquisition::LastAcquisitionError());
  // Count 1 and not continuous: the trigger system goes idle.
  WaitIdle();
}

}  // namespace
