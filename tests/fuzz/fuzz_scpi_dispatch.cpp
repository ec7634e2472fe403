// fuzz_scpi_dispatch.cpp - libFuzzer target over the whole command processor
// of the instrument on the simulated board: random but well-formed program
// messages, built from the command pattern table and the parameter
// descriptors, executed by the parser thread with the real acquisition,
// peripheral and system services.
//
// Set-up (once, LLVMFuzzerInitialize): the simulated board with the default
// devices (one proton probe on input 1, the DSP resonating at a configured
// field), an instance in a fresh temporary directory (below TMPDIR), the
// file systems mounted, the start-up settings loaded, the peripherals
// discovered, the DSP program booted and the acquisition thread running, as
// the executable starts them (system_main.h); then the SCPI parser thread
// and one host connection, without the transports.
//
// Input: the bytes choose, for one to four program messages, one to four
// message units each (joined by ";"): the command (any of the table), the
// short or long spelling of every node, whether optional nodes are written,
// the numeric suffixes, and the parameters from a small vocabulary per
// parameter type (numbers at the edges with the units the descriptor takes,
// MINimum/MAXimum/DEFault and the other keywords, channel lists, booleans,
// strings and file names under "/yaffs/user", text, blocks with definite
// and indefinite headers whose bytes come from the input).
//
// Checks, besides the sanitizers': every program message ends (the host's
// message completion) within a bound, and one with a query is answered or
// leaves an error in the queue. A message still running after a second is
// treated as a controller would treat it: a device clear (and another every
// second), which releases a query waiting for a result (a bus trigger, a
// long array); one still running eight seconds after it was sent is a hang
// and aborts with the end of the firmware's log (the kernel tick is a tenth
// of the board's, so that is 80 s of board time: the simulated devices
// count ticks too). An acquisition whose flows end (their restart request)
// aborts too.
//
// What would end or restart the process is recorded instead: the shut-down
// requests of *RST, SYSTem:POFF and DIAGnostic:UPGRade and the restart that
// a loaded settings group asks for (the firmware's one shut-down request
// word, read and emptied after every message), and the network thread's
// restart (no network runs here). *RST also suspends the parser thread for
// good: the parser is made anew, once the old one has released what the
// stopped message held of the acquisition. The interface switches
// (SYSTem:COMMunicate:...) write their enable nodes only: the module
// routines that would start or stop the transports are subscribed by main's
// start-up, which does not run here. Between inputs the state is brought back:
// a reset message (ABORt, continuous triggering off, the factory defaults of
// every command that takes DEFault, the format, the units, the selection of
// the probe, the lock released, the status cleared) and the files the input
// added to the flash removed.
//
// FUZZ_SCPI_PRINT=1 in the environment prints every program message before
// it runs (to read what a crashing input sent).
//
// Depends on: system_main (the measurement side of the start-up),
// system_files, system_settings, system_shutdown, CNV3318SystemServices,
// CNV3318AcquisitionServices, CNV3318HostParser and its tables, the board's
// drivers and the simulated board, tools' Instance.h.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Host/CNV3318HostParser.h"
#include "Host/acquisition/CNV3318AcquisitionServices.h"
#include "Host/acquisition/CNV3318HostAcquisition.h"
#include "Host/scpi_command_table.h"
#include "board/board_devices.h"
#include "nvtools/Instance.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "peripherals/CNV3318PeripheralServices.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/simulated_board.h"
#include "system/CNV3318SystemServices.h"
#include "system/system_files.h"
#include "system/system_main.h"
#include "system/system_settings.h"
#include "system/system_shutdown.h"

namespace {

using namespace NV3318;
using Clock = std::chrono::steady_clock;

// A message not ended gets a device clear every kClearAfter; one not ended
// kHangAfter after it was sent is a hang (80 s of board time).
constexpr auto kClearAfter = std::chrono::milliseconds(1000);
constexpr auto kHangAfter = std::chrono::milliseconds(8000);
// An input sends no further message once it has run this long (the
// fuzzer's own time-out per input is 10 s).
constexpr auto kInputBudget = std::chrono::milliseconds(4000);
// One kernel tick in microseconds (10000 on the board).
constexpr uint32_t kTickMicroseconds = 1000;
// The start-up's longest wait for the trigger system on a crowded machine
// (fifteen fuzz targets and a sanitized test stage side by side).
constexpr auto kStartBound = std::chrono::seconds(60);

// The simulated board exists before any firmware static of default priority
// touches a register (after the logger, 101, and the tree lock, 102).
struct sEarlyBoard {
  sEarlyBoard() { plat::simboard::install(); }
};
__attribute__((init_priority(103))) sEarlyBoard EarlyBoard;

// A program message on standard error, bytes outside ASCII as \xNN.
void Show(const char* label, const std::string& message) {
  std::fprintf(stderr, "%s: ", label);
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", byte);
    }
  }
  std::fputc('\n', stderr);
}

[[noreturn]] void Fail(const char* what, const std::string& message) {
  std::fprintf(stderr, "fuzz_scpi_dispatch: %s\n", what);
  Show("  program message", message);
  // The end of the firmware's in-memory log: what the threads did last.
  const std::unique_ptr<char[]> log(Logger.CopyBuffer());
  if (log != nullptr) {
    const std::string text(log.get());
    std::fprintf(stderr, "-- the end of the firmware's log:\n%s\n",
                 text.substr(text.size() > 8000 ? text.size() - 8000 : 0).c_str());
  }
  std::abort();
}

// ---- the host connection ---------------------------------------------------

// One host as the engine's host objects present it to the parser thread:
// every query admitted, the response handed over kept, every message's end
// signalled to the waiting input.
class CFuzzHost : public CNV3318CommandHost {
 public:
  CFuzzHost() {
    CSCPIStatus::Open(m_status, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
  }
  ~CFuzzHost() override { CSCPIStatus::Close(m_status); }

  uint32_t CheckQueryAllowed() override {
    m_queryPending = true;
    return 0;
  }
  CSCPIStatus& GetStatusRecord() override { return m_status; }
  std::string& ResponseText() override { return m_text; }
  bool IsQueryPending() override { return m_queryPending; }
  uint32_t SendResponse() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sent = m_text;
    m_answered = true;
    return 0;
  }
  void ClearQueryPending() override { m_queryPending = false; }
  uint32_t CompleteMessage() override {
    std::lock_guard<std::mutex> hold(m_mutex);
    ++m_completed;
    m_ended.notify_all();
    return 0;
  }

  // Before a message is posted.
  void Expect() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_answered = false;
    m_sent.clear();
  }
  uint64_t Completed() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_completed;
  }
  // Waits until more than `count` messages have ended or `until` passed.
  bool WaitCompleted(uint64_t count, Clock::time_point until) {
    std::unique_lock<std::mutex> hold(m_mutex);
    return m_ended.wait_until(hold, until, [&] { return m_completed > count; });
  }
  bool Answered() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_answered;
  }
  std::string Response() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sent;
  }
  // Empties the error queue; the number of errors it held.
  size_t TakeErrors() {
    size_t count = 0;
    while (CSCPIStatus::PopError(m_status) != 0) ++count;
    return count;
  }

 private:
  CSCPIStatus m_status;
  std::string m_text;           // the parser thread's
  bool m_queryPending = false;  // the parser thread's
  std::mutex m_mutex;
  std::condition_variable m_ended;
  uint64_t m_completed = 0;
  bool m_answered = false;
  std::string m_sent;
};

// ---- the system's services, minus what ends the process -------------------

class CFuzzSystemServices : public CNV3318SystemServices {
 public:
  explicit CFuzzSystemServices(CAcquisitionServices& acquisition) : m_acquisition(acquisition) {}

  // Recorded. A *RST suspends the parser thread in the middle of its
  // message, before the message's end would release what its FETCh units
  // hold of the acquisition (the intermediate results' owner lock, a taken
  // result record); the restart would drop them with the process. Here the
  // parser thread releases them itself once the message has stopped.
  void RequestShutdown(uint32_t reason) override {
    lastShutdownReason.store(reason);
    shutdownRequests.fetch_add(1);
    void* object = nullptr;
    HostIfScpiParserObjectNode->GetAttribute(Value, object);
    auto* parser = static_cast<CNV3318HostParser*>(object);
    if (parser == nullptr) return;
    CAcquisitionServices& acquisition = m_acquisition;
    parser->DeferToMessageEnd([&acquisition] {
      acquisition.InvalidateIntermediateResults();
      acquisition.UnlockIntermediateResults();
      acquisition.ReleaseResults();
    });
  }
  void StartNetworkThread() override { networkRestarts.fetch_add(1); }

  std::atomic<uint32_t> shutdownRequests{0};
  std::atomic<uint32_t> lastShutdownReason{0};
  std::atomic<uint32_t> networkRestarts{0};

 private:
  CAcquisitionServices& m_acquisition;
};

void OnAcquisitionShutdown(uint32_t reason) {
  std::fprintf(stderr, "fuzz_scpi_dispatch: the acquisition's flows ended (restart request %u)\n",
               reason);
  std::abort();
}

// ---- the instrument --------------------------------------------------------

struct sInstrument {
  std::string directory;  // the temporary directory that holds the instance
  CNV3318PeripheralServices* peripherals = nullptr;
  CNV3318AcquisitionServices acquisition;
  CFuzzSystemServices system{acquisition};
  CFuzzHost host;
  std::unique_ptr<CNV3318HostParser> parser;
  std::set<std::string> flashFiles;  // the files of "/yaffs" after the set-up
  std::string resetMessage;
  uint32_t recordedShutdowns = 0;  // by the commands or the settings store
};

sInstrument* g_instrument = nullptr;

void StartParser(sInstrument& instrument) {
  instrument.parser = std::make_unique<CNV3318HostParser>(
      instrument.acquisition, *instrument.peripherals, instrument.system);
  if (!instrument.parser->StartThread()) Fail("the parser thread did not start", "");
  HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(instrument.parser.get()));
}

void StopParser(sInstrument& instrument) {
  HostIfScpiParserObjectNode->SetAttribute(Value, static_cast<void*>(nullptr));
  instrument.parser.reset();
}

std::set<std::string> FlashFiles() {
  std::vector<sCatalogEntry> entries;
  ListDirectoryRecursive(kFlashMountPoint, entries, true);
  std::set<std::string> paths;
  for (const sCatalogEntry& entry : entries) paths.insert(entry.path);
  return paths;
}

// Executes one program message for the host and applies the checks (when
// `query`: the message holds a query, which must be answered or errored).
void Run(sInstrument& instrument, const std::string& message, bool check, bool query = false) {
  static const bool print = std::getenv("FUZZ_SCPI_PRINT") != nullptr;
  if (print && check) Show("message", message);
  CFuzzHost& host = instrument.host;
  const uint64_t before = host.Completed();
  host.Expect();
  const uint32_t shutdownsBefore = instrument.system.shutdownRequests.load();
  const Clock::time_point sent = Clock::now();
  instrument.parser->PostRequest(message, host);
  bool cleared = false;
  bool suspended = false;
  Clock::time_point nextClear = sent + kClearAfter;
  for (;;) {
    if (host.WaitCompleted(before, Clock::now() + std::chrono::milliseconds(20))) break;
    if (instrument.parser->IsSuspendRequested()) {
      suspended = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now - sent > kHangAfter) Fail("a program message did not end within 8 s", message);
    if (now > nextClear) {
      // What a controller does after each of its I/O time-outs: a device
      // clear (which releases the query waiting for a result; the next
      // query of the message may wait again).
      instrument.acquisition.Clear();
      cleared = true;
      nextClear = now + kClearAfter;
    }
  }
  // The restart a loaded settings group asks for, posted to main directly.
  uint32_t reason = 0;
  while (WaitForShutdownRequestUntil(0, reason)) ++instrument.recordedShutdowns;
  const bool shutdown = instrument.system.shutdownRequests.load() != shutdownsBefore;
  if (shutdown) ++instrument.recordedShutdowns;
  if (suspended) {
    // *RST: the instrument would restart; the parser is made anew.
    StopParser(instrument);
    StartParser(instrument);
  }
  const size_t errors = host.TakeErrors();
  if (check && query && !suspended && !cleared && !shutdown && !host.Answered() && errors == 0) {
    Fail("a query was neither answered nor errored", message);
  }
}

// The reset message: ABORt and continuous triggering off, every setting
// command that takes DEFault set to it (the interfaces and the power-off
// left out), then the ASCII format, the tesla, the lock released and the
// status cleared.
std::string ResetMessage() {
  std::string message = "ABOR;:INIT:CONT OFF";
  for (int index = 0; index < kScpiCommandCount; ++index) {
    const char* pattern = SCPICommandPatterns[index];
    if (std::strchr(pattern, '?') != nullptr || pattern[0] == '*') continue;
    // Not the power-off (its DEFault powers off) nor the interfaces.
    if (std::strncmp(pattern, "SYSTem:", 7) == 0) continue;
    const sScpiParameterDescriptor* descriptors = SCPIParameterDescriptors[index];
    if (descriptors[0].type != kParameterKeyword || descriptors[0].keyword == nullptr) continue;
    if (std::strstr(descriptors[0].keyword->list, "DEFault") == nullptr) continue;
    bool single = true;
    for (int d = 1; d < kScpiDescriptorsPerCommand; ++d) {
      if (descriptors[d].type != kParameterEnd &&
          (descriptors[d].flags & kDescriptorOptional) == 0) {
        single = false;
      }
    }
    if (!single) continue;
    // The header: every node in its short form, optional nodes left out,
    // numeric suffixes left out (suffix 1).
    std::string header = ":";
    bool optional = false;
    for (const char* p = pattern; *p != '\0'; ++p) {
      if (*p == '[') {
        optional = true;
      } else if (*p == ']') {
        optional = false;
      } else if (!optional && *p != '#' && (*p < 'a' || *p > 'z')) {
        header += *p;
      }
    }
    message += ";" + header + " DEF";
  }
  message += ";:FORM ASC;:UNIT T;:SYST:LOCK:REL;*CLS";
  return message;
}

// Back to the state after the set-up: the reset message, the selection of
// the probe when it changed (routing takes the peripherals' time), the
// files the input added to the flash removed.
void Reset(sInstrument& instrument) {
  Run(instrument, instrument.resetMessage, false);
  Run(instrument, "ROUT:CLOS:STAT?", false);
  if (instrument.host.Response() != "(@1)\n") Run(instrument, "ROUT:CLOS (@1);*CLS", false);
  for (const std::string& path : FlashFiles()) {
    if (instrument.flashFiles.count(path) == 0) RemoveFile(path.c_str());
  }
}

void TearDown() {
  sInstrument* instrument = g_instrument;
  if (instrument == nullptr) return;
  Run(*instrument, "ABOR", false);
  std::fprintf(stderr,
               "fuzz_scpi_dispatch: %u shut-down requests and %u network restarts recorded\n",
               instrument->recordedShutdowns, instrument->system.networkRestarts.load());
  StopParser(*instrument);
  StopMeasurement();
  UnmountFileSystems();
  std::error_code ignored;
  std::filesystem::remove_all(instrument->directory, ignored);
}

// ---- the generator -----------------------------------------------------------

const char* const kNumbers[] = {
    "0",          "1",     "-1",      "2",      "1.5",        "0.5",         "1E-3",
    "2.5E+2",     "17",    "18",      "-3",     "255",        "256",         "65535",
    "65536",      "65537", "1000000", "1E6",    "2147483647", "-2147483648", "4294967296",
    "1E30",       "-1E30", "9.9E37",  "1E-300", "1.234567",   "3600",        "0.000001",
    "1073741824", "#H1F",  "#B101",   "#Q17",   "+0",         "-0.0",
};
const char* const kSuffixes[] = {"1", "2", "0", "3", "12", "99"};
const char* const kChannelLists[] = {
    "(@1)",
    "(@1!1)",
    "(@1!2,1!3)",
    "(@2)",
    "(@1!3!2)",
    "(@)",
    "(@1,1)",
    "(@0)",
    "(@255)",
    "(@1:3)",
    "(@1!2:1!4)",
    "(@1!2!3!4!5)",
    "(@1!1,1!3,1!3!1,1!3!2,1!3!3)",
};
const char* const kBooleans[] = {"ON", "OFF", "1", "0", "2", "-1", "on", "DEF"};
const char* const kFileNames[] = {
    "/yaffs/user/a.txt",
    "/yaffs/user/b.dat",
    "/yaffs/user/dir/c.bin",
    "/yaffs/user/",
    "/yaffs/user/../settings/x",
    "/yaffs/settings/all/s1",
    "/yaffs/settings/UNITs/u",
    "/romfs/help.dat",
    "/romfs/factory.xml",
    "/yaffs/user/DebugLog.txt",
    "/dev/temp-al",
    "/yaffs/../../etc/passwd",
    "a.txt",
    "s1",
    "",
    "ALL",
    "MEASure",
    "UNITs",
    "COMMunication",
    "TRIGger",
    "REFClk",
    "/yaffs/settings/LastPowerOff.xml",
};
const char* const kTexts[] = {
    "AUTO",
    "192.168.1.20",
    "255.255.255.0",
    "0.0.0.0",
    "300.1.2.3",
    "NV3318",
    "example.com",
    "*IDN?",
    "MEAS?",
    "SYSTem:HELP:SYNTax?",
    "FETC:ARR:NMRS?",
    "10.0.0.1,10.0.0.2",
    "x",
    "ROUT:CLOS",
    "TRIGger:SOURce",
};

class CGenerator {
 public:
  CGenerator(const uint8_t* data, size_t size) : m_input(data, size) {}

  bool Done() { return m_input.remaining_bytes() == 0; }

  // The next program message; `query` tells whether one of its units is a
  // query.
  std::string Message(bool& query) {
    query = false;
    std::string message;
    const int units = m_input.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < units; ++i) {
      if (i > 0) message += ";";
      const bool last = i + 1 == units;
      message += Unit(i > 0, last, query);
      // An exhausted input would only repeat the first command.
      if (m_endsMessage || Done()) break;
    }
    m_endsMessage = false;
    return message;
  }

 private:
  template <size_t N>
  const char* Pick(const char* const (&table)[N]) {
    return table[m_input.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  // Text and strings hold printable ASCII: a NUL ends the program message
  // for the parser (the transports' messages end with one) and a control
  // byte is not character data.
  static std::string Printable(std::string text) {
    for (char& c : text) c = static_cast<char>(0x20 + static_cast<unsigned char>(c) % 95);
    return text;
  }

  std::string Header(const char* pattern, bool following) {
    std::string header;
    // A following unit starts at the root (a leading colon) unless the
    // input chooses the path of the unit before it.
    if (following && pattern[0] != '*' && m_input.ConsumeIntegralInRange<int>(0, 7) != 0) {
      header += ":";
    }
    const bool lower = m_input.ConsumeIntegralInRange<int>(0, 7) == 0;
    bool skipping = false;
    bool longForm = m_input.ConsumeBool();
    for (const char* p = pattern; *p != '\0'; ++p) {
      const char c = *p;
      if (c == '[') {
        skipping = m_input.ConsumeBool();
        continue;
      }
      if (c == ']') {
        skipping = false;
        continue;
      }
      if (skipping) continue;
      if (c == ':') {
        longForm = m_input.ConsumeBool();
        header += c;
      } else if (c == '#') {
        if (m_input.ConsumeBool()) header += Pick(kSuffixes);
      } else if (c >= 'a' && c <= 'z') {
        if (longForm) header += lower ? c : static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        header += lower ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        header += c;
      }
    }
    return header;
  }

  std::string Number(const sScpiNumericRecord* record) {
    std::string text = Pick(kNumbers);
    if (record == nullptr || text[0] == '#') return text;
    // A unit the descriptor takes, sometimes one it does not.
    const int choice = m_input.ConsumeIntegralInRange<int>(0, 3);
    if (choice == 0) return text;
    std::vector<const char*> units;
    for (int i = 0; i < kScpiUnitSuffixCount; ++i) {
      const sScpiUnitSuffix& suffix = SCPIUnitSuffixes[i];
      bool taken =
          suffix.quantity == record->defaultQuantity && record->defaultQuantity != kQuantityNone;
      if (record->furtherQuantities != nullptr) {
        for (const uint32_t* q = record->furtherQuantities; *q != kQuantityListEnd; ++q) {
          if (*q == suffix.quantity) taken = true;
        }
      }
      if (taken || choice == 3) units.push_back(suffix.suffix);
    }
    if (units.empty()) return text;
    // A suffix is written in full.
    std::string unit = units[m_input.ConsumeIntegralInRange<size_t>(0, units.size() - 1)];
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text + (m_input.ConsumeBool() ? " " : "") + unit;
  }

  std::string Keyword(const sScpiKeywordRecord* record) {
    if (record == nullptr) return "DEF";
    if (record->fallback != nullptr && m_input.ConsumeBool()) return Parameter(*record->fallback);
    std::vector<std::string> words;
    std::string list = record->list;
    size_t start = 0;
    for (;;) {
      const size_t bar = list.find('|', start);
      words.push_back(
          list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    const std::string& word = words[m_input.ConsumeIntegralInRange<size_t>(0, words.size() - 1)];
    if (m_input.ConsumeBool()) return word;
    std::string shortForm;
    for (const char c : word) {
      if (c < 'a' || c > 'z') shortForm += c;
    }
    return shortForm;
  }

  std::string QuotedString() {
    std::string text = Pick(kFileNames);
    switch (m_input.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        text = Printable(m_input.ConsumeRandomLengthString(64));
        break;
      case 1:
        text = "/yaffs/user/" + std::string(m_input.ConsumeIntegralInRange<size_t>(1, 300), 'n');
        break;
      default:
        break;
    }
    const char quote = m_input.ConsumeBool() ? '"' : '\'';
    std::string quoted(1, quote);
    for (const char c : text) {
      quoted += c;
      if (c == quote) quoted += c;
    }
    return quoted + quote;
  }

  // A block of bytes from the input: a definite header ("#" digit count,
  // length, bytes), or the indefinite one ("#0", the bytes up to the end of
  // the message), which ends the message.
  std::string Block(bool lastParameter) {
    const size_t length = m_input.ConsumeIntegralInRange<size_t>(0, 96);
    std::string bytes = m_input.ConsumeBytesAsString(length);
    if (lastParameter && m_input.ConsumeIntegralInRange<int>(0, 7) == 0) {
      m_endsMessage = true;
      return "#0" + bytes;
    }
    std::string count = std::to_string(bytes.size());
    // Now and then more digits than the length needs (leading zeros).
    if (m_input.ConsumeBool()) count.insert(0, 6 - std::min<size_t>(count.size(), 6), '0');
    return "#" + std::to_string(count.size()) + count + bytes;
  }

  std::string Parameter(const sScpiParameterDescriptor& descriptor, bool last = false) {
    switch (descriptor.type) {
      case kParameterNumber:
        return Number(descriptor.number);
      case kParameterBoolean:
        return Pick(kBooleans);
      case kParameterKeyword:
        return Keyword(descriptor.keyword);
      case kParameterString:
        return QuotedString();
      case kParameterText:
        return m_input.ConsumeIntegralInRange<int>(0, 7) == 0
                   ? Printable(m_input.ConsumeRandomLengthString(40))
                   : std::string(Pick(kTexts));
      case kParameterChannelList:
        return Pick(kChannelLists);
      case kParameterBlock:
        return Block(last);
      default:
        return "0";
    }
  }

  std::string Unit(bool following, bool lastUnit, bool& query) {
    const int index = m_input.ConsumeIntegralInRange<int>(0, kScpiCommandCount - 1);
    if (std::strchr(SCPICommandPatterns[index], '?') != nullptr) query = true;
    std::string unit = Header(SCPICommandPatterns[index], following);
    const sScpiParameterDescriptor* descriptors = SCPIParameterDescriptors[index];
    // Now and then one parameter less or more than the command takes.
    const int shape = m_input.ConsumeIntegralInRange<int>(0, 15);
    int written = 0;
    for (int d = 0; d < kScpiDescriptorsPerCommand; ++d) {
      const sScpiParameterDescriptor& descriptor = descriptors[d];
      if (descriptor.type == kParameterEnd) break;
      if ((descriptor.flags & kDescriptorOptional) != 0 && m_input.ConsumeBool()) break;
      if (shape == 0 && d > 0) break;
      const bool last = lastUnit && (d + 1 == kScpiDescriptorsPerCommand ||
                                     descriptors[d + 1].type == kParameterEnd);
      unit += written++ == 0 ? " " : ",";
      unit += Parameter(descriptor, last);
      if (m_endsMessage) return unit;
    }
    if (shape == 1) unit += (written == 0 ? " " : ",") + std::string(Pick(kNumbers));
    return unit;
  }

  FuzzedDataProvider m_input;
  bool m_endsMessage = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_scpi_dispatch.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("no temporary directory", "");
  // Board time runs ten times faster than on the board (the simulated
  // devices count kernel ticks too), so that routing and measurements take
  // tenths of a second.
  plat::set_tick_microseconds(kTickMicroseconds);
  auto* instrument = new sInstrument;
  instrument->directory = pattern;
  const std::string instance = pattern + "/instance";
  std::string error;
  if (!nvtools::MakeInstance(instance, NV_ROMFS_SOURCE_DIR, &error)) Fail(error.c_str(), "");
  if (!plat::fs::set_instance(instance)) Fail("the instance cannot be used", "");
  if (!plat::simboard::attach_instance(instance, &error)) Fail(error.c_str(), "");
  if (!board_init()) Fail("the board's devices cannot be registered", "");

  // The executable's start-up, from the file systems to the acquisition.
  if (MountFileSystems() != 0) Fail("the file systems did not mount", "");
  NV3318LoadStartupSettings();
  instrument->peripherals = &StartPeripherals();
  // A machine busy with other fuzz targets gets more time than main's
  // budget for the trigger system: up to kStartBound of the host's clock
  // (one wait is bounded in board milliseconds, and board time runs fast).
  if (!StartAcquisition(&OnAcquisitionShutdown)) {
    const auto giveUp = std::chrono::steady_clock::now() + kStartBound;
    while (!CNV3318HostAcquisition::WaitForAcqStarted(10000)) {
      if (std::chrono::steady_clock::now() >= giveUp) Fail("the acquisition did not start", "");
    }
  }
  StartParser(*instrument);

  instrument->resetMessage = ResetMessage();
  instrument->flashFiles = FlashFiles();
  Reset(*instrument);
  g_instrument = instrument;
  std::atexit(&TearDown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sInstrument& instrument = *g_instrument;
  CGenerator generator(data, size);
  const int messages = 1 + (size > 0 ? data[0] % 4 : 0);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < messages && !generator.Done() && Clock::now() - start < kInputBudget; ++i) {
    bool query = false;
    const std::string message = generator.Message(query);
    Run(instrument, message, true, query);
  }
  Reset(instrument);
  return 0;
}
