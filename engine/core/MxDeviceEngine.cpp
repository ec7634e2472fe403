// MxDeviceEngine.cpp - the engine's process-wide service objects, its
// start-up entry points, the plug-in registry functions, interface objects
// and the handle functions.
//
// The service pointers are guarded by the engine lock and handed out as
// shared references, so a shutdown in one thread never frees a table or a
// list that another thread is working with; the start-up entry points are
// serialised by a bring-up lock of their own. A published service object is
// never changed: taking the engine down only unpublishes it (and empties its
// table and list, which lock themselves), and its last owner destroys what it
// holds.
//
// Interface objects that outlive the engine (their public device is still
// enabled) are orphaned, not deleted. Those released from their own
// dispatching thread, or released while the engine was orphaning them, are
// retired and deleted later by a thread that no longer runs them.
//
// Context: start-up, module routines, application and observer threads.
// Depends on: the engine core classes, platform/kernel.h (Mutex),
// platform/lock_hold.h (ScopedHold).
#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/CFunctionCallInterface.h"
#include "engine/core/CMxDevice.h"
#include "engine/core/CMxDeviceInterfaceList.h"
#include "engine/core/CMxDevicePluginRegistry.h"
#include "engine/core/CMxDeviceTable.h"
#include "engine/core/CPhysicalInterface.h"
#include "engine/core/MxDevice.h"
#include "engine/core/MxDeviceStatus.h"
#include "engine/os/OSStatus.h"
#include "platform/kernel.h"
#include "platform/lock_hold.h"

// The interface-list service: owns the list of live interface objects.
class CMxDeviceInterfaceListService {
 public:
  explicit CMxDeviceInterfaceListService(std::unique_ptr<CMxDeviceInterfaceList> owned)
      : list(std::move(owned)) {}
  const std::unique_ptr<CMxDeviceInterfaceList> list;
};

// The table service: owns the plug-in registry and the device table.
class CMxDeviceTableService {
 public:
  CMxDeviceTableService(std::unique_ptr<CMxDevicePluginRegistry> ownedRegistry,
                        std::unique_ptr<CMxDeviceTable> ownedTable)
      : registry(std::move(ownedRegistry)), table(std::move(ownedTable)) {}
  const std::unique_ptr<CMxDevicePluginRegistry> registry;
  const std::unique_ptr<CMxDeviceTable> table;
};

namespace {

struct SEngine {
  plat::Mutex lock;         // guards the pointers below
  plat::Mutex bringUp;      // serialises the start-up entry points
  plat::Mutex retiredLock;  // guards the objects below; taken before a list's mutex
  std::shared_ptr<CMxDeviceInterfaceListService> interfaceList;
  std::shared_ptr<CMxDeviceTableService> tables;
  std::unique_ptr<CMxDevicePlugin> vxi11;
  std::unique_ptr<CMxDevicePlugin> usb;
  MxDevicePluginMaker makers[3] = {nullptr, nullptr, nullptr};
  // Interface objects no longer in the engine's list but still alive.
  std::vector<CFunctionCallInterface*> orphans;
  std::vector<CFunctionCallInterface*> retired;
  // Taken out of the list and being orphaned now; those of them that their
  // owners released meanwhile.
  std::vector<CFunctionCallInterface*> orphaning;
  std::vector<CFunctionCallInterface*> releasedWhileOrphaning;
};

SEngine& Engine() {
  static SEngine engine;
  return engine;
}

// The engine's own locks always hold: a released wait is retried and the
// release handed on to the thread's next blocking wait.
using CLockHold = plat::ScopedHold<plat::Mutex>;

std::shared_ptr<CMxDeviceTableService> Tables() {
  CLockHold hold(Engine().lock);
  return Engine().tables;
}

std::shared_ptr<CMxDeviceInterfaceListService> InterfaceList() {
  CLockHold hold(Engine().lock);
  return Engine().interfaceList;
}

// The device of a handle, or null with kMxNoDevice.
std::shared_ptr<CMxDevice> FindDevice(int32_t handle, uint32_t* status) {
  if (*status != 0) return nullptr;
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (!tables) {
    *status = kMxNoDevice;
    return nullptr;
  }
  return tables->table->Find(handle, status);
}

// Ends a device that left the table: closes it, wakes a thread waiting on it,
// and gives its physical interface back through the registry.
void EndDevice(CMxDeviceTableService& tables, const std::shared_ptr<CMxDevice>& device,
               bool close) {
  uint32_t status = 0;
  if (close && device->IsInterfaceAvailable(&status)) device->Close(&status);
  status = 0;
  device->AbortWaitForEvent(&status);
  // The device forgets its interface under its mutex (no operation runs on it
  // any more) before the interface goes back to its factory.
  uint32_t pluginId = 0;
  CPhysicalInterface* pi = device->ForgetInterface(&pluginId);
  if (pi != nullptr) {
    status = 0;
    tables.registry->ReleaseInterface(pluginId, pi, &status);
  }
}

// Deletes retired objects that nobody runs any more.
uint32_t ReapRetired() {
  std::vector<CFunctionCallInterface*> ready;
  uint32_t remaining = 0;
  {
    CLockHold hold(Engine().retiredLock);
    auto& retired = Engine().retired;
    for (auto it = retired.begin(); it != retired.end();) {
      if ((*it)->CanBeDeleted() && !(*it)->IsDispatchingThread()) {
        ready.push_back(*it);
        it = retired.erase(it);
      } else {
        ++it;
      }
    }
    remaining = static_cast<uint32_t>(retired.size());
  }
  for (CFunctionCallInterface* object : ready) delete object;
  return remaining;
}

// Takes every interface object out of the list (closing it when asked) and
// orphans them. An owner that releases one of them meanwhile misses it in
// the list and finds it in `orphaning` (taken in one step under the retired
// lock); its release is carried out here once the object is orphaned
// (retired, then reaped).
void OrphanAll(CMxDeviceInterfaceList& list, bool close) {
  std::vector<CFunctionCallInterface*> objects;
  {
    CLockHold hold(Engine().retiredLock);
    objects = close ? list.Close() : list.TakeAll();
    Engine().orphaning.insert(Engine().orphaning.end(), objects.begin(), objects.end());
  }
  for (CFunctionCallInterface* object : objects) object->Orphan();
  std::vector<CFunctionCallInterface*> toRetire;
  {
    CLockHold hold(Engine().retiredLock);
    auto& orphaning = Engine().orphaning;
    auto& released = Engine().releasedWhileOrphaning;
    for (CFunctionCallInterface* object : objects) {
      auto pending = std::find(orphaning.begin(), orphaning.end(), object);
      if (pending != orphaning.end()) orphaning.erase(pending);
      auto it = std::find(released.begin(), released.end(), object);
      if (it == released.end()) {
        Engine().orphans.push_back(object);
      } else {
        released.erase(it);
        toRetire.push_back(object);
      }
    }
  }
  // The releasing thread may still be inside a callback of the object: it is
  // deleted once nobody runs it (ReapRetired).
  for (CFunctionCallInterface* object : toRetire) object->Retire();
  CLockHold hold(Engine().retiredLock);
  Engine().retired.insert(Engine().retired.end(), toRetire.begin(), toRetire.end());
}

int ShutdownLocked();

// Creates a plug-in object from its maker and brings it up.
int CreatePlugin(uint32_t pluginId, std::unique_ptr<CMxDevicePlugin> SEngine::*slot) {
  {
    CLockHold hold(Engine().lock);
    if (Engine().*slot) return -1;  // a second creation fails and leaves the first alone
  }
  MxDevicePluginMaker maker = nullptr;
  {
    CLockHold hold(Engine().lock);
    maker = Engine().makers[pluginId];
  }
  std::unique_ptr<CMxDevicePlugin> plugin(maker != nullptr ? maker() : nullptr);
  uint32_t status = plugin ? kOSStatusSuccess : kOSStatusNoResources;
  if (plugin) plugin->Create(&status);
  if (status != 0) {
    if (plugin) plugin->Destroy();
    plugin.reset();
    ShutdownLocked();
    return -1;
  }
  CLockHold hold(Engine().lock);
  Engine().*slot = std::move(plugin);
  return 0;
}

// Unregisters and deletes a plug-in object.
void DestroyPlugin(std::unique_ptr<CMxDevicePlugin> SEngine::*slot) {
  std::unique_ptr<CMxDevicePlugin> plugin;
  {
    CLockHold hold(Engine().lock);
    plugin = std::move(Engine().*slot);
  }
  if (plugin) plugin->Destroy();
}

// Takes the whole engine down (the caller holds the bring-up lock).
int ShutdownLocked() {
  DestroyPlugin(&SEngine::vxi11);
  DestroyPlugin(&SEngine::usb);
  // Interface objects still in use by enabled public devices are orphaned
  // first (observers stopped, devices destroyed) and kept alive for their
  // owners; then the table and the list go.
  std::shared_ptr<CMxDeviceInterfaceListService> listService = InterfaceList();
  if (listService) OrphanAll(*listService->list, false);
  MxDeviceDestroyDeviceTable();
  MxDeviceDestroyInterfaceList();
  ReapRetired();
  return 0;
}

}  // namespace

// ------------------------------------------------------- plug-in makers ---

void MxDeviceSetPluginMaker(uint32_t pluginId, MxDevicePluginMaker maker) {
  if (pluginId != kMxPluginVxi11 && pluginId != kMxPluginUsb) return;
  CLockHold hold(Engine().lock);
  Engine().makers[pluginId] = maker;
}

// ------------------------------------------------------------- start-up ---

// Brings the engine up: interface-object list, registry and device table.
int MxDeviceInitializeEngine() {
  CLockHold bringUp(Engine().bringUp);
  ShutdownLocked();
  uint32_t status = 0;
  MxDeviceCreateInterfaceList(&status);
  if (status == 0) MxDeviceCreateDeviceTable(&status);
  if (status != 0) {
    MxDeviceDestroyDeviceTable();
    MxDeviceDestroyInterfaceList();
    return -1;
  }
  return 0;
}

int MxDeviceCreateVxi11Plugin() {
  CLockHold bringUp(Engine().bringUp);
  return CreatePlugin(kMxPluginVxi11, &SEngine::vxi11);
}

void MxDeviceDestroyVxi11Plugin() {
  CLockHold bringUp(Engine().bringUp);
  DestroyPlugin(&SEngine::vxi11);
}

int MxDeviceCreateUsbPlugin() {
  CLockHold bringUp(Engine().bringUp);
  return CreatePlugin(kMxPluginUsb, &SEngine::usb);
}

void MxDeviceDestroyUsbPlugin() {
  CLockHold bringUp(Engine().bringUp);
  DestroyPlugin(&SEngine::usb);
}

// Takes the whole engine down: plug-ins, device table, interface objects.
int MxDeviceShutdownEngine() {
  CLockHold bringUp(Engine().bringUp);
  return ShutdownLocked();
}

void MxDeviceBroadcastVxi11Event(uint32_t code) {
  CLockHold bringUp(Engine().bringUp);
  CMxDevicePlugin* plugin = nullptr;
  {
    CLockHold hold(Engine().lock);
    plugin = Engine().vxi11.get();
  }
  if (plugin != nullptr) plugin->BroadcastEvent(code);
}

// Creates the interface-object list.
void MxDeviceCreateInterfaceList(uint32_t* status) {
  *status = kOSStatusFailed;
  std::unique_ptr<CMxDeviceInterfaceList> list(new (std::nothrow) CMxDeviceInterfaceList);
  if (!list || list->InitializationFailed()) {
    *status = kOSStatusNoResources;
    return;
  }
  auto service = std::shared_ptr<CMxDeviceInterfaceListService>(
      new (std::nothrow) CMxDeviceInterfaceListService(std::move(list)));
  if (!service) {
    *status = kOSStatusNoResources;
    return;
  }
  CLockHold hold(Engine().lock);
  Engine().interfaceList = service;
  *status = kOSStatusSuccess;
}

// Creates the plug-in registry and the device table.
void MxDeviceCreateDeviceTable(uint32_t* status) {
  *status = kOSStatusNoResources;
  std::unique_ptr<CMxDevicePluginRegistry> registry(new (std::nothrow) CMxDevicePluginRegistry);
  if (!registry) return;
  if (registry->InitializationFailed()) {
    *status = kOSStatusFailed;
    return;
  }
  std::unique_ptr<CMxDeviceTable> table(new (std::nothrow) CMxDeviceTable);
  if (!table) return;
  if (table->InitializationFailed()) {
    *status = kOSStatusFailed;
    return;
  }
  auto service = std::shared_ptr<CMxDeviceTableService>(
      new (std::nothrow) CMxDeviceTableService(std::move(registry), std::move(table)));
  if (!service) return;
  CLockHold hold(Engine().lock);
  Engine().tables = service;
  *status = kOSStatusSuccess;
}

// Takes the registry and the device table out of service and ends every
// device of the table. Threads that still hold the service finish their work
// on it; the last of them destroys the registry and the table.
void MxDeviceDestroyDeviceTable() {
  std::shared_ptr<CMxDeviceTableService> service;
  {
    CLockHold hold(Engine().lock);
    service.swap(Engine().tables);
  }
  if (!service) return;
  // A thread still waiting on a device returns (kMxEventWaitAborted) and lets it go; an
  // interface still attached (its plug-in is up) goes back to its factory.
  for (auto& device : service->table->TakeAll()) EndDevice(*service, device, true);
}

// Destroys the list; objects still in it are orphaned for their owners.
void MxDeviceDestroyInterfaceList() {
  std::shared_ptr<CMxDeviceInterfaceListService> service;
  {
    CLockHold hold(Engine().lock);
    service.swap(Engine().interfaceList);
  }
  if (!service) return;
  OrphanAll(*service->list, true);
}

// ------------------------------------------------------------- registry ---

void MxDeviceRegisterPlugin(uint32_t pluginId, uint32_t version, CPhysicalInterfaceFactory* factory,
                            uint32_t* status) {
  if (*status != 0) return;
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (!tables) {
    *status = kMxDriverFault;
    return;
  }
  tables->registry->Register(pluginId, version, factory, status);
}

void MxDeviceUnregisterPlugin(uint32_t pluginId) {
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (tables) tables->registry->Unregister(pluginId);
}

// ----------------------------------------------------- interface objects ---

void MxDeviceCheckInternalVersion(uint32_t version, uint32_t* status) {
  if (*status != 0) return;
  if ((version >> 8) != (kMxInternalVersion >> 8)) *status = kMxInternalIncompatible;
}

// Creates an interface object and its engine device.
CMxDeviceInterface* MxDeviceCreateInterface(uint32_t applicationVersion,
                                            const SMxPluginDescriptor* descriptor,
                                            uint32_t interfaceNumber, uint32_t* status) {
  if (*status != 0) return nullptr;
  ReapRetired();
  const uint32_t major = applicationVersion >> 8;
  if (major != (kMxDescriptorVersion >> 8) && major != (kMxApplicationVersion >> 8)) {
    *status = kMxEngineIncompatible;
    return nullptr;
  }
  if (descriptor == nullptr) {
    *status = kMxNullArgument;
    return nullptr;
  }
  std::shared_ptr<CMxDeviceInterfaceListService> listService = InterfaceList();
  if (!listService) {
    *status = kMxDriverFault;
    return nullptr;
  }
  CFunctionCallInterface* object =
      new (std::nothrow) CFunctionCallInterface(descriptor, interfaceNumber);
  if (object == nullptr) {
    *status = kMxNoMemory;
    return nullptr;
  }
  uint32_t constructionStatus = 0;
  if (!object->IsOpen(&constructionStatus)) {
    delete object;
    *status = constructionStatus != 0 ? constructionStatus : kMxDriverFault;
    return nullptr;
  }
  // A list closed meanwhile (the engine went down) refuses the object.
  const uint32_t addStatus = listService->list->Add(object, applicationVersion);
  if (addStatus != 0) {
    delete object;
    *status = addStatus;
    return nullptr;
  }
  return object;
}

// Releases an interface object (deleting it, or retiring it when the caller
// is the object's own dispatching thread; an object the engine is orphaning
// right now is released by the engine once it is orphaned).
void MxDeviceReleaseInterface(CMxDeviceInterface* object, uint32_t* status) {
  if (*status != 0) return;
  if (object == nullptr) {
    *status = kMxNullArgument;
    return;
  }
  CFunctionCallInterface* target = nullptr;
  std::shared_ptr<CMxDeviceInterfaceListService> listService = InterfaceList();
  if (listService && listService->list->Remove(object)) {
    target = static_cast<CFunctionCallInterface*>(object);
  } else {
    CLockHold hold(Engine().retiredLock);
    auto& orphans = Engine().orphans;
    auto it = std::find(orphans.begin(), orphans.end(), object);
    if (it != orphans.end()) {
      target = *it;
      orphans.erase(it);
    } else {
      auto& orphaning = Engine().orphaning;
      auto& released = Engine().releasedWhileOrphaning;
      if (std::find(orphaning.begin(), orphaning.end(), object) != orphaning.end() &&
          std::find(released.begin(), released.end(), object) == released.end()) {
        released.push_back(static_cast<CFunctionCallInterface*>(object));
        return;
      }
    }
  }
  if (target == nullptr) {
    *status = listService ? kMxNoDevice : kMxDriverFault;
    return;
  }
  if (target->IsDispatchingThread()) {
    // A callback releases its own object: end the observer without joining
    // and destroy the device now; the object itself goes later.
    target->Retire();
    target->Orphan();
    CLockHold hold(Engine().retiredLock);
    Engine().retired.push_back(target);
    return;
  }
  delete target;
  ReapRetired();
}

// Creates the physical interface through the registry and the device in the
// table, in one step that the interface's plug-in cannot interrupt by leaving
// (it would delete the interface before the device is there to be told).
void MxDeviceCreateDevice(int32_t* handle, const SMxPluginDescriptor* descriptor,
                          uint32_t interfaceNumber, uint32_t* status) {
  if (*status != 0) return;
  *handle = CMxDeviceTable::kNoHandle;
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (!tables) {
    *status = kMxDriverFault;
    return;
  }
  int32_t added = CMxDeviceTable::kNoHandle;
  tables->registry->CreateInterface(
      descriptor, interfaceNumber,
      [&](CPhysicalInterface* pi, uint32_t* adoptStatus) {
        added = tables->table->Add(pi, adoptStatus);
        if (added == CMxDeviceTable::kNoHandle && *adoptStatus == 0) *adoptStatus = kMxDriverFault;
      },
      status);
  if (*status == 0) *handle = added;
}

// Closes the device, removes it from the table and gives its interface back.
void MxDeviceDestroyDevice(int32_t handle, uint32_t* status) {
  if (*status != 0) return;
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (!tables) return;
  std::shared_ptr<CMxDevice> device = tables->table->Find(handle, status);
  if (!device) return;
  uint32_t closeStatus = 0;
  if (device->IsInterfaceAvailable(&closeStatus)) device->Close(&closeStatus);
  tables->table->Remove(handle, status);
  EndDevice(*tables, device, false);
}

// --------------------------------------------------------- handle functions ---

void MxDeviceOpen(int32_t handle, const void* settings, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->Open(settings, status);
}

void MxDeviceClose(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->Close(status);
}

void MxDeviceRegisterEventCallback(int32_t handle, uint32_t category,
                                   MxDeviceEventCallback callback, void* context,
                                   uint32_t* status) {
  if (auto d = FindDevice(handle, status))
    d->RegisterEventCallback(category, callback, context, status);
}

void MxDeviceUnregisterEventCallback(int32_t handle, uint32_t category, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->UnregisterEventCallback(category, status);
}

void MxDeviceWaitForEvent(int32_t handle, bool wait, SMxDeviceEvent* record, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->WaitForEvent(wait, record, status);
}

void MxDeviceAbortWaitForEvent(int32_t handle, uint32_t* status) {
  if (*status != 0) return;
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  if (!tables) return;  // nothing to abort without a table
  if (auto d = tables->table->Find(handle, status)) d->AbortWaitForEvent(status);
}

void MxDeviceAcknowledgeEvent(int32_t handle, uint32_t code, uint32_t callbackResult,
                              uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->AcknowledgeEvent(code, callbackResult, status);
}

void MxDeviceSetInputBuffer(int32_t handle, void* data, uint32_t size, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->SetInputBuffer(data, size, status);
}

void MxDeviceReleaseInputBuffer(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->ReleaseInputBuffer(status);
}

void MxDeviceQueueResponse(int32_t handle, const void* data, uint32_t length, bool end,
                           uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->QueueResponse(data, length, end, status);
}

void MxDeviceReleaseResponse(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->ReleaseResponse(status);
}

void MxDeviceQueryDetected(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->QueryDetected(status);
}

void MxDeviceAcknowledgeOperation(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->AcknowledgeOperation(status);
}

void MxDeviceContinueMessage(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->ContinueMessage(status);
}

void MxDeviceSignalDeadlock(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->SignalDeadlock(status);
}

void MxDeviceAbortResponse(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->AbortResponse(status);
}

void MxDeviceEnableRelaxedMode(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->EnableRelaxedMode(status);
}

void MxDeviceDisableRelaxedMode(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->DisableRelaxedMode(status);
}

void MxDeviceSetStatusByte(int32_t handle, uint8_t statusByte, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->SetStatusByte(statusByte, status);
}

void MxDeviceRequestService(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->RequestService(status);
}

void MxDeviceClearServiceRequest(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->ClearServiceRequest(status);
}

void MxDeviceRequestLocalControl(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) d->RequestLocalControl(status);
}

bool MxDeviceIsInterfaceAvailable(int32_t handle, uint32_t* status) {
  if (auto d = FindDevice(handle, status)) return d->IsInterfaceAvailable(status);
  return false;
}

// ------------------------------------------------------------ inspection ---

uint32_t MxDeviceOrphanCount() {
  CLockHold hold(Engine().retiredLock);
  return static_cast<uint32_t>(Engine().orphans.size() + Engine().retired.size());
}

uint32_t MxDeviceReapRetiredInterfaces() { return ReapRetired(); }

uint32_t MxDeviceTableSlotCount() {
  std::shared_ptr<CMxDeviceTableService> tables = Tables();
  return tables ? tables->table->GetSlotCount() : 0;
}

std::shared_ptr<CMxDevice> MxDeviceFind(int32_t handle, uint32_t* status) {
  return FindDevice(handle, status);
}
