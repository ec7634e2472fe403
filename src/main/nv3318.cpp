// nv3318.cpp - the instrument's executable: the firmware's main thread on the
// simulated board, run against one instance directory.
//
//   nv3318 --instance DIR [--net loopback|eth0] [--boot-conditions N]
//          [--romfs-source DIR] [--scenario FILE] [--usb-redir PATH] [--tick-us N]
//
// This file is the host-side entry around the firmware: it builds the
// simulated board from a static initialiser that runs before any firmware
// static of default priority (so no register access meets an empty bus),
// makes the instance directory when it is missing and refreshes its ROMFS
// content from the build (as flashing a firmware image would), selects the
// network mode and the boot conditions that the launcher hands on, runs the
// simulated board's scenario file when one is given (the devices on the
// measurement input; without one the board has a proton probe on input 1),
// exports the board's USB device over usbredir to the socket PATH on which a
// virtual machine listens when --usb-redir is given (connected = the cable
// plugged in; a restart of this process = an unplug), then runs the firmware
// (RunInstrument). --tick-us N sets the length of a kernel tick in
// microseconds (tests shorten lease times and claim waits with it).
//
// One process per instance directory: a second nv3318 on a directory in use
// is refused at once (exit 1) with a line naming the directory and the
// running process's PID, before anything in the directory is touched
// (tools' LockInstance: a flock held for the life of the process).
//
// Network modes (platform/netif.h): loopback (default) serves on 127.0.0.1;
// eth0 serves on the addresses of the network namespace it runs in, and is
// refused outside a test's namespace.
//
// --boot-conditions N gives the boot loader's boot-conditions word of this
// start (platform/bootloader.h): 0 power-on (the default), 1 after a reset,
// 2 after a watchdog reset, 3 start from the factory settings (the
// last-power-off settings are removed).
//
// Exit status: 0 after SIGINT or SIGTERM (clean stop), 1 when the instance
// is in use or cannot be used or the mode cannot be used, 2 for a usage
// error; the power actions end the process with 80 (power off), 81 (reset),
// 82 (upgrade mode, also the end of a start-up that panics), 83 (watchdog
// reset). Once the power unit has started, the process never ends through
// exit(): the boot loader's at-exit hook would ask for the upgrade mode.
//
// Depends on: system_main, platform (files, netif, boot loader, the
// simulated board), tools' Instance.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define NV_LEAK_CHECK_AT_END 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NV_LEAK_CHECK_AT_END 1
#endif
#endif
#ifdef NV_LEAK_CHECK_AT_END
#include <sanitizer/lsan_interface.h>
#endif

#include "Instance.h"
#include "board/board_devices.h"
#include "platform/bootloader.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/netif.h"
#include "platform/simulated_board.h"
#include "system/system_main.h"
#include "system/system_power.h"

namespace {

// Built after the logger (101) and the tree lock (102), before every
// firmware static of default priority.
struct sEarlyBoard {
  sEarlyBoard() { plat::simboard::install(); }
};
__attribute__((init_priority(103))) sEarlyBoard EarlyBoard;

// End the process with `status` without the at-exit handlers (the boot
// loader's would turn a clean stop into the upgrade mode); a sanitized
// build still checks for leaks.
[[noreturn]] void EndProcess(int status) {
#ifdef NV_LEAK_CHECK_AT_END
  __lsan_do_leak_check();
#endif
  std::fflush(nullptr);
  _exit(status);
}

int Usage() {
  std::fprintf(stderr,
               "usage: nv3318 --instance DIR [--net loopback|eth0] [--boot-conditions N]\n"
               "              [--romfs-source DIR] [--scenario FILE] [--usb-redir PATH]\n"
               "              [--tick-us N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string instance;
  std::string net = "loopback";
  std::string romfsSource = NV_ROMFS_SOURCE_DIR;
  std::string scenario;
  std::string usbRedir;
  long bootConditions = -1;
  long tickMicroseconds = 0;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--instance") == 0 && hasValue) {
      instance = argv[++i];
    } else if (std::strcmp(argv[i], "--net") == 0 && hasValue) {
      net = argv[++i];
    } else if (std::strcmp(argv[i], "--scenario") == 0 && hasValue) {
      scenario = argv[++i];
    } else if (std::strcmp(argv[i], "--usb-redir") == 0 && hasValue) {
      usbRedir = argv[++i];
    } else if (std::strcmp(argv[i], "--romfs-source") == 0 && hasValue) {
      romfsSource = argv[++i];
    } else if (std::strcmp(argv[i], "--boot-conditions") == 0 && hasValue) {
      char* end = nullptr;
      bootConditions = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || bootConditions < 0 || bootConditions > 3) return Usage();
    } else if (std::strcmp(argv[i], "--tick-us") == 0 && hasValue) {
      char* end = nullptr;
      tickMicroseconds = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || tickMicroseconds < 1 || tickMicroseconds > 1000000) return Usage();
    } else {
      return Usage();
    }
  }
  if (instance.empty() || (net != "loopback" && net != "eth0")) return Usage();

  if (tickMicroseconds > 0) plat::set_tick_microseconds(static_cast<uint32_t>(tickMicroseconds));

  std::string error;
  // One process per instance, refused before anything in it is touched.
  long holder = 0;
  switch (nvtools::LockInstance(instance, &holder, &error)) {
    case nvtools::eInstanceLock::kLocked:
      break;
    case nvtools::eInstanceLock::kInUse:
      std::fprintf(stderr, "nv3318: instance %s is in use by process %ld\n", instance.c_str(),
                   holder);
      return 1;
    case nvtools::eInstanceLock::kFailed:
      std::fprintf(stderr, "nv3318: cannot lock instance %s: %s\n", instance.c_str(),
                   error.c_str());
      return 1;
  }
  if (!nvtools::MakeInstance(instance, romfsSource, &error)) {
    std::fprintf(stderr, "nv3318: %s\n", error.c_str());
    return 1;
  }
  if (!plat::fs::set_instance(instance)) {
    std::fprintf(stderr, "nv3318: cannot use instance %s: %s\n", instance.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (net == "eth0" && plat::netif::set_mode(plat::netif::Mode::kEth0) != 0) {
    const char* why = plat::netif::eth0_refusal();
    std::fprintf(stderr, "nv3318: the eth0 mode is refused here: %s\n",
                 why != nullptr ? why : std::strerror(errno));
    return 1;
  }
  if (bootConditions >= 0) {
    plat::BootLoaderSetup setup;
    setup.boot_conditions = static_cast<uint32_t>(bootConditions);
    plat::bootloader_install(setup);
  }
  if (!plat::simboard::attach_instance(instance, &error)) {
    std::fprintf(stderr, "nv3318: simulated board: %s\n", error.c_str());
  }
  if (!scenario.empty() && !plat::simboard::load_scenario(scenario, &error)) {
    std::fprintf(stderr, "nv3318: scenario %s\n", error.c_str());
    plat::simboard::remove();
    return 1;
  }
  if (!usbRedir.empty() && !plat::simboard::start_usb_redir(usbRedir, &error)) {
    std::fprintf(stderr, "nv3318: --usb-redir %s: %s\n", usbRedir.c_str(), error.c_str());
    plat::simboard::remove();
    return 1;
  }

  // The board support's start-up of the drivers, as the RTOS runs it before
  // the firmware's main.
  if (!board_init()) {
    std::fprintf(stderr, "nv3318: the board's devices cannot be registered\n");
    plat::simboard::remove();
    return 1;
  }

  // What the power unit's static initialiser does on the board: the boot
  // loader's service entry is taken and the watchdog runs from here on.
  InitializePowerUnit();

  sStartupOptions options;
  options.instance = instance;
  const int status = RunInstrument(options);
  plat::simboard::remove();
  EndProcess(status);
}
