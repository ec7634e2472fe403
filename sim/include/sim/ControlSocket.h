// sim/ControlSocket.h - the board's control socket: a Unix stream socket
// (DIR/sim.sock) on which out-of-process tests send the text commands of
// ControlCommands, one per line, and read one reply line ("ok" or
// "error ...") per command, in order.
//
// Context: one thread of its own (a plain thread, not a kernel thread)
// serves every connection with poll(); start() and stop() are called by
// the board's owner.
//
// Limits (defaults in sim/SimOptions.h): lines are at most kMaxLine bytes
// (a longer line is answered "error line too long" and skipped up to its
// end); at most kMaxClients connections at once (more are closed at once).
// Replies are a byte stream kept per client: while more than kReplyBacklog
// bytes wait for a client to read them, its further commands wait in the
// socket (the client's sends block), so a client that reads is never
// dropped. A client that completes no line and reads no reply for the idle
// time-out (kernel ticks) is closed, so that silent or half-line clients
// cannot hold the slots. A client that shuts its sending side down gets the
// replies to its commands before the server closes.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "sim/ControlCommands.h"
#include "sim/SimOptions.h"

namespace sim {

class Board;

class ControlSocket {
 public:
  static constexpr size_t kMaxLine = NV_SIM_CONTROL_MAX_LINE;
  static constexpr size_t kMaxClients = NV_SIM_CONTROL_MAX_CLIENTS;
  static constexpr size_t kReplyBacklog = NV_SIM_CONTROL_REPLY_BACKLOG;
  static constexpr plat::tick_t kDefaultIdleTicks = plat::ms_to_ticks(NV_SIM_CONTROL_IDLE_MS);

  explicit ControlSocket(Board& board, plat::tick_t idle_ticks = kDefaultIdleTicks)
      : m_commands(board), m_idleTicks(idle_ticks == 0 ? 1 : idle_ticks) {}
  ~ControlSocket() { stop(); }
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Bind `path` (a stale socket file there is replaced) and start serving.
  bool start(const std::string& path, std::string& error);
  // Stop serving, close every connection and remove the socket file.
  void stop();

  const std::string& path() const { return m_path; }

 private:
  void serve();

  ControlCommands m_commands;
  const plat::tick_t m_idleTicks;
  std::string m_path;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace sim
