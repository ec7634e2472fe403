// tests/sim/IdentityImage_test.cpp - the default identity image (record
// version, texts within their widths, serial number, station address, USB
// identity, the hardware version's form), and the instance's eeprom.bin:
// used when present, refused when it is not a 256-byte regular file.

#include "sim/IdentityImage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "BoardFixture.h"
#include "IicMaster.h"
#include "ParamNames.h"
#include "sim/BoardMap.h"

namespace {

using namespace simtest;

uint32_t le(const sim::IdentityImage& image, size_t offset, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint32_t{image[offset + i]} << (8 * i);
  return value;
}

// The text of a field, which must end with a NUL inside the field.
std::string text_field(const sim::IdentityImage& image, size_t offset, size_t width) {
  const auto* begin = reinterpret_cast<const char*>(image.data() + offset);
  const void* nul = std::memchr(begin, 0, width);
  EXPECT_NE(nullptr, nul) << "field at " << offset << " is not terminated within " << width;
  return nul != nullptr ? std::string(begin, static_cast<const char*>(nul)) : std::string();
}

struct TextCase {
  size_t offset;
  size_t width;
  const char* text;  // nullptr: any non-empty text
};

void PrintTo(const TextCase& c, std::ostream* os) {
  *os << c.width << " bytes at " << c.offset << ": " << (c.text != nullptr ? c.text : "any text");
}

class DefaultImageTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(DefaultImageTexts, HoldTerminatedTextsWithinTheirWidths) {
  const sim::IdentityImage image = sim::default_identity_image();
  const std::string text = text_field(image, GetParam().offset, GetParam().width);
  if (GetParam().text != nullptr) {
    EXPECT_EQ(GetParam().text, text);
  } else {
    EXPECT_FALSE(text.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, DefaultImageTexts,
                         ::testing::Values(TextCase{8, 8, "2.0"}, TextCase{16, 8, nullptr},
                                           TextCase{24, 12, nullptr}, TextCase{36, 32, nullptr},
                                           TextCase{68, 8, "NV3318"}, TextCase{80, 8, nullptr},
                                           TextCase{88, 8, nullptr}, TextCase{96, 8, nullptr},
                                           TextCase{128, 8, nullptr}),
                         nvtest::ByPrintout{});

TEST(DefaultImage, CarriesSerialStationAddressUsbIdentityAndHardwareVersion) {
  const sim::IdentityImage image = sim::default_identity_image(70000);
  EXPECT_EQ(70000u, le(image, 76, 4));
  // Locally administered unicast address that differs with the serial number.
  EXPECT_EQ(0x02, image[116] & 0x03);
  EXPECT_EQ(0x01u, image[119]);  // 70000 = 0x011170
  EXPECT_EQ(0x11u, image[120]);
  EXPECT_EQ(0x70u, image[121]);
  EXPECT_NE(0u, le(image, 124, 2)) << "vendor id";
  EXPECT_NE(0u, le(image, 126, 2)) << "product id";
  EXPECT_NE(0u, le(image, 136, 2)) << "BCD version";
  EXPECT_LT(le(image, 108, 4), le(image, 112, 4)) << "RF range";
  // The DSP payload takes the third character as a letter and the fourth as a digit.
  const std::string hardware = text_field(image, 96, 8);
  ASSERT_GE(hardware.size(), 4u);
  EXPECT_TRUE(hardware[2] >= 'A' && hardware[2] <= 'Z') << hardware;
  EXPECT_TRUE(hardware[3] >= '0' && hardware[3] <= '9') << hardware;
  EXPECT_EQ(0xFF, image[200]) << "beyond the record: erased";
}

// A board built on an instance directory.
class InstanceImage : public BoardTest {
 protected:
  static std::string make_dir() {
    char pattern[] = "/tmp/nv-sim-instance-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
  }
  sim::BoardOptions options() override {
    m_dir = make_dir();
    sim::IdentityImage image = sim::default_identity_image(4242);
    image[68] = 'Z';
    std::string error;
    EXPECT_TRUE(sim::write_identity_image(m_dir + "/eeprom.bin", image, error)) << error;
    sim::BoardOptions o;
    o.instance_dir = m_dir;
    return o;
  }
  void TearDown() override {
    BoardTest::TearDown();
    std::filesystem::remove_all(m_dir);
  }
  std::string m_dir;
};

TEST_F(InstanceImage, EepromHoldsTheInstanceFile) {
  IicMaster master(sim::map::kIicBase);
  const uint8_t pointer[] = {68};
  ASSERT_TRUE(master.write(0x54, pointer));
  std::array<uint8_t, 12> data{};
  ASSERT_TRUE(master.read(0x54, data));
  EXPECT_EQ('Z', data[0]);
  EXPECT_EQ(4242u, data[8] | (data[9] << 8) | (data[10] << 16) | (data[11] << 24));
}

TEST_F(InstanceImage, ImageFileOfAnotherSizeIsRefused) {
  const std::string path = m_dir + "/short.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  std::fputs("2.0", f);
  std::fclose(f);
  std::string error;
  EXPECT_FALSE(board().load_eeprom_file(path, error));
  EXPECT_NE(std::string::npos, error.find("256")) << error;
  EXPECT_FALSE(board().load_eeprom_file(m_dir + "/missing.bin", error));
  EXPECT_EQ('Z', board().eeprom().contents()[68]) << "the content is unchanged";
}

// An image path that is not a regular file is refused at once: a FIFO
// without a writer must not block the reader, as eeprom.bin or as a loaded file.
TEST_F(InstanceImage, ImageThatIsNotARegularFileIsRefusedWithoutBlocking) {
  const std::string fifo_dir = make_dir();
  ASSERT_FALSE(fifo_dir.empty());
  const std::string fifo = fifo_dir + "/" + sim::kIdentityImageFile;
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  std::promise<std::pair<bool, bool>> result;
  std::thread reader([&] {
    sim::IdentityImage image{};
    std::string error;
    const bool loaded = board().load_eeprom_file(fifo, error);
    const bool instance = sim::instance_identity_image(fifo_dir, image, error);
    result.set_value({loaded, instance});
  });
  auto outcome = result.get_future();
  while (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // release the reader
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  const auto [loaded, instance] = outcome.get();
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(instance);
  std::string error;
  EXPECT_FALSE(board().load_eeprom_file(fifo_dir, error)) << "a directory";
  EXPECT_NE(std::string::npos, error.find("regular file")) << error;
  EXPECT_EQ('Z', board().eeprom().contents()[68]) << "the content is unchanged";
  std::filesystem::remove_all(fifo_dir);
}

}  // namespace
