// CSCPIStatus.cpp - status registers, error/event queue and the record list.
//
// Context: any thread; every operation takes the status lock for its
// duration, the record-list mutex only while it walks or changes the list.
// Records cannot leave the list while the status lock is held, because Open
// and Close take it too; so the records collected under the list mutex stay
// valid until the operation ends.
// Depends on: parameters/CRecursiveMutex.h, platform/kernel.h, the tables in
// scpi_status_tables.inc.
#include "Host/CSCPIStatus.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "parameters/CRecursiveMutex.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"

namespace NV3318 {

const std::array<sStatusEvent, kStatusEventCount> StatusEventTable = {{
#define NV_STATUS_EVENT(event, set, mask, pulse, every) {set, mask, 0, pulse, every, {0, 0, 0}},
#define NV_SCPI_ERROR(index, code, classEvent, every, name, text)
#include "Host/scpi_status_tables.inc"
#undef NV_SCPI_ERROR
#undef NV_STATUS_EVENT
}};

const std::array<sSCPIError, kScpiErrorCount> SCPIErrorTable = {{
#define NV_STATUS_EVENT(event, set, mask, pulse, every)
#define NV_SCPI_ERROR(index, code, classEvent, every, name, text) \
  {code, 0, classEvent, 0, every, 0, text},
#include "Host/scpi_status_tables.inc"
#undef NV_SCPI_ERROR
#undef NV_STATUS_EVENT
}};

namespace {

// Every row names its index: a missing or doubled row would shift all rows
// after it onto the wrong event or error.
constexpr uint32_t kEventRowIndexes[] = {
#define NV_STATUS_EVENT(event, set, mask, pulse, every) event,
#define NV_SCPI_ERROR(index, code, classEvent, every, name, text)
#include "Host/scpi_status_tables.inc"
#undef NV_SCPI_ERROR
#undef NV_STATUS_EVENT
};
constexpr uint32_t kErrorRowIndexes[] = {
#define NV_STATUS_EVENT(event, set, mask, pulse, every)
#define NV_SCPI_ERROR(index, code, classEvent, every, name, text) index,
#include "Host/scpi_status_tables.inc"
#undef NV_SCPI_ERROR
#undef NV_STATUS_EVENT
};

template <size_t N>
constexpr bool RowsInIndexOrder(const uint32_t (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (rows[i] != i) return false;
  }
  return true;
}

static_assert(std::size(kEventRowIndexes) == kStatusEventCount &&
                  RowsInIndexOrder(kEventRowIndexes),
              "one status event row per index, in index order");
static_assert(std::size(kErrorRowIndexes) == kScpiErrorCount && RowsInIndexOrder(kErrorRowIndexes),
              "one SCPI error row per index, in index order");

}  // namespace

// OPERation:BIT11 into OPERation bit 11, OPERation:BIT12 into OPERation bit
// 12, QUEStionable:BIT12 into QUEStionable bit 12, QUEStionable into status
// byte bit 3, OPERation into status byte bit 7, ESR into status byte bit 5:
// children before their parents.
const std::array<sStatusSummaryLink, 6> StatusSummaryLinks = {{
    {kSetOperationBit11, kStatusOperationBit11Summary},
    {kSetOperationBit12, kStatusOperationBit12Summary},
    {kSetQuestionableBit12, kStatusQuestionableBit12Summary},
    {kSetQuestionable, kStatusQuestionableSummary},
    {kSetOperation, kStatusOperationSummary},
    {kSetStandardEvent, kStatusEsrSummary},
}};

namespace {

constexpr uint16_t kEnableBit15 = 0x8000;
constexpr uint16_t kPowerOnBit = 0x80;  // ESR bit 7 (event 14)

bool ValidSet(uint32_t set) { return set < kStatusRegisterSetCount; }

// Holds a kernel mutex for a scope; a wait broken by thread_release leaves
// it unheld, and the caller then leaves the list alone.
using CListGuard = plat::ScopedHold<plat::Mutex>;

}  // namespace

// The status module: lock, record list and device record. It is created on
// first use and never destroyed, so records that close during static
// destruction still find their lock and list; the device record is closed
// at program end (an exit handler).
struct sStatusModule {
  CRecursiveMutex lock;               // the status lock
  plat::Mutex listMutex;              // guards records
  std::vector<CSCPIStatus*> records;  // open records, in opening order
  uint16_t requestServiceMask;        // status byte bit 6 (row 3 of the table)
  CSCPIStatus deviceRecord;

  sStatusModule() : requestServiceMask(StatusEventTable[kStatusRequestService].bitMask) {
    Open(deviceRecord, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
  }

  void Open(CSCPIStatus& record, CServiceRequestTarget device,
            CMessageAvailableSource messageAvailable, const CSCPIStatus* templateRecord) {
    CRecursiveMutexGuard guard(lock);
    Unlist(record);
    record.Initialise(device, messageAvailable, templateRecord);
    CListGuard list(listMutex);
    records.push_back(&record);
    record.m_initialised.store(1);
  }

  void Close(CSCPIStatus& record) {
    CRecursiveMutexGuard guard(lock);
    Unlist(record);
    record.m_initialised.store(0);
    std::deque<eSCPIErrorEvent>().swap(record.m_queue);
    // A closed record no longer reaches its host's device or response slot.
    record.m_device = CServiceRequestTarget();
    record.m_messageAvailable = CMessageAvailableSource();
  }

  // The open records, in list order (status lock held by the caller).
  std::vector<CSCPIStatus*> Snapshot() {
    CListGuard list(listMutex);
    return records;
  }

 private:
  void Unlist(CSCPIStatus& record) {
    CListGuard list(listMutex);
    records.erase(std::remove(records.begin(), records.end(), &record), records.end());
  }
};

namespace {

sStatusModule& Module() {
  static sStatusModule* const module = [] {
    sStatusModule* created = new sStatusModule();
    std::atexit([] { CSCPIStatus::Close(CSCPIStatus::DeviceRecord()); });
    return created;
  }();
  return *module;
}

}  // namespace

// ------------------------------------------------------------- records ----

CSCPIStatus::~CSCPIStatus() {
  if (m_initialised.load() != 0) Close(*this);
}

void CSCPIStatus::Open(CSCPIStatus& record, CServiceRequestTarget device,
                       CMessageAvailableSource messageAvailable,
                       const CSCPIStatus* templateRecord) {
  Module().Open(record, device, messageAvailable, templateRecord);
}

void CSCPIStatus::Close(CSCPIStatus& record) { Module().Close(record); }

CSCPIStatus& CSCPIStatus::DeviceRecord() { return Module().deviceRecord; }

// Power-on state: ESR bit 7 (PON, IEEE 488.2) set in condition and
// event, every other condition clear unless copied from the template.
void CSCPIStatus::Initialise(CServiceRequestTarget device, CMessageAvailableSource messageAvailable,
                             const CSCPIStatus* templateRecord) {
  m_initialised.store(0);
  m_device = device;
  m_messageAvailable = messageAvailable;
  m_queue.clear();
  m_masterSummary = 0;
  m_serviceRequestPending = 0;
  m_lastServiceRequestEnable = 0;
  m_condition.fill(0);
  m_previousCondition.fill(0);
  m_condition[kSetStandardEvent] = kPowerOnBit;
  m_previousCondition[kSetStandardEvent] = kPowerOnBit;
  if (templateRecord != nullptr && templateRecord->m_initialised.load() != 0) {
    m_condition = templateRecord->m_condition;
    m_previousCondition = templateRecord->m_previousCondition;
  }
  for (uint32_t set = 0; set < kStatusRegisterSetCount; ++set) {
    const bool byteWide = set <= kSetStandardEvent;
    m_positiveFilter[set] = byteWide ? 0xFF : 0xFFFF;
    m_negativeFilter[set] = 0;
    m_enable[set] = set <= kSetQuestionable ? 0 : 0xFFFF;
    m_event[set] = 0;
    m_mask[set] = 0xFFFF;
  }
  m_event[kSetStandardEvent] = kPowerOnBit;
  for (const sStatusEvent& row : StatusEventTable) {
    if (row.pulse != 0) m_mask[row.registerSet] &= static_cast<uint16_t>(~row.bitMask);
  }
  Update();
}

// --------------------------------------------------------------- update ----

// One pass over the record (SCPI status registers: transition filters
// latch condition edges into the event register; a set's enabled events
// summarise into one condition bit of its parent).
void CSCPIStatus::Update() {
  const auto assign = [this](const sStatusEvent& row, bool on) {
    uint16_t& word = m_condition[row.registerSet];
    word =
        on ? static_cast<uint16_t>(word | row.bitMask) : static_cast<uint16_t>(word & ~row.bitMask);
  };
  if (m_messageAvailable.IsBound()) {
    assign(StatusEventTable[kStatusMessageAvailable], m_messageAvailable.IsAvailable());
  }
  assign(StatusEventTable[kStatusErrorQueue], !m_queue.empty());

  for (const sStatusSummaryLink& link : StatusSummaryLinks) {
    const uint32_t c = link.childSet;
    const uint16_t rising = m_condition[c] & static_cast<uint16_t>(~m_previousCondition[c]);
    const uint16_t falling = m_previousCondition[c] & static_cast<uint16_t>(~m_condition[c]);
    m_event[c] |=
        static_cast<uint16_t>((m_positiveFilter[c] & rising) | (m_negativeFilter[c] & falling));
    assign(StatusEventTable[link.parentEvent], (m_event[c] & m_enable[c]) != 0);
    m_condition[c] &= m_mask[c];
    m_previousCondition[c] = m_condition[c];
  }

  // IEEE 488.2: the master summary is the OR of the enabled
  // status byte bits; a service request is due when one of them rises.
  const uint16_t statusByte = m_condition[kSetStatusByte];
  const uint16_t serviceRequestEnable = m_enable[kSetStatusByte];
  const uint16_t active = statusByte & serviceRequestEnable;
  const uint16_t lastActive = m_event[kSetStatusByte] & m_lastServiceRequestEnable;
  m_masterSummary = active != 0 ? 1 : 0;
  if ((active & static_cast<uint16_t>(~lastActive)) != 0) m_serviceRequestPending = 1;
  m_event[kSetStatusByte] = statusByte;
  m_lastServiceRequestEnable = serviceRequestEnable;
}

// A refused request stays pending and is offered again after the next update.
void CSCPIStatus::RaiseServiceRequest() {
  if (m_serviceRequestPending == 0 || !m_device.IsBound()) return;
  if (m_device.RequestService() == 0) m_serviceRequestPending = 0;
}

bool CSCPIStatus::ChangeCondition(const sStatusEvent& row, bool set) {
  uint16_t& word = m_condition[row.registerSet];
  const uint16_t before = word;
  word =
      set ? static_cast<uint16_t>(word | row.bitMask) : static_cast<uint16_t>(word & ~row.bitMask);
  return word != before;
}

// ----------------------------------------------------------- conditions ----

void CSCPIStatus::SetCondition(CSCPIStatus& record, uint32_t event, bool set, bool defer) {
  if (event >= kStatusEventCount) return;
  const sStatusEvent& row = StatusEventTable[event];
  if (row.everyRecord != 0) {
    SetConditionAll(event, set, defer);
    return;
  }
  CRecursiveMutexGuard guard(Module().lock);
  if (record.ChangeCondition(row, set) && !defer) {
    record.Update();
    record.RaiseServiceRequest();
  }
}

void CSCPIStatus::SetDeviceCondition(uint32_t event, bool set, bool defer) {
  SetCondition(DeviceRecord(), event, set, defer);
}

void CSCPIStatus::SetConditionAll(uint32_t event, bool set, bool defer) {
  if (event >= kStatusEventCount) return;
  const sStatusEvent& row = StatusEventTable[event];
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  std::vector<CSCPIStatus*> changed;
  for (CSCPIStatus* record : module.Snapshot()) {
    if (record->ChangeCondition(row, set)) changed.push_back(record);
  }
  if (defer) return;
  for (CSCPIStatus* record : changed) {
    record->Update();
    record->RaiseServiceRequest();
  }
}

// ------------------------------------------------------ error/event queue ----

// SCPI error/event queue: a full queue keeps its oldest entries
// and its last entry becomes -350 "Queue overflow".
void CSCPIStatus::Push(uint32_t error) {
  if (error == kScpiErrorNoError || error >= kScpiErrorCount) return;
  if (m_queue.size() >= kQueueCapacity) {
    m_queue.pop_back();
    m_queue.push_back(kScpiErrorQueueOverflow);
  } else {
    m_queue.push_back(static_cast<eSCPIErrorEvent>(error));
  }
  const sStatusEvent& errorClass = StatusEventTable[SCPIErrorTable[error].classEvent];
  ChangeCondition(errorClass, true);
}

void CSCPIStatus::PostError(CSCPIStatus& record, uint32_t error, bool defer) {
  if (error == kScpiErrorNoError || error >= kScpiErrorCount) return;
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  const bool everyRecord = SCPIErrorTable[error].everyRecord != 0;
  if (everyRecord) {
    PushErrorAll(error);
  } else {
    PushError(record, error);
  }
  if (defer) return;
  // The module lock is held throughout: the records are those just queued in.
  const std::vector<CSCPIStatus*> targets =
      everyRecord ? module.Snapshot() : std::vector<CSCPIStatus*>{&record};
  for (CSCPIStatus* target : targets) {
    target->Update();
    target->RaiseServiceRequest();
  }
}

void CSCPIStatus::PushError(CSCPIStatus& record, uint32_t error) {
  CRecursiveMutexGuard guard(Module().lock);
  record.Push(error);
}

void CSCPIStatus::PushErrorAll(uint32_t error) {
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  for (CSCPIStatus* record : module.Snapshot()) record->Push(error);
}

eSCPIErrorEvent CSCPIStatus::PopError(CSCPIStatus& record) {
  CRecursiveMutexGuard guard(Module().lock);
  if (record.m_queue.empty()) return kScpiErrorNoError;
  const eSCPIErrorEvent oldest = record.m_queue.front();
  record.m_queue.pop_front();
  return oldest;
}

bool CSCPIStatus::GetErrorText(CSCPIStatus& record, uint32_t error, int16_t& code,
                               const char*& text) {
  (void)record;  // the table is the same for every record
  if (error >= kScpiErrorCount) {
    code = 0;
    text = "";
    return false;
  }
  code = SCPIErrorTable[error].code;
  text = SCPIErrorTable[error].text;
  return true;
}

// ---------------------------------------------- common and STATus commands ----

void CSCPIStatus::Clear(CSCPIStatus& record) {
  CRecursiveMutexGuard guard(Module().lock);
  record.m_event.fill(0);
  record.m_queue.clear();
  record.Update();
}

void CSCPIStatus::Preset(CSCPIStatus& record) {
  CRecursiveMutexGuard guard(Module().lock);
  for (uint32_t set = 0; set < kStatusRegisterSetCount; ++set) {
    record.m_positiveFilter[set] = set <= kSetStandardEvent ? 0xFF : 0xFFFF;
    record.m_negativeFilter[set] = 0;
  }
  record.m_enable[kSetOperation] = 0;
  record.m_enable[kSetQuestionable] = 0;
  record.m_enable[kSetQuestionableBit12] = 0xFFFF;
  record.m_enable[kSetOperationBit11] = 0xFFFF;
  record.m_enable[kSetOperationBit12] = 0xFFFF;
  record.Update();
}

uint8_t CSCPIStatus::ReadStatusByte(CSCPIStatus& record, uint32_t mode) {
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  record.Update();
  uint8_t statusByte =
      static_cast<uint8_t>(record.m_condition[kSetStatusByte] & ~module.requestServiceMask & 0xFF);
  const bool bit6 = (mode == 0 && record.m_masterSummary != 0) ||
                    (mode == 1 && record.m_serviceRequestPending != 0);
  if (bit6) statusByte = static_cast<uint8_t>(statusByte | module.requestServiceMask);
  return statusByte;
}

uint16_t CSCPIStatus::ReadEvent(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  record.Update();
  return record.m_event[set];
}

uint16_t CSCPIStatus::ReadCondition(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  record.Update();
  return record.m_condition[set];
}

void CSCPIStatus::ClearEvent(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return;
  CRecursiveMutexGuard guard(Module().lock);
  record.m_event[set] = 0;
}

uint16_t CSCPIStatus::ReadAndClearEvent(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  record.Update();
  const uint16_t event = record.m_event[set];
  record.m_event[set] = 0;
  return event;
}

void CSCPIStatus::SetEnable(CSCPIStatus& record, uint32_t set, uint16_t value, bool defer) {
  if (!ValidSet(set)) return;
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  if (set == kSetStatusByte) value = static_cast<uint16_t>(value & ~module.requestServiceMask);
  value = static_cast<uint16_t>(value & ~kEnableBit15);
  record.m_enable[set] = value;
  if (defer) return;
  record.Update();
  record.RaiseServiceRequest();
}

uint16_t CSCPIStatus::GetEnable(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  return record.m_enable[set];
}

uint16_t CSCPIStatus::GetPTR(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  return record.m_positiveFilter[set];
}

uint16_t CSCPIStatus::GetNTR(CSCPIStatus& record, uint32_t set) {
  if (!ValidSet(set)) return 0;
  CRecursiveMutexGuard guard(Module().lock);
  return record.m_negativeFilter[set];
}

void CSCPIStatus::SetPTR(CSCPIStatus& record, uint32_t set, uint16_t value) {
  if (!ValidSet(set)) return;
  CRecursiveMutexGuard guard(Module().lock);
  record.m_positiveFilter[set] = value;
}

void CSCPIStatus::SetNTR(CSCPIStatus& record, uint32_t set, uint16_t value) {
  if (!ValidSet(set)) return;
  CRecursiveMutexGuard guard(Module().lock);
  record.m_negativeFilter[set] = value;
}

// --------------------------------------------------------------- module ----

void CSCPIStatus::UpdateAll(CSCPIStatus* record) { UpdateAllLocked(record); }

void CSCPIStatus::UpdateAllLocked(CSCPIStatus* record) {
  (void)record;
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  for (CSCPIStatus* open : module.Snapshot()) {
    open->Update();
    open->RaiseServiceRequest();
  }
}

sStatusRegisters CSCPIStatus::Registers(CSCPIStatus& record) {
  sStatusRegisters copy;
  CRecursiveMutexGuard guard(Module().lock);
  copy.condition = record.m_condition;
  copy.previousCondition = record.m_previousCondition;
  copy.positiveFilter = record.m_positiveFilter;
  copy.negativeFilter = record.m_negativeFilter;
  copy.event = record.m_event;
  copy.enable = record.m_enable;
  copy.mask = record.m_mask;
  copy.queue = record.m_queue;
  copy.masterSummary = record.m_masterSummary;
  copy.serviceRequestPending = record.m_serviceRequestPending;
  copy.lastServiceRequestEnable = record.m_lastServiceRequestEnable;
  copy.initialised = record.m_initialised.load() != 0;
  return copy;
}

size_t CSCPIStatus::OpenRecordCount() {
  sStatusModule& module = Module();
  CRecursiveMutexGuard guard(module.lock);
  return module.Snapshot().size();
}

// ---------------------------------------------------------- start-up record ----

CSCPIStatus& StartupStatusSet() {
  struct sStartupRecord {
    CSCPIStatus record;
    sStartupRecord() {
      CSCPIStatus::Open(record, CServiceRequestTarget(), CMessageAvailableSource(), nullptr);
    }
    ~sStartupRecord() { CSCPIStatus::Close(record); }
  };
  static sStartupRecord startup;
  return startup.record;
}

}  // namespace NV3318
