// Tests of the USB stack's containers: the pointer list and queue, the
// priority array and the controller's endpoint registry.
#include <gtest/gtest.h>

#include <vector>

#include "engine/usb/stack/CPointerList.h"
#include "engine/usb/stack/CPointerQueue.h"
#include "engine/usb/stack/CPriorityArray.h"
#include "engine/usb/stack/CUsbEndpointList.h"

namespace {

// Checks ordering, removal and edge behaviour of containers that hold pointers to elements living
// on the test's own stack. Elements with equal sort values are told apart by a separate id, so
// each expected sequence is a list of ids. Ids reads a list or queue through its iterator, while
// the priority array is read by index and the endpoint registry through its search cursor.
// CTagEndpoint stands in for a real endpoint in the registry tests and carries such an id. Calls
// that can fail report through a status word, where 0 means success.
struct SItem {
  int key;
  int id;
};

// Works for the list and the queue alike, since both offer Iterator, Begin and Next. Next returns
// false at the end, so an empty container gives an empty vector.
template <typename List>
std::vector<int> Ids(const List& list) {
  std::vector<int> ids;
  typename List::Iterator it;
  list.Begin(&it);
  SItem* item = nullptr;
  while (list.Next(&it, &item)) ids.push_back(item->id);
  return ids;
}

// The strict comparison is what keeps equal keys in insertion order: an equal element does not
// count as lying after the new one, so the new one goes behind it. With >= it would go in front.
bool KeyAfter(const SItem& existing, const SItem& added) { return existing.key > added.key; }

TEST(PointerList, OrderedInsertionKeepsEqualKeysInInsertionOrder) {
  CPointerList<SItem> list;
  SItem a{2, 1}, b{1, 2}, c{2, 3}, d{3, 4}, e{1, 5};
  for (SItem* item : {&a, &b, &c, &d, &e}) ASSERT_TRUE(list.InsertOrdered(item, KeyAfter));
  // The ids grow as 1; 2,1; 2,1,3; 2,1,3,4; and finally 2,5,1,3,4, where e (key 1) lands behind b
  // (key 1) and before a (key 2).
  EXPECT_EQ(Ids(list), (std::vector<int>{2, 5, 1, 3, 4}));
  EXPECT_EQ(list.Tail()->element, &d);
  while (!list.IsEmpty()) {
    SItem* out = nullptr;
    list.PopFront(&out);
  }
}

TEST(PointerList, RemovingTheTailOrTheOnlyElementKeepsHeadAndTailRight) {
  CPointerList<SItem> list;
  SItem a{0, 1}, b{0, 2}, c{0, 3};
  list.PushBack(&a);
  list.PushBack(&b);
  list.PushBack(&c);
  EXPECT_TRUE(list.Remove(&c));
  // Removing the last element has to move the tail back to its predecessor.
  EXPECT_EQ(list.Tail()->element, &b);
  // Appending after a removed tail must link from the new tail.
  list.PushBack(&c);
  EXPECT_EQ(Ids(list), (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(list.Remove(&a));
  EXPECT_TRUE(list.Remove(&b));
  // Remove reports whether the element was in the list, so a second removal returns false and
  // leaves c in place.
  EXPECT_FALSE(list.Remove(&b));
  // At this point c is both head and tail, so one removal has to clear both pointers.
  EXPECT_TRUE(list.Remove(&c));
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
  EXPECT_FALSE(list.Remove(&a));
  // An emptied list takes elements again as head and tail.
  list.PushBack(&a);
  EXPECT_EQ(list.Head(), list.Tail());
  SItem* out = nullptr;
  EXPECT_TRUE(list.PopFront(&out));
  EXPECT_EQ(out, &a);
  EXPECT_EQ(list.Tail(), nullptr);
  EXPECT_FALSE(list.PopFront(&out));
}

TEST(PointerQueue, FirstInFirstOut) {
  CPointerQueue<SItem> queue;
  SItem a{0, 1}, b{0, 2}, c{0, 3};
  queue.PushBack(&a);
  queue.PushBack(&b);
  queue.PushBack(&c);
  // Removes from the middle, so a must be linked to c for the remaining order to hold.
  EXPECT_TRUE(queue.Remove(&b));
  EXPECT_EQ(Ids(queue), (std::vector<int>{1, 3}));
  SItem* out = nullptr;
  ASSERT_TRUE(queue.PopFront(&out));
  EXPECT_EQ(out, &a);
  ASSERT_TRUE(queue.PopFront(&out));
  EXPECT_EQ(out, &c);
  EXPECT_TRUE(queue.IsEmpty());
}

TEST(PriorityArray, AscendingPriorityWithEqualsInInsertionOrder) {
  uint32_t status = 0;
  CPriorityArray<SItem> array(4, &status);
  ASSERT_EQ(status, 0u);
  SItem a{0, 1}, b{0, 2}, c{0, 3}, d{0, 4};
  array.Insert(&a, 4, &status);
  array.Insert(&b, 2, &status);
  array.Insert(&c, 1, &status);
  array.Insert(&d, 2, &status);
  ASSERT_EQ(status, 0u);
  std::vector<int> ids;
  for (uint32_t i = 0; i < array.GetCount(); ++i) ids.push_back(array.At(i)->element->id);
  // Inserting priorities 4, 2, 1, 2 gives a; b,a; c,b,a; c,b,d,a. The second 2 goes behind the
  // first.
  EXPECT_EQ(ids, (std::vector<int>{3, 2, 4, 1}));
  // Index 3 is the last entry, so nothing has to shift; removing index 0 below makes b and d each
  // move down by one.
  array.RemoveAt(3);
  EXPECT_EQ(array.GetCount(), 3u);
  EXPECT_EQ(array.At(2)->element, &d);
  array.RemoveAt(0);
  EXPECT_EQ(array.At(0)->element, &b);
  EXPECT_EQ(array.At(1)->element, &d);
}

TEST(PriorityArray, InsertionBeyondTheCapacityIsRefusedNotWrittenPastTheArray) {
  uint32_t status = 0;
  CPriorityArray<SItem> array(2, &status);
  SItem a{0, 1};
  array.Insert(&a, 1, &status);
  // The same pointer may be stored twice; the array does not look for duplicates.
  array.Insert(&a, 1, &status);
  ASSERT_EQ(status, 0u);
  // Priority 0 would sort in front of both entries, so the full array has to be detected before
  // anything is moved. The count stays 2.
  array.Insert(&a, 0, &status);
  EXPECT_EQ(status, kMxOutOfResources);
  EXPECT_EQ(array.GetCount(), 2u);
}

// A minimal endpoint object: only its identity matters to the registry.
class CTagEndpoint : public CUsbControllerEndpoint {
 public:
  CTagEndpoint(uint8_t c, uint8_t i, uint8_t a, uint32_t kind, int id)
      : CUsbControllerEndpoint(c, i, a, 0, kind, nullptr, ClearStatus()), m_id(id) {}
  uint16_t GetMaxPacketSize(uint32_t) const override { return 0; }
  uint8_t GetInterval(uint32_t) const override { return 0; }
  void AbortTransfer(uint32_t*, uint32_t*) override {}
  bool IsFifoEmpty() override { return true; }
  void FlushFifo(uint32_t*) override {}
  void Halt(uint32_t*) override {}
  void ClearHalt(uint32_t*) override {}
  void Enable(uint32_t*) override {}
  void Disable(uint32_t*) override {}
  void PrepareAlternate(uint32_t*) override {}
  void SetStall(uint32_t*) override {}
  void ClearStall(uint32_t*) override {}
  bool ReservedQuery() override { return false; }
  bool HasPendingInterrupt() override { return false; }
  void ServiceInterrupt(uint32_t*) override {}
  int m_id;

 private:
  // Gives the base constructor a status word that outlives the call. It is zeroed each time, so a
  // code left by one construction does not reach the next, and it is per thread, so constructions
  // on different threads do not share it.
  static uint32_t* ClearStatus() {
    static thread_local uint32_t status;
    status = 0;
    return &status;
  }
};

TEST(UsbEndpointList, OrdersByConfigurationInterfaceAlternateAndSearches) {
  CUsbEndpointList registry;
  CTagEndpoint control(0, 0, 0, kUsbEndpointControl, 0);
  CTagEndpoint in1(1, 0, 0, kUsbEndpointBulkIn, 1);
  CTagEndpoint out1(1, 0, 0, kUsbEndpointBulkOut, 2);
  CTagEndpoint alt1(1, 0, 1, kUsbEndpointBulkIn, 3);
  CTagEndpoint if1(1, 1, 0, kUsbEndpointInterruptIn, 4);
  CTagEndpoint conf2(2, 0, 0, kUsbEndpointBulkIn, 5);
  uint32_t status = 0;
  // Inserted out of order on purpose, so the sequences below can only come from the registry's own
  // sorting. in1 precedes out1, which fixes the order of these two equal entries.
  for (CTagEndpoint* e : {&conf2, &if1, &alt1, &in1, &control, &out1}) registry.Insert(e, &status);
  ASSERT_EQ(status, 0u);
  EXPECT_EQ(registry.FindControlEndpoint(), &control);

  std::vector<int> ids;
  // FindNext takes no position, so the cursor lives in the registry and only one search can be
  // under way at a time.
  for (CUsbControllerEndpoint* e = registry.FindFirstByConfiguration(1); e != nullptr;
       e = registry.FindNextByConfiguration(1)) {
    ids.push_back(static_cast<CTagEndpoint*>(e)->m_id);
  }
  // Configuration 1 sorts as (0,0), (0,0), (0,1), (1,0) by interface and alternate; control and
  // conf2 belong to other configurations.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  // The cursor stays at the end until a FindFirst restarts it.
  EXPECT_EQ(registry.FindNextByConfiguration(1), nullptr);
  // Configuration 2 does hold conf2, yet the exhausted cursor is not rewound by a change of
  // argument.
  EXPECT_EQ(registry.FindNextByConfiguration(2), nullptr);

  ids.clear();
  for (CUsbControllerEndpoint* e = registry.FindFirstByInterface(1, 0, 0); e != nullptr;
       e = registry.FindNextByInterface(1, 0, 0)) {
    ids.push_back(static_cast<CTagEndpoint*>(e)->m_id);
  }
  // All three numbers must match, so alternate setting 1 (id 3) is left out.
  EXPECT_EQ(ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(registry.FindFirstByInterface(3, 0, 0), nullptr);

  for (CTagEndpoint* e : {&conf2, &if1, &alt1, &in1, &control, &out1})
    EXPECT_TRUE(registry.Remove(e));
  EXPECT_TRUE(registry.IsEmpty());
  EXPECT_EQ(registry.FindControlEndpoint(), nullptr);
}

TEST(UsbEndpoint, InKindsCarryTheDirectionBitInTheirAddress) {
  CTagEndpoint in(1, 0, 0, kUsbEndpointBulkIn, 0);
  CTagEndpoint out(1, 0, 0, kUsbEndpointBulkOut, 0);
  CTagEndpoint intr(1, 0, 0, kUsbEndpointInterruptIn, 0);
  // Bit 7 of a USB endpoint address marks the IN direction; the endpoint number in the low bits is
  // 0 here.
  EXPECT_EQ(in.GetAddress(), 0x80);
  EXPECT_EQ(out.GetAddress(), 0x00);
  EXPECT_EQ(intr.GetAddress(), 0x80);
  uint32_t status = 0;
  // CTagEndpoint does not override SetMaxPacketSize, so this reaches the base class, which refuses
  // it.
  in.SetMaxPacketSize(64, kUsbFullSpeed, &status);
  EXPECT_EQ(status, kMxUsbNotSupported);
}

}  // namespace
