// FakeLinkManager.h - a recording double of the VXI-11 link table
// (engine/vxi11/device/CVxi11LinkManager.h) for the tests of the network side: its
// operations record their arguments and answer what the test scripts.
//
// Compiled into a test executable in place of the real link table. Links
// are numbered from 1000 and remember their connection and their
// service-request handle, so that RequestService sends device_intr_srq as
// the interfaces would. A scripted read may wait until device_abort (or
// the server's stop, or the end of its connection) ends it. A link that
// locked (device_lock) or enabled service requests makes its connection in
// use.
//
// Context: the servers' threads and the test thread; guarded by one mutex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CVxi11Connection;

namespace fakelinks {

struct SCall {
  // "create_link", "device_write", ..., "destroy_links_of_connection",
  // "abort_calls_of_connection"
  std::string operation;
  CVxi11Connection* connection = nullptr;
  uint32_t lid = 0;
  bool waitlock = false;
  uint32_t lockTimeout = 0;
  uint32_t ioTimeout = 0;
  bool flag = false;  // lockDevice, END, termChrSet or enable
  uint8_t termChar = 0;
  uint32_t size = 0;  // device_write's length, device_read's request
  std::string data;   // device name, written data, SRQ handle
};

struct SScript {
  uint32_t status = 0;      // status of every operation but create_link's success
  uint32_t linkStatus = 0;  // status of create_link
  std::string readData;     // what device_read returns (cut to the request)
  uint32_t readReason = 4;  // END
  uint8_t statusByte = 0;   // device_readstb's status byte
  bool readWaits = false;   // device_read waits for device_abort (then kVxi11Aborted)
};

void Reset(const SScript& script = SScript{});
void SetScript(const SScript& script);
// A script whose operations answer `status` (create_link `linkStatus`).
SScript Answering(uint32_t status, uint32_t linkStatus = 0);
std::vector<SCall> Calls();
// Calls of one operation.
std::vector<SCall> Calls(const std::string& operation);
// Waits until a device_read waits (readWaits); false after `ms`.
bool WaitForWaitingRead(int ms);
// Sends device_intr_srq on every link with SRQ enabled; the statuses.
std::vector<uint32_t> RequestService();

}  // namespace fakelinks
