// AcqBoardTest.h - test support: the simulated DSP board as the acquisition's
// tests start and end it.
//
// BootAcquisitionBoard runs the board fixture's set-up, makes the
// acquisition's event sources (made once, they live until exit, so they are
// not counted among the devices a test leaves open) with empty mailboxes,
// writes the build's DSP program file and binds a vocabulary tree.
// EndAcquisitionBoard drops the tree, empties the mailboxes and runs the
// board fixture's tear-down.
//
// Threads: the test's thread. Depends on: DspBoardTest, VocabularyTree, the
// acquisition's event sources, the bound nodes.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "DspBoardTest.h"
#include "Host/acquisition/CEventRegister.h"
#include "VocabularyTree.h"
#include "parameters/BoundParameterNodes.h"
#include "platform/devices.h"

namespace acqtest {

class AcqBoardTest : public dsptest::DspBoardTest {
 protected:
  // Call from the derived SetUp (ASSERT_NO_FATAL_FAILURE).
  void BootAcquisitionBoard() {
    using namespace NV3318;
    dsptest::DspBoardTest::SetUp();
    const size_t open = plat::dev_open_count();
    AcqEventSources();
    m_open_before += plat::dev_open_count() - open;
    AcqEventSources().abortMailBox.Discard();
    AcqEventSources().messageMailBox.Discard();
    WriteProgram(dsptest::ReadProgramFile(NV_DSP_PROGRAM_FILE));
    m_tree = std::make_unique<nvtest::ScopedVocabularyTree>();
    ASSERT_EQ(0, BindParameterNodes());
  }

  void EndAcquisitionBoard() {
    using namespace NV3318;
    m_tree.reset();
    AcqEventSources().abortMailBox.Discard();
    AcqEventSources().messageMailBox.Discard();
    dsptest::DspBoardTest::TearDown();
  }

  std::unique_ptr<nvtest::ScopedVocabularyTree> m_tree;
};

}  // namespace acqtest
