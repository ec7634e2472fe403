// Vxi11Wire.h - the VXI-11 network protocol as the instrument serves it
// (VXI-11 standard, B.6 "RPCL of the core, abort and interrupt
// channels"): program and procedure numbers, flag and reason bits, error
// codes, the argument records of the core and abort channels with their XDR
// decoders, and the map from engine status codes to VXI-11 errors.
//
// A decoder reads its record from the call's arguments with CXdrDecoder and
// fails (GARBAGE_ARGS) when an item is missing or a declared length runs
// past the record; strings and opaques point into the record.
//
// Context: any thread (pure functions). Depends on: CXdrDecoder,
// Vxi11DeviceStatus (the device side's status codes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/vxi11/device/Vxi11DeviceStatus.h"

class CXdrDecoder;

// ----------------------------------------------------- programs (B.6.1) ---

inline constexpr uint32_t kVxi11CoreProgram = 0x0607AF;   // DEVICE_CORE
inline constexpr uint32_t kVxi11AsyncProgram = 0x0607B0;  // DEVICE_ASYNC (abort channel)
inline constexpr uint32_t kVxi11IntrProgram = 0x0607B1;   // DEVICE_INTR (interrupt channel)
inline constexpr uint32_t kVxi11Version = 1;

// Procedures of DEVICE_CORE; 0 is the NULL procedure of every ONC RPC program.
inline constexpr uint32_t kVxi11ProcNull = 0;
inline constexpr uint32_t kVxi11ProcCreateLink = 10;
inline constexpr uint32_t kVxi11ProcDeviceWrite = 11;
inline constexpr uint32_t kVxi11ProcDeviceRead = 12;
inline constexpr uint32_t kVxi11ProcDeviceReadStb = 13;
inline constexpr uint32_t kVxi11ProcDeviceTrigger = 14;
inline constexpr uint32_t kVxi11ProcDeviceClear = 15;
inline constexpr uint32_t kVxi11ProcDeviceRemote = 16;
inline constexpr uint32_t kVxi11ProcDeviceLocal = 17;
inline constexpr uint32_t kVxi11ProcDeviceLock = 18;
inline constexpr uint32_t kVxi11ProcDeviceUnlock = 19;
inline constexpr uint32_t kVxi11ProcDeviceEnableSrq = 20;
inline constexpr uint32_t kVxi11ProcDeviceDocmd = 22;
inline constexpr uint32_t kVxi11ProcDestroyLink = 23;
inline constexpr uint32_t kVxi11ProcCreateIntrChan = 25;
inline constexpr uint32_t kVxi11ProcDestroyIntrChan = 26;
inline constexpr uint32_t kVxi11CoreProcedureCount = 27;  // 0 to 26
// DEVICE_ASYNC and DEVICE_INTR.
inline constexpr uint32_t kVxi11ProcDeviceAbort = 1;
inline constexpr uint32_t kVxi11ProcDeviceIntrSrq = 30;

// Device_Flags (B.6.2).
inline constexpr uint32_t kVxi11FlagWaitLock = 0x01;
inline constexpr uint32_t kVxi11FlagEnd = 0x08;
inline constexpr uint32_t kVxi11FlagTermChrSet = 0x80;

// device_read reasons (B.6.12).
inline constexpr uint32_t kVxi11ReasonReqCnt = 0x01;
inline constexpr uint32_t kVxi11ReasonChr = 0x02;
inline constexpr uint32_t kVxi11ReasonEnd = 0x04;

// The largest data of one device_write or device_read (create_link's
// maxRecvSize).
inline constexpr uint32_t kVxi11MaxRecvSize = 4096;
// Longest device name create_link looks up.
inline constexpr uint32_t kVxi11MaxDeviceNameBytes = 199;

// Device_ErrorCode values (B.5.1).
inline constexpr uint32_t kVxi11ErrNone = 0;
inline constexpr uint32_t kVxi11ErrSyntax = 1;
inline constexpr uint32_t kVxi11ErrNotAccessible = 3;
inline constexpr uint32_t kVxi11ErrInvalidLink = 4;
inline constexpr uint32_t kVxi11ErrParameter = 5;
inline constexpr uint32_t kVxi11ErrNoChannel = 6;
inline constexpr uint32_t kVxi11ErrNotSupported = 8;
inline constexpr uint32_t kVxi11ErrOutOfResources = 9;
inline constexpr uint32_t kVxi11ErrLocked = 11;
inline constexpr uint32_t kVxi11ErrNoLock = 12;
inline constexpr uint32_t kVxi11ErrIoTimeout = 15;
inline constexpr uint32_t kVxi11ErrInvalidAddress = 21;
inline constexpr uint32_t kVxi11ErrAbort = 23;
inline constexpr uint32_t kVxi11ErrChannelEstablished = 29;

// ------------------------------------------- engine statuses of VXI-11 ---
// Those of the device side are in Vxi11DeviceStatus.h; the network side adds:

inline constexpr uint32_t kVxi11StatusChannelEstablished = 0x54392;  // error 29
inline constexpr uint32_t kVxi11StatusNoPortMapper = 0x54393;      // nobody on the portmapper port
inline constexpr uint32_t kVxi11StatusPortMapperFailed = 0x54394;  // no valid portmapper answer

// The VXI-11 error of an engine status word (0 for 0; 3, device not
// accessible, for a status the map does not name).
uint32_t Vxi11ErrorOfStatus(uint32_t status);

// ------------------------------------------------ argument records (B.6) ---

struct SVxi11CreateLinkParms {
  int32_t clientId = 0;
  bool lockDevice = false;
  uint32_t lockTimeout = 0;
  const uint8_t* device = nullptr;  // not terminated
  uint32_t deviceLength = 0;
};

struct SVxi11WriteParms {
  uint32_t lid = 0;
  uint32_t ioTimeout = 0;
  uint32_t lockTimeout = 0;
  uint32_t flags = 0;
  // The declared data length; data is null when it exceeds kVxi11MaxRecvSize
  // (the bytes are then not looked at).
  uint32_t dataLength = 0;
  const uint8_t* data = nullptr;
};

struct SVxi11ReadParms {
  uint32_t lid = 0;
  uint32_t requestSize = 0;
  uint32_t ioTimeout = 0;
  uint32_t lockTimeout = 0;
  uint32_t flags = 0;
  uint8_t termChar = 0;  // the low 8 bits of the word
};

// Device_GenericParms: device_readstb, _trigger, _clear, _remote, _local.
struct SVxi11GenericParms {
  uint32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lockTimeout = 0;
  uint32_t ioTimeout = 0;
};

struct SVxi11LockParms {
  uint32_t lid = 0;
  uint32_t flags = 0;
  uint32_t lockTimeout = 0;
};

struct SVxi11EnableSrqParms {
  uint32_t lid = 0;
  bool enable = false;
  const uint8_t* handle = nullptr;
  uint32_t handleLength = 0;  // as declared (the link table refuses more than 40)
};

struct SVxi11RemoteFunc {
  uint32_t hostAddress = 0;  // IPv4, host order
  uint16_t hostPort = 0;     // the low 16 bits of the word
  uint32_t programNumber = 0;
  uint32_t programVersion = 0;
  uint32_t programFamily = 0;  // 0 TCP, 1 UDP
};

bool Vxi11DecodeCreateLinkParms(CXdrDecoder& decoder, SVxi11CreateLinkParms* parms);
bool Vxi11DecodeWriteParms(CXdrDecoder& decoder, SVxi11WriteParms* parms);
bool Vxi11DecodeReadParms(CXdrDecoder& decoder, SVxi11ReadParms* parms);
bool Vxi11DecodeGenericParms(CXdrDecoder& decoder, SVxi11GenericParms* parms);
bool Vxi11DecodeLockParms(CXdrDecoder& decoder, SVxi11LockParms* parms);
// Device_Link: destroy_link, device_unlock and device_abort.
bool Vxi11DecodeLink(CXdrDecoder& decoder, uint32_t* lid);
bool Vxi11DecodeEnableSrqParms(CXdrDecoder& decoder, SVxi11EnableSrqParms* parms);
bool Vxi11DecodeRemoteFunc(CXdrDecoder& decoder, SVxi11RemoteFunc* parms);
