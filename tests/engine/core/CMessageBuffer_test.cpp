// CMessageBuffer_test.cpp - message chunks and buffers: copy into the owned
// chunk versus working on application memory, the copy back on release, the
// bounded byte search, and the window and chain fields the USB endpoints use.
#include "engine/core/CMessageBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/CMessageChunk.h"

namespace {

// One row per install: the first four fields set the scene, and usesOwnedChunk is the expected
// outcome.
struct sInstallCase {
  const char* name;
  CMessageBuffer::eKind kind;
  uint32_t ownedSize;  // 0: no owned chunk
  uint32_t length;
  bool usesOwnedChunk;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the struct's
// namespace; without it a failing row is printed as raw bytes.
void PrintTo(const sInstallCase& c, std::ostream* os) { *os << c.name; }

class InstallTable : public ::testing::TestWithParam<sInstallCase> {};

TEST_P(InstallTable, PicksOwnedChunkOnlyWhenTheMemoryFits) {
  const sInstallCase& c = GetParam();
  CMessageBuffer buffer(c.kind);
  uint32_t status = 0;
  // A row with ownedSize 0 skips the allocation, which leaves wrapping as the one way to install.
  if (c.ownedSize != 0) buffer.AllocateChunk(c.ownedSize, &status);
  std::vector<unsigned char> memory(c.length, 'x');
  buffer.Install(memory.data(), c.length, true, &status);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(c.usesOwnedChunk, buffer.GetCurrentChunk() == buffer.GetOwnedChunk());
  // Checked as a second condition, so a current chunk that is neither the owned one nor the
  // wrapper fails too.
  EXPECT_EQ(!c.usesOwnedChunk, buffer.GetCurrentChunk() == buffer.GetWrapperChunk());
  EXPECT_EQ(c.length, buffer.GetTotalLength());
  EXPECT_EQ(0u, buffer.GetTransferred());
  // Wrapping must not copy: the current chunk points at the application's own bytes.
  if (!c.usesOwnedChunk) {
    EXPECT_EQ(memory.data(), buffer.GetCurrentChunk()->GetData());
  }
  // Input rows are left out because nothing has been received yet, so there is no content to
  // compare.
  if (c.usesOwnedChunk && c.kind == CMessageBuffer::kOutput) {
    // The response travels from a copy with the window [0, length).
    CMessageChunk* chunk = buffer.GetCurrentChunk();
    EXPECT_EQ(0u, chunk->GetWindowStart());
    EXPECT_EQ(c.length, chunk->GetWindowEnd());
    EXPECT_EQ(0, std::memcmp(memory.data(), chunk->GetData(), c.length));
  }
}

// The size limit is inclusive: 4096 bytes fit a 4096 byte chunk, while 4100 and 5000 are wrapped
// for input and output alike.
INSTANTIATE_TEST_SUITE_P(
    Buffers, InstallTable,
    ::testing::Values(
        sInstallCase{"ShortResponseIsCopied", CMessageBuffer::kOutput, 4096, 10, true},
        sInstallCase{"LongResponseIsWrapped", CMessageBuffer::kOutput, 4096, 5000, false},
        sInstallCase{"ResponseOfChunkSizeIsCopied", CMessageBuffer::kOutput, 4096, 4096, true},
        sInstallCase{"NoOwnedChunkWraps", CMessageBuffer::kOutput, 0, 10, false},
        sInstallCase{"InputThatFitsUsesOwnedChunk", CMessageBuffer::kInput, 4096, 4096, true},
        sInstallCase{"LargerInputWraps", CMessageBuffer::kInput, 4096, 4100, false}),
    [](const ::testing::TestParamInfo<sInstallCase>& info) { return info.param.name; });

TEST(CMessageBuffer, ReleaseCopiesExactlyTheReceivedBytesOutOfTheOwnedChunk) {
  CMessageBuffer buffer(CMessageBuffer::kInput);
  uint32_t status = 0;
  buffer.AllocateChunk(4096, &status);
  std::vector<unsigned char> memory(4096, '.');
  buffer.Install(memory.data(), 4096, false, &status);
  // Writes 13 bytes, 6 of message and 7 of filler, but only 7 are counted below. The copy must
  // follow the count, not the newline or the chunk's content.
  std::memcpy(buffer.GetOwnedChunk()->GetData(), "*IDN?\nGARBAGE", 13);
  buffer.AddTransferred(7);
  buffer.Release();
  EXPECT_EQ(std::string("*IDN?\nG"), std::string(memory.begin(), memory.begin() + 7));
  // The eighth byte in the chunk is 'A', so a copy of 8 bytes would replace this '.'.
  EXPECT_EQ('.', memory[7]) << "one byte too many copied";
  EXPECT_FALSE(buffer.IsInstalled());
  EXPECT_EQ(nullptr, buffer.GetApplicationData());
}

TEST(CMessageBuffer, NothingReceivedCopiesNothingAndDropNeverCopies) {
  CMessageBuffer buffer(CMessageBuffer::kInput);
  uint32_t status = 0;
  buffer.AllocateChunk(64, &status);
  std::vector<unsigned char> memory(64, '.');
  buffer.Install(memory.data(), 64, false, &status);
  // The chunk is filled but AddTransferred is not called, so Release has a count of 0 and must
  // leave the memory alone.
  std::memset(buffer.GetOwnedChunk()->GetData(), 'z', 64);
  buffer.Release();
  EXPECT_EQ('.', memory[0]);
  buffer.Install(memory.data(), 64, false, &status);
  // Ten counted bytes would be copied by Release; Drop must give up the same transfer without
  // touching the memory.
  buffer.AddTransferred(10);
  buffer.Drop();
  EXPECT_EQ('.', memory[0]);
}

TEST(CMessageBuffer, TransferredCountNeverPassesTheTotalLength) {
  CMessageBuffer buffer(CMessageBuffer::kInput);
  uint32_t status = 0;
  std::vector<unsigned char> memory(16);
  buffer.Install(memory.data(), 16, false, &status);
  buffer.AddTransferred(10);
  // 10 + 10 would be 20; the count stops at the 16 installed bytes, which also makes the buffer
  // complete.
  buffer.AddTransferred(10);
  EXPECT_EQ(16u, buffer.GetTransferred());
  EXPECT_TRUE(buffer.IsComplete());
  buffer.Restart();
  EXPECT_EQ(0u, buffer.GetTransferred());
}

TEST(CMessageChunk, FindByteIsBoundedByTheData) {
  CMessageChunk chunk;
  uint32_t status = 0;
  char text[] = "ab\ncd\n";
  // The length 6 leaves out the terminating zero of the array. The newlines are at offsets 2 and
  // 5.
  chunk.Wrap(text, 6, &status);
  uint32_t offset = 99;
  EXPECT_FALSE(chunk.FindByte('\n', 0, 0, &offset));
  EXPECT_TRUE(chunk.FindByte('a', 0, 6, &offset));
  EXPECT_EQ(0u, offset);
  // The offset found is relative to the start of the search: the newline at 5, searched from 3,
  // gives 2.
  EXPECT_TRUE(chunk.FindByte('\n', 3, 3, &offset));
  EXPECT_EQ(2u, offset);
  // A count that runs past the end stops at the end; a start past it finds nothing.
  EXPECT_FALSE(chunk.FindByte('x', 4, 1000, &offset));
  // Start 6 equals the data length, the first start with nothing left to search.
  EXPECT_FALSE(chunk.FindByte('\n', 6, 1, &offset));
}

TEST(CMessageChunk, WrapAndUnwrapResetWindowCursorAndUserWord) {
  CMessageChunk chunk;
  uint32_t status = 0;
  unsigned char memory[32] = {};
  // Set to nonzero values first, so that the zeros read after Wrap prove a reset.
  chunk.SetUserWord(7);
  chunk.SetCursor(5);
  chunk.Wrap(memory, 32, &status);
  EXPECT_TRUE(chunk.WrapsExternal());
  EXPECT_EQ(32u, chunk.GetSize());
  // A freshly wrapped chunk has an empty window although its size is 32; a chunk built with its
  // own size starts with a full one.
  EXPECT_EQ(0u, chunk.GetWindowLength());
  EXPECT_EQ(0u, chunk.GetUserWord());
  EXPECT_EQ(0u, chunk.GetCursor());
  chunk.SetWindow(4, 100);  // clipped to the data
  EXPECT_EQ(32u, chunk.GetWindowEnd());
  chunk.Unwrap();
  EXPECT_EQ(nullptr, chunk.GetData());
  EXPECT_EQ(0u, chunk.GetSize());
  EXPECT_FALSE(chunk.WrapsExternal());
}

TEST(CMessageChunk, OwnedChunkHasFullWindowChainsAndDeletesItsAttachment) {
  struct SAttachment : CMessageChunkAttachment {
    // Reports its destruction through a flag that belongs to the test, since the object itself is
    // gone by the time of the check.
    explicit SAttachment(bool* deleted) : m_deleted(deleted) {}
    ~SAttachment() override { *m_deleted = true; }
    bool* m_deleted;
  };
  bool deleted = false;
  {
    CMessageChunk first(64);
    CMessageChunk second(8);
    EXPECT_FALSE(first.InitializationFailed());
    EXPECT_EQ(0u, first.GetWindowStart());
    EXPECT_EQ(64u, first.GetWindowEnd());
    first.SetNext(&second);
    EXPECT_EQ(&second, first.GetNext());
    // Ownership passes to the chunk: the test has no delete of its own, and the end of the inner
    // block must destroy the attachment.
    first.SetAttachedObject(new SAttachment(&deleted));
  }
  EXPECT_TRUE(deleted);
}

}  // namespace
