// platform/board/simulated_board.cpp - the executable's one simulated board.
//
// Context: see the header. The board object lives on the heap from install()
// to remove(); it is held by a plain global so that a power action (which
// ends the process through _exit) never runs its destructor under driver
// threads.
//
// Depends on: sim/Board.h, sim/IdentityImage.h, POSIX access.
#include "platform/simulated_board.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "sim/Board.h"
#include "sim/IdentityImage.h"
#ifdef NV_HAVE_USBREDIR
#include "sim/UsbRedirBridge.h"
#endif

namespace plat::simboard {
namespace {

std::mutex& board_mutex() {
  static std::mutex mutex;
  return mutex;
}

sim::Board* g_board = nullptr;  // under board_mutex()
#ifdef NV_HAVE_USBREDIR
sim::UsbRedirBridge* g_usbRedir = nullptr;  // under board_mutex()
#endif

}  // namespace

void install() {
  std::lock_guard<std::mutex> lock(board_mutex());
  if (g_board == nullptr) g_board = new sim::Board();
}

bool attach_instance(const std::string& instance, std::string* error) {
  std::lock_guard<std::mutex> lock(board_mutex());
  std::string message;
  if (g_board == nullptr) {
    if (error != nullptr) *error = "no simulated board is installed";
    return false;
  }
  const std::string image = instance + "/" + sim::kIdentityImageFile;
  bool ok = true;
  if (::access(image.c_str(), F_OK) == 0 && !g_board->load_eeprom_file(image, message)) {
    ok = false;
    if (error != nullptr) *error = message;
  }
  if (!g_board->start_control_socket(instance, message)) {
    if (ok && error != nullptr) *error = message;
    ok = false;
  }
  return ok;
}

bool load_scenario(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(board_mutex());
  std::string message = "no simulated board is installed";
  const bool ok = g_board != nullptr && g_board->load_scenario_file(path, message);
  if (!ok && error != nullptr) *error = message;
  return ok;
}

bool start_usb_redir(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(board_mutex());
#ifdef NV_HAVE_USBREDIR
  if (g_board == nullptr || g_usbRedir != nullptr) {
    if (error != nullptr)
      *error = g_board == nullptr ? "no simulated board is installed"
                                  : "the usbredir bridge runs already";
    return false;
  }
  sim::UsbRedirOptions options;
  options.socket_path = path;
  // NV_USB_REDIR_TRACE=1 in the environment: one log line per packet.
  const char* trace = std::getenv("NV_USB_REDIR_TRACE");
  options.trace = trace != nullptr && trace[0] == '1';
  options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto bridge = std::make_unique<sim::UsbRedirBridge>(g_board->usb(), options);
  std::string message;
  if (!bridge->start(message)) {
    if (error != nullptr) *error = message;
    return false;
  }
  g_usbRedir = bridge.release();
  return true;
#else
  (void)path;
  if (error != nullptr) *error = "built without usbredir support (libusbredirparser)";
  return false;
#endif
}

void remove() {
  std::lock_guard<std::mutex> lock(board_mutex());
#ifdef NV_HAVE_USBREDIR
  delete g_usbRedir;  // before the controller it drives
  g_usbRedir = nullptr;
#endif
  delete g_board;
  g_board = nullptr;
}

}  // namespace plat::simboard
