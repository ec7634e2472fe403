// sim/src/ControlSocket.cpp - the control socket's server thread.
//
// Context: the server thread runs serve(); start() and stop() run in the
// board owner's thread. Depends on: POSIX sockets, poll, pipes; the
// kernel's tick count for the idle time-out.
//
// Each client has a stream of replies: lines are carried out only while
// fewer than kReplyBacklog reply bytes wait, and the socket is read only
// when the previous bytes are used up, so a client that does not read its
// replies stalls in its own sends while the others go on.

#include "sim/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace sim {
namespace {

constexpr size_t kReceiveBytes = NV_SIM_CONTROL_RECEIVE_BYTES;  // taken from a socket at a time

struct Client {
  int fd = -1;
  std::string input;               // received bytes not yet taken apart into lines
  std::string line;                // the line being gathered
  bool discarding = false;         // skipping the rest of an over-long line
  bool input_ended = false;        // the client shut its sending side down
  std::string output;              // replies the socket has not taken yet
  plat::tick_t last_progress = 0;  // last complete line, or reply bytes taken
};

// Hand the client's pending replies to its socket, as far as it takes
// them; false when the connection is broken.
bool flush(Client& c, plat::tick_t now) {
  while (!c.output.empty()) {
    const ssize_t n = ::send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.output.erase(0, static_cast<size_t>(n));
    c.last_progress = now;
  }
  return true;
}

// Carry out the client's received lines while its reply backlog allows.
void take_lines(ControlCommands& commands, Client& c, plat::tick_t now) {
  size_t used = 0;
  while (used < c.input.size() && c.output.size() < ControlSocket::kReplyBacklog) {
    const unsigned char byte = static_cast<unsigned char>(c.input[used++]);
    if (byte == '\n') {
      if (!c.discarding) {
        c.output += commands.execute(c.line);
        c.output += '\n';
      }
      c.line.clear();
      c.discarding = false;
      c.last_progress = now;
    } else if (c.discarding) {
      // skip to the end of the over-long line
    } else if (c.line.size() >= ControlSocket::kMaxLine) {
      c.output += "error line too long\n";
      c.line.clear();
      c.discarding = true;
    } else {
      c.line.push_back(static_cast<char>(byte));
    }
  }
  c.input.erase(0, used);
}

}  // namespace

// Bind the socket and start the server thread.
bool ControlSocket::start(const std::string& path, std::string& error) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    error = path + ": path too long for a Unix socket";
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + ": exists and is not a socket";
      return false;
    }
    ::unlink(path.c_str());
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listen < 0 ||
      ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listen, 8) != 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) {
    error = path + ": " + std::strerror(errno);
    stop();
    return false;
  }
  m_path = path;
  m_thread = std::thread([this] { serve(); });
  return true;
}

// Stop the server and clean up.
void ControlSocket::stop() {
  if (m_thread.joinable()) {
    const char byte = 0;
    while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
  }
  for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  if (!m_path.empty()) ::unlink(m_path.c_str());
  m_path.clear();
}

// Accept connections and answer their lines until stop() wakes the thread.
void ControlSocket::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  for (;;) {
    // Carry out what arrived, pass replies on, and let go of the clients that
    // are done, broken or idle.
    const plat::tick_t now = plat::now_ticks();
    std::vector<Client> still_open;
    for (Client& c : clients) {
      take_lines(m_commands, c, now);
      const bool open = flush(c, now) && !(c.input_ended && c.input.empty() && c.output.empty()) &&
                        now - c.last_progress < m_idleTicks;
      if (open) {
        still_open.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    clients = std::move(still_open);

    // Wait for the wake pipe, a connection, room for replies, or lines; a
    // client with a full reply backlog or unfinished input is not read from.
    fds.clear();
    fds.push_back(pollfd{m_wake[0], POLLIN, 0});
    fds.push_back(pollfd{m_listen, POLLIN, 0});
    plat::tick_t wait_ticks = m_idleTicks;
    for (const Client& c : clients) {
      short events = 0;
      if (!c.input_ended && c.input.empty() && c.output.size() < kReplyBacklog) events |= POLLIN;
      if (!c.output.empty()) events |= POLLOUT;
      fds.push_back(pollfd{c.fd, events, 0});
      wait_ticks = std::min(wait_ticks, c.last_progress + m_idleTicks - now);
    }
    int timeout_ms = -1;
    if (!clients.empty()) {
      const uint64_t tick_us = plat::tick_microseconds();
      const uint64_t us = wait_ticks > UINT64_MAX / tick_us ? UINT64_MAX : wait_ticks * tick_us;
      const uint64_t ms = us / 1000 + 1;  // rounded up: wake at or after the time-out
      timeout_ms = static_cast<int>(std::min<uint64_t>(std::max<uint64_t>(ms, 1), INT_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const pollfd& p = fds[i + 2];
      if ((p.events & POLLIN) == 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[kReceiveBytes];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        c.input.assign(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.input_ended = true;  // replies still go out, if the socket takes them
      }
    }

    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (clients.size() >= kMaxClients) {
          ::close(fd);
        } else {
          Client c;
          c.fd = fd;
          c.last_progress = plat::now_ticks();
          clients.push_back(std::move(c));
        }
      }
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

}  // namespace sim
