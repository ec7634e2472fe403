// board_pipe.cpp - the pipe devices (see board_pipe.h).
//
// Context: any thread. All state of a pipe is guarded by its mutex; blocked
// readers and writers sleep on its one condition variable, which every
// change broadcasts; selectors are woken through the reader or writer
// select record.
//
// Depends on: platform/devices.h, platform/kernel.h, board_sync.h.
// Limits: fixed 256-byte buffers; byte stream, no record boundaries.
#include "board/board_pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "board/board_sync.h"
#include "platform/devices.h"
#include "platform/kernel.h"

namespace {

struct Pipe {
  uint8_t buffer[kPipeBufferBytes] = {};
  const uint32_t size = kPipeBufferBytes;
  uint32_t count = 0;  // bytes held
  uint32_t read_index = 0;
  uint32_t write_index = 0;
  plat::Mutex mutex;
  plat::CondVar changed{mutex};
  plat::SelectInfo readers;
  plat::SelectInfo writers;
};

bool pipe_init(plat::DeviceEntry& entry);
int pipe_read(plat::DeviceEntry& entry, void* buffer, uint32_t* length);
int pipe_write(plat::DeviceEntry& entry, const void* data, uint32_t* length);
int pipe_select(plat::DeviceEntry& entry, uint32_t which);
int pipe_get_config(plat::DeviceEntry& entry, uint32_t key, void* buffer, uint32_t* length);
int pipe_set_config(plat::DeviceEntry& entry, uint32_t key, const void* buffer, uint32_t* length);

const plat::DeviceIo kPipeIo = {pipe_read, pipe_write, pipe_select, pipe_get_config,
                                pipe_set_config};

struct Pipes {
  Pipe message;
  Pipe abort;
  plat::DeviceEntry message_entry{kPipeDeviceHostAcqMsg, &kPipeIo, pipe_init, nullptr, &message};
  plat::DeviceEntry abort_entry{kPipeDeviceHostAcqAbort, &kPipeIo, pipe_init, nullptr, &abort};
};

// Built on first use and never destroyed.
Pipes& pipes() {
  static Pipes* state = new Pipes;
  return *state;
}

Pipe& pipe_of(plat::DeviceEntry& entry) { return *static_cast<Pipe*>(entry.priv); }

// Device-table init: an empty pipe.
bool pipe_init(plat::DeviceEntry& entry) {
  Pipe& p = pipe_of(entry);
  board_sync::MutexHold hold(p.mutex);
  p.count = 0;
  p.read_index = 0;
  p.write_index = 0;
  plat::select_info_init(p.readers);
  plat::select_info_init(p.writers);
  return true;
}

// Write all bytes, waiting while the pipe is full.
int pipe_write(plat::DeviceEntry& entry, const void* data, uint32_t* length) {
  Pipe& p = pipe_of(entry);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  const uint32_t wanted = *length;
  if (wanted > 0 && bytes == nullptr) return -EINVAL;
  uint32_t done = 0;
  board_sync::MutexHold hold(p.mutex);
  while (done < wanted) {
    if (p.count < p.size) {
      const uint32_t chunk = std::min({p.size - p.write_index, p.size - p.count, wanted - done});
      std::memcpy(p.buffer + p.write_index, bytes + done, chunk);
      p.write_index = (p.write_index + chunk) % p.size;
      p.count += chunk;
      done += chunk;
      p.changed.broadcast();
      plat::select_wakeup(p.readers);
    } else if (!p.changed.wait()) {
      *length = done;
      return -EINTR;
    }
  }
  return 0;
}

// Read up to the request, waiting only while nothing at all has come.
int pipe_read(plat::DeviceEntry& entry, void* buffer, uint32_t* length) {
  Pipe& p = pipe_of(entry);
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  const uint32_t wanted = *length;
  if (wanted == 0) return 0;
  if (bytes == nullptr) return -EINVAL;
  uint32_t done = 0;
  board_sync::MutexHold hold(p.mutex);
  for (;;) {
    if (p.count > 0) {
      const uint32_t chunk = std::min({p.count, p.size - p.read_index, wanted - done});
      std::memcpy(bytes + done, p.buffer + p.read_index, chunk);
      p.read_index = (p.read_index + chunk) % p.size;
      p.count -= chunk;
      done += chunk;
      p.changed.broadcast();
      plat::select_wakeup(p.writers);
      if (done == wanted) return 0;
    } else if (done > 0) {
      *length = done;
      return 0;
    } else if (!p.changed.wait()) {
      *length = 0;
      return -EINTR;
    }
  }
}

// select: readable while bytes are held, writable while there is room.
int pipe_select(plat::DeviceEntry& entry, uint32_t which) {
  Pipe& p = pipe_of(entry);
  board_sync::MutexHold hold(p.mutex);
  if (which == plat::kSelectRead) {
    if (p.count > 0) return 1;
    plat::select_record(p.readers);
  } else if (which == plat::kSelectWrite) {
    if (p.count < p.size) return 1;
    plat::select_record(p.writers);
  }
  return 0;
}

// get_config: the emptying keys discard what the pipe holds.
int pipe_get_config(plat::DeviceEntry& entry, uint32_t key, void*, uint32_t*) {
  if (std::find(std::begin(kPipeEmptyKeys), std::end(kPipeEmptyKeys), key) ==
      std::end(kPipeEmptyKeys)) {
    return -EINVAL;
  }
  Pipe& p = pipe_of(entry);
  board_sync::MutexHold hold(p.mutex);
  p.count = 0;
  p.read_index = 0;
  p.write_index = 0;
  p.changed.broadcast();
  plat::select_wakeup(p.writers);
  return 0;
}

// set_config: no key is known.
int pipe_set_config(plat::DeviceEntry&, uint32_t, const void*, uint32_t*) { return -EINVAL; }

}  // namespace

// Enter the pipes in the device table.
bool pipe_devices_register() {
  Pipes& p = pipes();
  const bool message = plat::dev_register(p.message_entry);
  const bool abort = plat::dev_register(p.abort_entry);
  return message && abort;
}
