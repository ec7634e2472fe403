// sim/src/IdentityImage.cpp - default identity record and image files.
//
// Context: any thread. Depends on: POSIX open/read (image files are opened
// without blocking and must be regular files), the C library's stdio.

#include "sim/IdentityImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sim {
namespace {

void put_text(IdentityImage& image, size_t offset, size_t width, const char* text) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i < width; ++i) image[offset + i] = i < n ? static_cast<uint8_t>(text[i]) : 0;
}

void put_le(IdentityImage& image, size_t offset, size_t width, uint32_t value) {
  for (size_t i = 0; i < width; ++i) image[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Read a 256-byte image from a regular file. The open never blocks (a FIFO
// without a writer, a device): anything but a regular file is refused.
// `*open_error` is the errno of a failed open, else 0.
bool read_image_file(const std::string& path, IdentityImage& image, std::string& error,
                     int* open_error) {
  *open_error = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *open_error = errno;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = path + ": an EEPROM image must be a regular file";
    ok = false;
  }
  IdentityImage read{};
  size_t n = 0;
  uint8_t extra = 0;
  while (ok && n <= read.size()) {
    // One byte past the image tells a longer file.
    const ssize_t got =
        n < read.size() ? ::read(fd, read.data() + n, read.size() - n) : ::read(fd, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = path + ": " + std::strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      n += static_cast<size_t>(got);
    }
  }
  ::close(fd);
  if (ok && n != read.size()) {
    error = path + ": an EEPROM image must be exactly 256 bytes";
    ok = false;
  }
  if (ok) image = read;
  return ok;
}

}  // namespace

// The default identity record of a board.
IdentityImage default_identity_image(uint32_t serial_number) {
  IdentityImage image;
  image.fill(0xFF);
  put_text(image, 8, 8, "2.0");
  put_text(image, 16, 8, "15Jan24");
  put_text(image, 24, 12, "09:30:00");
  put_text(image, 36, 32, "Varnholt");
  put_text(image, 68, 8, "NV3318");
  put_le(image, 76, 4, serial_number);
  put_text(image, 80, 8, "15Jan24");
  put_text(image, 88, 8, "22Jan24");
  put_text(image, 96, 8, "HWB3");
  put_le(image, 104, 4, 0);
  put_le(image, 108, 4, 2000000);    // 2 MHz
  put_le(image, 112, 4, 130000000);  // 130 MHz
  // Locally administered, unicast: 02:4E:56 ("NV") and the serial number.
  const uint8_t station[6] = {0x02,
                              0x4E,
                              0x56,
                              static_cast<uint8_t>(serial_number >> 16),
                              static_cast<uint8_t>(serial_number >> 8),
                              static_cast<uint8_t>(serial_number)};
  for (size_t i = 0; i < 6; ++i) image[116 + i] = station[i];
  put_le(image, 124, 2, 0xFFF0);  // vendor id of the simulation (not a registered one)
  put_le(image, 126, 2, 0x3318);
  put_text(image, 128, 8, "1.00");
  put_le(image, 136, 2, 0x0100);
  return image;
}

// Read a 256-byte image file.
bool read_identity_image(const std::string& path, IdentityImage& image, std::string& error) {
  int open_error = 0;
  return read_image_file(path, image, error, &open_error);
}

// Write a 256-byte image file.
bool write_identity_image(const std::string& path, const IdentityImage& image, std::string& error) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file || std::fwrite(image.data(), 1, image.size(), file.get()) != image.size()) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The instance's image, or the default when it has none.
bool instance_identity_image(const std::string& instance_dir, IdentityImage& image,
                             std::string& error) {
  const std::string path = instance_dir + "/" + kIdentityImageFile;
  int open_error = 0;
  if (read_image_file(path, image, error, &open_error)) return true;
  if (open_error != ENOENT) return false;
  image = default_identity_image();
  return true;
}

}  // namespace sim
