// sim/Board.h - the simulated NV3318 board: the SoC's register-mapped
// devices, the board's lines, the I2C branches with their devices, the DSP
// behind its host port, and the control API that tests and the control
// socket use.
//
// Building a Board installs it: it becomes the platform's register bus
// (plat::set_register_bus) and the kernel's interrupt-controller hook
// (plat::set_interrupt_controller_hook), and drives kernel vectors 0-31 from
// its interrupt controller. Destroying it removes both and deasserts its
// lines. One board exists at a time.
//
// The board starts as the boot loader leaves it: GPE2-4, GPE8 and GPE9
// outputs (DSP out of reset, bus-control lines, branch select and the USB
// D+ pull-up low), GPE14/15 the
// IIC pins, GPF0/2/7 the EINT0/2/7 pins, GPG0 the power latch (held high),
// the watchdog stopped. Every other register holds its reset value.
//
// Power actions: clearing the power latch is a power off, a watchdog expiry
// with its reset enabled is a watchdog reset; both go to plat::power_action
// (which ends the process unless a test installed a handler), called after
// the register access that caused them, outside the board's lock.
//
// Context: any thread. One recursive lock (lock()) guards every model; the
// control API takes it itself. A test that reaches into a model while
// driver threads run holds lock(); nobody may hold it while waiting for an
// interrupt delivery (plat::interrupt_drain), since ISRs need it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/bootloader.h"
#include "platform/kernel.h"
#include "sim/AdcConverter.h"
#include "sim/BoardMap.h"
#include "sim/ControlSocket.h"
#include "sim/DspMemory.h"
#include "sim/DspProgram.h"
#include "sim/FaultReporter.h"
#include "sim/GpioPorts.h"
#include "sim/HostPortInterface.h"
#include "sim/IicBranch.h"
#include "sim/IicController.h"
#include "sim/InterruptController.h"
#include "sim/PeripheralController.h"
#include "sim/SerialEeprom.h"
#include "sim/SimulatedDsp.h"
#include "sim/SocBus.h"
#include "sim/TemperatureSensor.h"
#include "sim/UsbDeviceController.h"
#include "sim/WatchdogTimer.h"

namespace sim {

struct BoardOptions {
  // Instance directory: its eeprom.bin, when present, is the EEPROM's
  // content (else the default identity image).
  std::string instance_dir;
  // A thread that carries out the watchdog's expiry and a timed button
  // release without waiting for a register access (off: tests step both
  // with poll_watchdog()).
  bool watchdog_timer = true;
  // The default input: one proton probe on input 1 (PulsedProbeModel.h);
  // off: nothing plugged.
  bool default_peripherals = true;
};

class Board : private plat::InterruptControllerHook {
 public:
  explicit Board(const BoardOptions& options = {});
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // ------------------------------------------------------- control API --

  // The power button (GPF7 low while pressed). press_button_for presses it
  // now and lets it go `ticks` kernel ticks later (board time, so a scaled
  // tick shortens the hold with it); a press or release in between cancels
  // that release.
  void press_button();
  void press_button_for(plat::tick_t ticks);
  void release_button();
  // Lost watchdog reloads (WatchdogTimer.h): the keep-alive no longer reaches
  // the watchdog, which then runs out its period.
  void set_watchdog_reloads_lost(bool lost);
  // The board temperature; the sensor then converts until its fault queue
  // is full (6 conversions), so its output has settled.
  void set_temperature(double celsius);
  // Conversions of the temperature sensor at the current temperature.
  void convert_temperature(uint32_t conversions);
  // NACK the next `count` address phases at a 7-bit address (0 cancels).
  void nack_next(uint8_t address, uint32_t count);
  // A slave holds the I2C bus (or lets it go).
  void set_iic_stuck(bool stuck);
  // EEPROM content from bytes (up to 256) or from a 256-byte regular file
  // (opened without blocking; a FIFO or a device is refused).
  void load_eeprom(std::span<const uint8_t> image);
  bool load_eeprom_file(const std::string& path, std::string& error);
  // The EEPROM is busy with a write cycle for `ticks` from now.
  void set_eeprom_busy(plat::tick_t ticks);
  // An ADC input as the converter's code (0-1023); conversions that never end.
  void set_adc_input(uint32_t channel, uint16_t code);
  void set_adc_stuck(bool stuck);
  // A scenario file: control lines (ControlCommands.h), one per line, blank
  // lines and '#' comments skipped; stops at the first line answered with an
  // error ("<path>:<line>: <reason>").
  bool load_scenario_file(const std::string& path, std::string& error);
  // Where faults go (empty: message + abort).
  void set_fault_handler(FaultReporter::Handler handler);
  uint64_t fault_count() const;

  std::vector<IicEvent> iic_trace() const;
  void clear_iic_trace();

  // Test back door to a SoC register by board address.
  uint32_t peek(uint32_t address);
  void poke(uint32_t address, uint32_t value);

  // The DSP: its program, its memory, its interrupt to the host. The board
  // runs the simulated DSP program (dsp()) unless another program is set
  // (nullptr: none).
  void set_dsp_program(DspProgram* program);
  uint32_t dsp_read(uint32_t address);
  void dsp_write(uint32_t address, uint32_t value);
  void dsp_raise_hint();
  bool dsp_in_reset() const;

  // Lines the board's power logic sees.
  bool power_latched() const;
  bool pin_level(map::Port port, uint32_t pin) const;

  // Catch the watchdog up with the kernel's clock now.
  void poll_watchdog();

  // Serve the control socket DIR/sim.sock (replacing a stale socket file);
  // a client idle for `idle_ticks` is closed (ControlSocket.h).
  bool start_control_socket(const std::string& dir, std::string& error,
                            plat::tick_t idle_ticks = ControlSocket::kDefaultIdleTicks);
  void stop_control_socket();

  // ------------------------------------------------- the models inside --

  std::unique_lock<std::recursive_mutex> lock() const {
    return std::unique_lock<std::recursive_mutex>(m_lock);
  }
  SocBus& bus() { return m_bus; }
  InterruptController& interrupts() { return m_interrupts; }
  GpioPorts& gpio() { return m_gpio; }
  WatchdogTimer& watchdog() { return m_watchdog; }
  AdcConverter& adc() { return m_adc; }
  IicController& iic() { return m_iic; }
  IicBranch& onboard_branch() { return m_iicBranch0; }
  IicBranch& slot_branch() { return m_iicBranch1; }  // peripheral controllers plug in here
  SerialEeprom& eeprom() { return m_eeprom; }
  TemperatureSensor& temperature_sensor() { return m_temperatureSensor; }
  DspMemory& dsp_memory() { return m_dspMemory; }
  HostPortInterface& host_port() { return m_hostPort; }
  // The USB device controller; its bus side (tokens, bus reset, attach
  // state) takes the board's lock itself.
  UsbDeviceController& usb() { return m_usb; }
  // The simulated DSP program and its control API (takes its own lock; no
  // need for lock()).
  SimulatedDsp& dsp() { return *m_dsp; }
  // The peripheral controller on the slot branch with the devices on the
  // input, and its scenario API (takes the board's lock itself).
  PeripheralController& peripherals() { return m_peripherals; }

 private:
  void wire();
  void apply_boot_loader_state();
  void on_pin(map::Port port, uint32_t pin, bool level);
  void flush_power_actions();
  void watchdog_loop();
  // Under m_lock: carry out what is due (watchdog expiry, timed release);
  // the next tick at which something is due.
  std::optional<plat::tick_t> run_timed_events();

  void on_mask(uint32_t vector) override;
  void on_unmask(uint32_t vector) override;
  void on_acknowledge(uint32_t vector) override;

  mutable std::recursive_mutex m_lock;
  FaultReporter m_faults;
  SocBus m_bus;
  InterruptController m_interrupts;
  GpioPorts m_gpio;
  WatchdogTimer m_watchdog;
  AdcConverter m_adc;
  IicController m_iic;
  IicBranch m_iicBranch0{"on-board"};
  IicBranch m_iicBranch1{"peripheral slots"};
  SerialEeprom m_eeprom;
  TemperatureSensor m_temperatureSensor;
  DspMemory m_dspMemory;
  HostPortInterface m_hostPort;
  UsbDeviceController m_usb;
  std::unique_ptr<SimulatedDsp> m_dsp;
  PeripheralController m_peripherals{m_lock};

  std::vector<plat::PowerAction> m_pendingActions;  // under m_lock
  std::atomic<bool> m_actionsPending{false};        // m_pendingActions is not empty

  std::optional<plat::tick_t> m_buttonReleaseAt;  // under m_lock

  std::atomic<bool> m_stopping{false};
  plat::Semaphore m_watchdogWake;
  std::thread m_watchdogThread;
  std::unique_ptr<ControlSocket> m_controlSocket;
};

}  // namespace sim
