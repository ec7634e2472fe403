// CUsbEndpointList.h - the controller's registry of every endpoint object it
// created, ordered by configuration value, then interface number, then
// alternate setting (a new endpoint after those it equals), with one search
// cursor.
//
// Context: under the device manager's lock or in the "USB Interrupt
// Handler" thread (one search at a time: the cursor lives here).
// Depends on: CPointerList, CUsbEndpoint.
#pragma once

#include <cstdint>

#include "engine/usb/stack/CPointerList.h"
#include "engine/usb/stack/CUsbEndpoint.h"

class CUsbEndpointList {
 public:
  CUsbEndpointList() = default;
  CUsbEndpointList(const CUsbEndpointList&) = delete;
  CUsbEndpointList& operator=(const CUsbEndpointList&) = delete;

  // Ordered insertion; allocation failure: status kMxNoMemory.
  void Insert(CUsbControllerEndpoint* endpoint, uint32_t* status);
  bool Remove(CUsbControllerEndpoint* endpoint);
  bool IsEmpty() const { return m_list.IsEmpty(); }

  // The first endpoint of kind 0, or null.
  CUsbControllerEndpoint* FindControlEndpoint() const;
  // Restart the cursor and answer the first endpoint of the configuration;
  // FindNext continues after the cursor. Null at the end (and from then on,
  // until a FindFirst restarts the search).
  CUsbControllerEndpoint* FindFirstByConfiguration(uint8_t configuration);
  CUsbControllerEndpoint* FindNextByConfiguration(uint8_t configuration);
  CUsbControllerEndpoint* FindFirstByInterface(uint8_t configuration, uint8_t interfaceNumber,
                                               uint8_t alternate);
  CUsbControllerEndpoint* FindNextByInterface(uint8_t configuration, uint8_t interfaceNumber,
                                              uint8_t alternate);

  // Order of two endpoints: negative, 0 or positive as `a` comes before,
  // with or after `b` by (configuration, interface, alternate).
  static int Compare(const CUsbEndpoint& a, const CUsbEndpoint& b);

 private:
  template <typename Match>
  CUsbControllerEndpoint* Continue(Match match);

  CPointerList<CUsbControllerEndpoint> m_list;
  CPointerList<CUsbControllerEndpoint>::Iterator m_cursor = nullptr;
  bool m_cursorAtEnd = true;
};
