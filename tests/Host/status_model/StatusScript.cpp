// StatusScript.cpp - the status-register script runner (PROTOCOL.md).
//
// Context: one thread. Depends on: Host/CSCPIStatus.h.
#include "StatusScript.h"

#include <istream>
#include <ostream>
#include <sstream>

namespace NV3318 {

namespace {

// A decimal number of at most `max`; false for anything else.
bool ParseNumber(const std::string& word, uint64_t max, uint32_t& value) {
  // Ten digits are enough for 4294967295, and the length check keeps the 64-bit sum from
  // overflowing before it is compared with the limit. Leading zeros count towards the ten. On any
  // refusal the caller's value stays as it was.
  if (word.empty() || word.size() > 10) return false;
  uint64_t number = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > max) return false;
  value = static_cast<uint32_t>(number);
  return true;
}

// A decimal number that may carry a minus sign, as a 32-bit word.
bool ParseResult(const std::string& word, uint32_t& value) {
  // A lone "-" leaves an empty magnitude, which ParseNumber refuses.
  const bool negative = !word.empty() && word[0] == '-';
  uint32_t magnitude = 0;
  if (!ParseNumber(negative ? word.substr(1) : word, 0xFFFFFFFFu, magnitude)) return false;
  // The subtraction wraps modulo 2^32, so "-350" becomes 4294966946, the two's complement word of
  // -350.
  value = negative ? static_cast<uint32_t>(0u - magnitude) : magnitude;
  return true;
}

bool ParseFlag(const std::string& word, bool& flag) {
  if (word != "0" && word != "1") return false;
  flag = word == "1";
  return true;
}

// The limit for a record number: any 32-bit value is accepted, and Find decides whether that
// record is open.
constexpr uint64_t kAnyRecord = 0xFFFFFFFFu;

// Writes " name=v0,v1,..." with a leading space and no trailing one, so that calls can follow each
// other on one line.
template <size_t N>
void Join(std::ostream& out, const char* name, const std::array<uint16_t, N>& values) {
  out << ' ' << name << '=';
  for (size_t i = 0; i < N; ++i) out << (i == 0 ? "" : ",") << values[i];
}

}  // namespace

// Writes its line before it returns the scripted result, so a refused request shows in the output
// just like an accepted one.
uint32_t CStatusScript::CDevice::RequestService() {
  m_out << "rsv " << m_record << '\n';
  return m_result;
}

CStatusScript::CStatusScript(std::ostream& out) : m_out(out) {
  // The device record starts in its power-on state, whatever ran before.
  CSCPIStatus::Close(CSCPIStatus::DeviceRecord());
  CSCPIStatus::Open(CSCPIStatus::DeviceRecord(), CServiceRequestTarget(), CMessageAvailableSource(),
                    nullptr);
}

CStatusScript::~CStatusScript() {
  // The map is destroyed only after this body, so each status is closed while the device and the
  // flag it was opened with still exist.
  for (auto& entry : m_records) CSCPIStatus::Close(entry.second->status);
  // A script may have closed record 0. It is opened again here so that later users in the process
  // find it open.
  if (!m_deviceRecordOpen) {
    CSCPIStatus::Open(CSCPIStatus::DeviceRecord(), CServiceRequestTarget(),
                      CMessageAvailableSource(), nullptr);
  }
}

void CStatusScript::Run(std::istream& in) {
  std::string line;
  while (std::getline(in, line)) Execute(line);
  m_out.flush();
}

void CStatusScript::Execute(const std::string& line) {
  // Only a '#' in the first column makes a comment. A line of blanks alone passes this test,
  // yields no words and is reported as an error.
  if (line.empty() || line[0] == '#') return;
  std::istringstream split(line);
  std::vector<std::string> words;
  for (std::string word; split >> word;) words.push_back(word);
  // The line is echoed as it was read, with its original spacing, not rebuilt from the words.
  if (words.empty() || !Dispatch(words)) m_out << "error " << line << '\n';
}

CSCPIStatus* CStatusScript::Find(uint32_t record) {
  // Number 0 means the module's device record only while that is open. After "close 0" the number
  // is free, and a script can open an ordinary record 0 that lives in the map.
  if (record == 0 && m_deviceRecordOpen) return &CSCPIStatus::DeviceRecord();
  const auto found = m_records.find(record);
  return found == m_records.end() ? nullptr : &found->second->status;
}

CStatusScript::sRecord* CStatusScript::FindHost(uint32_t record) {
  // The device record has no simulated device or flag to script, so it is refused like a record
  // opened with "-".
  if (record == 0 && m_deviceRecordOpen) return nullptr;
  const auto found = m_records.find(record);
  if (found == m_records.end() || !found->second->device) return nullptr;
  return found->second.get();
}

bool CStatusScript::Dispatch(const std::vector<std::string>& w) {
  const std::string& op = w[0];
  const size_t n = w.size();
  // Stays 0 for devcond and updateall, which take no record number.
  uint32_t r = 0;
  // Every operation but these two names a record first.
  if (op != "devcond" && op != "updateall") {
    if (n < 2 || !ParseNumber(w[1], kAnyRecord, r)) return false;
  }

  // The third word selects the kind: "-" for a record without a device, "h" for a host record, or
  // the number of an open record that serves as the template of a new host record.
  if (op == "open" && n == 3) {
    if (Find(r) != nullptr) return false;
    // The record stays local until every word has been checked, so a refused line leaves nothing
    // in the map.
    auto record = std::make_unique<sRecord>();
    const CSCPIStatus* templateRecord = nullptr;
    if (w[2] != "-") {
      record->device = std::make_unique<CDevice>(m_out, r);
      if (w[2] != "h") {
        uint32_t t = 0;
        // The new record is not in the map yet, so "open 4 4" finds no template and is refused.
        if (!ParseNumber(w[2], kAnyRecord, t) || (templateRecord = Find(t)) == nullptr)
          return false;
      }
    }
    // The reference is taken before the move empties the pointer. The object itself stays at its
    // heap address, so it can be opened in place after the insertion.
    sRecord& opened = *record;
    m_records[r] = std::move(record);
    if (opened.device) {
      CSCPIStatus::Open(opened.status, CServiceRequestTarget(*opened.device),
                        CMessageAvailableSource(opened.messageAvailable), templateRecord);
    } else {
      CSCPIStatus::Open(opened.status, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
    }
    return true;
  }
  if (op == "devcond" && n == 4) {
    uint32_t e = 0;
    bool s = false, d = false;
    if (!ParseNumber(w[1], kStatusEventCount - 1, e) || !ParseFlag(w[2], s) || !ParseFlag(w[3], d))
      return false;
    CSCPIStatus::SetDeviceCondition(e, s, d);
    return true;
  }
  if (op == "updateall" && n == 1) {
    CSCPIStatus::UpdateAll();
    return true;
  }

  // Handled before the general lookup because both need the whole host record, not just its
  // status.
  if (op == "msg" || op == "rsvresult") {
    sRecord* host = FindHost(r);
    if (host == nullptr || n != 3) return false;
    if (op == "msg") {
      bool b = false;
      if (!ParseFlag(w[2], b)) return false;
      // Only stores the flag. No status operation runs here, so a script needs a later line, such
      // as updateall, to have it looked at.
      host->messageAvailable.store(b);
    } else {
      uint32_t result = 0;
      if (!ParseResult(w[2], result)) return false;
      host->device->SetResult(result);
    }
    return true;
  }

  CSCPIStatus* status = Find(r);
  if (status == nullptr) return false;

  if (op == "close" && n == 2) {
    // The status must be closed before the erase below destroys it. The device record is not owned
    // by the map, so closing it only clears the flag.
    CSCPIStatus::Close(*status);
    if (r == 0 && m_deviceRecordOpen) {
      m_deviceRecordOpen = false;
    } else {
      m_records.erase(r);
    }
    return true;
  }
  if (op == "cond" && n == 5) {
    uint32_t e = 0;
    bool s = false, d = false;
    if (!ParseNumber(w[2], kStatusEventCount - 1, e) || !ParseFlag(w[3], s) || !ParseFlag(w[4], d))
      return false;
    CSCPIStatus::SetCondition(*status, e, s, d);
    return true;
  }
  if (op == "post" && n == 4) {
    uint32_t i = 0;
    bool d = false;
    if (!ParseNumber(w[2], kScpiErrorCount - 1, i) || !ParseFlag(w[3], d)) return false;
    CSCPIStatus::PostError(*status, i, d);
    return true;
  }
  if (op == "pop" && n == 2) {
    m_out << "pop " << r << ' ' << static_cast<uint32_t>(CSCPIStatus::PopError(*status)) << '\n';
    return true;
  }
  if (op == "clear" && n == 2) {
    CSCPIStatus::Clear(*status);
    return true;
  }
  if (op == "preset" && n == 2) {
    CSCPIStatus::Preset(*status);
    return true;
  }
  if (op == "stb" && n == 3) {
    uint32_t mode = 0;
    if (!ParseNumber(w[2], 0xFFFFFFFFu, mode)) return false;
    // Read into a local first, so that an "rsv" line written during the read could not land in the
    // middle of the "stb" line.
    const uint32_t value = CSCPIStatus::ReadStatusByte(*status, mode);
    m_out << "stb " << r << ' ' << value << '\n';
    return true;
  }
  if (op == "dump" && n == 2) {
    Dump(r, *status);
    return true;
  }

  // The operations on one register set.
  uint32_t set = 0;
  // An earlier operation with the wrong number of words also falls through to here and ends in one
  // of the false returns below: "close 1 2" passes this check as set 2 and is refused by the
  // three-word branch.
  if (n < 3 || !ParseNumber(w[2], kStatusRegisterSetCount - 1, set)) return false;
  // Repeats the operation's own name, so the output line for "event 1 6" starts with "event 1 6".
  const auto print = [&](uint32_t value) {
    m_out << op << ' ' << r << ' ' << set << ' ' << value << '\n';
  };
  if (n == 3) {
    if (op == "event") {
      print(CSCPIStatus::ReadEvent(*status, set));
    } else if (op == "condition") {
      print(CSCPIStatus::ReadCondition(*status, set));
    } else if (op == "clearevent") {
      CSCPIStatus::ClearEvent(*status, set);
    } else if (op == "getenable") {
      print(CSCPIStatus::GetEnable(*status, set));
    } else if (op == "getptr") {
      print(CSCPIStatus::GetPTR(*status, set));
    } else if (op == "getntr") {
      print(CSCPIStatus::GetNTR(*status, set));
    } else {
      return false;
    }
    return true;
  }
  uint32_t v = 0;
  // The limit is checked before the cast, which would otherwise turn 65536 into 0.
  if (!ParseNumber(w[3], 0xFFFF, v)) return false;
  const uint16_t value = static_cast<uint16_t>(v);
  // Enable takes a flag as a fifth word, while ptr and ntr must have exactly four.
  if (op == "enable" && n == 5) {
    bool d = false;
    if (!ParseFlag(w[4], d)) return false;
    CSCPIStatus::SetEnable(*status, set, value, d);
    return true;
  }
  if (n != 4) return false;
  if (op == "ptr") {
    CSCPIStatus::SetPTR(*status, set, value);
  } else if (op == "ntr") {
    CSCPIStatus::SetNTR(*status, set, value);
  } else {
    return false;
  }
  return true;
}

void CStatusScript::Dump(uint32_t record, CSCPIStatus& status) {
  // All fields are printed from this one local copy of the registers.
  const sStatusRegisters regs = CSCPIStatus::Registers(status);
  m_out << "dump " << record;
  Join(m_out, "cond", regs.condition);
  Join(m_out, "prev", regs.previousCondition);
  Join(m_out, "ptr", regs.positiveFilter);
  Join(m_out, "ntr", regs.negativeFilter);
  Join(m_out, "event", regs.event);
  Join(m_out, "enable", regs.enable);
  Join(m_out, "mask", regs.mask);
  // An empty queue prints "queue=" with nothing after it.
  m_out << " queue=";
  for (size_t i = 0; i < regs.queue.size(); ++i) {
    m_out << (i == 0 ? "" : ",") << static_cast<uint32_t>(regs.queue[i]);
  }
  m_out << " msum=" << static_cast<uint32_t>(regs.masterSummary)
        << " pending=" << static_cast<uint32_t>(regs.serviceRequestPending)
        << " lastsre=" << regs.lastServiceRequestEnable << '\n';
}

}  // namespace NV3318
