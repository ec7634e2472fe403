// sim/UsbRedirBridge.h - exports the simulated USB device controller to a
// usbredir peer (a virtual machine's usb-redir device) over a unix socket,
// so that a guest operating system's own USB stack and class drivers talk to
// the firmware behind the controller.
//
// The bridge plays the usbredir "usb-host" side (the side that owns a
// device) and, towards the controller, the USB host: it turns usbredir
// requests into SETUP, IN and OUT transactions on the controller's bus side
// (USB 2.0 chapter 8) and the answers back into usbredir replies.
//
// The socket: the bridge connects to PATH, on which the peer listens.
// Connecting is the cable plugged in; a firmware restart closes the socket,
// which the peer sees as an unplug. When the peer closes the socket (or is
// not there yet) the bridge tries again every 100 ms; the firmware keeps
// running and sees a bus reset at the next attach.
//
// What the controller and usbredir differ in, and what the bridge does:
//   * Speed: the controller is full speed (EP0 8 bytes, bulk 64), and the
//     device is announced as such.
//   * The peer answers SET_ADDRESS itself and sends SET_CONFIGURATION and
//     SET_INTERFACE (and the GET forms) as messages of their own; the bridge
//     synthesises the SETUP packets the firmware would see on a real bus: a
//     SET_ADDRESS after every bus reset, SET/GET_CONFIGURATION and
//     SET/GET_INTERFACE for those messages. Every other control request is
//     passed on as it came.
//   * usbredir has no NAK: a bulk-IN request is parked until the device has
//     sent a short packet or filled the request; a bulk-OUT request is
//     answered once every packet of it was ACKed (a NAK delays the answer).
//   * Interrupt-IN: IN tokens go to the endpoint only while the peer
//     receives (start_interrupt_receiving), so whatever the firmware owes
//     there stays in its FIFO until then, never dropped.
//   * The D+ pull-up: dropped = device_disconnect, raised = device_connect
//     (after the peer acknowledged the disconnect). Before device_connect
//     the bridge resets the bus, addresses the device and reads its device
//     and configuration descriptors, from which interface_info and ep_info
//     are made.
//   * Data toggles are the host's: DATA0 after a bus reset, a configuration,
//     an interface setting and a successful CLEAR_FEATURE(ENDPOINT_HALT).
//
// Context: one event-loop thread owns the socket and the usbredir parser; a
// second thread only turns the controller's activity (firmware register
// writes, pull-up changes) into wake-ups of the loop. The public calls are
// for any thread.
// Depends on: libusbredirparser, POSIX sockets, the controller's bus side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/UsbDeviceController.h"

namespace sim {

struct UsbRedirOptions {
  std::string socket_path;
  // Longest time a control transfer may see nothing but NAK.
  std::chrono::milliseconds control_timeout{5000};
  // Events (connect, attach, detach, resets, failures); per-packet lines
  // as well with `trace`. Called on the loop thread.
  std::function<void(const std::string&)> log;
  bool trace = false;
};

class UsbRedirBridge {
 public:
  UsbRedirBridge(UsbDeviceController& usb, UsbRedirOptions options);
  ~UsbRedirBridge();  // stop()
  UsbRedirBridge(const UsbRedirBridge&) = delete;
  UsbRedirBridge& operator=(const UsbRedirBridge&) = delete;

  // Starts the threads (false with a message when they cannot be made).
  bool start(std::string& error);
  // Stops and joins them; the socket is closed.
  void stop();

  // Observation.
  struct Counters {
    uint64_t connections = 0;  // sockets connected
    uint64_t attaches = 0;     // device_connect sent
    uint64_t detaches = 0;     // device_disconnect sent
    uint64_t bus_resets = 0;   // resets driven on the controller
    uint64_t control_requests = 0;
    uint64_t bulk_in_replies = 0;
    uint64_t interrupt_packets = 0;
  };
  Counters counters() const;

  struct Loop;  // the event loop's state (source only)

 private:
  UsbDeviceController& m_usb;
  UsbRedirOptions m_options;
  std::unique_ptr<Loop> m_loop;
  std::thread m_thread;
  std::thread m_watcher;
  std::atomic<bool> m_stop{false};
  int m_wakeFd = -1;
};

}  // namespace sim
