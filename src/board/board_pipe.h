// board_pipe.h - the two in-memory pipe devices through which other threads
// pass requests to the acquisition thread.
//
//   "/dev/pipeHostAcqMsg"    acquisition messages
//   "/dev/pipeHostAcqAbort"  abort requests
//
// Each holds kPipeBufferBytes (NV_BOARD_PIPE_BUFFER_BYTES, 256 by default).
//
// A read blocks only until at least one byte is held and returns what is
// there (up to the request); a write blocks while the pipe is full, so a
// record the pipe has room for goes in whole with one write. select: read
// ready while bytes are held, write ready while there is room. get_config
// with one of kPipeEmptyKeys empties the pipe and wakes blocked writers.
// A blocked read or write ends with EINTR when its thread is released
// (plat::thread_release), reporting the bytes moved so far.
//
// Context: any thread.
// Depends on: platform/devices.h, platform/kernel.h.
#pragma once

#include <cstdint>

#include "board/BoardOptions.h"

constexpr const char* kPipeDeviceHostAcqMsg = "/dev/pipeHostAcqMsg";
constexpr const char* kPipeDeviceHostAcqAbort = "/dev/pipeHostAcqAbort";
constexpr uint32_t kPipeBufferBytes = NV_BOARD_PIPE_BUFFER_BYTES;

// get_config keys that empty the pipe.
constexpr uint32_t kPipeEmptyKeys[] = {258, 259, 260};

// Enter both pipes in the device table. Repeating it does nothing.
bool pipe_devices_register();
