// Tests of the exception family: messages, classification and the class
// tree that the acquisition's handlers rely on.
#include <gtest/gtest.h>

#include <string>

#include "Host/CAcqException.h"
#include "dsp/CCOFFParserException.h"
#include "dsp/CDSPIFException.h"
#include "parameters/eError.h"

namespace {

using namespace NV3318;

// Checks the text, the error or abort classification and the catch behaviour of the acquisition
// and DSP exceptions. Objects are first built and queried directly, then thrown to see which
// base-class handler takes them. The numeric code given to CAcqError must come back as the
// matching error constant.
TEST(AcqExceptions, MessagesAndClassification) {
  const CAcqError plain(47);
  EXPECT_STREQ("HostAcq encountered an error.\n", plain.what());
  EXPECT_TRUE(plain.IsError());
  EXPECT_FALSE(plain.IsAbort());
  EXPECT_EQ(kErrorNotAllowed, plain.GetCode());

  // The location is placed before the closing full stop and newline.
  const CAcqError located("src/Host/CNV3318HostAcquisition:320", 39);
  EXPECT_STREQ("HostAcq encountered an error at: src/Host/CNV3318HostAcquisition:320.\n",
               located.what());
  EXPECT_EQ(kErrorDspReplyId, located.GetCode());

  plat::Semaphore completion;
  const CAbortException abort(&completion);
  EXPECT_STREQ("HostAcq was asked to abort.\n", abort.what());
  EXPECT_FALSE(abort.IsError());
  EXPECT_TRUE(abort.IsAbort());
  // The exception must hand back the caller's own semaphore, hence the comparison of addresses.
  EXPECT_EQ(&completion, abort.GetCompletionSemaphore());

  const CFatalAcqException fatal("src/Host/CNV3318HostAcquisition:1922");
  EXPECT_STREQ("HostAcq fatal exception at: src/Host/CNV3318HostAcquisition:1922.\n", fatal.what());
}

// A handler for CAcqException must not catch a fatal exception.
TEST(AcqExceptions, FatalIsNotAnAcquisitionException) {
  bool caughtAsAcq = false;
  bool caughtAsBase = false;
  try {
    try {
      // If this type derived from CAcqException, the inner handler would take it and the outer one
      // would never run, so both flags would be wrong.
      throw CFatalAcqException("x:1");
    } catch (const CAcqException&) {
      caughtAsAcq = true;
    }
  } catch (const CNV3318Exception&) {
    caughtAsBase = true;
  }
  EXPECT_FALSE(caughtAsAcq);
  EXPECT_TRUE(caughtAsBase);

  try {
    // An abort, unlike a fatal exception, does reach the CAcqException handler, where IsAbort()
    // tells it from an error.
    throw CAbortException(nullptr);
  } catch (const CAcqException& e) {
    EXPECT_TRUE(e.IsAbort());
  }
}

TEST(DspExceptions, FixedMessagesAndCommonBase) {
  EXPECT_STREQ("The DSP Interface has received an unforeseen event.\n", CDSPIFException().what());
  EXPECT_STREQ("The DSP Interface has been asked to perform an operation while not booted.\n",
               CDSPNotBootedException().what());
  try {
    // The parser's text comes back unchanged, with no newline added; a type outside the
    // CNV3318Exception tree would escape this handler and fail the test.
    throw CCOFFParserException("Cannot open the file.");
  } catch (const CNV3318Exception& e) {
    EXPECT_STREQ("Cannot open the file.", e.what());
  }
}

}  // namespace
