// CNV3318DSP.cpp - the host side of the DSP link (see CNV3318DSP.h).
//
// Module state: one record built on first use and never destroyed. The DSP
// lock is a kernel mutex with an owner whose test and update happen under
// the scheduler lock; the interface state and the message counter are
// atomic words (the receive of SYSTEM_READY runs without the lock while
// another thread may be refused a send); the buffers and the request
// parameters belong to the lock's owner.
//
// Context: the acquisition thread and the SCPI parser thread.
// Depends on: DSPMessage.h, DSPRequestPayloads.h, DSPReplyPayloads.h,
// CNV3318DSPLoader.h, CDSPIFException.h, board/board_hpi.h,
// board/board_event.h, parameters/CLogger.h, platform/kernel.h.
#include "dsp/CNV3318DSP.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "board/board_event.h"
#include "board/board_hpi.h"
#include "dsp/CDSPIFException.h"
#include "dsp/CNV3318DSPLoader.h"
#include "dsp/DSPReplyPayloads.h"
#include "dsp/DSPRequestPayloads.h"
#include "parameters/BoundParameterNodes.h"
#include "parameters/CLogger.h"
#include "peripherals/CNV3318PwMeasuringPeripheral.h"
#include "platform/kernel.h"

namespace NV3318 {

namespace {

// The DSP program file in the read-only file system.
const char* const kDSPProgramFile = "/romfs/Pulsed_Wave_Strip.out";

struct DspLinkState {
  plat::Mutex lock;               // the DSP lock
  plat::thread_handle owner = 0;  // under the scheduler lock
  std::atomic<uint32_t> ifState{kDSPIfNotBooted};
  std::atomic<uint32_t> counter{0};  // the message counter
  std::vector<uint32_t> request = std::vector<uint32_t>(kDSPBufferWords, 0);
  std::vector<uint32_t> reply = std::vector<uint32_t>(kDSPBufferWords, 0);
  uint32_t replyWords = 0;  // stated length of the last reply accepted
  sDSPRequestParameters parameters;
  uint32_t unitIndex = 0;  // chosen by the last GET_PW_MEASUREMENT
};

DspLinkState& State() {
  static DspLinkState* state = new DspLinkState;
  return *state;
}

// The DSP's memory through the host port.
class CHostPortMemory : public CDSPMemoryPort {
 public:
  uint32_t ReadWord(uint32_t address) override { return hpi_read_word(address); }
  void ReadBlock(uint32_t address, uint32_t* words, uint32_t count) override {
    hpi_read_block(address, words, count);
  }
  void ReadFloatBlock(uint32_t address, float* values, uint32_t count) override {
    hpi_read_block(address, values, count);
  }
};

// Holds the DSP lock for a scope unless the thread owned it before.
class CScopedDspLock {
 public:
  CScopedDspLock() : m_owned(CNV3318DSP::OwnsLock()) { CNV3318DSP::TakeLock(); }
  ~CScopedDspLock() {
    if (!m_owned) CNV3318DSP::ReleaseLock();
  }
  CScopedDspLock(const CScopedDspLock&) = delete;
  CScopedDspLock& operator=(const CScopedDspLock&) = delete;

 private:
  bool m_owned;
};

}  // namespace

// ------------------------------------------------------------ the lock --

bool CNV3318DSP::OwnsLock() {
  const plat::thread_handle self = plat::thread_self();
  plat::SchedulerLockGuard guard;
  return State().owner == self;
}

// A wait broken by plat::thread_release is retried; the release is handed
// on to the thread's next blocking wait.
void CNV3318DSP::TakeLock() {
  if (OwnsLock()) return;
  DspLinkState& s = State();
  bool released = false;
  while (!s.lock.lock()) released = true;
  const plat::thread_handle self = plat::thread_self();
  if (released) plat::thread_release(self);
  plat::SchedulerLockGuard guard;
  s.owner = self;
}

void CNV3318DSP::ReleaseLock() {
  DspLinkState& s = State();
  bool owned = false;
  {
    plat::SchedulerLockGuard guard;
    if (s.owner != 0 && s.owner == plat::thread_self()) {
      s.owner = 0;
      owned = true;
    }
  }
  if (owned) s.lock.unlock();
  plat::delay(0);
}

// ------------------------------------------------------- exchanges -----

uint32_t CNV3318DSP::Send(uint32_t requestId) {
  TakeLock();
  return FSMDspIf(kDSPIfSend, requestId, 0);
}

uint32_t CNV3318DSP::Receive(uint32_t expectedReplyId, uint32_t& status) {
  const uint32_t result = FSMDspIf(kDSPIfReceive, 0, expectedReplyId);
  status = result == kDSPOk ? State().reply[kDSPWordChecksum] : 0;
  return result;
}

void CNV3318DSP::AckInterrupt() { hpi_ack_dsp_interrupt(); }

const char* CNV3318DSP::GetInterruptDeviceName() { return kEventDeviceDspInterrupt; }

sDSPStatusBlock CNV3318DSP::ReadStatusBlock(sDSPStatusBlock& record) {
  uint32_t words[kDSPStatusBlockWords] = {};
  hpi_read_block(kDSPStatusBlockAddress, words, kDSPStatusBlockWords);
  record.heartbeat = words[0];
  record.progress = words[1];
  record.status = words[2];
  record.reserved3 = words[3];
  record.reserved4 = words[4];
  return record;
}

// The state machine; its exceptions are raised and handled here and
// nothing leaves it.
uint32_t CNV3318DSP::FSMDspIf(eDSPIfEvent event, uint32_t requestId, uint32_t expectedReplyId) {
  DspLinkState& s = State();
  uint32_t result = kDSPOk;
  try {
    switch (s.ifState.load()) {
      case kDSPIfNotBooted:
        if (event != kDSPIfReceive || expectedReplyId != SYSTEM_READY) {
          throw CDSPNotBootedException();
        }
        result = DSPRead(SYSTEM_READY);
        if (result == kDSPOk) s.ifState.store(kDSPIfReady);
        break;
      case kDSPIfReady:
        if (event != kDSPIfSend) throw CDSPIFException();
        s.ifState.store(kDSPIfAwaitingReply);
        result = BuildAndWriteMessage(requestId);
        break;
      case kDSPIfAwaitingReply:
        if (event == kDSPIfSend) {
          if (requestId != ABORT) throw CDSPIFException();
          result = BuildAndWriteMessage(ABORT);
        } else {
          s.ifState.store(kDSPIfReady);
          result = DSPRead(expectedReplyId);
        }
        break;
      default:
        throw CDSPIFException();
    }
  } catch (const CDSPNotBootedException& e) {
    Logger.Printf("CNV3318DSP::FSMDspIf: %s\n", e.what());
    s.ifState.store(kDSPIfNotBooted);
    result = kDSPNotBooted;
  } catch (const CDSPIFException& e) {
    Logger.Printf("CNV3318DSP::FSMDspIf: %s\n", e.what());
    s.ifState.store(kDSPIfReady);
    result = kDSPNotAllowed;
  } catch (...) {
    Logger.Printf("CNV3318DSP::FSMDspIf: Unforeseen exception\n");
    s.ifState.store(kDSPIfReady);
    result = kDSPNotAllowed;
  }
  return result;
}

uint32_t CNV3318DSP::BuildAndWriteMessage(uint32_t requestId) {
  const uint32_t fixed = DSPRequestLength(requestId);
  if (fixed == 0) return kDSPNotAllowed;
  Logger.Printf("CNV3318DSP::BuildAndWriteMessage:Message %s\n", DSPMessageName(requestId));

  DspLinkState& s = State();
  std::fill(s.request.begin(), s.request.begin() + fixed / 4, 0u);
  s.request[kDSPWordId] = requestId;
  uint32_t variableBytes = 0;
  const uint32_t built = DSPBuildRequestPayload(requestId, s.parameters, s.request.data(),
                                                &variableBytes, &s.unitIndex);
  if (built != kDSPOk) return built;
  return WriteMessage(variableBytes);
}

uint32_t CNV3318DSP::WriteMessage(uint32_t variableBytes) {
  DspLinkState& s = State();
  uint32_t length = 0;
  const uint32_t framed =
      DSPFinishRequest(s.request.data(), variableBytes, s.counter.load(), &length);
  if (framed != kDSPOk) return framed;
  s.counter.fetch_add(1);

  hpi_ack_dsp_interrupt();
  hpi_write_word(kDSPRequestIdAddress, s.request[kDSPWordId]);
  hpi_write_block(kDSPRequestArea, s.request.data(), length / 4);
  hpi_interrupt_dsp();
  return kDSPOk;
}

uint32_t CNV3318DSP::DSPRead(uint32_t expectedReplyId) {
  DspLinkState& s = State();
  CHostPortMemory memory;
  s.replyWords = 0;
  uint32_t words = 0;
  const uint32_t result = DSPReadReply(memory, expectedReplyId, s.reply.data(), &words);
  if (result != kDSPOk) return result;
  s.replyWords = words;
  s.counter.fetch_add(1);
  Logger.Printf("Received %s message from DSP\n", DSPMessageName(expectedReplyId));
  return kDSPOk;
}

uint32_t* CNV3318DSP::GetRequestBuffer() { return State().request.data(); }

// ------------------------------------------------------- program load --

int CNV3318DSP::LoadDSPCode() {
  Logger.Printf("CNV3318DSP::LoadDSPCode\n");
  CScopedDspLock hold;
  // The DSP is reset: whatever it was asked or answered before is void, and
  // only the new program's SYSTEM_READY may come next.
  State().ifState.store(kDSPIfNotBooted);
  dsp_reset(true);
  (void)dsp_emif_setup();
  {
    CNV3318DSPLoader loader;
    loader.Parse(kDSPProgramFile);
  }
  hpi_interrupt_dsp();
  Logger.Printf("DSP code loaded!\n");
  return 0;
}

// ------------------------------------------------- request parameters --

void CNV3318DSP::SetSearchParameters(float low, float high, float centre, uint32_t kind) {
  TakeLock();
  sDSPRequestParameters& p = State().parameters;
  p.searchLow = low;
  p.searchHigh = high;
  p.searchCentre = centre;
  p.searchKind = kind;
}

void CNV3318DSP::SetTriggerOutParameter(uint8_t value) {
  TakeLock();
  State().parameters.triggerOut = value;
}

void CNV3318DSP::SetMeasurementParameters(double value) {
  TakeLock();
  State().parameters.measurementValue = value;
}

// ---------------------------------------------------- reply accessors --

void CNV3318DSP::GetVersions(uint16_t& dspMajor, uint16_t& dspMinor, uint16_t& cpldMajor,
                             uint16_t& cpldMinor) {
  const sDSPVersions v = DSPDecodeVersions(State().reply.data());
  dspMajor = v.dspMajor;
  dspMinor = v.dspMinor;
  cpldMajor = v.cpldMajor;
  cpldMinor = v.cpldMinor;
}

void CNV3318DSP::GetReplyResult(double& result) {
  result = DSPDecodeSearchResult(State().reply.data());
}

void CNV3318DSP::GetTriggerOutResult(bool& result) {
  result = DSPDecodeTriggerOutResult(State().reply.data());
}

uint32_t CNV3318DSP::GetMeasurementResults(std::vector<sDspResultRecord>& records,
                                           uint32_t& unitIndex, uint32_t& resultKind,
                                           float& matching, float& tuning, uint32_t& value32,
                                           uint32_t& value36) {
  DspLinkState& s = State();
  sDSPMeasurementFields fields;
  const uint32_t result =
      DSPDecodeMeasurementResults(s.reply.data(), s.replyWords, records, fields);
  unitIndex = s.unitIndex;
  resultKind = fields.resultKind;
  matching = fields.matching;
  tuning = fields.tuning;
  value32 = fields.value32;
  value36 = fields.value36;
  if (result != kDSPOk) {
    Logger.Printf("CNV3318DSP::GetMeasurementResults:%u of %u records lie outside the reply\n",
                  s.reply[12] - static_cast<uint32_t>(records.size()), s.reply[12]);
  }
  return result;
}

void CNV3318DSP::ReadSignalData(const sDspSignalBuffer (&buffers)[kDspSignalArrayCount],
                                sDspSignalScalars& scalars) {
  CHostPortMemory memory;
  DSPReadSignalData(memory, State().reply.data(), buffers, scalars);
}

// ------------------------------------------------ for the peripherals --

double CNV3318DSP::GetSampleLengthSetting() {
  CParameterNode* node = MeasureParmsSampleLengthNode;
  double value = 0.0;
  if (node == nullptr || node->GetAttribute(Value, value) != 0) return 0.0;
  return value;
}

double CNV3318DSP::GetPhysicalSampleLength(const CNV3318PwMeasuringPeripheral& peripheral,
                                           uint32_t index) {
  if (peripheral.OmitsPhysicalInformation()) return 0.0;
  const std::vector<sPwPhysicalInformation*>* records = peripheral.GetPhysicalInformation();
  if (records == nullptr || index >= records->size() || (*records)[index] == nullptr) return 0.0;
  return (*records)[index]->SampleLength;
}

// -------------------------------------------------------- diagnostics --

eDSPIfState CNV3318DSP::GetInterfaceState() {
  return static_cast<eDSPIfState>(State().ifState.load());
}

uint32_t CNV3318DSP::GetMessageCounter() { return State().counter.load(); }

}  // namespace NV3318
