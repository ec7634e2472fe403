// sim/IicController.h - the S3C2410 IIC-bus controller as bus master
// (IICCON, IICSTAT, IICADD, IICDS), at byte level, with a trace of the bus.
//
// Behaviour modelled (S3C2410 user's manual, IIC-bus interface chapter):
//   * IICSTAT written with bit 5 = 1 while the bus is free, a master mode
//     (bits 7-6: 11 transmit, 10 receive) and the serial output enabled
//     (bit 4) generates a START and sends IICDS as the address byte;
//   * after every byte (address or data) and its acknowledge bit the
//     controller sets the interrupt pending bit (IICCON bit 4), holds the
//     clock low, reports the received acknowledge in IICSTAT bit 0
//     (1 = none) and, with IICCON bit 5 set, requests INT_IIC once;
//   * the pending bit is cleared by writing 0 to it (writing 1 does
//     nothing). That resumes the bus: in master-transmit mode the byte in
//     IICDS goes out; in master-receive mode a byte comes in (acknowledged
//     when IICCON bit 7 is set) and lands in IICDS;
//   * IICSTAT written with bit 5 = 0 while the bus is busy asks for a STOP,
//     and with bit 5 = 1 for a repeated START (IICDS is the new address);
//     either takes the place of the next byte when the pending bit is
//     cleared. A STOP or START written right after the pending bit was
//     cleared, before the controller was looked at again, still takes the
//     place of that byte: the bus is far slower than the CPU. The model
//     makes this exact by starting a resumed byte only at the next access
//     to the SoC's registers that is not a write of IICSTAT, at a mask,
//     unmask or acknowledge of an interrupt vector, or at settle();
//   * bytes need the serial output enabled (IICSTAT bit 4); a STOP is
//     generated whatever bit 4 says;
//   * the bus clock is PCLK / 16 or PCLK / 512 (IICCON bit 6) divided by
//     (prescaler + 1) (bits 3-0); a device faster than its own limit does
//     not recognise its address.
// Slave modes are not modelled. A START in a mode that does not match the
// address byte's R/W bit is reported as a fault.
//
// Fault knobs: NACK the next N address phases at an address; a stuck bus
// (a slave holding SDA low: busy stays set, a START loses arbitration
// (IICSTAT bit 3), a STOP does not free the bus).
//
// Context: the board's lock is held around every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/IicBranch.h"
#include "sim/InterruptController.h"
#include "sim/RegisterModel.h"
#include "sim/SimOptions.h"

namespace sim {

// One event on the bus as the trace records it.
struct IicEvent {
  enum class Kind : uint8_t { kStart, kAddress, kWrite, kRead, kStop };
  Kind kind = Kind::kStart;
  uint8_t byte = 0;       // kAddress: address × 2 + R/W; kWrite, kRead: the data
  bool ack = false;       // acknowledged (kRead: by the master)
  uint8_t branch = 0;     // the branch connected at the time
  uint32_t clock_hz = 0;  // kStart: the bus clock from IICCON
  bool operator==(const IicEvent&) const = default;
};

// One event as text: "S@97656" (START, bus clock 97656 Hz), "@A8+" (address
// byte 0xA8, acknowledged), "W00+" (data written, acknowledged), "R5A-"
// (data read, not acknowledged by the master), "P" (STOP); a branch other
// than 0 is appended as "/1".
std::string to_string(const IicEvent& event);
// A trace as space-separated events.
std::string format_trace(const std::vector<IicEvent>& trace);

class IicController : public RegisterModel {
 public:
  static constexpr uint32_t kIiccon = 0x0;
  static constexpr uint32_t kIicstat = 0x4;
  static constexpr uint32_t kIicadd = 0x8;
  static constexpr uint32_t kIicds = 0xC;
  static constexpr size_t kTraceLimit = NV_SIM_IIC_TRACE_LIMIT;  // oldest events dropped beyond it

  // `base` is the window's board address (to recognise IICSTAT writes).
  IicController(uint32_t base, InterruptController& interrupts, FaultReporter& faults);

  // The branches, and the line that chooses between them (returns 0 or 1).
  void set_branches(IicBranch& branch0, IicBranch& branch1);
  void set_branch_select(std::function<uint32_t()> select) { m_select = std::move(select); }

  // Start a resumed byte that is still waiting (see the file comment).
  void settle();
  void before_access(uint32_t address, bool write) override;

  // Fault knobs.
  void nack_next(uint8_t address, uint32_t count);
  void set_stuck(bool stuck);

  // The bus clock programmed in IICCON, in Hz.
  uint32_t clock_hz() const;
  bool busy() const { return m_busy || m_stuck; }

  std::vector<IicEvent> trace() const { return {m_trace.begin(), m_trace.end()}; }
  void clear_trace() { m_trace.clear(); }

 protected:
  uint32_t on_read(const RegisterDef& reg, uint32_t value) override;
  void on_write(const RegisterDef& reg, uint32_t before, uint32_t written) override;
  void on_reset() override;

 private:
  uint32_t mode() const;  // IICSTAT bits 7-6
  IicBranch* branch(uint32_t index) const;
  void record(IicEvent event);
  void set_pending();
  void start(bool repeated);
  void send_address(uint8_t byte);
  void resume();
  void stop();
  void bus_request(bool start_bit);

  const uint32_t m_base;
  InterruptController& m_interrupts;
  std::array<IicBranch*, 2> m_branches{};
  std::function<uint32_t()> m_select;

  bool m_busy = false;
  bool m_stuck = false;
  bool m_arbitrationLost = false;
  bool m_lastBitNack = false;
  bool m_resumePending = false;
  bool m_stopRequested = false;
  bool m_restartRequested = false;
  uint32_t m_branch = 0;          // connected at the START
  IicDevice* m_target = nullptr;  // the addressed device, if it answered
  bool m_targetRead = false;      // R/W bit of its address
  std::map<uint8_t, uint32_t> m_nacks;
  std::deque<IicEvent> m_trace;
};

}  // namespace sim
