// FakeLinkManager.cpp - the recording link-table double (FakeLinkManager.h).
#include "FakeLinkManager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "engine/vxi11/device/CVxi11Connection.h"
#include "engine/vxi11/device/CVxi11LinkManager.h"

// Stands in for the link table by keeping one process-wide, mutex-guarded record of calls, links
// and the scripted answer. An operation first logs its arguments, then takes its status from the
// script, and on success changes the link map where it has an effect there. Tests set the script
// with Reset or SetScript, let server threads call the manager, and read the log back through
// Calls. Reads can be scripted to block; they announce themselves through a shared condition
// variable, and an abort on the same connection wakes them. The mutex is not recursive, so the
// logging and script helpers must run before an operation takes the lock itself.
struct CVxi11LinkManager::SState {};

namespace fakelinks {
namespace {

struct SLink {
  CVxi11Connection* connection = nullptr;
  // Raw bytes of the service-request handle, kept with their length, so embedded zero bytes
  // survive until RequestService sends them.
  std::string handle;
  bool srq = false;
  bool locked = false;
};

struct SFake {
  std::mutex mutex;
  std::condition_variable changed;
  SScript script;
  std::vector<SCall> calls;
  // Ordered by link id, so RequestService visits links in the order of their creation.
  std::map<uint32_t, SLink> links;
  uint32_t nextLid = 1000;
  // Number of reads now inside the scripted wait; WaitForWaitingRead watches it.
  int waitingReads = 0;
  std::map<CVxi11Connection*, uint64_t> aborts;  // device_abort calls per connection
  CVxi11LinkManager* instance = nullptr;
};

// A function-local static is built on first use and its construction is thread-safe. The state
// outlives each manager object, so the log and links stay until Reset clears them.
SFake& Fake() {
  static SFake fake;
  return fake;
}

// Takes the mutex itself, so a caller that already holds it would deadlock.
void Record(SCall call) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().calls.push_back(std::move(call));
  Fake().changed.notify_all();
}

// Copies the status under its own short lock; like Record, it must not be called with the mutex
// held.
uint32_t Scripted() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().script.status;
}

}  // namespace

// Returns numbering to 1000 so that a test can expect its first link id. The abort counters and
// the instance pointer are kept: a waiting read looks only for a change in its counter, so an old
// count does no harm, and the manager object may already exist.
void Reset(const SScript& script) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().script = script;
  Fake().calls.clear();
  Fake().links.clear();
  Fake().waitingReads = 0;
  Fake().nextLid = 1000;
}

// Changes later answers only: the log and links stay, and a read already waiting is not woken,
// since it chose its path on entry.
void SetScript(const SScript& script) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().script = script;
}

SScript Answering(uint32_t status, uint32_t linkStatus) {
  SScript script;
  script.status = status;
  script.linkStatus = linkStatus;
  return script;
}

// Returns a copy, so the test can walk it while server threads go on recording.
std::vector<SCall> Calls() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().calls;
}

// Filters its own snapshot and keeps the order of the calls.
std::vector<SCall> Calls(const std::string& operation) {
  std::vector<SCall> all = Calls();
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&](const SCall& call) { return call.operation != operation; }),
            all.end());
  return all;
}

bool WaitForWaitingRead(int ms) {
  std::unique_lock<std::mutex> lock(Fake().mutex);
  // The predicate is tested before sleeping, so a read that began to wait earlier is seen at once.
  return Fake().changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [] { return Fake().waitingReads > 0; });
}

std::vector<uint32_t> RequestService() {
  // Targets are copied under the lock and called after it is released, because a send may block or
  // lead back into this table. The connections must therefore stay alive until the sends end.
  std::vector<std::pair<CVxi11Connection*, std::string>> targets;
  {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    for (const auto& [lid, link] : Fake().links) {
      if (link.srq) targets.emplace_back(link.connection, link.handle);
    }
  }
  std::vector<uint32_t> statuses;
  for (const auto& [connection, handle] : targets) {
    uint32_t status = 0;
    connection->SendServiceRequest(static_cast<uint32_t>(handle.size()),
                                   reinterpret_cast<const uint8_t*>(handle.data()), &status);
    statuses.push_back(status);
  }
  return statuses;
}

}  // namespace fakelinks

using fakelinks::Fake;
using fakelinks::Record;
using fakelinks::Scripted;

namespace {

fakelinks::SCall Op(const char* operation, CVxi11Connection* connection, uint32_t lid = 0,
                    bool waitlock = false, uint32_t lockTimeout = 0, uint32_t ioTimeout = 0) {
  fakelinks::SCall call;
  call.operation = operation;
  call.connection = connection;
  call.lid = lid;
  call.waitlock = waitlock;
  call.lockTimeout = lockTimeout;
  call.ioTimeout = ioTimeout;
  return call;
}

}  // namespace

CVxi11LinkManager* CVxi11LinkManager::Instance() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return Fake().instance;
}

CVxi11LinkManager::CVxi11LinkManager(uint32_t* status) {
  *status = 0;
  std::lock_guard<std::mutex> lock(Fake().mutex);
  Fake().instance = this;
}

CVxi11LinkManager::~CVxi11LinkManager() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  // Clears the pointer only if it still names this object; when a second manager was constructed
  // meanwhile, destroying the first leaves the second registered.
  if (Fake().instance == this) Fake().instance = nullptr;
}

uint32_t CVxi11LinkManager::CreateLink(CVxi11Connection* connection, bool lockDevice,
                                       uint32_t lockTimeout, const char* deviceName,
                                       uint32_t* status) {
  fakelinks::SCall call = Op("create_link", connection, 0, false, lockTimeout);
  call.flag = lockDevice;
  call.data = deviceName;
  std::lock_guard<std::mutex> lock(Fake().mutex);
  // Appended directly rather than through Record, because the lock is already held here and also
  // covers the numbering below.
  Fake().calls.push_back(call);
  *status = Fake().script.linkStatus;
  // A refused link is logged but uses up no id: after one failure and one success, the first id
  // given is still 1000.
  if (*status != 0) return 0;
  const uint32_t lid = Fake().nextLid++;
  Fake().links[lid].connection = connection;
  return lid;
}

void CVxi11LinkManager::DestroyLink(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  Record(Op("destroy_link", connection, lid));
  *status = Scripted();
  std::lock_guard<std::mutex> lock(Fake().mutex);
  // Erasing an unknown id does nothing, and the caller still gets the scripted status.
  if (*status == 0) Fake().links.erase(lid);
}

uint32_t CVxi11LinkManager::DeviceWrite(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                        uint32_t lockTimeout, bool end, uint32_t ioTimeout,
                                        uint32_t size, const uint8_t* data, uint32_t* status,
                                        const std::function<void(uint32_t, uint32_t)>& reply,
                                        bool* replied) {
  fakelinks::SCall call = Op("device_write", connection, lid, waitlock, lockTimeout, ioTimeout);
  call.flag = end;
  call.size = size;
  call.data.assign(reinterpret_cast<const char*>(data), size);
  Record(call);
  *status = Scripted();
  // A write is taken whole or not at all: 5 bytes give 5 with status 0, and 0 with any other
  // status.
  const uint32_t accepted = *status == 0 ? size : 0;
  // As the real table: the caller's reply runs inside the call.
  if (reply) {
    // Runs with the mutex free, so the callback may use the table again.
    reply(accepted, *status);
    if (replied != nullptr) *replied = true;
  }
  return accepted;
}

uint32_t CVxi11LinkManager::DeviceRead(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                       uint32_t lockTimeout, bool termChrSet, uint8_t termChar,
                                       uint32_t ioTimeout, uint32_t requestSize,
                                       uint8_t* destination, uint32_t* reason, uint32_t* status,
                                       const std::function<void(uint32_t, uint32_t, uint32_t)>&,
                                       bool*) {
  // The caller replies itself after the call.
  fakelinks::SCall call = Op("device_read", connection, lid, waitlock, lockTimeout, ioTimeout);
  call.flag = termChrSet;
  call.termChar = termChar;
  call.size = requestSize;
  Record(call);
  std::unique_lock<std::mutex> lock(Fake().mutex);
  if (Fake().script.readWaits) {
    // Remembers the count on entry, so only an abort after this point ends the wait. A test should
    // call WaitForWaitingRead before it aborts.
    const uint64_t aborts = Fake().aborts[connection];
    ++Fake().waitingReads;
    Fake().changed.notify_all();
    // Waiting releases the mutex, which lets the abort in. The 20-second limit keeps a read that
    // is never aborted from hanging the test; both endings give the same status.
    Fake().changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return Fake().aborts[connection] != aborts; });
    --Fake().waitingReads;
    *status = 0x54396;
    *reason = 0;
    return 0;
  }
  *status = Fake().script.status;
  const std::string& data = Fake().script.readData;
  // Cuts to the request: 6 scripted bytes and a request of 4 give 4. The script is not consumed,
  // so the next read starts at the first byte again.
  const uint32_t length = std::min<uint32_t>(requestSize, static_cast<uint32_t>(data.size()));
  std::memcpy(destination, data.data(), length);
  *reason = Fake().script.readReason;
  return length;
}

void CVxi11LinkManager::DeviceReadStb(CVxi11Connection* connection, const uint8_t xid[4],
                                      uint32_t lid, bool waitlock, uint32_t lockTimeout,
                                      uint32_t ioTimeout, uint32_t* status) {
  Record(Op("device_readstb", connection, lid, waitlock, lockTimeout, ioTimeout));
  uint8_t statusByte = 0;
  uint32_t engineStatus = 0;
  {
    // Both values are read under one lock, so a SetScript in between cannot pair an old byte with
    // a new status.
    std::lock_guard<std::mutex> lock(Fake().mutex);
    statusByte = Fake().script.statusByte;
    engineStatus = Fake().script.status;
  }
  uint32_t sendStatus = 0;
  // The reply goes out through the connection after the lock is released, with a zero byte when
  // the status is an error. The result of the send is dropped; the caller sees the scripted
  // status.
  connection->SendReadStbReply(xid, engineStatus == 0 ? statusByte : 0, engineStatus, &sendStatus);
  *status = engineStatus;
}

void CVxi11LinkManager::DeviceTrigger(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                      uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  Record(Op("device_trigger", connection, lid, waitlock, lockTimeout, ioTimeout));
  *status = Scripted();
}

void CVxi11LinkManager::DeviceClear(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                    uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  Record(Op("device_clear", connection, lid, waitlock, lockTimeout, ioTimeout));
  *status = Scripted();
}

void CVxi11LinkManager::DeviceRemote(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                     uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  Record(Op("device_remote", connection, lid, waitlock, lockTimeout, ioTimeout));
  *status = Scripted();
}

void CVxi11LinkManager::DeviceLocal(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                    uint32_t lockTimeout, uint32_t ioTimeout, uint32_t* status) {
  Record(Op("device_local", connection, lid, waitlock, lockTimeout, ioTimeout));
  *status = Scripted();
}

void CVxi11LinkManager::DeviceLock(CVxi11Connection* connection, uint32_t lid, bool waitlock,
                                   uint32_t lockTimeout, uint32_t* status) {
  Record(Op("device_lock", connection, lid, waitlock, lockTimeout));
  *status = Scripted();
  std::lock_guard<std::mutex> lock(Fake().mutex);
  auto link = Fake().links.find(lid);
  // Only a successful lock on a known link sets the flag that IsConnectionInUse reads.
  if (*status == 0 && link != Fake().links.end()) link->second.locked = true;
}

void CVxi11LinkManager::DeviceUnlock(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  Record(Op("device_unlock", connection, lid));
  *status = Scripted();
  std::lock_guard<std::mutex> lock(Fake().mutex);
  auto link = Fake().links.find(lid);
  if (*status == 0 && link != Fake().links.end()) link->second.locked = false;
}

void CVxi11LinkManager::DeviceEnableSrq(CVxi11Connection* connection, uint32_t lid, bool enable,
                                        uint32_t handleLength, const uint8_t* handle,
                                        uint32_t* status) {
  const std::string bytes(reinterpret_cast<const char*>(handle), handleLength);
  fakelinks::SCall call = Op("device_enable_srq", connection, lid);
  call.flag = enable;
  call.size = handleLength;
  call.data = bytes;
  Record(call);
  // An overlong handle is already logged at this point, but the link keeps its former handle and
  // setting.
  if (handleLength > kMaxHandleBytes) {
    *status = 0x5434F;
    return;
  }
  *status = Scripted();
  std::lock_guard<std::mutex> lock(Fake().mutex);
  auto link = Fake().links.find(lid);
  if (*status == 0 && link != Fake().links.end()) {
    link->second.srq = enable;
    // Replaced on disabling too, so a later enable must bring its handle again.
    link->second.handle = bytes;
  }
}

void CVxi11LinkManager::DeviceAbort(CVxi11Connection* connection, uint32_t lid, uint32_t* status) {
  Record(Op("device_abort", connection, lid));
  *status = Scripted();
  std::lock_guard<std::mutex> lock(Fake().mutex);
  // Counted per connection and whatever the scripted status, so it ends waiting reads on every
  // link of that connection, not just on the given one.
  ++Fake().aborts[connection];
  Fake().changed.notify_all();
}

// Wakes waiting reads just as DeviceAbort does, but has no link id and reports no status.
void CVxi11LinkManager::AbortCallsOfConnection(CVxi11Connection* connection) {
  Record(Op("abort_calls_of_connection", connection));
  std::lock_guard<std::mutex> lock(Fake().mutex);
  ++Fake().aborts[connection];
  Fake().changed.notify_all();
}

bool CVxi11LinkManager::IsConnectionInUse(CVxi11Connection* connection) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  for (const auto& entry : Fake().links) {
    if (entry.second.connection == connection && entry.second.locked) return true;
  }
  return false;
}

// True while at least one link of the connection has service requests enabled; destroying that
// link also ends it.
bool CVxi11LinkManager::WantsServiceRequests(CVxi11Connection* connection) {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  for (const auto& entry : Fake().links) {
    if (entry.second.connection == connection && entry.second.srq) return true;
  }
  return false;
}

// Reports success without sending; tests trigger sends through RequestService.
void CVxi11LinkManager::SendServiceRequest(CVxi11PhysicalInterface*, uint32_t* status) {
  *status = 0;
}

void CVxi11LinkManager::ClearServiceRequest(CVxi11PhysicalInterface*) {}

void CVxi11LinkManager::DestroyLinksOfConnection(CVxi11Connection* connection) {
  Record(Op("destroy_links_of_connection", connection));
  std::lock_guard<std::mutex> lock(Fake().mutex);
  for (auto it = Fake().links.begin(); it != Fake().links.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = it->second.connection == connection ? Fake().links.erase(it) : std::next(it);
  }
}

void CVxi11LinkManager::DestroyLinksOfInterface(CVxi11PhysicalInterface*) {}

uint32_t CVxi11LinkManager::GetLinkCount() {
  std::lock_guard<std::mutex> lock(Fake().mutex);
  return static_cast<uint32_t>(Fake().links.size());
}
