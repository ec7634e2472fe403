// nv3318.cpp - the instrument's executable: the firmware's main thread on the
// simulated board, run against one instance directory.
//
//   nv3318 --instance DIR [--net loopback|eth0] [--interface NAME]
//          [--boot-conditions N] [--romfs-source DIR] [--scenario FILE]
//          [--usb-redir PATH] [--tick-us N] [--clock-start TICKS]
//   nv3318 --help | --version
//
// This file is the host-side entry around the firmware. main runs its
// steps in order: the options (--help, --version and usage errors end
// there, before any board work or thread), the instance, the board, then
// the firmware's start-up, serving and stop (RunInstrument). It holds
// SIGINT and SIGTERM from its first static initialiser on, selects the
// network mode, makes the instance directory when it is missing and
// refreshes its ROMFS content from the build (as flashing a firmware image
// would), sets the boot conditions that the launcher hands on, builds the
// simulated board, runs its scenario file when one is given (the devices on the
// measurement input; without one the board has a proton probe on input 1),
// exports the board's USB device over usbredir to the socket PATH on which a
// virtual machine listens when --usb-redir is given (connected = the cable
// plugged in; a restart of this process = an unplug), then runs the firmware
// (RunInstrument). --tick-us N sets the length of a kernel tick in
// microseconds (tests shorten lease times and claim waits with it).
// --clock-start TICKS starts the kernel's tick count at TICKS and its
// microsecond clock at TICKS times the tick length, as after that long an
// uptime (tests run the instrument past an hour of uptime and across the
// wraps of 32-bit counts with it).
//
// One process per instance directory: a second nv3318 on a directory in use
// is refused at once (exit 1) with a line naming the directory and the
// running process's PID, before anything in the directory is touched
// (tools' LockInstance: a flock held for the life of the process).
//
// Network modes (platform/netif.h): loopback (default) serves on 127.0.0.1;
// eth0 configures the host interface NAME (--interface, default eth0) for
// the firmware's "eth0" and serves on the addresses of the network namespace
// it runs in; it is refused in the host's own network namespace, before the
// instance directory is made or locked.
//
// --boot-conditions N gives the boot loader's boot-conditions word of this
// start (platform/bootloader.h): 0 power-on (the default), 1 after a reset,
// 2 after a watchdog reset, 3 start from the factory settings (the
// last-power-off settings are removed).
//
// Exit status: 0 after SIGINT or SIGTERM (clean stop, also when the signal
// came during the start-up, from the first static initialiser on: the stop
// begins when the start-up has ended) and
// after --help or --version, 1 when the instance is in use or cannot be used
// or the mode cannot be used, 2 for a usage error (one line on standard
// error), 3 when the stop that SIGINT or SIGTERM asked for did not end within
// its bound, or the start-up it waited for not within the start-up's (scaled
// with the tick's length), and was cut short (platform/process.h); the
// power actions end the process with 80 (power off), 81 (reset), 82 (upgrade
// mode, also the end of a start-up that panics), 83 (watchdog reset). Once
// the power unit has started, the process never ends through exit(): the
// boot loader's at-exit hook would ask for the upgrade mode.
//
// Depends on: system_main, platform (files, netif, boot loader, the
// simulated board), tools' Instance.h.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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

#include "board/board_devices.h"
#include "nvtools/CommandLine.h"
#include "nvtools/Instance.h"
#include "platform/bootloader.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/netif.h"
#include "platform/process.h"
#include "platform/simulated_board.h"
#include "system/system_main.h"
#include "system/system_power.h"
#include "system/system_settings.h"

namespace {

// At the earliest static priority (beside the logger's, which starts no
// thread), so before any thread of the process starts: SIGINT and SIGTERM
// are held from here on, and every thread inherits the hold. A signal
// before the instrument's handlers are in (RunInstrument) is then carried
// out as a stop once they are, never by the default action, whichever
// thread the kernel would have picked for it.
struct sHeldTerminationSignals {
  sHeldTerminationSignals() { plat::process::hold_termination_signals(); }
};
__attribute__((init_priority(101))) sHeldTerminationSignals HeldTerminationSignals;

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

constexpr const char* kProgram = "nv3318";

void PrintHelp() {
  std::printf(
      "usage: nv3318 --instance DIR [OPTION...]\n"
      "The NV3318 firmware on the simulated board, run against an instance directory.\n"
      "\n"
      "  --instance DIR         the instance directory (made when missing; its ROMFS\n"
      "                         content is refreshed at every start)\n"
      "  --net MODE             loopback (default: serve on 127.0.0.1, no interface\n"
      "                         touched) or eth0 (configure a host interface for real;\n"
      "                         refused in the host's own network namespace)\n"
      "  --interface NAME       the host interface that the eth0 mode configures as\n"
      "                         the firmware's \"eth0\" (default eth0)\n"
      "  --boot-conditions N    this start's boot conditions: 0 power-on (default),\n"
      "                         1 after a reset, 2 after a watchdog reset, 3 start from\n"
      "                         the factory settings\n"
      "  --romfs-source DIR     the ROMFS content copied into the instance\n"
      "                         (default %s)\n"
      "  --scenario FILE        the simulated board's control lines run before the\n"
      "                         firmware starts (sim/README.md)\n"
      "  --usb-redir PATH       export the USB device over usbredir to the unix socket\n"
      "                         PATH on which a virtual machine listens\n"
      "  --tick-us N            one kernel tick is N microseconds (1 to 1000000;\n"
      "                         default 10000)\n"
      "  --clock-start TICKS    start the kernel's tick count at TICKS (and its\n"
      "                         microsecond clock at TICKS ticks), as after that long\n"
      "                         an uptime (at most 100 years; default 0)\n"
      "  -h, --help             print this help and exit\n"
      "  --version              print the firmware version and exit\n"
      "\n"
      "Exit status: 0 clean stop (SIGINT, SIGTERM), 1 the instance or the mode cannot\n"
      "be used, 2 usage error, 3 a stop cut short: it did not end within %u s of its\n"
      "beginning (a signal during the start-up is carried out when the start-up has\n"
      "ended, and the %u s count from there), or the start-up that it waited for did\n"
      "not end within %u s (with --tick-us N above %u: %u s x N / %u),\n"
      "80 power off, 81 reset, 82 firmware-upgrade mode, 83 watchdog reset.\n",
      NV_ROMFS_SOURCE_DIR, plat::process::kStopBoundMs / 1000, plat::process::kStopBoundMs / 1000,
      plat::process::kStartupBoundMs / 1000, NV_PLAT_TICK_MICROSECONDS,
      plat::process::kStartupBoundMs / 1000, NV_PLAT_TICK_MICROSECONDS);
}

// What the command line asks for.
struct sCommandLine {
  std::string instance;
  std::string net = "loopback";
  std::string interface;
  std::string romfsSource = NV_ROMFS_SOURCE_DIR;
  std::string scenario;
  std::string usbRedir;
  long bootConditions = -1;
  long tickMicroseconds = 0;
  long clockStart = -1;
};

// ReadOptions' result when the process goes on (any other is an exit status).
constexpr int kGoOn = -1;

// Options: parses and checks the command line and sets the kernel's tick
// and clock. --help, --version and every usage error end here (their exit
// status), before any board work.
int ReadOptions(int argc, char** argv, sCommandLine* line) {
  enum : int {
    kVersion = 256,
    kInstance,
    kNet,
    kInterface,
    kBoot,
    kRomfs,
    kScenario,
    kUsbRedir,
    kTick,
    kClockStart
  };
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, kVersion},
                                    {"instance", required_argument, nullptr, kInstance},
                                    {"net", required_argument, nullptr, kNet},
                                    {"interface", required_argument, nullptr, kInterface},
                                    {"boot-conditions", required_argument, nullptr, kBoot},
                                    {"romfs-source", required_argument, nullptr, kRomfs},
                                    {"scenario", required_argument, nullptr, kScenario},
                                    {"usb-redir", required_argument, nullptr, kUsbRedir},
                                    {"tick-us", required_argument, nullptr, kTick},
                                    {"clock-start", required_argument, nullptr, kClockStart},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    const int code = getopt_long(argc, argv, ":h", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'h':
        PrintHelp();
        return 0;
      case kVersion:
        std::printf("nv3318 firmware %s\n", kArmFirmwareVersion);
        return 0;
      case kInstance:
        line->instance = optarg;
        break;
      case kNet:
        line->net = optarg;
        if (line->net != "loopback" && line->net != "eth0") {
          return nvtools::UsageError(kProgram, "--net takes loopback or eth0");
        }
        break;
      case kInterface:
        line->interface = optarg;
        if (plat::netif::set_host_interface(optarg) != 0) {
          return nvtools::UsageError(kProgram,
                                     "--interface takes an interface name (at most 15 bytes)");
        }
        break;
      case kBoot:
        if (!nvtools::ParseBounded(optarg, 0, 3, &line->bootConditions)) {
          return nvtools::UsageError(kProgram, "--boot-conditions takes 0, 1, 2 or 3");
        }
        break;
      case kRomfs:
        line->romfsSource = optarg;
        break;
      case kScenario:
        line->scenario = optarg;
        break;
      case kUsbRedir:
        line->usbRedir = optarg;
        break;
      case kTick:
        if (!nvtools::ParseBounded(optarg, 1, 1000000, &line->tickMicroseconds)) {
          return nvtools::UsageError(kProgram, "--tick-us takes 1 to 1000000");
        }
        break;
      case kClockStart:
        if (!nvtools::ParseBounded(optarg, 0, std::numeric_limits<long>::max(),
                                   &line->clockStart)) {
          return nvtools::UsageError(kProgram, "--clock-start takes a tick count");
        }
        break;
      default:
        return nvtools::OptionError(kProgram, code, argv);
    }
  }
  if (optind < argc) {
    const std::string what = std::string("unexpected argument '") + argv[optind] + "'";
    return nvtools::UsageError(kProgram, what.c_str());
  }
  if (line->instance.empty()) return nvtools::UsageError(kProgram, "--instance DIR is required");
  if (!line->interface.empty() && line->net != "eth0") {
    return nvtools::UsageError(kProgram, "--interface applies to --net eth0 only");
  }
  // Before any thread reads the clock.
  if (line->tickMicroseconds > 0) {
    plat::set_tick_microseconds(static_cast<uint32_t>(line->tickMicroseconds));
  }
  if (line->clockStart >= 0 &&
      !plat::set_clock_start(static_cast<plat::tick_t>(line->clockStart))) {
    return nvtools::UsageError(kProgram, "--clock-start lies beyond 100 years at this tick length");
  }
  return kGoOn;
}

// Instance: selects the network mode (one that cannot be used is refused
// before the instance is made), locks the instance directory (one process
// per instance, refused before anything in it is touched), makes it or
// refreshes its ROMFS content, and lays out the boot loader's table. False
// after a line on standard error.
bool OpenInstance(const sCommandLine& line) {
  if (line.net == "eth0" && plat::netif::set_mode(plat::netif::Mode::kEth0) != 0) {
    const char* why = plat::netif::eth0_refusal();
    std::fprintf(stderr, "nv3318: the eth0 mode is refused here: %s\n",
                 why != nullptr ? why : std::strerror(errno));
    return false;
  }
  const std::string& instance = line.instance;
  std::string error;
  long holder = 0;
  switch (nvtools::LockInstance(instance, &holder, &error)) {
    case nvtools::eInstanceLock::kLocked:
      break;
    case nvtools::eInstanceLock::kInUse:
      if (holder > 0) {
        std::fprintf(stderr, "nv3318: instance %s is in use by process %ld\n", instance.c_str(),
                     holder);
      } else {
        std::fprintf(stderr, "nv3318: instance %s is in use by another process\n",
                     instance.c_str());
      }
      return false;
    case nvtools::eInstanceLock::kFailed:
      std::fprintf(stderr, "nv3318: cannot lock instance %s: %s\n", instance.c_str(),
                   error.c_str());
      return false;
  }
  if (!nvtools::MakeInstance(instance, line.romfsSource, &error)) {
    std::fprintf(stderr, "nv3318: %s\n", error.c_str());
    return false;
  }
  if (!plat::fs::set_instance(instance)) {
    std::fprintf(stderr, "nv3318: cannot use instance %s: %s\n", instance.c_str(),
                 std::strerror(errno));
    return false;
  }
  if (line.bootConditions >= 0) {
    plat::BootLoaderSetup setup;
    setup.boot_conditions = static_cast<uint32_t>(line.bootConditions);
    plat::bootloader_install(setup);
  }
  return true;
}

// Board: builds the simulated board (its threads start here, holding
// SIGINT and SIGTERM), ties it to the instance, runs the scenario, exports
// the USB device when asked, registers the board's devices (the board
// support's start-up of the drivers, as the RTOS runs it before the
// firmware's main) and starts the power unit (what its static initialiser
// does on the board: the boot loader's service entry is taken and the
// watchdog runs from here on). False after a line on standard error, with
// the board taken down.
bool BuildBoard(const sCommandLine& line) {
  plat::simboard::install();
  std::string error;
  if (!plat::simboard::attach_instance(line.instance, &error)) {
    std::fprintf(stderr, "nv3318: simulated board: %s\n", error.c_str());
  }
  bool built = true;
  if (!line.scenario.empty() && !plat::simboard::load_scenario(line.scenario, &error)) {
    std::fprintf(stderr, "nv3318: scenario %s\n", error.c_str());
    built = false;
  } else if (!line.usbRedir.empty() && !plat::simboard::start_usb_redir(line.usbRedir, &error)) {
    std::fprintf(stderr, "nv3318: --usb-redir %s: %s\n", line.usbRedir.c_str(), error.c_str());
    built = false;
  } else if (!board_init()) {
    std::fprintf(stderr, "nv3318: the board's devices cannot be registered\n");
    built = false;
  }
  if (!built) {
    plat::simboard::remove();
    return false;
  }
  InitializePowerUnit();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sCommandLine line;
  if (const int status = ReadOptions(argc, argv, &line); status != kGoOn) return status;
  if (!OpenInstance(line) || !BuildBoard(line)) return 1;
  // Start-up, serving and stop: the firmware's main thread.
  sStartupOptions options;
  options.instance = line.instance;
  const int status = RunInstrument(options);
  plat::simboard::remove();
  EndProcess(status);
}
