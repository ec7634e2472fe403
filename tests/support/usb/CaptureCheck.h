// usb/CaptureCheck.h - reads a capture of the host model (usbll pcap) with
// tshark and lists the packets it flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usbhost {

struct CaptureReading {
  uint64_t frames = 0;
  // One line per packet tshark did not take as a valid USB packet: no PID
  // decoded, a malformed packet or any expert info.
  std::vector<std::string> flagged;
};

// Runs `tshark -r path`; false when tshark did not run or its output could
// not be read.
bool read_capture_with_tshark(const std::string& path, CaptureReading& reading);

}  // namespace usbhost
