// sim/src/Board.cpp - construction and wiring of the simulated board, its
// control API, the kernel hook and the watchdog's timer thread.
//
// Context: any thread. The board's timer (the watchdog's expiry and a timed
// button release) is a plain thread (not a kernel thread: it must not count
// among the firmware's threads) that waits on a kernel semaphore until the
// tick of the next event, so that a scaled tick scales it too.
//
// Depends on: platform/registers.h, platform/kernel.h (lines, hook, ticks,
// semaphore), platform/bootloader.h (power actions).

#include "sim/Board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "RegularFile.h"
#include "platform/registers.h"
#include "sim/ControlCommands.h"
#include "sim/ControlSocket.h"
#include "sim/IdentityImage.h"
#include "sim/NmrPhysics.h"
#include "sim/PulsedProbeModel.h"

namespace sim {
namespace {

// Slot for the one installed board. The constructor claims it and the destructor clears it last,
// so a new board can be built only after the old one has let go of the kernel hook and the
// register bus.
std::atomic<Board*> g_installed{nullptr};

plat::tick_t kernel_clock() { return plat::now_ticks(); }

constexpr uint32_t kTemperatureSettleConversions = 6;  // the longest fault queue

}  // namespace

// The parts are built and wired before the kernel hook and the register bus are set, so the first
// access from outside meets a complete board. The timer thread starts last because its loop uses
// all of it.
Board::Board(const BoardOptions& options)
    : m_bus(m_lock, m_faults),
      m_interrupts(m_faults),
      m_gpio(m_interrupts, m_faults),
      m_watchdog(m_interrupts, m_faults, &kernel_clock),
      m_adc(m_interrupts, m_faults),
      m_iic(map::kIicBase, m_interrupts, m_faults),
      m_eeprom(&kernel_clock),
      m_dspMemory(m_faults),
      m_hostPort(m_dspMemory, m_faults),
      m_usb(m_lock, m_interrupts, map::kIntUsbDevice, m_faults) {
  Board* expected = nullptr;
  // The atomic exchange lets just one of two threads building a board at the same time go on; the
  // other aborts.
  if (!g_installed.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr, "sim: a second board was built while one is installed\n");
    std::abort();
  }

  IdentityImage image{};
  std::string error;
  if (options.instance_dir.empty()) {
    // An unreadable instance image is reported but does not stop construction, so the EEPROM is
    // loaded with an identity either way.
    image = default_identity_image();
  } else if (!instance_identity_image(options.instance_dir, image, error)) {
    std::fprintf(stderr, "sim: %s; using the default identity\n", error.c_str());
    image = default_identity_image();
  }
  m_eeprom.load(image);

  // Must run before wire(): the pin observer is not installed yet, so these pokes do not reach
  // on_pin(). wire() reads the resulting levels once instead.
  apply_boot_loader_state();
  wire();
  if (options.default_peripherals) {
    // The probe's Hall sensor sees the field the DSP program resonates in.
    auto probe = std::make_shared<PulsedProbeModel>(proton_probe_config());
    probe->set_hall_field(0.0f, 0.0f, static_cast<float>(DspPhysics{}.field_tesla));
    m_peripherals.plug({}, probe);
  }
  m_dsp = std::make_unique<SimulatedDsp>(m_lock, m_dspMemory, m_hostPort);
  m_hostPort.set_program(m_dsp.get());

  m_interrupts.set_line_driver(
      [](uint32_t vector, bool asserted) { plat::interrupt_set_level(vector, asserted); });
  plat::set_interrupt_controller_hook(this, 0xFFFFFFFFull);
  plat::set_register_bus(&m_bus);

  // Without this thread, watchdog expiries and timed button releases happen only when
  // poll_watchdog() is called.
  if (options.watchdog_timer) m_watchdogThread = std::thread([this] { watchdog_loop(); });
}

Board::~Board() {
  // The socket's server thread executes commands on this board, so it has to end before anything
  // else is taken down.
  stop_control_socket();
  m_dsp->stop();
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_hostPort.set_program(nullptr);
  }
  if (m_watchdogThread.joinable()) {
    // The flag is set before the post, so the woken thread sees it and leaves its loop. If the
    // thread is busy at that moment, the post stays counted and its next wait returns at once.
    m_stopping.store(true);
    m_watchdogWake.post();
    m_watchdogThread.join();
  }
  // Called without m_lock: the hook methods take that lock, so waiting for them while holding it
  // would deadlock.
  plat::set_interrupt_controller_hook(nullptr, 0);  // waits for hook calls in progress
  plat::set_register_bus(nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // The lines are released while the driver is still set, so that the change can still reach the
    // kernel.
    m_interrupts.release_lines();
    m_interrupts.set_line_driver(nullptr);
  }
  g_installed.store(nullptr);
}

// The port configuration that the boot loader leaves behind. Data latches
// are set before the pins become outputs, so that no line glitches low.
void Board::apply_boot_loader_state() {
  using map::kPortE;
  using map::kPortF;
  using map::kPortG;
  // Each pin has a two-bit field in the port's CON register: pin 3 with function 1 gives 1 << 6 =
  // 0x40. Function 1 is output, function 2 the pin's special function, such as an external
  // interrupt.
  auto con2 = [](uint32_t pin, uint32_t function) { return function << (2 * pin); };
  m_gpio.poke(GpioPorts::dat_offset(kPortE), 1u << map::kLineDspReset);
  m_gpio.poke(GpioPorts::con_offset(kPortE),
              con2(map::kLineDspReset, 1) | con2(map::kLineBusControlA, 1) |
                  con2(map::kLineBusControlB, 1) | con2(map::kLineIicBranch, 1) |
                  con2(map::kLineUsbPullup, 1) | con2(map::kLineIicScl, 2) |
                  con2(map::kLineIicSda, 2));
  m_gpio.poke(GpioPorts::con_offset(kPortF), con2(map::kLineDspHostInterrupt, 2) |
                                                 con2(map::kLineTemperatureAlarm, 2) |
                                                 con2(map::kLinePowerButton, 2));
  m_gpio.poke(GpioPorts::dat_offset(kPortG), 1u << map::kLinePowerLatch);
  m_gpio.poke(GpioPorts::con_offset(kPortG), con2(map::kLinePowerLatch, 1));
  // With bit 5 clear the counter stands still, so expiry_tick() has nothing to report until the
  // firmware enables the watchdog.
  m_watchdog.poke(WatchdogTimer::kWtcon, 0x0000);
}

// The default board's wiring: every line and attach point in one place.
void Board::wire() {
  m_bus.map(map::kInterruptControllerBase, m_interrupts);
  m_bus.map(map::kWatchdogBase, m_watchdog);
  m_bus.map(map::kIicBase, m_iic);
  m_bus.map(map::kGpioBase, m_gpio);
  m_bus.map(map::kAdcBase, m_adc);
  m_bus.map(map::kHostPortBase, m_hostPort);
  m_bus.map(map::kUsbDeviceBase, m_usb);
  // on_pin() only queues power actions, because it runs inside an access. This callback carries
  // them out once the access is over.
  m_bus.set_after_access([this] { flush_power_actions(); });

  m_iicBranch0.attach(map::kEepromAddress, m_eeprom);
  m_iicBranch0.attach(map::kTemperatureSensorAddress, m_temperatureSensor);
  m_iic.set_branches(m_iicBranch0, m_iicBranch1);
  m_peripherals.attach_to(m_iicBranch1);
  m_peripherals.set_path_state_listener(
      [this](uint16_t code) { m_adc.set_input(map::kAdcPathState, code); });
  // The branch follows the port E pin: low selects branch 0 with the EEPROM and the temperature
  // sensor, high selects branch 1 with the pluggable peripherals.
  m_iic.set_branch_select(
      [this] { return m_gpio.level(map::kPortE, map::kLineIicBranch) ? 1u : 0u; });

  // External lines: button with its pull-up, the sensor's O.S. on EINT2, the
  // DSP's /HINT on EINT0.
  m_gpio.drive(map::kPortF, map::kLinePowerButton, true);
  m_gpio.drive(map::kPortB, map::kLinePeripheralReset, true);  // pulled up
  m_temperatureSensor.set_os_listener(
      [this](bool level) { m_gpio.drive(map::kPortF, map::kLineTemperatureAlarm, level); });
  // The listener reports later changes; this call supplies the starting level. The host interrupt
  // line below is set up the same way.
  m_gpio.drive(map::kPortF, map::kLineTemperatureAlarm, m_temperatureSensor.os_pin_level());
  // The line is active low, so a raised host interrupt drives the pin low.
  m_hostPort.set_hint_listener(
      [this](bool raised) { m_gpio.drive(map::kPortF, map::kLineDspHostInterrupt, !raised); });
  m_gpio.drive(map::kPortF, map::kLineDspHostInterrupt, !m_hostPort.hint());
  // The host port counts as contended only while both bus control lines are high.
  m_hostPort.set_bus_contention([this] {
    return m_gpio.level(map::kPortE, map::kLineBusControlA) &&
           m_gpio.level(map::kPortE, map::kLineBusControlB);
  });
  // The observer is installed further down, so the levels left by the boot loader state are handed
  // over here. Later changes arrive through on_pin().
  m_hostPort.set_dsp_reset(!m_gpio.level(map::kPortE, map::kLineDspReset));
  m_usb.set_pullup(m_gpio.level(map::kPortE, map::kLineUsbPullup));

  m_gpio.set_observer(
      [this](map::Port port, uint32_t pin, bool level) { on_pin(port, pin, level); });
  // A register write can move the expiry, so the timer thread is woken to work out its waiting
  // time again.
  m_watchdog.set_change_listener([this] { m_watchdogWake.post(); });
}

// A board line changed level.
void Board::on_pin(map::Port port, uint32_t pin, bool level) {
  // Both reset lines are active low, hence the inverted level here and for the peripherals. Of the
  // power latch only the fall matters: it queues a power-off.
  if (port == map::kPortE && pin == map::kLineDspReset) {
    m_hostPort.set_dsp_reset(!level);
  } else if (port == map::kPortE && pin == map::kLineUsbPullup) {
    m_usb.set_pullup(level);
  } else if (port == map::kPortB && pin == map::kLinePeripheralReset) {
    m_peripherals.set_reset_line(!level);
  } else if (port == map::kPortG && pin == map::kLinePowerLatch && !level) {
    m_pendingActions.push_back(plat::PowerAction::kPowerOff);
    m_actionsPending.store(true);
  }
}

// Carry out the power actions that accesses caused, outside the lock.
void Board::flush_power_actions() {
  // This runs after register accesses, so the atomic flag spares them the lock when nothing is
  // queued.
  if (!m_actionsPending.load()) return;
  std::vector<plat::PowerAction> actions;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Swapping the queue and clearing the flag under one lock gives each action to exactly one
    // thread. An action queued afterwards sets the flag again.
    actions.swap(m_pendingActions);
    m_actionsPending.store(false);
  }
  for (plat::PowerAction action : actions) plat::power_action(action);
}

// Under the lock: the watchdog's expiries and a timed button release that
// are due now; the tick at which the next one is due.
std::optional<plat::tick_t> Board::run_timed_events() {
  const plat::tick_t now = plat::now_ticks();
  // release_button() locks m_lock a second time, which works because the mutex is recursive.
  if (m_buttonReleaseAt && *m_buttonReleaseAt <= now) {
    m_buttonReleaseAt.reset();
    release_button();
  }
  // An expiry without the reset enabled also returns false here; the watchdog model handles it by
  // itself.
  if (m_watchdog.poll()) {
    m_pendingActions.push_back(plat::PowerAction::kWatchdogReset);
    m_actionsPending.store(true);
  }
  std::optional<plat::tick_t> at = m_watchdog.expiry_tick();
  // The earlier event wins: with an expiry at tick 500 and a release at tick 320 the result is
  // 320. With neither pending it is empty, and the timer thread waits for a post.
  if (m_buttonReleaseAt && (!at || *m_buttonReleaseAt < *at)) at = m_buttonReleaseAt;
  return at;
}

// The board's timer: wait until the tick of the next watchdog expiry or
// timed button release, or until a register write or a control call
// changes it.
void Board::watchdog_loop() {
  while (!m_stopping.load()) {
    std::optional<plat::tick_t> at;
    {
      std::lock_guard<std::recursive_mutex> lock(m_lock);
      at = run_timed_events();
    }
    flush_power_actions();
    // A stop requested while the actions were carried out is noticed here, before the thread waits
    // again.
    if (m_stopping.load()) break;
    if (at) {
      m_watchdogWake.timed_wait(*at);
    } else {
      m_watchdogWake.wait();
    }
  }
}

// Catch the watchdog and a timed button release up with the clock now.
void Board::poll_watchdog() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Does one pass of the timer thread's work in the caller's thread. The next due tick is not
    // needed, since nothing waits here.
    run_timed_events();
  }
  flush_power_actions();
}

// ------------------------------------------------------------ kernel hook --

void Board::on_mask(uint32_t vector) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // All three hook methods settle the IIC model first, so that whatever this changes in the
  // interrupt controller is in place before the mask, unmask or acknowledge acts on it.
  m_iic.settle();
  m_interrupts.mask(vector);
}

void Board::on_unmask(uint32_t vector) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_iic.settle();
  m_interrupts.unmask(vector);
}

void Board::on_acknowledge(uint32_t vector) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_iic.settle();
  m_interrupts.acknowledge(vector);
}

// ------------------------------------------------------------ control API --

void Board::press_button() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // A plain press cancels a pending timed release, so the button then stays down until
  // release_button() or a new timed press ends it.
  m_buttonReleaseAt.reset();
  m_gpio.drive(map::kPortF, map::kLinePowerButton, false);
}

void Board::press_button_for(plat::tick_t ticks) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    m_gpio.drive(map::kPortF, map::kLinePowerButton, false);
    // A second timed press replaces the release time of the first. Pressed at tick 1000 for 50
    // ticks, the button is released at the first pass of run_timed_events() at or after tick 1050.
    m_buttonReleaseAt = plat::now_ticks() + ticks;
  }
  // The thread may be waiting for a later event or for none, so it must look at the new release
  // time.
  m_watchdogWake.post();
}

void Board::set_watchdog_reloads_lost(bool lost) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // No wake is needed: the knob affects later WTCNT writes and leaves the current expiry where it
  // is.
  m_watchdog.set_reloads_lost(lost);
}

void Board::release_button() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_buttonReleaseAt.reset();
  m_gpio.drive(map::kPortF, map::kLinePowerButton, true);
  m_gpio.drive(map::kPortB, map::kLinePeripheralReset, true);  // pulled up
}

void Board::set_temperature(double celsius) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_temperatureSensor.set_temperature(celsius);
  m_temperatureSensor.convert(kTemperatureSettleConversions);
}

void Board::convert_temperature(uint32_t conversions) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_temperatureSensor.convert(conversions);
}

void Board::nack_next(uint8_t address, uint32_t count) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_iic.nack_next(address, count);
}

void Board::set_iic_stuck(bool stuck) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_iic.set_stuck(stuck);
}

void Board::load_eeprom(std::span<const uint8_t> image) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_eeprom.load(image);
}

bool Board::load_eeprom_file(const std::string& path, std::string& error) {
  IdentityImage image{};
  // The file is read before the lock is taken, and a failed read leaves the EEPROM contents as
  // they were.
  if (!read_identity_image(path, image, error)) return false;
  load_eeprom(image);
  return true;
}

void Board::set_eeprom_busy(plat::tick_t ticks) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_eeprom.busy_for(ticks);
}

void Board::set_adc_input(uint32_t channel, uint16_t code) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_adc.set_input(channel, code);
}

void Board::set_adc_stuck(bool stuck) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_adc.set_stuck(stuck);
}

bool Board::load_scenario_file(const std::string& path, std::string& error) {
  constexpr size_t kMaxScenarioBytes = 1 << 20;
  std::vector<uint8_t> bytes;
  if (!regular_file::read(path, kMaxScenarioBytes, bytes, error)) return false;
  ControlCommands commands(*this);
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  size_t at = 0;
  // Blank and comment lines are counted too, so the number in an error message matches the line in
  // the file.
  for (size_t number = 1; at < text.size(); ++number) {
    // A last line without a newline ends at the text's size. For "a\nb" the second line ends at 3,
    // and the start moves to 4, which ends the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // A '#' starts a comment anywhere in the line, even within a word, so a path in a scenario
    // cannot contain one.
    const size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    const std::string reply = commands.execute(line);
    // The first failing command ends the scenario, but the commands before it have already taken
    // effect and are not undone.
    if (reply.rfind("error", 0) == 0) {
      error = path + ":" + std::to_string(number) + ": " + reply.substr(reply.size() > 6 ? 6 : 0);
      return false;
    }
  }
  return true;
}

void Board::set_fault_handler(FaultReporter::Handler handler) {
  m_faults.set_handler(std::move(handler));
}

uint64_t Board::fault_count() const { return m_faults.count(); }

std::vector<IicEvent> Board::iic_trace() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The trace is returned by value, so the caller can go through it after the lock is released.
  return m_iic.trace();
}

void Board::clear_iic_trace() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_iic.clear_trace();
}

uint32_t Board::peek(uint32_t address) { return m_bus.peek(address); }

void Board::poke(uint32_t address, uint32_t value) {
  m_bus.poke(address, value);
  // A poke can drop the power latch, so the resulting power-off is carried out before this
  // returns.
  flush_power_actions();
}

void Board::set_dsp_program(DspProgram* program) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The host port keeps a plain pointer and the board does not take ownership: the program must
  // outlive its use here. Null detaches the current one, as the destructor does.
  m_hostPort.set_program(program);
}

uint32_t Board::dsp_read(uint32_t address) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_dspMemory.read(address);
}

void Board::dsp_write(uint32_t address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_dspMemory.write(address, value);
}

void Board::dsp_raise_hint() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  // The hint listener set in wire() then pulls the DSP's interrupt line low under the same lock.
  m_hostPort.dsp_raise_hint();
}

bool Board::dsp_in_reset() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_hostPort.dsp_in_reset();
}

bool Board::power_latched() const { return pin_level(map::kPortG, map::kLinePowerLatch); }

bool Board::pin_level(map::Port port, uint32_t pin) const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_gpio.level(port, pin);
}

bool Board::start_control_socket(const std::string& dir, std::string& error,
                                 plat::tick_t idle_ticks) {
  // The old server goes first, because its stop() unlinks its socket path and would remove a new
  // socket of the same name. If the new start fails, no control socket is left.
  stop_control_socket();
  auto socket = std::make_unique<ControlSocket>(*this, idle_ticks);
  if (!socket->start(dir + "/sim.sock", error)) return false;
  m_controlSocket = std::move(socket);
  return true;
}

// Destroying the socket has to wait for its server thread. Do not call this with m_lock held, as a
// command in progress may need the lock, nor from the server thread itself.
void Board::stop_control_socket() { m_controlSocket.reset(); }

}  // namespace sim
