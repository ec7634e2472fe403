// CSCPIStatus.h - the IEEE 488.2 / SCPI status registers and error/event
// queue of one host connection, and the status module that links them.
//
// A status record holds seven register sets (0 status byte, 1 standard event
// status register, 2 OPERation, 3 QUEStionable, 4 QUEStionable:BIT12,
// 5 OPERation:BIT11, 6 OPERation:BIT12), each with condition, previous
// condition, positive and negative transition filters, event, enable and
// mask registers (the IEEE 488.2 status reporting model and the SCPI status
// register structure), plus an error/event queue of at most kQueueCapacity
// entries (Host/ScpiOptions.h: 10 by default) and the service-request
// decision, which it hands to the record's engine device.
//
// Every host object owns one record. Two device-level records without an
// engine device exist for the whole instrument: the status module's own
// device record (the target of SetDeviceCondition) and the start-up record
// (StartupStatusSet), from which every new host record copies its initial
// conditions. All open records are members of one record list, so that
// instrument-wide events and errors (the rows marked "every record" in the
// tables) reach every connection.
//
// Conditions are set by status event index (eStatusEvent, StatusEventTable)
// and errors posted by error index (eSCPIErrorEvent, SCPIErrorTable); both
// tables are generated into scpi_status_tables.inc.
//
// Context: any thread. The host objects' engine callbacks, the acquisition
// thread, the topology monitor, start-up and the parser thread call in.
// Locks: one recursive status lock guards every field of every record; the
// record list has its own kernel mutex. Lock order: a host lock, then the
// status lock, then the record-list mutex. The engine device's
// RequestService is called with the status lock held (never the list mutex).
// Depends on: parameters/CRecursiveMutex.h, platform/kernel.h. The engine
// device is reached through CServiceRequestTarget, so this unit does not
// depend on the engine (C4882Device satisfies it).
// Limits: a record must be closed (or destroyed) before the objects its
// device and message-available source refer to go away. Out-of-range event,
// error or register-set numbers are ignored (reads give 0).
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "Host/ScpiOptions.h"

namespace NV3318 {

// Register sets of a status record.
enum eStatusRegisterSet : uint32_t {
  kSetStatusByte = 0,
  kSetStandardEvent = 1,  // ESR
  kSetOperation = 2,
  kSetQuestionable = 3,
  kSetQuestionableBit12 = 4,
  kSetOperationBit11 = 5,
  kSetOperationBit12 = 6,
  kStatusRegisterSetCount = 7,
};

// Index into StatusEventTable: one condition bit of one register set. The
// named events are those the instrument sets; the other rows exist but are
// never set.
enum eStatusEvent : uint32_t {
  kStatusNone = 0,
  kStatusMessageAvailable = 1,           // status byte bit 4 (MAV), computed
  kStatusEsrSummary = 2,                 // status byte bit 5 (ESB), computed
  kStatusRequestService = 3,             // status byte bit 6 (RQS/MSS)
  kStatusErrorQueue = 4,                 // status byte bit 2, computed
  kStatusQuestionableSummary = 5,        // status byte bit 3, computed
  kStatusOperationSummary = 6,           // status byte bit 7, computed
  kStatusOperationComplete = 7,          // ESR bit 0 (*OPC)
  kStatusRequestControl = 8,             // ESR bit 1
  kStatusQueryError = 9,                 // ESR bit 2
  kStatusDeviceError = 10,               // ESR bit 3
  kStatusExecutionError = 11,            // ESR bit 4
  kStatusCommandError = 12,              // ESR bit 5
  kStatusUserRequest = 13,               // ESR bit 6
  kStatusPowerOn = 14,                   // ESR bit 7
  kStatusChannelScan = 17,               // OPERation bit 2
  kStatusAcquisitionState1 = 18,         // OPERation bit 3
  kStatusAcquisitionState23 = 19,        // OPERation bit 4
  kStatusAcquisitionState2 = 20,         // OPERation bit 5
  kStatusSequencePartial = 23,           // OPERation bit 8, pulse
  kStatusSequenceSucceeded = 24,         // OPERation bit 9, pulse
  kStatusInitiated = 25,                 // OPERation bit 10
  kStatusOperationBit11Summary = 26,     // OPERation bit 11, computed
  kStatusOperationBit12Summary = 27,     // OPERation bit 12, computed
  kStatusAcquisitionError = 39,          // QUEStionable bit 9
  kStatusSettingNotInEffect = 40,        // QUEStionable bit 10, pulse
  kStatusSearchModeReference = 41,       // QUEStionable bit 11
  kStatusQuestionableBit12Summary = 42,  // QUEStionable bit 12, computed
  kStatusExternalReference = 45,         // QUEStionable:BIT12 bit 0
  kStatusExternalReferenceLocked = 46,   // QUEStionable:BIT12 bit 1
  kStatusDspStatusBit19 = 47,            // QUEStionable:BIT12 bit 2, pulse
  kStatusCommunicationChanged = 48,      // OPERation:BIT11 bit 0, pulse
  kStatusStatusReportingChanged = 49,    // OPERation:BIT11 bit 1, pulse
  kStatusSettingsLoaded = 50,            // OPERation:BIT11 bit 2, pulse
  kStatusUserFilesChanged = 51,          // OPERation:BIT11 bit 3, pulse
  kStatusMeasurementChanged = 52,        // OPERation:BIT11 bit 4, pulse
  kStatusRoutingChanged = 53,            // OPERation:BIT11 bit 5, pulse
  kStatusReferenceClockChanged = 54,     // OPERation:BIT11 bit 6, pulse
  kStatusTriggerOutputChanged = 55,      // OPERation:BIT11 bit 7, pulse
  kStatusSweepChanged = 56,              // OPERation:BIT11 bit 8, pulse
  kStatusPulseChanged = 57,              // OPERation:BIT11 bit 9, pulse
  kStatusTriggerChanged = 58,            // OPERation:BIT11 bit 10, pulse
  kStatusAveragingChanged = 59,          // OPERation:BIT11 bit 11, pulse
  kStatusDataFormatChanged = 60,         // OPERation:BIT11 bit 12, pulse
  kStatusUnitsChanged = 61,              // OPERation:BIT11 bit 13, pulse
  kStatusAllSettingsChanged = 63,        // OPERation:BIT11 bits 0-14, pulse
  kStatusDspStartProblem = 64,           // OPERation:BIT12 bit 0
  kStatusDspStatusBit20Or21 = 66,        // OPERation:BIT12 bit 4, pulse
  kStatusNmrPathBroken = 67,             // OPERation:BIT12 bit 5, pulse
  kStatusPeripheralPlugged = 68,         // OPERation:BIT12 bit 6, pulse
  kStatusFrontEndRemote = 69,            // OPERation:BIT12 bit 7, pulse
  kStatusEventCount = 70,
};

// Index into SCPIErrorTable (kScpiError + the error text in words).
enum eSCPIErrorEvent : uint32_t {
#define NV_STATUS_EVENT(event, set, mask, pulse, every)
#define NV_SCPI_ERROR(index, code, classEvent, every, name, text) kScpiError##name = index,
#include "Host/scpi_status_tables.inc"
#undef NV_SCPI_ERROR
#undef NV_STATUS_EVENT
  kScpiErrorCount
};

// One row of StatusEventTable.
struct sStatusEvent {
  uint32_t registerSet;
  uint16_t bitMask;
  uint8_t unused;       // kept for the record's layout; nothing reads it
  uint8_t pulse;        // the condition does not persist after an update
  uint8_t everyRecord;  // applied to every record of the list
  uint8_t reserved[3];
};

// One row of SCPIErrorTable.
struct sSCPIError {
  int16_t code;
  uint16_t reserved0;
  uint32_t classEvent;  // the ESR event of the error's class (0: none)
  uint8_t unused;       // kept for the record's layout; nothing reads it
  uint8_t everyRecord;  // queued in every record of the list
  uint16_t reserved1;
  const char* text;
};

extern const std::array<sStatusEvent, kStatusEventCount> StatusEventTable;
extern const std::array<sSCPIError, kScpiErrorCount> SCPIErrorTable;

// Child register set -> parent event it summarises into, in update order.
struct sStatusSummaryLink {
  uint32_t childSet;
  uint32_t parentEvent;
};
extern const std::array<sStatusSummaryLink, 6> StatusSummaryLinks;

// The engine device of a record: anything with `uint32_t RequestService()`
// (IEEE 488.2: ask the controller for service), 0 meaning
// accepted. C4882Device is bound as `CServiceRequestTarget(device)`; tests
// bind a double. Empty for the device-level records.
class CServiceRequestTarget {
 public:
  CServiceRequestTarget() = default;
  template <class TDevice>
  requires requires(TDevice& d) {
    { d.RequestService() } -> std::convertible_to<uint32_t>;
  }
  explicit CServiceRequestTarget(TDevice& device)
      : m_device(&device),
        m_request([](void* d) -> uint32_t { return static_cast<TDevice*>(d)->RequestService(); }) {}

  bool IsBound() const { return m_request != nullptr; }
  uint32_t RequestService() const { return m_request(m_device); }

 private:
  void* m_device = nullptr;
  uint32_t (*m_request)(void*) = nullptr;
};

// The message-available source of a host record: an atomic slot that holds
// a non-zero value (the queued response, or true) while a response waits.
// Empty for the device-level records.
class CMessageAvailableSource {
 public:
  CMessageAvailableSource() = default;
  template <class T>
  explicit CMessageAvailableSource(const std::atomic<T>& slot)
      : m_slot(&slot),
        m_read([](const void* s) { return static_cast<const std::atomic<T>*>(s)->load() != T{}; }) {
  }

  bool IsBound() const { return m_read != nullptr; }
  bool IsAvailable() const { return m_read(m_slot); }

 private:
  const void* m_slot = nullptr;
  bool (*m_read)(const void*) = nullptr;
};

// Every register of one record, copied under the status lock.
struct sStatusRegisters {
  std::array<uint16_t, kStatusRegisterSetCount> condition{};
  std::array<uint16_t, kStatusRegisterSetCount> previousCondition{};
  std::array<uint16_t, kStatusRegisterSetCount> positiveFilter{};
  std::array<uint16_t, kStatusRegisterSetCount> negativeFilter{};
  std::array<uint16_t, kStatusRegisterSetCount> event{};
  std::array<uint16_t, kStatusRegisterSetCount> enable{};
  std::array<uint16_t, kStatusRegisterSetCount> mask{};
  std::deque<eSCPIErrorEvent> queue;  // oldest first
  uint8_t masterSummary = 0;
  uint8_t serviceRequestPending = 0;
  uint16_t lastServiceRequestEnable = 0;
  bool initialised = false;
};

class CSCPIStatus {
 public:
  static constexpr size_t kQueueCapacity = NV_SCPI_ERROR_QUEUE_CAPACITY;

  CSCPIStatus() = default;
  // An open record closes itself, so the list never refers to a dead record.
  ~CSCPIStatus();
  CSCPIStatus(const CSCPIStatus&) = delete;
  CSCPIStatus& operator=(const CSCPIStatus&) = delete;

  // ---- records ----
  // Initialises a record (power-on state, conditions copied from an open
  // template) and adds it to the record list. Opening an open record starts
  // it afresh.
  static void Open(CSCPIStatus& record, CServiceRequestTarget device,
                   CMessageAvailableSource messageAvailable, const CSCPIStatus* templateRecord);
  // Removes a record from the list and empties its queue.
  static void Close(CSCPIStatus& record);

  // The status module's device record (opened with the module).
  static CSCPIStatus& DeviceRecord();

  // ---- conditions ----
  // Sets or clears the event's condition bit in the record, or in every
  // record when the event's row says so; unless deferred, each record whose
  // condition changed is updated and its service request raised.
  static void SetCondition(CSCPIStatus& record, uint32_t event, bool set, bool defer);
  // SetCondition on the device record.
  static void SetDeviceCondition(uint32_t event, bool set, bool defer);
  // The every-record path of SetCondition.
  static void SetConditionAll(uint32_t event, bool set, bool defer);

  // ---- error/event queue ----
  // Queues an error (0 does nothing) in the record, or in every record when
  // its row says so; unless deferred, each of those records is updated and
  // its service request raised.
  static void PostError(CSCPIStatus& record, uint32_t error, bool defer);
  // The queueing step of PostError for one record / for every record.
  static void PushError(CSCPIStatus& record, uint32_t error);
  static void PushErrorAll(uint32_t error);
  // Removes and returns the oldest queued error; 0 when the queue is empty.
  static eSCPIErrorEvent PopError(CSCPIStatus& record);
  // The error number and text of a table row; false (0, "") for an index
  // beyond the table.
  static bool GetErrorText(CSCPIStatus& record, uint32_t error, int16_t& code, const char*& text);

  // ---- common and STATus commands ----
  // *CLS: every event register (the stored status byte of set 0 among
  // them) and the queue cleared, then the record updated.
  static void Clear(CSCPIStatus& record);
  // STATus:PRESet: transition filters and the OPERation/QUEStionable family
  // enables to their preset values, then the record updated.
  static void Preset(CSCPIStatus& record);
  // Updates, then the status byte with bit 6 = master summary (mode 0),
  // service request pending (mode 1), or clear (other modes).
  static uint8_t ReadStatusByte(CSCPIStatus& record, uint32_t mode);
  // Update, then read.
  static uint16_t ReadEvent(CSCPIStatus& record, uint32_t set);
  static uint16_t ReadCondition(CSCPIStatus& record, uint32_t set);
  static void ClearEvent(CSCPIStatus& record, uint32_t set);
  // Update, read and clear the event register of a set under one hold of
  // the status lock (*ESR?, STATus:...[:EVENt]?): an event latched by
  // another thread cannot fall between the read and the clear.
  static uint16_t ReadAndClearEvent(CSCPIStatus& record, uint32_t set);
  // Stores an enable (set 0: bit 6 dropped; every set: bit 15 dropped);
  // unless deferred, updates and raises the service request.
  static void SetEnable(CSCPIStatus& record, uint32_t set, uint16_t value, bool defer);
  static uint16_t GetEnable(CSCPIStatus& record, uint32_t set);
  static uint16_t GetPTR(CSCPIStatus& record, uint32_t set);
  static uint16_t GetNTR(CSCPIStatus& record, uint32_t set);
  static void SetPTR(CSCPIStatus& record, uint32_t set, uint16_t value);
  static void SetNTR(CSCPIStatus& record, uint32_t set, uint16_t value);

  // ---- module ----
  // Updates every record of the list and raises pending service requests
  // (the parser thread's pass after each program message). The record
  // argument is not consulted.
  static void UpdateAll(CSCPIStatus* record = nullptr);
  static void UpdateAllLocked(CSCPIStatus* record = nullptr);

  // Every register of the record without updating it (diagnostics, tests).
  static sStatusRegisters Registers(CSCPIStatus& record);
  // Number of records in the record list (diagnostics, tests).
  static size_t OpenRecordCount();

 private:
  friend struct sStatusModule;

  // The update of one record (status lock held).
  void Update();
  // Calls the engine device when a service request is pending.
  void RaiseServiceRequest();
  // Sets or clears a condition bit; true when the condition changed.
  bool ChangeCondition(const sStatusEvent& row, bool set);
  void Push(uint32_t error);
  void Initialise(CServiceRequestTarget device, CMessageAvailableSource messageAvailable,
                  const CSCPIStatus* templateRecord);

  std::atomic<uint8_t> m_initialised{0};
  CServiceRequestTarget m_device;
  CMessageAvailableSource m_messageAvailable;
  std::array<uint16_t, kStatusRegisterSetCount> m_condition{};
  std::array<uint16_t, kStatusRegisterSetCount> m_previousCondition{};
  std::array<uint16_t, kStatusRegisterSetCount> m_positiveFilter{};
  std::array<uint16_t, kStatusRegisterSetCount> m_negativeFilter{};
  std::array<uint16_t, kStatusRegisterSetCount> m_event{};  // set 0: status byte of the last update
  std::array<uint16_t, kStatusRegisterSetCount> m_enable{};
  std::array<uint16_t, kStatusRegisterSetCount> m_mask{};
  std::deque<eSCPIErrorEvent> m_queue;
  uint8_t m_masterSummary = 0;
  uint8_t m_serviceRequestPending = 0;
  uint16_t m_lastServiceRequestEnable = 0;
};

// The start-up record: opened without device, source or template on first
// use, before any host exists; start-up reports the DSP start outcome on it
// (event 64) and every host record takes it as template. Closed at program end.
CSCPIStatus& StartupStatusSet();

}  // namespace NV3318
