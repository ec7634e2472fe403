// nv3318_board.cpp - nv3318-board, the client of the simulated board's
// control socket (DIR/sim.sock of a running nv3318; commands and replies in
// sim/README.md): the power button, the temperature, the watchdog's
// keep-alive, the DSP program's knobs and the peripherals without
// hand-written socket code.
//
//   nv3318-board --instance DIR [--timeout SECONDS] [COMMAND...]
//   nv3318-board --socket PATH  [--timeout SECONDS] [COMMAND...]
//   nv3318-board --help
//
// With a COMMAND its words are sent as one command line; without one every
// line of standard input is a command (blank lines and lines beginning with
// '#' are skipped), sent one at a time. Each reply line is printed to
// standard output as it comes. Options end at the first COMMAND word, so
// `nv3318-board --instance DIR temperature -20` sends "temperature -20".
//
// Exit status: 0 when every reply was "ok" (or "ok <value>"), 1 when one
// was "error <reason>" (the later commands still run), 2 for a usage error,
// 3 when the socket cannot be reached, the board closed the connection, or
// no reply came within the time-out (default 10 s).
//
// Context: a host tool; talks to the socket directly.
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nvtools/CommandLine.h"

namespace {

constexpr const char* kProgram = "nv3318-board";
// A longer reply line than any the board sends is cut here.
constexpr size_t kMaxReplyBytes = 4096;
// Command lines longer than this are not sent (the board takes 256 bytes).
constexpr size_t kMaxCommandBytes = 4096;
constexpr int kExitError = 1;
constexpr int kExitNoBoard = 3;

void PrintHelp() {
  std::printf(
      "usage: nv3318-board --instance DIR [--timeout SECONDS] [COMMAND...]\n"
      "       nv3318-board --socket PATH [--timeout SECONDS] [COMMAND...]\n"
      "Sends commands to the simulated board of a running nv3318 through its control\n"
      "socket DIR/sim.sock and prints the replies (\"ok\", \"ok <value>\" or\n"
      "\"error <reason>\"). With COMMAND its words are one command; without, every line\n"
      "of standard input is one (blank lines and # comments skipped). Options end at\n"
      "the first COMMAND word. Commands, e.g.:\n"
      "  button press 100         a short press of the power button (100 ms)\n"
      "  temperature 45           the board temperature in degrees Celsius\n"
      "  keepalive stop           the watchdog's reloads are lost\n"
      "  dsp field 1.5            the DSP program's field in tesla\n"
      "  dsp state                answered \"ok <state>\"\n"
      "(every command: sim/README.md, \"Control socket\").\n"
      "\n"
      "  --instance DIR       the instance directory of the running nv3318\n"
      "  --socket PATH        the control socket itself (instead of --instance)\n"
      "  --timeout SECONDS    wait at most this long for each reply (1 to 3600,\n"
      "                       default 10)\n"
      "  -h, --help           print this help and exit\n"
      "\n"
      "Exit status: 0 every reply ok, 1 a reply was an error, 2 usage error,\n"
      "3 no board (the socket cannot be reached, closed, or no reply in time).\n");
}

class BoardConnection {
 public:
  ~BoardConnection() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Connects to the socket at `path`; false with a message on stderr.
  bool Connect(const std::string& path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
      std::fprintf(stderr, "%s: %s: the socket path is too long\n", kProgram, path.c_str());
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 ||
        ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "%s: %s: %s (is nv3318 running on this instance?)\n", kProgram,
                   path.c_str(), std::strerror(errno));
      return false;
    }
    return true;
  }

  // Sends `command` as one line and reads its reply line into `reply`;
  // false with a message on stderr when the board is gone or silent.
  bool Exchange(const std::string& command, int timeoutMs, std::string* reply) {
    const std::string line = command + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      const ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "%s: sending \"%s\": %s\n", kProgram, command.c_str(),
                     std::strerror(errno));
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    return ReadLine(command, timeoutMs, reply);
  }

 private:
  bool ReadLine(const std::string& command, int timeoutMs, std::string* reply) {
    reply->clear();
    bool cut = false;
    for (;;) {
      const size_t end = m_pending.find('\n');
      if (end != std::string::npos) {
        if (!cut) reply->append(m_pending, 0, std::min(end, kMaxReplyBytes - reply->size()));
        m_pending.erase(0, end + 1);
        return true;
      }
      if (!cut) {
        reply->append(m_pending, 0, std::min(m_pending.size(), kMaxReplyBytes - reply->size()));
        cut = reply->size() >= kMaxReplyBytes;
      }
      m_pending.clear();
      pollfd p{m_fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        std::fprintf(stderr, "%s: no reply to \"%s\" within %d s\n", kProgram, command.c_str(),
                     timeoutMs / 1000);
        return false;
      }
      char buffer[1024];
      const ssize_t n = ready < 0 ? -1 : ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::fprintf(stderr, "%s: the board closed the connection before replying to \"%s\"%s%s\n",
                     kProgram, command.c_str(), n < 0 ? ": " : "",
                     n < 0 ? std::strerror(errno) : "");
        return false;
      }
      m_pending.assign(buffer, static_cast<size_t>(n));
    }
  }

  int m_fd = -1;
  std::string m_pending;
};

// 0 for "ok"/"ok <value>", kExitError for anything else.
int ReplyStatus(const std::string& reply) {
  return reply == "ok" || reply.rfind("ok ", 0) == 0 ? 0 : kExitError;
}

// One command: its reply printed, its status (kExitNoBoard when none came).
int Run(BoardConnection& board, const std::string& command, int timeoutMs) {
  std::string reply;
  if (!board.Exchange(command, timeoutMs, &reply)) return kExitNoBoard;
  std::printf("%s\n", reply.c_str());
  std::fflush(stdout);
  return ReplyStatus(reply);
}

// Reads one line of standard input (without its newline) into `line`;
// false at the end. A line longer than kMaxCommandBytes comes back cut,
// with `tooLong` set.
bool ReadCommandLine(std::string* line, bool* tooLong) {
  line->clear();
  *tooLong = false;
  int c;
  bool any = false;
  while ((c = std::getchar()) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line->size() < kMaxCommandBytes) {
      line->push_back(static_cast<char>(c));
    } else {
      *tooLong = true;
    }
  }
  return any;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  long timeoutSeconds = 10;
  enum : int { kInstance = 256, kSocket, kTimeout };
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"instance", required_argument, nullptr, kInstance},
                                    {"socket", required_argument, nullptr, kSocket},
                                    {"timeout", required_argument, nullptr, kTimeout},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (;;) {
    // '+': options end at the first COMMAND word ("temperature -20").
    const int code = getopt_long(argc, argv, "+:h", kOptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'h':
        PrintHelp();
        return 0;
      case kInstance:
        socketPath = std::string(optarg) + "/sim.sock";
        break;
      case kSocket:
        socketPath = optarg;
        break;
      case kTimeout:
        if (!nvtools::ParseBounded(optarg, 1, 3600, &timeoutSeconds)) {
          return nvtools::UsageError(kProgram, "--timeout takes 1 to 3600 seconds");
        }
        break;
      default:
        return nvtools::OptionError(kProgram, code, argv);
    }
  }
  if (socketPath.empty())
    return nvtools::UsageError(kProgram, "--instance DIR or --socket PATH is required");

  BoardConnection board;
  if (!board.Connect(socketPath)) return kExitNoBoard;
  const int timeoutMs = static_cast<int>(timeoutSeconds * 1000);

  if (optind < argc) {
    std::string command;
    for (int i = optind; i < argc; ++i) {
      if (i > optind) command += ' ';
      command += argv[i];
    }
    if (command.find('\n') != std::string::npos) {
      return nvtools::UsageError(kProgram, "a COMMAND cannot hold a line break");
    }
    return Run(board, command, timeoutMs);
  }

  int status = 0;
  std::string line;
  bool tooLong = false;
  while (ReadCommandLine(&line, &tooLong)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t") + 1 - first);
    if (tooLong) {
      std::printf("error line too long (not sent)\n");
      status = kExitError;
      continue;
    }
    const int one = Run(board, line, timeoutMs);
    if (one == kExitNoBoard) return kExitNoBoard;
    if (one != 0) status = one;
  }
  return status;
}
