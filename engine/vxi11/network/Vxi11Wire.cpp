// Vxi11Wire.cpp - VXI-11 argument decoders (VXI-11 B.6) and the engine
// status map.
//
// Context: any thread. Depends on: CXdrDecoder.
#include "engine/vxi11/network/Vxi11Wire.h"

#include "engine/core/MxDeviceStatus.h"
#include "engine/vxi11/network/CXdrDecoder.h"

namespace {

// One row of the status map. The lookup takes the first row whose status matches, so a second row
// for the same status would have no effect.
struct SStatusError {
  uint32_t status;
  uint32_t error;
};

// Engine status to VXI-11 error; every handler answers through it.
constexpr SStatusError kStatusErrors[] = {
    {kMxNoDevice, kVxi11ErrInvalidAddress},
    {kVxi11DeviceLocked, kVxi11ErrLocked},
    {kVxi11NoLockHeld, kVxi11ErrNoLock},
    {kVxi11IoTimeout, kVxi11ErrIoTimeout},
    {kVxi11ParameterError, kVxi11ErrParameter},
    {kVxi11InvalidLink, kVxi11ErrInvalidLink},
    {kVxi11NoChannel, kVxi11ErrNoChannel},
    {kVxi11StatusChannelEstablished, kVxi11ErrChannelEstablished},
    {kVxi11NotSupported, kVxi11ErrNotSupported},
    {kVxi11Aborted, kVxi11ErrAbort},
    {kMxNoMemory, kVxi11ErrOutOfResources},
};

}  // namespace

uint32_t Vxi11ErrorOfStatus(uint32_t status) {
  if (status == 0) return kVxi11ErrNone;
  for (const SStatusError& entry : kStatusErrors) {
    if (entry.status == status) return entry.error;
  }
  // kVxi11StatusNoPortMapper (0x54393), for one, has no row and ends here as 3.
  return kVxi11ErrNotAccessible;
}

// The reads follow the order of the items on the wire and stop at the first that fails. Fields
// read before that stay filled, so the record is meaningful only when the result is true.
bool Vxi11DecodeCreateLinkParms(CXdrDecoder& decoder, SVxi11CreateLinkParms* parms) {
  uint32_t clientId = 0;
  if (!decoder.Word(&clientId)) return false;
  // XDR words are read unsigned; the cast restores the sign, so 0xFFFFFFFF becomes -1.
  parms->clientId = static_cast<int32_t>(clientId);
  return decoder.Boolean(&parms->lockDevice) && decoder.Word(&parms->lockTimeout) &&
         decoder.Opaque(&parms->device, &parms->deviceLength);
}

bool Vxi11DecodeWriteParms(CXdrDecoder& decoder, SVxi11WriteParms* parms) {
  if (!decoder.Word(&parms->lid) || !decoder.Word(&parms->ioTimeout) ||
      !decoder.Word(&parms->lockTimeout) || !decoder.Word(&parms->flags)) {
    return false;
  }
  // A length beyond the largest write is answered by the handler (error 5)
  // without its bytes; any other length must be in the record.
  CXdrDecoder lookAhead = decoder;
  uint32_t declared = 0;
  // With the length word itself missing, the same read on the caller's decoder makes it meet the
  // failure too, not just the copy.
  if (!lookAhead.Word(&declared)) return decoder.Word(&declared);
  // 4096 still goes through Opaque below; 4097 is the first length that takes this branch.
  if (declared > kVxi11MaxRecvSize) {
    parms->dataLength = declared;
    parms->data = nullptr;
    // Moves the caller's decoder just past the length word; the data bytes stay unread.
    decoder = lookAhead;
    return true;
  }
  // Only the copy has advanced, so Opaque reads the length word again along with the bytes.
  return decoder.Opaque(&parms->data, &parms->dataLength);
}

bool Vxi11DecodeReadParms(CXdrDecoder& decoder, SVxi11ReadParms* parms) {
  uint32_t termChar = 0;
  if (!decoder.Word(&parms->lid) || !decoder.Word(&parms->requestSize) ||
      !decoder.Word(&parms->ioTimeout) || !decoder.Word(&parms->lockTimeout) ||
      !decoder.Word(&parms->flags) || !decoder.Word(&termChar)) {
    return false;
  }
  // Higher bits are dropped without failing the call: 0x10A gives 0x0A.
  parms->termChar = static_cast<uint8_t>(termChar);
  return true;
}

// Here the lock timeout precedes the I/O timeout, the reverse of the write and read records. Both
// are plain words, so a swap would compile and go unnoticed.
bool Vxi11DecodeGenericParms(CXdrDecoder& decoder, SVxi11GenericParms* parms) {
  return decoder.Word(&parms->lid) && decoder.Word(&parms->flags) &&
         decoder.Word(&parms->lockTimeout) && decoder.Word(&parms->ioTimeout);
}

bool Vxi11DecodeLockParms(CXdrDecoder& decoder, SVxi11LockParms* parms) {
  return decoder.Word(&parms->lid) && decoder.Word(&parms->flags) &&
         decoder.Word(&parms->lockTimeout);
}

bool Vxi11DecodeLink(CXdrDecoder& decoder, uint32_t* lid) { return decoder.Word(lid); }

bool Vxi11DecodeEnableSrqParms(CXdrDecoder& decoder, SVxi11EnableSrqParms* parms) {
  return decoder.Word(&parms->lid) && decoder.Boolean(&parms->enable) &&
         decoder.Opaque(&parms->handle, &parms->handleLength);
}

bool Vxi11DecodeRemoteFunc(CXdrDecoder& decoder, SVxi11RemoteFunc* parms) {
  uint32_t port = 0;
  if (!decoder.Word(&parms->hostAddress) || !decoder.Word(&port) ||
      !decoder.Word(&parms->programNumber) || !decoder.Word(&parms->programVersion) ||
      !decoder.Word(&parms->programFamily)) {
    return false;
  }
  // A word above 65535 is cut, not refused: 66560 gives port 1024.
  parms->hostPort = static_cast<uint16_t>(port);
  return true;
}
