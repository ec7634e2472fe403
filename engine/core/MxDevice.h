// MxDevice.h - the engine's entry points: start-up and plug-in bring-up, the
// plug-in registry, interface objects, device creation and the handle
// functions through which an interface object reaches its device.
//
// The process-wide service objects (interface-object list, plug-in registry
// with the device table, the two plug-in objects) are created and destroyed
// only by the start-up entry points; every reader takes a reference under
// the engine lock, so a shutdown never frees an object another thread is
// using. A public device still enabled at shutdown keeps a valid (orphaned)
// interface object that answers kMxNoDevice until the device releases it.
//
// Context: start-up, module routines, application threads. Depends on: the
// whole engine core, platform/kernel.h (the engine lock).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/core/CEventQueue.h"
#include "engine/core/MxDevicePlugin.h"

class CMxDevice;
class CMxDeviceInterface;
class CPhysicalInterfaceFactory;

// The origin (CPhysicalInterface::InputOrigin) of the event whose callback
// the calling thread runs; 0 outside a callback.
uint32_t MxDeviceDeliveredEventOrigin();

// ---- start-up entry points (0 on success, -1 on failure) ----
int MxDeviceInitializeEngine();
int MxDeviceCreateVxi11Plugin();
void MxDeviceDestroyVxi11Plugin();
int MxDeviceCreateUsbPlugin();
void MxDeviceDestroyUsbPlugin();
int MxDeviceShutdownEngine();
void MxDeviceBroadcastVxi11Event(uint32_t code);

// ---- bring-up steps (status in the OS layer's values: 0, 5, 8) ----
void MxDeviceCreateInterfaceList(uint32_t* status);
void MxDeviceCreateDeviceTable(uint32_t* status);
void MxDeviceDestroyDeviceTable();
void MxDeviceDestroyInterfaceList();

// ---- plug-in registry ----
void MxDeviceRegisterPlugin(uint32_t pluginId, uint32_t version, CPhysicalInterfaceFactory* factory,
                            uint32_t* status);
void MxDeviceUnregisterPlugin(uint32_t pluginId);

// ---- interface objects and devices ----
void MxDeviceCheckInternalVersion(uint32_t version, uint32_t* status);
CMxDeviceInterface* MxDeviceCreateInterface(uint32_t applicationVersion,
                                            const SMxPluginDescriptor* descriptor,
                                            uint32_t interfaceNumber, uint32_t* status);
void MxDeviceReleaseInterface(CMxDeviceInterface* object, uint32_t* status);
void MxDeviceCreateDevice(int32_t* handle, const SMxPluginDescriptor* descriptor,
                          uint32_t interfaceNumber, uint32_t* status);
void MxDeviceDestroyDevice(int32_t handle, uint32_t* status);

// ---- handle functions ----
void MxDeviceOpen(int32_t handle, const void* settings, uint32_t* status);
void MxDeviceClose(int32_t handle, uint32_t* status);
void MxDeviceRegisterEventCallback(int32_t handle, uint32_t category,
                                   MxDeviceEventCallback callback, void* context, uint32_t* status);
void MxDeviceUnregisterEventCallback(int32_t handle, uint32_t category, uint32_t* status);
void MxDeviceWaitForEvent(int32_t handle, bool wait, SMxDeviceEvent* record, uint32_t* status);
void MxDeviceAbortWaitForEvent(int32_t handle, uint32_t* status);
void MxDeviceAcknowledgeEvent(int32_t handle, uint32_t code, uint32_t callbackResult,
                              uint32_t* status);
void MxDeviceSetInputBuffer(int32_t handle, void* data, uint32_t size, uint32_t* status);
void MxDeviceReleaseInputBuffer(int32_t handle, uint32_t* status);
void MxDeviceQueueResponse(int32_t handle, const void* data, uint32_t length, bool end,
                           uint32_t* status);
void MxDeviceReleaseResponse(int32_t handle, uint32_t* status);
void MxDeviceQueryDetected(int32_t handle, uint32_t* status);
void MxDeviceAcknowledgeOperation(int32_t handle, uint32_t* status);
void MxDeviceContinueMessage(int32_t handle, uint32_t* status);
void MxDeviceSignalDeadlock(int32_t handle, uint32_t* status);
void MxDeviceAbortResponse(int32_t handle, uint32_t* status);
void MxDeviceEnableRelaxedMode(int32_t handle, uint32_t* status);
void MxDeviceDisableRelaxedMode(int32_t handle, uint32_t* status);
void MxDeviceSetStatusByte(int32_t handle, uint8_t statusByte, uint32_t* status);
void MxDeviceRequestService(int32_t handle, uint32_t* status);
void MxDeviceClearServiceRequest(int32_t handle, uint32_t* status);
void MxDeviceRequestLocalControl(int32_t handle, uint32_t* status);
// The device's physical interface still exists and is open.
bool MxDeviceIsInterfaceAvailable(int32_t handle, uint32_t* status);

// ---- inspection (tests and diagnostics) ----
// Orphaned or retired interface objects still alive.
uint32_t MxDeviceOrphanCount();
// Deletes retired interface objects whose observers have ended; returns how many remain.
uint32_t MxDeviceReapRetiredInterfaces();
// Slot count of the device table (0 without one).
uint32_t MxDeviceTableSlotCount();
// The device of a handle (null with kMxNoDevice).
std::shared_ptr<CMxDevice> MxDeviceFind(int32_t handle, uint32_t* status);
