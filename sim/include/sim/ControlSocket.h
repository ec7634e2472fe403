// sim/ControlSocket.h - the board's control socket: a Unix stream socket
// (DIR/sim.sock) on which out-of-process tests send the text commands of
// ControlCommands, one per line, and read one reply line ("ok" or
// "error ...") per command.
//
// Context: one thread of its own (a plain thread, not a kernel thread)
// serves every connection with poll(); start() and stop() are called by
// the board's owner.
//
// Limits: lines are at most kMaxLine bytes (a longer line is answered
// "error line too long" and skipped up to its end); at most kMaxClients
// connections at once (more are closed at once); a client that does not
// read its replies is disconnected rather than stall the others.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

#include "sim/ControlCommands.h"

namespace sim {

class Board;

class ControlSocket {
 public:
  static constexpr size_t kMaxLine = 256;
  static constexpr size_t kMaxClients = 8;

  explicit ControlSocket(Board& board) : m_commands(board) {}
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
  std::string m_path;
  int m_listen = -1;
  int m_wake[2] = {-1, -1};
  std::thread m_thread;
};

}  // namespace sim
