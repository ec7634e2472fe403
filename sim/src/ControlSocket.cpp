// sim/src/ControlSocket.cpp - the control socket's server thread.
//
// Context: the server thread runs serve(); start() and stop() run in the
// board owner's thread. Depends on: POSIX sockets, poll, pipes.

#include "sim/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {
namespace {

struct Client {
  int fd = -1;
  std::string line;
  bool discarding = false;  // skipping the rest of an over-long line
};

// Send one reply line; false when the client cannot take it.
bool reply(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n =
        ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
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
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back(pollfd{m_wake[0], POLLIN, 0});
    fds.push_back(pollfd{m_listen, POLLIN, 0});
    for (const Client& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;

    std::vector<Client> still_open;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      bool open = true;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[512];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          open = n < 0 && (errno == EINTR || errno == EAGAIN);
        } else {
          for (ssize_t k = 0; k < n && open; ++k) {
            const unsigned char byte = static_cast<unsigned char>(buffer[k]);
            if (byte == '\n') {
              if (!c.discarding) open = reply(c.fd, m_commands.execute(c.line));
              c.line.clear();
              c.discarding = false;
            } else if (c.discarding) {
              // skip to the end of the over-long line
            } else if (c.line.size() >= kMaxLine) {
              open = reply(c.fd, "error line too long");
              c.line.clear();
              c.discarding = true;
            } else {
              c.line.push_back(static_cast<char>(byte));
            }
          }
        }
      }
      if (open) {
        still_open.push_back(std::move(c));
      } else {
        ::close(c.fd);
      }
    }
    clients = std::move(still_open);

    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (clients.size() >= kMaxClients) {
          ::close(fd);
        } else {
          clients.push_back(Client{fd, {}, false});
        }
      }
    }
  }
  for (const Client& c : clients) ::close(c.fd);
}

}  // namespace sim
