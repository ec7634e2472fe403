// usb/CaptureCheck.cpp - a capture read back with tshark.
#include "usb/CaptureCheck.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace usbhost {

// Has tshark print one tab-separated line per frame into a text file next to the capture, then
// scans that file and deletes it. Frames are counted and suspicious lines collected in the
// caller's reading, which is added to and not cleared first.
bool read_capture_with_tshark(const std::string& path, CaptureReading& reading) {
  const std::string out = path + ".txt";
  std::string command = "tshark -r ";
  command += path;
  command += " -T fields -e frame.number -e usbll.pid -e _ws.malformed -e _ws.expert.severity > ";
  command += out;
  command += " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return false;
  FILE* f = std::fopen(out.c_str(), "r");
  if (f == nullptr) return false;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    ++reading.frames;
    const std::string l(line);
    // Columns: frame, pid, malformed, expert severity.
    const size_t tab1 = l.find('\t');
    const size_t tab2 = l.find('\t', tab1 + 1);
    // For "7, tab, 0x2d, tab, tab, newline" tab1 is 1 and tab2 is 6, so the PID is "0x2d" and only
    // separators remain: not flagged.
    const std::string pid = l.substr(tab1 + 1, tab2 - tab1 - 1);
    if (pid.empty() || l.substr(tab2 + 1).find_first_not_of("\t\r\n") != std::string::npos) {
      reading.flagged.push_back(l);
    }
  }
  std::fclose(f);
  std::filesystem::remove(out);
  return true;
}

}  // namespace usbhost
