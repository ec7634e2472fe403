// CUsbDescriptorSet.h - every descriptor the device presents: the device
// descriptor trees for full speed and high speed (built with the same
// values; the controller reports full speed, so the host only sees that
// one), the device qualifier (never sent), and the string descriptors with
// their language list.
//
// String indices follow the order of the additions, from 1; an empty text
// gets index 0 and no descriptor; every addition makes a new descriptor,
// even for a text already present; every string is in language 0x0409.
//
// Context: filled in the engine's threads while event dispatching is off,
// read by the standard requests in the "USB Interrupt Handler" thread; no
// lock of its own. Depends on: CUsbDeviceDescriptor, CUsbDescriptor.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/usb/stack/CUsbDeviceDescriptor.h"

class CUsbStringDescriptorManager {
 public:
  explicit CUsbStringDescriptorManager(uint32_t* status);
  virtual ~CUsbStringDescriptorManager();
  CUsbStringDescriptorManager(const CUsbStringDescriptorManager&) = delete;
  CUsbStringDescriptorManager& operator=(const CUsbStringDescriptorManager&) = delete;

  // Answers the new string's index; 0 for a null or empty text.
  uint8_t AddString(uint16_t language, const char* text, uint32_t* status);
  void CreateString(uint8_t index, uint16_t language, const char* text, uint32_t* status);
  // Index 0: the language list whatever the language. None: kMxUsbDescriptorAbsent.
  uint32_t CopyString(uint8_t index, uint16_t language, CMessageChunk* chunk,
                      uint32_t* status) const;
  uint8_t GetMaxLength() const;

 private:
  std::unique_ptr<CUsbLanguageIdDescriptor> m_languages;
  CPointerList<CUsbStringDescriptor> m_strings;
  uint32_t m_nextIndex = 1;
};

class CUsbDescriptorSet {
 public:
  explicit CUsbDescriptorSet(uint32_t* status);
  virtual ~CUsbDescriptorSet() = default;
  CUsbDescriptorSet(const CUsbDescriptorSet&) = delete;
  CUsbDescriptorSet& operator=(const CUsbDescriptorSet&) = delete;

  void SetProductInfo(uint16_t product, uint16_t release, const char* productText,
                      const char* serialText, uint32_t* status);
  void SetVendorInfo(uint16_t vendor, const char* manufacturerText, uint32_t* status);
  void SetDeviceClass(uint32_t speed, uint8_t deviceClass, uint8_t subclass, uint8_t protocol,
                      uint8_t maxPacketSize0, uint32_t* status);
  void AddConfiguration(uint32_t speed, uint8_t value, bool selfPowered, bool remoteWakeup,
                        uint8_t maxPower, const char* text, uint32_t* status);
  void AddInterface(uint32_t speed, uint8_t configuration, uint8_t number, uint8_t alternate,
                    uint8_t interfaceClass, uint8_t subclass, uint8_t protocol, const char* text,
                    uint32_t* status);
  void AddEndpoint(uint32_t speed, uint8_t configuration, uint8_t interfaceNumber,
                   uint8_t alternate, uint32_t kind, uint8_t number, uint16_t maxPacketSize,
                   uint8_t interval, uint32_t* status);
  bool HasConfiguration(uint8_t value) const;
  uint8_t GetDeviceStatus(uint16_t wIndex, uint32_t speed) const;
  void Validate(uint32_t* status) const;
  uint16_t GetMaxDescriptorLength() const;
  void CopyDeviceDescriptor(uint32_t speed, CMessageChunk* chunk, uint32_t* count,
                            uint32_t* status) const;
  void CopyConfigurationDescriptor(uint32_t speed, uint32_t index, CMessageChunk* chunk,
                                   uint32_t* count, uint32_t* status) const;
  void CopyStringDescriptor(uint8_t index, uint16_t language, CMessageChunk* chunk, uint32_t* count,
                            uint32_t* status) const;

  // The power a configuration may draw (USB 2.0 §9.6.3, units of 2 mA): a
  // self-powered device at most 50 (100 mA), a bus-powered one at least 1;
  // otherwise kMxSettingsFieldRefused.
  static void CheckMaxPower(bool selfPowered, uint8_t maxPower, uint32_t* status);

 private:
  CUsbDeviceDescriptor* For(uint32_t speed) const {
    return speed == kHighSpeedTree ? m_highSpeed.get() : m_fullSpeed.get();
  }
  static constexpr uint32_t kHighSpeedTree = 3;

  std::unique_ptr<CUsbDeviceDescriptor> m_highSpeed;
  std::unique_ptr<CUsbDeviceDescriptor> m_fullSpeed;
  std::unique_ptr<CUsbDeviceQualifierDescriptor> m_qualifier;
  std::unique_ptr<CUsbStringDescriptorManager> m_strings;
};
