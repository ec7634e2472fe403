// board_event.cpp - the event-interrupt devices (see board_event.h).
//
// Context: select in the calling thread; the ISR runs in the kernel's
// interrupt delivery with interrupts disabled, the DSR after it under the
// scheduler lock.
//
// The event count and the per-vector ring that hands devices from the ISR to
// the DSR are touched only with interrupts disabled. The device mutex
// serialises selects on one device; a select tests the count and re-arms the
// line with the scheduler locked and interrupts disabled, so neither the ISR
// nor the DSR comes in between.
//
// Depends on: platform/devices.h, platform/kernel.h, platform/registers.h,
// board_gpio.h (EINTMASK is changed by the ISR and by select: one step each).
// Limits: vectors 0 to 5; at most one device per vector in this board.
#include "board/board_event.h"

#include <array>
#include <atomic>
#include <cerrno>

#include "board/BoardOptions.h"
#include "board/board_gpio.h"
#include "board/board_registers.h"
#include "board/board_sync.h"
#include "platform/devices.h"
#include "platform/kernel.h"
#include "platform/registers.h"

namespace {

constexpr uint32_t kNoSubSource = 255;
constexpr uint32_t kVectorSlots = 6;  // vectors 0 to 5 carry external interrupts
constexpr uint32_t kRingSize = NV_BOARD_EVENT_RING_SIZE;
constexpr int kInterruptPriority = NV_BOARD_EVENT_INTERRUPT_PRIORITY;

struct EventDevice {
  EventDevice(uint32_t v, uint32_t sub, uint32_t mode)
      : vector(v), sub_source(sub), trigger(mode) {}

  const uint32_t vector;
  const uint32_t sub_source;  // EINT number in EINTPEND/EINTMASK, or kNoSubSource
  const uint32_t trigger;     // the line's EXTINT code: 0 level, any other edge
  plat::Mutex mutex;          // one select at a time
  plat::SelectInfo select_info;
  std::atomic<uint32_t> selecting{0};  // a selector is recorded (scheduler lock)
  int32_t event_count = 0;             // interrupts disabled
};

// Devices queued by the ISR for the DSR (interrupts disabled).
struct Ring {
  std::array<EventDevice*, kRingSize> slots{};
  uint32_t count = 0;
  uint32_t read = 0;
  uint32_t write = 0;
};

struct VectorState {
  std::array<EventDevice*, 2> devices{};  // null-terminated list
  Ring ring;
  plat::interrupt_handle interrupt = 0;
};

bool event_init(plat::DeviceEntry& entry);
int event_lookup(plat::DeviceEntry& entry);
int event_select(plat::DeviceEntry& entry, uint32_t which);

const plat::DeviceIo kEventIo = {nullptr, nullptr, event_select, nullptr, nullptr};

struct EventDevices {
  EventDevice dsp{board_reg::kVectorEint0, kNoSubSource, board_reg::kExtintLowLevel};
  EventDevice alarm{board_reg::kVectorEint2, kNoSubSource, board_reg::kExtintLowLevel};
  EventDevice button{board_reg::kVectorEint4_7, board_reg::kEintPowerButton,
                     board_reg::kExtintBothEdges};
  std::array<VectorState, kVectorSlots> vectors;
  plat::DeviceEntry dsp_entry{kEventDeviceDspInterrupt, &kEventIo, event_init, event_lookup, &dsp};
  plat::DeviceEntry alarm_entry{kEventDeviceTemperatureAlarm, &kEventIo, event_init, event_lookup,
                                &alarm};
  plat::DeviceEntry button_entry{kEventDevicePowerButton, &kEventIo, event_init, event_lookup,
                                 &button};

  EventDevices() {
    vectors[dsp.vector].devices[0] = &dsp;
    vectors[alarm.vector].devices[0] = &alarm;
    vectors[button.vector].devices[0] = &button;
  }
};

// Built on first use and never destroyed (static initialisers may open the
// devices; interrupts may come during static destruction).
EventDevices& events() {
  static EventDevices* state = new EventDevices;
  return *state;
}

bool on_vector_list(const EventDevice* device) {
  if (device->vector >= kVectorSlots) return false;
  for (const EventDevice* listed : events().vectors[device->vector].devices) {
    if (listed == device) return true;
  }
  return false;
}

// ISR: mask the line, count one event per device whose line fired and queue
// the device for the DSR.
uint32_t event_isr(uint32_t vector, uintptr_t) {
  plat::interrupt_mask(vector);
  VectorState& state = events().vectors[vector];
  for (EventDevice* device : state.devices) {
    if (device == nullptr) break;
    if (device->sub_source != kNoSubSource) {
      const uint32_t bit = 1u << device->sub_source;
      if ((plat::reg_read32(board_reg::EINTPEND) & bit) == 0) continue;
      plat::reg_write32(board_reg::EINTPEND, bit);
      gpio_modify(board_reg::EINTMASK, 0, bit);
    }
    ++device->event_count;
    Ring& ring = state.ring;
    if (ring.count < kRingSize) {
      ring.slots[ring.write] = device;
      ring.write = (ring.write + 1) % kRingSize;
      ++ring.count;
    }
  }
  plat::interrupt_acknowledge(vector);
  return plat::kIsrHandled | plat::kIsrCallDsr;
}

// DSR: wake the selectors of every device the ISR queued.
void event_dsr(uint32_t vector, uint32_t, uintptr_t) {
  Ring& ring = events().vectors[vector].ring;
  for (;;) {
    EventDevice* device = nullptr;
    {
      board_sync::InterruptsOff off;
      if (ring.count == 0) return;
      device = ring.slots[ring.read];
      ring.read = (ring.read + 1) % kRingSize;
      --ring.count;
    }
    if (device->selecting.exchange(0) != 0) plat::select_wakeup(device->select_info);
  }
}

// Device-table init: clear the device; the vector's first device creates the
// interrupt, masked.
bool event_init(plat::DeviceEntry& entry) {
  EventDevice* device = static_cast<EventDevice*>(entry.priv);
  plat::select_info_init(device->select_info);
  device->selecting.store(0);
  {
    board_sync::InterruptsOff off;
    device->event_count = 0;
  }
  VectorState& state = events().vectors[device->vector];
  if (state.devices[0] == device && state.interrupt == 0) {
    state.interrupt =
        plat::interrupt_create(device->vector, kInterruptPriority, 0, event_isr, event_dsr);
    plat::interrupt_attach(state.interrupt);
    plat::interrupt_mask(device->vector);
    plat::interrupt_acknowledge(device->vector);
  }
  return true;
}

// Device-table lookup: only the devices of this driver's lists open.
int event_lookup(plat::DeviceEntry& entry) {
  return on_vector_list(static_cast<EventDevice*>(entry.priv)) ? 0 : -EINVAL;
}

// select: ready when an event is counted (it is taken); otherwise record the
// selector and re-arm the line. The re-arming is done with interrupts still
// disabled: an interrupt that came between the count test and the unmask
// would otherwise be masked by its ISR and then unmasked here, and a level
// request still active would be counted a second time.
int event_select(plat::DeviceEntry& entry, uint32_t) {
  EventDevice* device = static_cast<EventDevice*>(entry.priv);
  board_sync::MutexHold hold(device->mutex);
  plat::SchedulerLockGuard scheduler;
  board_sync::InterruptsOff off;
  if (device->event_count > 0) {
    --device->event_count;
    return 1;
  }
  plat::select_record(device->select_info);
  device->selecting.store(1);

  if (device->trigger == board_reg::kExtintLowLevel) {
    // A level request latched while the line was masked may be stale: the
    // line is asked again once it is unmasked.
    if (device->sub_source == kNoSubSource) {
      plat::reg_write32(board_reg::SRCPND, 1u << device->vector);
    } else {
      plat::reg_write32(board_reg::EINTPEND, 1u << device->sub_source);
    }
  }
  // An edge that came while the line was masked stays pending and is
  // delivered as soon as the line is unmasked.
  if (device->sub_source != kNoSubSource) {
    gpio_modify(board_reg::EINTMASK, 1u << device->sub_source, 0);
  }
  plat::interrupt_unmask(device->vector);
  return 0;
}

}  // namespace

// Configure the external interrupt lines for the event devices.
void event_lines_setup() {
  using namespace board_reg;
  const uint32_t fields =
      (kExtintFieldMask << extint_shift(0)) | (kExtintFieldMask << extint_shift(1)) |
      (kExtintFieldMask << extint_shift(2)) | (kExtintFieldMask << extint_shift(kEintPowerButton));
  const uint32_t codes = (kExtintLowLevel << extint_shift(0)) | (kExtintRising << extint_shift(1)) |
                         (kExtintLowLevel << extint_shift(2)) |
                         (kExtintBothEdges << extint_shift(kEintPowerButton));
  gpio_modify(EXTINT0, fields, codes);
  gpio_modify(EINTMASK, 0, 1u << kEintPowerButton);
  plat::reg_write32(EINTPEND, 1u << kEintPowerButton);
}

// Enter the event devices in the device table.
bool event_devices_register() {
  EventDevices& e = events();
  bool ok = plat::dev_register(e.dsp_entry);
  ok = plat::dev_register(e.alarm_entry) && ok;
  ok = plat::dev_register(e.button_entry) && ok;
  return ok;
}

// Drop the events counted on the DSP interrupt device.
void event_dsp_interrupt_discard() {
  board_sync::InterruptsOff off;
  events().dsp.event_count = 0;
}
