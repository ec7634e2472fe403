// eError.h - the firmware's one vocabulary of internal error numbers.
//
// Operations of the tree, the settings store, the file helpers, the DSP
// link, the peripherals and the acquisition return these numbers as plain
// integers (0 = success); a few operations throw them as NV3318::eError
// values, which the SCPI dispatcher's cases catch and turn into SCPI errors.
// Each module's header names the values it produces.
//
// Context: constants only. Depends on nothing.
// Limits: the numbers are fixed (they appear in logs and in SCPI error
// translations); add new ones, never renumber.
#pragma once

#include <cstdint>

namespace NV3318 {

enum eError : uint32_t {
  kErrorNone = 0,
  kErrorNodeAttach = 2,          // node to attach is null or still linked
  kErrorBufferTooSmall = 3,      // buffer too small; DSP request list too long
  kErrorKeptNodesLost = 4,       // a settings load destroyed nodes the file named
  kErrorNoSuchNode = 5,          // a path component names no node
  kErrorBadPath = 6,             // a path ends with '/'; a settings path outside its area
  kErrorNoAttribute = 7,         // the node's type lacks the attribute
  kErrorBadNumber = 8,           // an attribute text does not read as a number
  kErrorCannotOpen = 9,          // a file, directory, device or parser cannot be opened
  kErrorBadXml = 10,             // an XML file is not well-formed
  kErrorWriteFailed = 11,        // a write failed or was refused
  kErrorShortRead = 12,          // a read returned too little; no valid link frame
  kErrorEthernetAddress = 23,    // the Ethernet hardware address could not be set
  kErrorEthernetInterface = 24,  // the Ethernet interface could not be set
  kErrorTemperatureSensor = 26,  // a temperature-sensor transfer failed
  kErrorNoUsableChannel = 29,    // no usable channel, device or probe for the request
  kErrorSelectFailed = 30,       // connecting or selecting a device failed; none selected
  kErrorWrongDevice = 35,        // the selected device is not the routed one
  kErrorUnitNumber = 36,         // unit number outside 1 to 17
  kErrorZeroReference = 37,      // a needed reference (ppm field, probe ratio) is zero
  kErrorDspTimeout = 38,         // the DSP did not complete an exchange in time
  kErrorDspReplyId = 39,         // DSP reply with the wrong identifier
  kErrorDspChecksum = 40,        // DSP reply with a bad checksum
  kErrorDspErrorFlag = 41,       // DSP reply with the error flag set
  kErrorNotRunning = 43,         // the DSP has not booted / the acquisition is not running
  kErrorNoProbe = 46,            // no probe or no channel selected
  kErrorNotAllowed = 47,         // an event, state or request the receiver does not allow
  kErrorNoData = 48,             // no data or no such entry; a device command failed
  kErrorAlreadyInitiated = 49,   // INITiate while initiated; expected value not convertible
  kErrorNmrPathBroken = 50,      // the NMR path is broken
  kErrorTriggerState = 51,       // not accepted in the present trigger state
  kErrorSettingsRefused = 52,    // a settings file would leave a tree start-up refuses
};

}  // namespace NV3318
