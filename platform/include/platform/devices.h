// platform/devices.h - the device table of the NV3318 firmware: character
// devices opened by name ("/dev/pipeHostAcqMsg", "/dev/dsp-int", ...), their
// descriptors, and select over those descriptors.
//
// A driver describes each device with one DeviceEntry: its name, an init
// function run once when the entry is registered, a lookup function run at
// every open, an I/O table and the driver's private record. The table calls
// the driver's functions from the calling thread; the drivers serialise
// themselves.
//
// select follows the RTOS's model: it asks each device's select function
// whether the device is ready for what is wanted; a driver that is not ready
// records the selector in one of its SelectInfo records and, when its state
// changes (from a thread or a DSR), calls select_wakeup on that record. A
// driver's select may consume an event: the event devices report one
// interrupt per ready answer. Real sockets are not served here; they keep
// the host's poll.
//
// Descriptors are numbers of our own from kFirstDeviceDescriptor up (never
// reused until the counter wraps), distinct from the file layer's numbers.
// Calls return a count or 0 on success, -1 with errno on failure.
//
// Threads: any thread; select_wakeup also from a DSR. Blocking calls (a
// pipe's read or write, select) end with EINTR when the thread is released
// (plat::thread_release).
// Depends on: platform/kernel.h (ticks, semaphores).
// Limits: at most kMaxDeviceEntries devices and kMaxOpenDevices descriptors
// open at once; entries are never removed (they are static driver records).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/PlatformOptions.h"
#include "platform/kernel.h"

namespace plat {

// ------------------------------------------------------------- select -----

// What a select wants of a device, one bit each; a driver's select function
// is asked about one of them at a time.
constexpr uint32_t kSelectRead = 1;
constexpr uint32_t kSelectWrite = 2;
constexpr uint32_t kSelectException = 4;

// A driver's record of the selects that wait for one condition of a device
// (for instance "readable"). Any thread may record; select_wakeup may come
// from a thread or a DSR.
struct SelectInfo {
  std::atomic<bool> recorded{false};
};

// Clear the record (driver init).
void select_info_init(SelectInfo& info);
// Note that the select now polling the driver waits for this condition.
void select_record(SelectInfo& info);
// The condition may have changed: the selects recorded here poll again. A
// record without a selector costs nothing.
void select_wakeup(SelectInfo& info);

// One descriptor of a select call: what is wanted, and on return what is
// ready (a subset of `wanted`).
struct SelectEntry {
  int fd = -1;
  uint32_t wanted = 0;
  uint32_t ready = 0;
};

constexpr int64_t kSelectForever = -1;

// Wait until at least one entry is ready or `timeout_ticks` kernel ticks have
// passed (0 polls once, kSelectForever or any negative value waits without
// end; the devices are asked once more at the deadline). Returns the number
// of ready entries, 0 on time-out, -1 with errno:
// EBADF for a descriptor that is not open, EINVAL for a null list with a
// count, EINTR when the thread was released while waiting.
int select(SelectEntry* entries, size_t count, int64_t timeout_ticks);

// ------------------------------------------------------- device table -----

struct DeviceEntry;

// A driver's operations. Each returns 0 or a negative errno value; a missing
// operation is refused with ENOTSUP. read and write take the byte count in
// `length` and leave there the bytes moved, also when they fail with -EINTR
// after a part was moved. select returns 1 when the device is ready for
// `which` (one kSelect* bit), or 0 after recording the selector; a missing
// select counts as always ready.
struct DeviceIo {
  int (*read)(DeviceEntry& device, void* buffer, uint32_t* length);
  int (*write)(DeviceEntry& device, const void* data, uint32_t* length);
  int (*select)(DeviceEntry& device, uint32_t which);
  int (*get_config)(DeviceEntry& device, uint32_t key, void* buffer, uint32_t* length);
  int (*set_config)(DeviceEntry& device, uint32_t key, const void* buffer, uint32_t* length);
};

struct DeviceEntry {
  const char* name;                    // "/dev/..."; unique in the table
  const DeviceIo* io;                  // never null
  bool (*init)(DeviceEntry& device);   // once, at registration; null: nothing to do
  int (*lookup)(DeviceEntry& device);  // at every open: 0 or -errno; null: always 0
  void* priv;                          // the driver's private record
};

constexpr size_t kMaxDeviceEntries = NV_PLAT_DEV_MAX_ENTRIES;  // platform/PlatformOptions.h
constexpr int kFirstDeviceDescriptor = 0x40000000;
constexpr int kMaxOpenDevices = NV_PLAT_DEV_MAX_OPEN;  // platform/PlatformOptions.h

// Add a device to the table and run its init. False when the name is taken
// (the entry is left out), the table is full, or init fails (the device is
// then not available). Registering the very same entry again is true and
// does nothing, so start-up code may run twice in one process.
bool dev_register(DeviceEntry& device);

// Open flags (combine with |; at least one of them).
constexpr int kDevRead = 0x01;
constexpr int kDevWrite = 0x02;

// Open a registered device: ENOENT for an unknown name, EINVAL for bad
// flags, the lookup's error, EMFILE when too many are open.
int dev_open(const char* name, int flags);
// Read up to `length` bytes; returns the bytes read. A read broken by a
// release after some bytes came returns those bytes (the next call reports
// nothing more of it). EBADF when not opened for reading.
long dev_read(int fd, void* buffer, size_t length);
// Write `length` bytes; returns the bytes written (fewer only when the write
// was broken by a release after a part went in). EBADF when not opened for
// writing.
long dev_write(int fd, const void* data, size_t length);
// Device configuration by key; `length` (may be null for keys without data)
// is the buffer size in and the bytes used out.
int dev_get_config(int fd, uint32_t key, void* buffer, size_t* length);
int dev_set_config(int fd, uint32_t key, const void* buffer, size_t* length);
int dev_close(int fd);

// Descriptors open now (tests check that nothing leaked).
size_t dev_open_count();

}  // namespace plat
