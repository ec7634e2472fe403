// platform/src/devices.cpp - the device table, device descriptors and select
// over them.
//
// Context: any thread; select_wakeup also from a DSR (it only takes a short
// internal lock and posts semaphores, it never sleeps).
//
// How select waits without losing a wake-up: each select call owns a kernel
// semaphore that it enters in the list of waiting selects *before* it polls
// the drivers. A driver that is not ready records the selector in its
// SelectInfo; a later select_wakeup on that record posts the semaphore of
// every waiting select, so a change that comes between the poll and the
// sleep is already counted when the select goes to sleep. A woken select
// polls every descriptor again (a wake-up for another select's device costs
// one poll). The semaphore's timed wait gives the tick time-out (scaled with
// the kernel's tick) and the release (EINTR).
//
// Depends on: platform/kernel.h; the C++ standard library for the tables.
// Limits: kMaxDeviceEntries devices, kMaxOpenDevices descriptors.
#include "platform/devices.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace plat {
namespace {

struct OpenDevice {
  DeviceEntry* device = nullptr;
  int flags = 0;
};

struct DeviceTable {
  std::mutex registration_m;  // one registration (with its init) at a time
  std::mutex m;               // entries, descriptors, counter
  std::vector<DeviceEntry*> entries;
  std::map<int, OpenDevice> open;
  int next_fd = kFirstDeviceDescriptor;

  std::mutex waiters_m;  // the semaphores of the selects that wait now
  std::vector<Semaphore*> waiters;
};

// Built on first use and never destroyed, so that static initialisers and
// destructors of other files can use the table in any order.
DeviceTable& table() {
  static DeviceTable* t = new DeviceTable;
  return *t;
}

DeviceEntry* find_entry(DeviceTable& t, const char* name) {
  for (DeviceEntry* e : t.entries) {
    if (std::strcmp(e->name, name) == 0) return e;
  }
  return nullptr;
}

// The open descriptor `fd`, or false with errno EBADF.
bool find_open(int fd, OpenDevice* out) {
  DeviceTable& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  const auto it = t.open.find(fd);
  if (it == t.open.end()) {
    errno = EBADF;
    return false;
  }
  *out = it->second;
  return true;
}

int next_descriptor(int fd) {
  return fd == std::numeric_limits<int>::max() ? kFirstDeviceDescriptor : fd + 1;
}

uint32_t clamp_length(size_t length) {
  return static_cast<uint32_t>(std::min<size_t>(length, std::numeric_limits<uint32_t>::max()));
}

// The result of a read or write call: the bytes moved, or -1 with errno. A
// call broken by a release after a part was moved reports that part.
long transfer_result(int rc, uint32_t moved) {
  if (rc == 0 || (rc == -EINTR && moved > 0)) return static_cast<long>(moved);
  errno = -rc;
  return -1;
}

// Enters a select's semaphore in the waiting list for its lifetime.
class WaiterRegistration {
 public:
  explicit WaiterRegistration(Semaphore& semaphore) : m_semaphore(semaphore) {
    DeviceTable& t = table();
    std::lock_guard<std::mutex> lock(t.waiters_m);
    t.waiters.push_back(&m_semaphore);
  }
  ~WaiterRegistration() {
    DeviceTable& t = table();
    std::lock_guard<std::mutex> lock(t.waiters_m);
    t.waiters.erase(std::find(t.waiters.begin(), t.waiters.end(), &m_semaphore));
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  Semaphore& m_semaphore;
};

// Ask each device about each wanted condition; returns the ready entries.
int poll_devices(SelectEntry* entries, DeviceEntry* const* devices, size_t count) {
  int ready_entries = 0;
  for (size_t i = 0; i < count; ++i) {
    entries[i].ready = 0;
    for (const uint32_t which : {kSelectRead, kSelectWrite, kSelectException}) {
      if ((entries[i].wanted & which) == 0) continue;
      const auto select_fn = devices[i]->io->select;
      if (select_fn == nullptr || select_fn(*devices[i], which) > 0) entries[i].ready |= which;
    }
    if (entries[i].ready != 0) ++ready_entries;
  }
  return ready_entries;
}

}  // namespace

// ------------------------------------------------------------- select -----

// Clear a driver's selector record.
void select_info_init(SelectInfo& info) { info.recorded.store(false); }

// Note that a select waits for the record's condition.
void select_record(SelectInfo& info) { info.recorded.store(true); }

// Let the selects that wait for the record's condition poll again.
void select_wakeup(SelectInfo& info) {
  if (!info.recorded.exchange(false)) return;
  DeviceTable& t = table();
  std::lock_guard<std::mutex> lock(t.waiters_m);
  for (Semaphore* s : t.waiters) s->post();
}

// Wait until a device descriptor is ready or the time-out has passed.
int select(SelectEntry* entries, size_t count, int64_t timeout_ticks) {
  if (entries == nullptr && count > 0) {
    errno = EINVAL;
    return -1;
  }
  std::vector<DeviceEntry*> devices(count);
  for (size_t i = 0; i < count; ++i) {
    OpenDevice open;
    if (!find_open(entries[i].fd, &open)) return -1;
    devices[i] = open.device;
  }

  const bool forever = timeout_ticks < 0;
  const tick_t start = now_ticks();
  const tick_t span = forever ? 0 : static_cast<tick_t>(timeout_ticks);
  const tick_t deadline = start > ~tick_t{0} - span ? ~tick_t{0} : start + span;

  Semaphore woken;
  WaiterRegistration registration(woken);
  for (;;) {
    const int ready = poll_devices(entries, devices.data(), count);
    if (ready > 0 || timeout_ticks == 0) return ready;
    const bool signalled = forever ? woken.wait() : woken.timed_wait(deadline);
    if (!signalled) {
      // A last look at the deadline: a driver's select may itself have run
      // past it (waiting for the board's lock, interrupts held back) while
      // its device became ready, the wake-up still to come.
      if (!forever && now_ticks() >= deadline) return poll_devices(entries, devices.data(), count);
      errno = EINTR;
      return -1;
    }
  }
}

// ------------------------------------------------------- device table -----

// Add a device and initialise it.
bool dev_register(DeviceEntry& device) {
  if (device.name == nullptr || device.io == nullptr) return false;
  DeviceTable& t = table();
  std::lock_guard<std::mutex> registration(t.registration_m);
  {
    std::lock_guard<std::mutex> lock(t.m);
    if (DeviceEntry* known = find_entry(t, device.name)) return known == &device;
    if (t.entries.size() >= kMaxDeviceEntries) return false;
  }
  // The driver's init may take its own locks and touch the hardware: it runs
  // outside the table's lock (opens go on) but inside the registration lock.
  if (device.init != nullptr && !device.init(device)) return false;
  std::lock_guard<std::mutex> lock(t.m);
  t.entries.push_back(&device);
  return true;
}

// Open a device by name.
int dev_open(const char* name, int flags) {
  if (name == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if ((flags & (kDevRead | kDevWrite)) == 0 || (flags & ~(kDevRead | kDevWrite)) != 0) {
    errno = EINVAL;
    return -1;
  }
  DeviceTable& t = table();
  DeviceEntry* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(t.m);
    device = find_entry(t, name);
  }
  if (device == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (device->lookup != nullptr) {
    const int rc = device->lookup(*device);
    if (rc < 0) {
      errno = -rc;
      return -1;
    }
  }
  std::lock_guard<std::mutex> lock(t.m);
  if (t.open.size() >= static_cast<size_t>(kMaxOpenDevices)) {
    errno = EMFILE;
    return -1;
  }
  int fd = t.next_fd;
  while (t.open.count(fd) != 0) fd = next_descriptor(fd);
  t.next_fd = next_descriptor(fd);
  t.open[fd] = OpenDevice{device, flags};
  return fd;
}

// Read from a device.
long dev_read(int fd, void* buffer, size_t length) {
  OpenDevice open;
  if (!find_open(fd, &open)) return -1;
  if ((open.flags & kDevRead) == 0) {
    errno = EBADF;
    return -1;
  }
  if (open.device->io->read == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  uint32_t moved = clamp_length(length);
  const int rc = open.device->io->read(*open.device, buffer, &moved);
  return transfer_result(rc, moved);
}

// Write to a device.
long dev_write(int fd, const void* data, size_t length) {
  OpenDevice open;
  if (!find_open(fd, &open)) return -1;
  if ((open.flags & kDevWrite) == 0) {
    errno = EBADF;
    return -1;
  }
  if (open.device->io->write == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  uint32_t moved = clamp_length(length);
  const int rc = open.device->io->write(*open.device, data, &moved);
  return transfer_result(rc, moved);
}

// Ask a device for a configuration value or action.
int dev_get_config(int fd, uint32_t key, void* buffer, size_t* length) {
  OpenDevice open;
  if (!find_open(fd, &open)) return -1;
  if (open.device->io->get_config == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  uint32_t used = length != nullptr ? clamp_length(*length) : 0;
  const int rc = open.device->io->get_config(*open.device, key, buffer, &used);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  if (length != nullptr) *length = used;
  return 0;
}

// Change a device's configuration.
int dev_set_config(int fd, uint32_t key, const void* buffer, size_t* length) {
  OpenDevice open;
  if (!find_open(fd, &open)) return -1;
  if (open.device->io->set_config == nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  uint32_t used = length != nullptr ? clamp_length(*length) : 0;
  const int rc = open.device->io->set_config(*open.device, key, buffer, &used);
  if (rc < 0) {
    errno = -rc;
    return -1;
  }
  if (length != nullptr) *length = used;
  return 0;
}

// Release a descriptor.
int dev_close(int fd) {
  DeviceTable& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  if (t.open.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

// Descriptors open now.
size_t dev_open_count() {
  DeviceTable& t = table();
  std::lock_guard<std::mutex> lock(t.m);
  return t.open.size();
}

}  // namespace plat
