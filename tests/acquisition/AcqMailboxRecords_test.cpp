// The mailbox records' byte layout and the semaphore handles they carry.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "Host/acquisition/AcqMailboxMessages.h"
#include "Host/acquisition/CSemaphoreTable.h"
#include "ParamNames.h"
#include "TestWatchdog.h"
#include "platform/kernel.h"

namespace {

using NV3318::AbortMsg;
using NV3318::CCompletionPost;
using NV3318::CSemaphoreHandle;
using NV3318::CSemaphoreTable;
using NV3318::PipeMsg;
using NV3318::sMailboxRecord;

// ------------------------------------------------------------ records --

struct sAbortCase {
  // The message and the exact bytes it must occupy in the mailbox, written out by hand so that the
  // layout is not derived from the code under test.
  AbortMsg message;
  std::vector<uint8_t> bytes;
};

// Switches the stream back to decimal at the end, since the hex setting would otherwise stay in
// force for whatever is printed next.
void PrintTo(const sAbortCase& c, std::ostream* os) {
  *os << "code 0x" << std::hex << c.message.code << " completion 0x" << c.message.completion
      << std::dec;
}
class AbortMsgLayout : public ::testing::TestWithParam<sAbortCase> {};

// Encode and Decode are each checked against the same literal bytes. A plain round trip would
// still pass if both used the same wrong byte order.
TEST_P(AbortMsgLayout, EncodesLittleEndianAndDecodesBack) {
  const sAbortCase& c = GetParam();
  // Must be fatal: the local buffer holds eight bytes and Decode reads straight from the case's
  // vector, so a case of another length must not get past this line.
  ASSERT_EQ(c.bytes.size(), sMailboxRecord<AbortMsg>::kBytes);
  uint8_t bytes[8] = {};
  sMailboxRecord<AbortMsg>::Encode(c.message, bytes);
  EXPECT_EQ(c.bytes, std::vector<uint8_t>(bytes, bytes + 8));
  const AbortMsg back = sMailboxRecord<AbortMsg>::Decode(c.bytes.data());
  EXPECT_EQ(c.message.code, back.code);
  EXPECT_EQ(c.message.completion, back.completion);
}

// The lowest byte comes first: 0xF1E2D3C4 is stored as C4 D3 E2 F1. With the top bits set, a byte
// that was sign-extended while the word was put together would change the decoded value.
INSTANTIATE_TEST_SUITE_P(Records, AbortMsgLayout,
                         ::testing::Values(
                             // abort request with a completion handle (slot 3, generation 0x0A0B0C)
                             sAbortCase{{0, 0x0A0B0C03}, {0, 0, 0, 0, 0x03, 0x0C, 0x0B, 0x0A}},
                             // the NMR path broke: code 50, no semaphore
                             sAbortCase{{50, 0}, {50, 0, 0, 0, 0, 0, 0, 0}},
                             // every byte distinct and the top bits set
                             sAbortCase{{0xF1E2D3C4, 0x8899AABB},
                                        {0xC4, 0xD3, 0xE2, 0xF1, 0xBB, 0xAA, 0x99, 0x88}}),
                         nvtest::ByPrintout{});

struct sPipeCase {
  PipeMsg message;
  std::vector<uint8_t> bytes;
};

void PrintTo(const sPipeCase& c, std::ostream* os) {
  *os << "kind " << c.message.kind << " completion 0x" << std::hex << c.message.completion
      << std::dec;
}
class PipeMsgLayout : public ::testing::TestWithParam<sPipeCase> {};

// The same two-way check as for the abort record, on a record of four 32-bit words at offsets 0,
// 4, 8 and 12.
TEST_P(PipeMsgLayout, EncodesLittleEndianAndDecodesBack) {
  const sPipeCase& c = GetParam();
  // Fatal for the same reason as above, here with sixteen bytes.
  ASSERT_EQ(c.bytes.size(), sMailboxRecord<PipeMsg>::kBytes);
  uint8_t bytes[16] = {};
  sMailboxRecord<PipeMsg>::Encode(c.message, bytes);
  EXPECT_EQ(c.bytes, std::vector<uint8_t>(bytes, bytes + 16));
  const PipeMsg back = sMailboxRecord<PipeMsg>::Decode(c.bytes.data());
  EXPECT_EQ(c.message.kind, back.kind);
  EXPECT_EQ(c.message.completion, back.completion);
  EXPECT_EQ(c.message.word8, back.word8);
  EXPECT_EQ(c.message.word12, back.word12);
}

// The last case gives the three words after the kind distinct bytes, so a swap of any two is seen:
// 0x55667788 must start at offset 8 as 88 77 66 55.
INSTANTIATE_TEST_SUITE_P(Records, PipeMsgLayout,
                         ::testing::Values(
                             // initiate with its completion handle
                             sPipeCase{{NV3318::kPipeMsgInitiate, 0x00000201, 0, 0},
                                       {1, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                             // bus trigger, no semaphore
                             sPipeCase{{NV3318::kPipeMsgBusTrigger, 0, 0, 0},
                                       {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                             // the two trailing words keep their places
                             sPipeCase{{7, 0x11223344, 0x55667788, 0x99AABBCC},
                                       {7, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                        0xCC, 0xBB, 0xAA, 0x99}}),
                         nvtest::ByPrintout{});

// ---------------------------------------------------- semaphore table --

class SemaphoreTableTest : public ::testing::Test {
 protected:
  // The table is shared by the whole process, so the count is compared with its value before the
  // test, not with zero.
  void SetUp() override { m_before = CSemaphoreTable::RegisteredCount(); }
  void TearDown() override {
    // Runs after the test body's locals are gone, so registrations held by CSemaphoreHandle
    // objects must have been released by then.
    EXPECT_EQ(m_before, CSemaphoreTable::RegisteredCount()) << "a registration leaked";
  }
  uint32_t m_before = 0;
};

TEST_F(SemaphoreTableTest, HandleNamesItsSemaphoreUntilUnregistered) {
  plat::Semaphore semaphore;
  // Declared outside the block so that the handle's value can still be tried once its registration
  // has ended.
  uint32_t handle = 0;
  {
    CSemaphoreHandle registration(semaphore);
    handle = registration.Get();
    ASSERT_NE(0u, handle);
    EXPECT_EQ(&semaphore, CSemaphoreTable::Resolve(handle));
    EXPECT_TRUE(CSemaphoreTable::Post(handle));
    EXPECT_EQ(1u, semaphore.peek());
  }
  // A record read after its writer went away posts nothing.
  EXPECT_FALSE(CSemaphoreTable::Post(handle));
  EXPECT_EQ(nullptr, CSemaphoreTable::Resolve(handle));
  // Still the one count from the post made while the handle was registered.
  EXPECT_EQ(1u, semaphore.peek());
}

TEST_F(SemaphoreTableTest, StaleHandleDoesNotReachTheSlotsNextSemaphore) {
  plat::Semaphore first;
  plat::Semaphore second;
  uint32_t stale = 0;
  {
    CSemaphoreHandle registration(first);
    stale = registration.Get();
  }
  // Take every free slot, so the old slot is certainly reused.
  std::vector<std::unique_ptr<CSemaphoreHandle>> all;
  // Starts at the number of slots already taken, so the loop registers exactly as many handles as
  // there are free slots, the one just released among them.
  for (uint32_t i = m_before; i < NV3318::kSemaphoreTableSlots; ++i) {
    all.push_back(std::make_unique<CSemaphoreHandle>(second));
    ASSERT_NE(0u, all.back()->Get());
  }
  // The old slot now belongs to the second semaphore, so the slot number alone cannot tell the
  // handles apart. The rest of the handle must make the stale one fail.
  EXPECT_FALSE(CSemaphoreTable::Post(stale));
  EXPECT_EQ(0u, second.peek());
  EXPECT_EQ(nullptr, CSemaphoreTable::Resolve(stale));
}

TEST_F(SemaphoreTableTest, FullTableAndNullHandlesAreRefused) {
  plat::Semaphore semaphore;
  // Declared after the semaphore, so the registrations are destroyed first and none outlives the
  // object it names.
  std::vector<std::unique_ptr<CSemaphoreHandle>> all;
  for (uint32_t i = m_before; i < NV3318::kSemaphoreTableSlots; ++i) {
    all.push_back(std::make_unique<CSemaphoreHandle>(semaphore));
  }
  // A full table answers with 0, the same value that Post and Resolve refuse as a null handle.
  EXPECT_EQ(0u, CSemaphoreTable::Register(semaphore));
  // The low byte of a handle is its slot: 0x100 has slot byte 0 and 0x1FF has slot byte 255. All
  // slots are taken here, so a wrongly accepted handle could reach a real semaphore.
  for (uint32_t bad : {0u, 0x100u /* slot 0 */, 0x1FFu /* slot beyond the table */}) {
    EXPECT_FALSE(CSemaphoreTable::Post(bad)) << bad;
    EXPECT_EQ(nullptr, CSemaphoreTable::Resolve(bad)) << bad;
  }
  CSemaphoreTable::Unregister(0);  // nothing
  EXPECT_EQ(0u, semaphore.peek());
}

// A post racing the owner's unregister and destruction must either reach
// the live semaphore or do nothing: never touch a destroyed one (ASan/TSan).
TEST_F(SemaphoreTableTest, PostRacingUnregisterNeverReachesADestroyedSemaphore) {
  CWatchdog watchdog(std::chrono::seconds(60), "PostRacingUnregister");
  // Until the first round stores a handle, the poster posts with 0, which does nothing.
  std::atomic<uint32_t> current{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    while (!stop.load()) CSemaphoreTable::Post(current.load());
  });
  // Whether a post meets the unregister depends on timing, so many rounds are run to give the two
  // threads many chances to overlap.
  for (int round = 0; round < 2000; ++round) {
    auto semaphore = std::make_unique<plat::Semaphore>();
    const uint32_t handle = CSemaphoreTable::Register(*semaphore);
    ASSERT_NE(0u, handle);
    current.store(handle);
    // Gives the poster a chance to use the handle while it is still registered.
    std::this_thread::yield();
    // The old handle stays in current until the next round replaces it, so the poster goes on
    // using it during and after the destruction. Unregister must therefore not return while a post
    // is still using the semaphore.
    CSemaphoreTable::Unregister(handle);
    semaphore.reset();  // no post may run now
  }
  // Set before the join, since the poster's loop ends only on this flag. The join then comes
  // before the atomics that the thread uses by reference go out of scope.
  stop.store(true);
  poster.join();
}

// ---------------------------------------------------- completion post --

TEST(CompletionPost, PostsExactlyOnceOnEveryWayOut) {
  plat::Semaphore semaphore;
  {
    CCompletionPost post(&semaphore);
    // The second call and the destructor must both find the post already made, so three chances to
    // post add one count.
    post.Post();
    post.Post();
  }
  EXPECT_EQ(1u, semaphore.peek()) << "explicit post, then the scope's end";

  try {
    CCompletionPost post(&semaphore);
    // The value does not matter. The exception is caught right here so that the stack is unwound
    // and the destructor runs without an explicit post.
    throw 47;
  } catch (int) {
  }
  // The semaphore is shared with the first block, so the total is one count from there plus one
  // from the unwinding.
  EXPECT_EQ(2u, semaphore.peek()) << "a flow left by an exception releases its waiter";

  { CCompletionPost none(nullptr); }  // no semaphore: nothing
}

}  // namespace
