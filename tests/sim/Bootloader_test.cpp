// tests/sim/Bootloader_test.cpp - the boot loader as the firmware reaches
// it through the virtual-vector table: slot layout with pointer-sized
// slots, the service entry's requests, the ROMFS block query, a boot loader
// without service entry; and the exit code of each power action (death
// tests), which also shows that at-exit handlers do not run.

#include "platform/bootloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <vector>

#include "ParamNames.h"

namespace {

using namespace plat;

// Each test starts with a newly installed default boot loader and records power actions in a list,
// so a request to reset can be checked without ending the test process.
class BootloaderModel : public ::testing::Test {
 protected:
  void SetUp() override {
    bootloader_install();
    set_power_action_handler([this](PowerAction a) { actions.push_back(a); });
  }
  void TearDown() override {
    set_power_action_handler(nullptr);
    // Some tests install a setup with entries missing; putting the default back keeps that from
    // reaching whatever runs next.
    bootloader_install();
  }
  static boot_service_fn service() {
    // The slot is read again on each call, so the pointer follows the latest install. It is null
    // when the setup has no service entry, so it must not be called then.
    return reinterpret_cast<boot_service_fn>(virtual_vector_read(0x30000144));
  }
  std::vector<PowerAction> actions;
};

TEST_F(BootloaderModel, TableHoldsEntriesAndMarkerAtTheBoardAddresses) {
  EXPECT_EQ(0x30000140u, virtual_vector_address(kSlotFirmwareMarker));
  EXPECT_EQ(0x3000014Cu, virtual_vector_address(kSlotBlockQuery));
  EXPECT_EQ(0u, virtual_vector_read(0x30000140)) << "the firmware writes the marker";
  EXPECT_NE(0u, virtual_vector_read(0x30000144));
  EXPECT_EQ(kBlockQueryMarker, virtual_vector_read(0x30000148));
  EXPECT_NE(0u, virtual_vector_read(0x3000014C));
  virtual_vector_write(0x30000140, kFirmwareMarker);
  EXPECT_EQ(kFirmwareMarker, virtual_vector_read(0x30000140));
  static_assert(sizeof(uintptr_t) >= sizeof(void (*)()), "a slot holds a function address");
}

TEST_F(BootloaderModel, ServiceEntryServesEachRequest) {
  EXPECT_EQ(0u, service()(kBootRequestKeepAlive, 0));
  EXPECT_EQ(0u, service()(kBootRequestKeepAlive, 0));
  EXPECT_EQ(2u, bootloader_keep_alive_count());

  BootLoaderSetup setup;
  setup.boot_conditions = kBootFactorySettings;
  bootloader_install(setup);
  // The return value is only a status; the answer arrives through the pointer. The odd start value
  // shows that the service really wrote the 3.
  uint32_t conditions = 0xDEAD;
  EXPECT_EQ(0u, service()(kBootRequestConditions, reinterpret_cast<uintptr_t>(&conditions)));
  EXPECT_EQ(3u, conditions);

  // These calls return only because the fixture's handler records the action.
  service()(kBootRequestReset, 0);
  service()(kBootRequestUpgradeMode, 0);
  EXPECT_EQ((std::vector<PowerAction>{PowerAction::kReset, PowerAction::kUpgradeMode}), actions);
  EXPECT_EQ(1u, service()(7, 0)) << "unknown request";
}

TEST_F(BootloaderModel, BlockQueryKnowsOnlyTheRomfsBlock) {
  // The pointer is fetched once and used again after the second install below, so the query must
  // consult the current setup when called.
  const auto query = reinterpret_cast<boot_block_query_fn>(virtual_vector_read(0x3000014C));
  BootBlockRecord record{};
  EXPECT_NE(0, query(kRomfsBlock, &record));
  EXPECT_NE(0u, record.valid);
  EXPECT_NE(0u, record.address);
  // The record still holds the valid entry from the first query, so the zero below proves that a
  // failed lookup clears it.
  EXPECT_EQ(0, query(1, &record));
  EXPECT_EQ(0u, record.valid);

  BootLoaderSetup setup;
  setup.romfs_block = false;
  bootloader_install(setup);
  EXPECT_EQ(0, query(kRomfsBlock, &record));
}

TEST_F(BootloaderModel, BootLoaderWithoutEntriesLeavesTheSlotsEmpty) {
  BootLoaderSetup setup;
  setup.service_entry = false;
  setup.block_query = false;
  bootloader_install(setup);
  EXPECT_EQ(0u, virtual_vector_read(0x30000144));
  EXPECT_EQ(0u, virtual_vector_read(0x30000148));
  EXPECT_EQ(0u, virtual_vector_read(0x3000014C));
}

struct ExitCase {
  PowerAction action;
  int code;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  // Indexed by the enum's value: a new action needs its string here at the same position, or the
  // lookup reads past the end.
  static const char* const kActions[] = {"power off", "reset", "upgrade mode", "watchdog reset"};
  *os << kActions[static_cast<int>(c.action)] << ": exit code " << c.code;
}

// No recording handler is set here, so an action really ends the process.
class PowerActionDeathTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PowerActionDeathTest, EndsTheProcessWithItsExitCodeWithoutAtExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can end three ways: 99 if the at-exit handler ran, 1 if power_action returned, or
  // the action's own code. The expected 80 to 83 overlap neither of the others.
  EXPECT_EXIT(
      {
        std::atexit([] { _exit(99); });  // would change the exit code if it ran
        power_action(GetParam().action);
        _exit(1);
      },
      ::testing::ExitedWithCode(GetParam().code), "");
}

INSTANTIATE_TEST_SUITE_P(Actions, PowerActionDeathTest,
                         ::testing::Values(ExitCase{PowerAction::kPowerOff, 80},
                                           ExitCase{PowerAction::kReset, 81},
                                           ExitCase{PowerAction::kUpgradeMode, 82},
                                           ExitCase{PowerAction::kWatchdogReset, 83}),
                         nvtest::ByPrintout{});

}  // namespace
