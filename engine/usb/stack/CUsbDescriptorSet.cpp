// CUsbDescriptorSet.cpp - the device's descriptors and strings.
//
// Context: see the header. Depends on: CUsbDeviceDescriptor, CUsbDescriptor.
#include "engine/usb/stack/CUsbDescriptorSet.h"

#include <new>

// Builds the descriptors and strings the device presents and copies them into message chunks on
// request. CUsbDescriptorSet first turns a text into a string index through the string manager,
// then writes that index into the full-speed or high-speed tree, so a string is stored before the
// descriptor that refers to it. The caller's status word ties the steps together: once it is
// non-zero, later steps that take it do nothing, so a series of calls can be checked once at the
// end. Methods without a status parameter need a set whose construction succeeded.
CUsbStringDescriptorManager::CUsbStringDescriptorManager(uint32_t* status) {
  if (*status != 0) return;
  m_languages.reset(new (std::nothrow) CUsbLanguageIdDescriptor(kUsbLanguageEnglishUs, status));
  if (!m_languages) *status = kMxNoMemory;
}

CUsbStringDescriptorManager::~CUsbStringDescriptorManager() {
  // The list holds plain pointers, so each descriptor is deleted here as it is popped; the
  // language list goes with its unique_ptr.
  CUsbStringDescriptor* s = nullptr;
  while (m_strings.PopFront(&s)) delete s;
}

uint8_t CUsbStringDescriptorManager::AddString(uint16_t language, const char* text,
                                               uint32_t* status) {
  // A missing text is not an error: status stays clear, and the 0 returned means "no string" in
  // the descriptor that stores it.
  if (*status != 0 || text == nullptr || text[0] == '\0') return 0;
  // The counter is wider than the index so that it can reach 256 after string 255. The next
  // addition is then refused, where a byte counter would have wrapped to 0, the index of the
  // language list.
  if (m_nextIndex > 0xFF) {
    *status = kMxOutOfResources;
    return 0;
  }
  const uint8_t index = static_cast<uint8_t>(m_nextIndex);
  CreateString(index, language, text, status);
  if (*status != 0) return 0;
  // The counter moves only after success, so a failed addition leaves its index for the next
  // string.
  ++m_nextIndex;
  return index;
}

void CUsbStringDescriptorManager::CreateString(uint8_t index, uint16_t language, const char* text,
                                               uint32_t* status) {
  if (*status != 0) return;
  if (!m_languages->HasLanguage(language)) m_languages->AddLanguage(language, status);
  if (*status != 0) return;
  auto* s = new (std::nothrow) CUsbStringDescriptor(index, language, text, status);
  if (s == nullptr) *status = kMxNoMemory;
  // Testing status first keeps a null or half-built descriptor out of the list. The callback asks
  // whether an existing entry belongs after the new one, which gives the place to insert.
  if (*status == 0 && !m_strings.InsertOrdered(s, [](const CUsbStringDescriptor& existing,
                                                     const CUsbStringDescriptor& added) {
        return existing.IsAfter(added);
      })) {
    *status = kMxNoMemory;
  }
  // On failure the list did not take the descriptor, so it is still owned here; after a failed
  // allocation s is null and delete does nothing.
  if (*status != 0) delete s;
}

uint32_t CUsbStringDescriptorManager::CopyString(uint8_t index, uint16_t language,
                                                 CMessageChunk* chunk, uint32_t* status) const {
  if (*status != 0) return 0;
  if (index == 0) return m_languages->CopyTo(chunk);
  CPointerList<CUsbStringDescriptor>::Iterator it;
  m_strings.Begin(&it);
  CUsbStringDescriptor* s = nullptr;
  while (m_strings.Next(&it, &s)) {
    // Both keys must match: an index that exists only in another language ends as absent.
    if (s->GetIndex() == index && s->GetLanguage() == language) return s->CopyTo(chunk);
  }
  *status = kMxUsbDescriptorAbsent;
  return 0;
}

uint8_t CUsbStringDescriptorManager::GetMaxLength() const {
  // The search starts from the language list because CopyString serves it too, as index 0.
  uint8_t longest = m_languages->GetLength();
  CPointerList<CUsbStringDescriptor>::Iterator it;
  m_strings.Begin(&it);
  CUsbStringDescriptor* s = nullptr;
  while (m_strings.Next(&it, &s)) {
    if (s->GetLength() > longest) longest = s->GetLength();
  }
  return longest;
}

CUsbDescriptorSet::CUsbDescriptorSet(uint32_t* status) {
  if (*status != 0) return;
  m_highSpeed.reset(new (std::nothrow) CUsbDeviceDescriptor(status));
  m_fullSpeed.reset(new (std::nothrow) CUsbDeviceDescriptor(status));
  m_qualifier.reset(new (std::nothrow) CUsbDeviceQualifierDescriptor(status));
  m_strings.reset(new (std::nothrow) CUsbStringDescriptorManager(status));
  // This test runs even if status is already set, so a failed allocation is reported as
  // kMxNoMemory, while an error from a constructor is kept when all four objects exist.
  if (!m_highSpeed || !m_fullSpeed || !m_qualifier || !m_strings) *status = kMxNoMemory;
}

void CUsbDescriptorSet::SetProductInfo(uint16_t product, uint16_t release, const char* productText,
                                       const char* serialText, uint32_t* status) {
  if (*status != 0) return;
  const uint8_t productIndex = m_strings->AddString(kUsbLanguageEnglishUs, productText, status);
  const uint8_t serialIndex = m_strings->AddString(kUsbLanguageEnglishUs, serialText, status);
  // Both trees are written only once both strings are stored, so a failure leaves their product
  // fields unchanged. If only the serial text fails, the product string stays in the list and
  // keeps its index.
  if (*status != 0) return;
  m_fullSpeed->SetProduct(product, release, productIndex, serialIndex);
  m_highSpeed->SetProduct(product, release, productIndex, serialIndex);
}

void CUsbDescriptorSet::SetVendorInfo(uint16_t vendor, const char* manufacturerText,
                                      uint32_t* status) {
  if (*status != 0) return;
  const uint8_t index = m_strings->AddString(kUsbLanguageEnglishUs, manufacturerText, status);
  if (*status != 0) return;
  m_fullSpeed->SetVendor(vendor, index);
  m_highSpeed->SetVendor(vendor, index);
}

void CUsbDescriptorSet::SetDeviceClass(uint32_t speed, uint8_t deviceClass, uint8_t subclass,
                                       uint8_t protocol, uint8_t maxPacketSize0, uint32_t* status) {
  if (*status != 0) return;
  For(speed)->SetClass(deviceClass, subclass, protocol, maxPacketSize0);
}

void CUsbDescriptorSet::AddConfiguration(uint32_t speed, uint8_t value, bool selfPowered,
                                         bool remoteWakeup, uint8_t maxPower, const char* text,
                                         uint32_t* status) {
  if (*status != 0) return;
  // Status needs no test here because the tree's AddConfiguration returns at once when it is set.
  // Adding the same configuration to both speeds stores its text twice, under two indices.
  const uint8_t index = m_strings->AddString(kUsbLanguageEnglishUs, text, status);
  For(speed)->AddConfiguration(value, selfPowered, remoteWakeup, maxPower, index, status);
}

void CUsbDescriptorSet::AddInterface(uint32_t speed, uint8_t configuration, uint8_t number,
                                     uint8_t alternate, uint8_t interfaceClass, uint8_t subclass,
                                     uint8_t protocol, const char* text, uint32_t* status) {
  if (*status != 0) return;
  const uint8_t index = m_strings->AddString(kUsbLanguageEnglishUs, text, status);
  For(speed)->AddInterface(configuration, number, alternate, interfaceClass, subclass, protocol,
                           index, status);
}

void CUsbDescriptorSet::AddEndpoint(uint32_t speed, uint8_t configuration, uint8_t interfaceNumber,
                                    uint8_t alternate, uint32_t kind, uint8_t number,
                                    uint16_t maxPacketSize, uint8_t interval, uint32_t* status) {
  if (*status != 0) return;
  For(speed)->AddEndpoint(configuration, interfaceNumber, alternate, kind, number, maxPacketSize,
                          interval, status);
}

bool CUsbDescriptorSet::HasConfiguration(uint8_t value) const {
  // Only the full-speed tree is asked, so a configuration has to be added there to be found.
  return m_fullSpeed->HasConfiguration(value);
}

uint8_t CUsbDescriptorSet::GetDeviceStatus(uint16_t wIndex, uint32_t speed) const {
  return For(speed)->GetDeviceStatus(wIndex);
}

void CUsbDescriptorSet::Validate(uint32_t* status) const {
  if (*status != 0) return;
  // Full speed goes first, so its error is the one reported; the high-speed pass then stops before
  // its first configuration.
  m_fullSpeed->Validate(status);
  m_highSpeed->Validate(status);
}

uint16_t CUsbDescriptorSet::GetMaxDescriptorLength() const {
  uint32_t longest =
      CUsbDescriptor::Max(m_fullSpeed->GetMaxTotalLength(), m_highSpeed->GetMaxTotalLength());
  // One device descriptor is enough here, since both trees construct theirs with length 18. With
  // configuration totals of 32 and 32 and a longest string of 40, the result is max(32, 18, 40) =
  // 40.
  longest = CUsbDescriptor::Max(longest, m_fullSpeed->GetLength());
  longest = CUsbDescriptor::Max(longest, m_strings->GetMaxLength());
  return static_cast<uint16_t>(longest);
}

void CUsbDescriptorSet::CopyDeviceDescriptor(uint32_t speed, CMessageChunk* chunk, uint32_t* count,
                                             uint32_t* status) const {
  if (*status != 0) return;
  chunk->SetUserWord(chunk->GetWindowStart());
  *count = For(speed)->CopyTo(chunk);
}

void CUsbDescriptorSet::CopyConfigurationDescriptor(uint32_t speed, uint32_t index,
                                                    CMessageChunk* chunk, uint32_t* count,
                                                    uint32_t* status) const {
  if (*status != 0) return;
  // The window start is stored in the user word before the copy, and stays there even if no
  // configuration has this index. In that case count becomes 0 and status is set; if status was
  // set on entry, count is left untouched.
  chunk->SetUserWord(chunk->GetWindowStart());
  *count = For(speed)->CopyConfiguration(index, chunk, status);
}

void CUsbDescriptorSet::CopyStringDescriptor(uint8_t index, uint16_t language, CMessageChunk* chunk,
                                             uint32_t* count, uint32_t* status) const {
  if (*status != 0) return;
  chunk->SetUserWord(chunk->GetWindowStart());
  *count = m_strings->CopyString(index, language, chunk, status);
}

void CUsbDescriptorSet::CheckMaxPower(bool selfPowered, uint8_t maxPower, uint32_t* status) {
  if (*status != 0) return;
  // The limits themselves pass: self-powered 50 is accepted and 51 refused, bus-powered 1 is
  // accepted and 0 refused.
  if (selfPowered ? maxPower > 50 : maxPower < 1) *status = kMxSettingsFieldRefused;
}
