// tests/board/platform_devices_test.cpp - the platform's device table and
// select, driven through a small counting device written here: names and
// open flags, lookup and init failures, descriptors, missing operations, and
// select's ready / consume / wake-up / time-out / release behaviour, with
// wake-ups from another thread and from a DSR.
//
// (These exercise platform/src/devices.cpp; they live beside the board tests
// because the board's drivers are that table's only users.)

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <utility>

#include "ParamNames.h"
#include "board_test_support.h"
#include "platform/devices.h"
#include "platform/kernel.h"

namespace {

using board_test::spin_until;
using board_test::TestThread;
using board_test::within;

// A device that counts events; each select that finds one consumes it, as
// the board's interrupt devices do. read returns what `read_result` says.
struct CountingDevice {
  // Guards events and during_empty_select; records and inits are atomic because tests read them
  // without it.
  std::mutex m;
  int events = 0;
  std::atomic<int> records{0};  // selects that found nothing and recorded
  plat::SelectInfo info;
  // Zero or a negated errno value, handed back by counting_read together with read_moved.
  int read_result = 0;
  uint32_t read_moved = 0;
  int lookup_result = 0;
  bool init_result = true;
  std::atomic<int> inits{0};
  // Runs once, inside the next select that finds nothing (with `m` held).
  std::function<void()> during_empty_select;

  // The event is counted before the wake-up, because a woken select asks counting_select again and
  // must find it there. The lock is dropped first so that the select is not held up on it.
  void raise() {
    {
      std::lock_guard<std::mutex> lock(m);
      ++events;
    }
    plat::select_wakeup(info);
  }
};

// Checks, consumes or records in one hold of the lock. As raise() counts under the same lock, an
// event is either found here or counted after the select has recorded itself, and then the wake-up
// reaches it; none can slip in between.
int counting_select(plat::DeviceEntry& entry, uint32_t) {
  CountingDevice* d = static_cast<CountingDevice*>(entry.priv);
  std::lock_guard<std::mutex> lock(d->m);
  if (d->events > 0) {
    --d->events;
    return 1;
  }
  // std::exchange empties the hook before it runs, so it runs once. It is called with the lock
  // held and so must change events directly: raise() would lock the same mutex again.
  if (d->during_empty_select) std::exchange(d->during_empty_select, nullptr)();
  plat::select_record(d->info);
  // Counted after recording, so a test that sees records above 0 knows that the select can be
  // woken.
  ++d->records;
  return 0;
}

int counting_read(plat::DeviceEntry& entry, void*, uint32_t* length) {
  CountingDevice* d = static_cast<CountingDevice*>(entry.priv);
  *length = d->read_moved;
  return d->read_result;
}

int counting_write(plat::DeviceEntry&, const void*, uint32_t*) { return 0; }

bool counting_init(plat::DeviceEntry& entry) {
  CountingDevice* d = static_cast<CountingDevice*>(entry.priv);
  ++d->inits;
  plat::select_info_init(d->info);
  return d->init_result;
}

// 0 lets the open go on; a negated errno value makes dev_open fail with that errno.
int counting_lookup(plat::DeviceEntry& entry) {
  return static_cast<CountingDevice*>(entry.priv)->lookup_result;
}

const plat::DeviceIo kCountingIo = {counting_read, counting_write, counting_select, nullptr,
                                    nullptr};

// The table lives for the whole process: each device is registered once.
CountingDevice g_alpha;
CountingDevice g_beta;
CountingDevice g_refusing;
plat::DeviceEntry g_alpha_entry{"/dev/test-alpha", &kCountingIo, counting_init, counting_lookup,
                                &g_alpha};
plat::DeviceEntry g_beta_entry{"/dev/test-beta", &kCountingIo, counting_init, counting_lookup,
                               &g_beta};

class DeviceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::set_tick_microseconds(1000);
    // Registering the same entry again succeeds without a second init, so this can run before each
    // test.
    ASSERT_TRUE(plat::dev_register(g_alpha_entry));
    ASSERT_TRUE(plat::dev_register(g_beta_entry));
    // The devices outlive each test, so what the tests change on them is put back. inits keeps
    // counting, and a test has to compare it with an earlier reading.
    for (CountingDevice* d : {&g_alpha, &g_beta}) {
      std::lock_guard<std::mutex> lock(d->m);
      d->events = 0;
      d->records = 0;
      d->read_result = 0;
      d->read_moved = 0;
      d->lookup_result = 0;
      d->during_empty_select = nullptr;
    }
    m_open_before = plat::dev_open_count();
  }
  void TearDown() override {
    EXPECT_EQ(plat::dev_open_count(), m_open_before) << "a descriptor leaked";
    plat::set_tick_microseconds(plat::kDefaultTickMicroseconds);
  }

  size_t m_open_before = 0;
};

TEST_F(DeviceTableTest, RegistrationKeepsOneEntryPerNameAndSkipsFailedInits) {
  // SetUp has registered the entry by now, so a further init would show as a change from this
  // value.
  const int inits = g_alpha.inits.load();
  EXPECT_TRUE(plat::dev_register(g_alpha_entry)) << "the same entry again is accepted";
  EXPECT_EQ(g_alpha.inits.load(), inits) << "and not initialised twice";

  // A local entry will do here and for the refusing device because both registrations must fail;
  // an accepted entry has to last as long as the table.
  plat::DeviceEntry impostor{"/dev/test-alpha", &kCountingIo, nullptr, nullptr, &g_beta};
  EXPECT_FALSE(plat::dev_register(impostor)) << "a second entry with a taken name";

  g_refusing.init_result = false;
  plat::DeviceEntry refusing{"/dev/test-refusing", &kCountingIo, counting_init, nullptr,
                             &g_refusing};
  EXPECT_FALSE(plat::dev_register(refusing));
  errno = 0;
  EXPECT_EQ(plat::dev_open("/dev/test-refusing", plat::kDevRead), -1);
  EXPECT_EQ(errno, ENOENT) << "a device whose init failed is not there";
}

struct OpenCase {
  const char* name;
  int flags;
  int lookup_result;
  int expected_errno;  // 0: the open succeeds
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name << " flags " << c.flags << " lookup " << c.lookup_result << " errno "
      << c.expected_errno;
}

class DeviceOpenTable : public DeviceTableTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpenTable, OpenChecksNameFlagsAndLookup) {
  const OpenCase& c = GetParam();
  g_alpha.lookup_result = c.lookup_result;
  // Cleared so that a value left by an earlier call cannot pass the check.
  errno = 0;
  const int fd = plat::dev_open(c.name, c.flags);
  if (c.expected_errno == 0) {
    ASSERT_GE(fd, plat::kFirstDeviceDescriptor);
    EXPECT_EQ(plat::dev_close(fd), 0);
  } else {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, c.expected_errno);
  }
}

// An open needs at least one known flag and no unknown one. Names must match whole, so the
// shortened one is not found, and a lookup's -EACCES comes out as errno EACCES.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOpenTable,
    ::testing::Values(OpenCase{"/dev/test-alpha", plat::kDevRead, 0, 0},
                      OpenCase{"/dev/test-alpha", plat::kDevRead | plat::kDevWrite, 0, 0},
                      OpenCase{"/dev/test-alpha", 0, 0, EINVAL},
                      OpenCase{"/dev/test-alpha", plat::kDevRead | 0x40, 0, EINVAL},
                      OpenCase{"/dev/test-alph", plat::kDevRead, 0, ENOENT},
                      OpenCase{"/dev/test-alpha", plat::kDevRead, -EACCES, EACCES}),
    nvtest::ByPrintout{});

TEST_F(DeviceTableTest, DescriptorsAreCheckedOnEveryCall) {
  // Two opens of one device give separate descriptors, each with its own direction.
  const int read_only = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  const int write_only = plat::dev_open("/dev/test-alpha", plat::kDevWrite);
  ASSERT_GE(read_only, 0);
  ASSERT_GE(write_only, 0);
  EXPECT_NE(read_only, write_only);
  uint8_t byte = 0;

  errno = 0;
  EXPECT_EQ(plat::dev_write(read_only, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(plat::dev_read(write_only, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(plat::dev_get_config(read_only, 1, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOTSUP) << "the device has no get_config";

  EXPECT_EQ(plat::dev_close(write_only), 0);
  EXPECT_EQ(plat::dev_close(read_only), 0);
  errno = 0;
  EXPECT_EQ(plat::dev_close(read_only), -1);
  EXPECT_EQ(errno, EBADF);
  // Nothing was opened since the close, so this number still stands for a closed descriptor.
  plat::SelectEntry closed{read_only, plat::kSelectRead, 0};
  errno = 0;
  EXPECT_EQ(plat::select(&closed, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceTableTest, ReadBrokenAfterSomeBytesReportsThemAndOtherwiseFailsWithEintr) {
  const int fd = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  ASSERT_GE(fd, 0);
  uint8_t buffer[8] = {};
  g_alpha.read_result = -EINTR;
  g_alpha.read_moved = 3;
  // Bytes already moved outrank the interruption: -EINTR with 3 moved gives 3, while with 0 moved
  // it gives -1 and errno EINTR.
  EXPECT_EQ(plat::dev_read(fd, buffer, sizeof buffer), 3);
  g_alpha.read_moved = 0;
  errno = 0;
  EXPECT_EQ(plat::dev_read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EINTR);
  g_alpha.read_result = -EIO;
  errno = 0;
  EXPECT_EQ(plat::dev_read(fd, buffer, sizeof buffer), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(plat::dev_close(fd), 0);
}

// An event counted before the select is reported once and consumed.
TEST_F(DeviceTableTest, SelectReportsACountedEventOnceAndOnlyForThatDevice) {
  const int a = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  const int b = plat::dev_open("/dev/test-beta", plat::kDevRead);
  // No select is waiting yet, so only the count carries this event to the call below.
  g_beta.raise();
  plat::SelectEntry set[] = {{a, plat::kSelectRead, 0}, {b, plat::kSelectRead, 0}};
  EXPECT_EQ(plat::select(set, 2, 0), 1);
  EXPECT_EQ(set[0].ready, 0u);
  EXPECT_EQ(set[1].ready, plat::kSelectRead);
  EXPECT_EQ(plat::select(set, 2, 0), 0) << "the event was consumed";
  EXPECT_EQ(set[1].ready, 0u);
  EXPECT_EQ(plat::dev_close(a), 0);
  EXPECT_EQ(plat::dev_close(b), 0);
}

TEST_F(DeviceTableTest, SelectTimesOutAfterItsTicks) {
  const int a = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  plat::SelectEntry set{a, plat::kSelectRead, 0};
  const plat::tick_t start = plat::now_ticks();
  EXPECT_EQ(plat::select(&set, 1, 5), 0);
  // Only a lower bound is checked, since a busy machine may wake the thread late.
  EXPECT_GE(plat::now_ticks(), start + 5);
  EXPECT_EQ(plat::dev_close(a), 0);
}

// A driver's select that runs past the deadline (it waited for the board's
// lock) while an event comes that has not woken anyone yet (an interrupt held
// back meanwhile, its DSR still to run): the select looks once more at its
// deadline instead of reporting a time-out.
TEST_F(DeviceTableTest, SelectLooksOnceMoreAtItsDeadline) {
  plat::test_clock::ManualTicks ticks;
  const int a = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  // The first look finds nothing, then this hook moves the clock 10 ticks, past the 5-tick
  // deadline, and counts an event without a wake-up. That look still returns 0, as its check came
  // before the hook; only a second look can find the event and make the select return 1.
  g_alpha.during_empty_select = [] {
    ASSERT_TRUE(plat::test_clock::step(10));
    ++g_alpha.events;
  };
  plat::SelectEntry set{a, plat::kSelectRead, 0};
  EXPECT_EQ(plat::select(&set, 1, 5), 1);
  EXPECT_EQ(set.ready, plat::kSelectRead);
  EXPECT_EQ(plat::dev_close(a), 0);
}

// The wake-up comes after the select has recorded itself and gone to sleep.
TEST_F(DeviceTableTest, SelectWakesForAnEventRaisedByAnotherThread) {
  const int a = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  // SetUp zeroed records, so a count above 0 can come only from the select below.
  TestThread raiser([] {
    ASSERT_TRUE(spin_until([] { return g_alpha.records.load() > 0; }));
    g_alpha.raise();
  });
  plat::SelectEntry set{a, plat::kSelectRead, 0};
  // The time-out is what is left of ten seconds (10000 ticks of 1000 microseconds), so a lost
  // wake-up ends in a failure instead of a hang.
  EXPECT_EQ(plat::select(&set, 1, static_cast<int64_t>(within() - plat::now_ticks())), 1);
  EXPECT_EQ(set.ready, plat::kSelectRead);
  raiser.join();
  EXPECT_EQ(plat::dev_close(a), 0);
}

// The ISR masks and acknowledges the vector and leaves the rest to the DSR, since raise() locks a
// mutex and wakes a thread, which is no work for an ISR. Nothing unmasks the vector again, which
// is enough for the test's single interrupt.
struct DsrRaise {
  static uint32_t isr(uint32_t vector, uintptr_t) {
    plat::interrupt_mask(vector);
    plat::interrupt_acknowledge(vector);
    return plat::kIsrHandled | plat::kIsrCallDsr;
  }
  static void dsr(uint32_t, uint32_t, uintptr_t data) {
    reinterpret_cast<CountingDevice*>(data)->raise();
  }
};

TEST_F(DeviceTableTest, SelectWakesForAnEventRaisedByADsr) {
  constexpr uint32_t kSpareVector = 50;
  const plat::interrupt_handle irq = plat::interrupt_create(
      kSpareVector, 1, reinterpret_cast<uintptr_t>(&g_beta), DsrRaise::isr, DsrRaise::dsr);
  plat::interrupt_attach(irq);
  plat::interrupt_unmask(kSpareVector);
  const int b = plat::dev_open("/dev/test-beta", plat::kDevRead);
  TestThread raiser([] {
    ASSERT_TRUE(spin_until([] { return g_beta.records.load() > 0; }));
    plat::interrupt_raise_edge(kSpareVector);
  });
  plat::SelectEntry set{b, plat::kSelectRead, 0};
  EXPECT_EQ(plat::select(&set, 1, static_cast<int64_t>(within() - plat::now_ticks())), 1);
  // The raiser uses the vector, so it has to end before the interrupt is deleted.
  raiser.join();
  plat::interrupt_delete(irq);
  EXPECT_EQ(plat::dev_close(b), 0);
}

TEST_F(DeviceTableTest, ReleasedSelectFailsWithEintr) {
  const int a = plat::dev_open("/dev/test-alpha", plat::kDevRead);
  std::atomic<int> result{0};
  std::atomic<int> error{0};
  TestThread selector([&] {
    plat::SelectEntry set{a, plat::kSelectRead, 0};
    // No event is raised in this test and there is no time-out, so the release has to end this
    // wait.
    result = plat::select(&set, 1, plat::kSelectForever);
    // errno belongs to the thread, so it is copied out here and not read by the test's own thread.
    error = errno;
  });
  // Waits for the select to record itself, so the release meets a select under way rather than a
  // thread that has not reached it.
  ASSERT_TRUE(spin_until([] { return g_alpha.records.load() > 0; }));
  plat::thread_release(selector.handle());
  // Joining first makes sure that both results are stored, and that the descriptor is no longer in
  // use when it is closed.
  selector.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(error.load(), EINTR);
  EXPECT_EQ(plat::dev_close(a), 0);
}

}  // namespace
