// MxDeviceOptions.h - the tunables of the message-exchange engine, each with
// its default and what it trades.
//
// Everything here is a choice of size, depth or scheduling, not protocol:
// status codes, event codes, MEP states, record layouts, handle numbering and
// version numbers stay with the classes that own them. The defaults are the
// engine's nominal configuration (the firmware's, and what the tests expect).
//
// Overriding: every default is a macro that a build may define before this
// header is read. Define it for all of the engine at once (a PUBLIC compile
// definition on nv_engine_os, or -D for the whole build): the engine's
// libraries and their users must agree on every value.
//
// Context: compile time only. Depends on: nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// ------------------------------------------------------------ event queue ---

// Nominal capacity of a device's event queue, in records. The flow control
// holds the transport's bus side while the queue holds half of it or more
// (5 of 10), so it sets how far the bus may run ahead of a slow application
// before it is held. Smaller holds the bus sooner; larger lets more events
// wait for the application. At least 2 (half of 1 would hold at once).
#ifndef NV_ENGINE_EVENT_QUEUE_CAPACITY
#define NV_ENGINE_EVENT_QUEUE_CAPACITY 10
#endif

// Hard limit of a device's event queue, in records. Posts beyond the nominal
// capacity grow the queue (an event a held transport still delivers is not
// lost), up to this many; a post beyond it is refused with kMxEventQueueFull. It only
// bounds the memory a transport that ignores the hold can make a device use
// (about 48 bytes a record). Far above what the flow control lets a device
// queue (half the capacity plus one bus action's and the application's own
// posts).
#ifndef NV_ENGINE_EVENT_QUEUE_HARD_LIMIT
#define NV_ENGINE_EVENT_QUEUE_HARD_LIMIT 1024
#endif

// ----------------------------------------------------------- device table ---

// Slots of the device table when the engine starts; the table doubles when
// full. More slots cost a pointer each; fewer only mean an earlier doubling.
#ifndef NV_ENGINE_DEVICE_TABLE_INITIAL_SLOTS
#define NV_ENGINE_DEVICE_TABLE_INITIAL_SLOTS 16
#endif

// ---------------------------------------------------------------- sockets ---

// Back-log of an engine listening socket (the VXI-11 core and abort channel
// listeners): connection requests the stack queues before the accepting
// thread takes them. Beyond it further requests are dropped until one is
// accepted.
#ifndef NV_ENGINE_LISTEN_BACKLOG
#define NV_ENGINE_LISTEN_BACKLOG 128
#endif

// ------------------------------------------------------------------ VXI-11 ---

// Core-channel connections served at the same time. Each costs two threads
// (the connection and its abort channel), up to three sockets and
// NV_ENGINE_VXI11_ABORT_CONNECTIONS more, and about 30 KiB of buffers; a
// connection beyond the cap is accepted and closed at once, so that its
// client fails fast instead of waiting in the back-log.
#ifndef NV_ENGINE_VXI11_MAX_CONNECTIONS
#define NV_ENGINE_VXI11_MAX_CONNECTIONS 32
#endif

// At the connection cap, connections whose links wait for service requests
// (enabled, with an interrupt channel) are kept for them, but at most this
// many of one client address and NV_ENGINE_VXI11_SRQ_KEPT in all (the most
// recently active first); the others may be taken for a new client like
// idle ones. Enabling service requests costs a client nothing, so without
// these bounds one client could hold every place. Larger keeps more clients
// that wait for service requests without calling; smaller leaves more
// places to turn over. NV_ENGINE_VXI11_SRQ_KEPT must stay below the cap.
#ifndef NV_ENGINE_VXI11_SRQ_KEPT_PER_HOST
#define NV_ENGINE_VXI11_SRQ_KEPT_PER_HOST 4
#endif
#ifndef NV_ENGINE_VXI11_SRQ_KEPT
#define NV_ENGINE_VXI11_SRQ_KEPT (NV_ENGINE_VXI11_MAX_CONNECTIONS / 2)
#endif

// Links one VXI-11 core-channel connection may hold at once; create_link
// beyond it answers VXI-11 error 9 (out of resources). A client needs one
// link per device it talks to (this instrument has one device, reachable
// under two names), and VISA libraries open one connection per session, so a
// legitimate client stays far below it; the cap bounds what one connection
// can make the table hold (a link is a record with its own mutex) and keeps
// the service-request fan-out of one device short. Larger admits clients
// that multiplex many sessions over one connection; smaller refuses them
// sooner.
#ifndef NV_ENGINE_VXI11_LINKS_PER_CONNECTION
#define NV_ENGINE_VXI11_LINKS_PER_CONNECTION 16
#endif

// Longest wait of create_intr_chan for its TCP connection to the client's
// interrupt server, in milliseconds. The connection thread answers nothing
// meanwhile; the service-request fan-out is not held (no lock is taken
// during the connect).
#ifndef NV_ENGINE_VXI11_INTR_CONNECT_TIMEOUT_MS
#define NV_ENGINE_VXI11_INTR_CONNECT_TIMEOUT_MS 10000
#endif

// Longest wait of one device_intr_srq send on a TCP interrupt channel, in
// milliseconds: a client that stops reading its interrupt channel holds the
// service-request fan-out at most this long, then its channel is closed.
#ifndef NV_ENGINE_VXI11_INTR_SEND_TIMEOUT_MS
#define NV_ENGINE_VXI11_INTR_SEND_TIMEOUT_MS 1000
#endif

// How often the accept thread looks for finished connections to reap while
// no new connection arrives, in milliseconds. Shorter frees a closed
// connection's thread sooner; longer wakes the idle thread less often.
#ifndef NV_ENGINE_VXI11_REAP_INTERVAL_MS
#define NV_ENGINE_VXI11_REAP_INTERVAL_MS 500
#endif

// Time a TCP connection to the built-in portmapper has from its accept for
// its calls (one answered, a few refused before it), in milliseconds; then
// it is closed without a reply. Connections are served side by side, so
// this bounds only how long a silent client holds a place.
#ifndef NV_ENGINE_VXI11_PORTMAPPER_CALL_MS
#define NV_ENGINE_VXI11_PORTMAPPER_CALL_MS 2000
#endif

// TCP connections the built-in portmapper serves side by side. When one
// more arrives, the connection accepted earliest is closed without a reply
// to make room: a new client is never held back by earlier ones (a flood of
// connections can push out a client whose call has not arrived yet, which
// then asks again).
#ifndef NV_ENGINE_VXI11_PORTMAPPER_CONNECTIONS
#define NV_ENGINE_VXI11_PORTMAPPER_CONNECTIONS 16
#endif

// TCP connections one abort channel (one per core-channel connection)
// serves side by side. Its client needs one, opened at create_link and idle
// until it aborts; the other places are for its opening it again and for
// strays (a port scan, a health check, a squatter) that connect and send
// nothing, which then cannot keep the client's abort out. When one more
// arrives, the connection whose last call (or, without one, its accept) lies
// furthest back is closed to make room: a client that connects always gets
// in, though more than this many newer connections push out an idle older
// one, whose client then connects again. Larger lets more strays in before
// that happens; each place costs a socket and a call buffer of about 4 KiB
// per core connection. 4 leaves three places beside the client's, and with
// the default connection cap the core connections then hold at most
// 32 x (3 + 4) = 224 sockets, within the platform's 256 beside the
// listeners and the portmapper's.
#ifndef NV_ENGINE_VXI11_ABORT_CONNECTIONS
#define NV_ENGINE_VXI11_ABORT_CONNECTIONS 4
#endif

// Time an RPC record on a TCP connection has from its first byte to its
// last, in milliseconds; a connection whose record does not complete in it
// is closed (a client that sends part of a call and stops would otherwise
// hold one of the bounded connections for ever).
#ifndef NV_ENGINE_VXI11_RECORD_TIME_MS
#define NV_ENGINE_VXI11_RECORD_TIME_MS 10000
#endif

// How long a link's open exchange (its message and the response to it, which
// keep the other links of the device waiting) may stay untouched while
// another link waits, in milliseconds: once the link has had no call running
// for this long after its message ended, the waiting link goes ahead and the
// unread response is given up (the next message reports it as interrupted).
// Shorter serves waiting clients sooner but gives up the answers of clients
// that pause between writing a query and reading it; longer lets a forgetful
// client delay the others longer.
#ifndef NV_ENGINE_VXI11_EXCHANGE_IDLE_MS
#define NV_ENGINE_VXI11_EXCHANGE_IDLE_MS 1000
#endif

// ---------------------------------------------------------------- threads ---
// Priorities follow the kernel's scale: 0 is the highest. They are recorded
// for the firmware's logs and checks; scheduling on the host is ordinary.

// Priority an engine thread is created with, suspended; each thread gets its
// working priority when it is started.
#ifndef NV_ENGINE_THREAD_CREATION_PRIORITY
#define NV_ENGINE_THREAD_CREATION_PRIORITY 15
#endif

// Stack of an engine thread ("MX-Device": event observers, VXI-11 server
// threads), in bytes; the platform gives every thread at least its own
// minimum.
#ifndef NV_ENGINE_THREAD_STACK_BYTES
#define NV_ENGINE_THREAD_STACK_BYTES 12000
#endif

// Priority of the event observer ("MX-Device") that runs an asynchronous
// device's callbacks: below the USB interrupt thread, which fills the queue
// it empties, and above the VXI-11 server threads, which wait for it.
#ifndef NV_ENGINE_OBSERVER_PRIORITY
#define NV_ENGINE_OBSERVER_PRIORITY 8
#endif

// Priority of the "USB Interrupt Handler" thread, where all USB device work
// happens after the interrupt: above the event observers.
#ifndef NV_ENGINE_USB_THREAD_PRIORITY
#define NV_ENGINE_USB_THREAD_PRIORITY 7
#endif

// Stack of the "USB Interrupt Handler" thread, in bytes (the platform's
// minimum applies as above).
#ifndef NV_ENGINE_USB_THREAD_STACK_BYTES
#define NV_ENGINE_USB_THREAD_STACK_BYTES 4096
#endif

// Priority of the USB device controller's interrupt (kernel interrupt
// priority, 0 the highest).
#ifndef NV_ENGINE_USB_INTERRUPT_PRIORITY
#define NV_ENGINE_USB_INTERRUPT_PRIORITY 3
#endif

// Busy delay before each byte the USB device controller's FIFO driver moves
// (and before the CSR write that ends a packet), in microseconds, taken with
// interrupts masked: the controller's FIFO needs the pause between accesses.
// On this board the interrupt mask is the kernel's global interrupt lock, so
// every microsecond here holds off interrupt delivery and the other drivers'
// register sections: a full 64-byte bulk packet costs at least 65 us of it,
// an 8-byte control packet 9 us. 0 removes the pacing.
#ifndef NV_ENGINE_USB_FIFO_BYTE_DELAY_US
#define NV_ENGINE_USB_FIFO_BYTE_DELAY_US 1
#endif

// ---------------------------------------------------- the values in types ---

inline constexpr uint32_t kMxOptEventQueueCapacity = NV_ENGINE_EVENT_QUEUE_CAPACITY;
inline constexpr uint32_t kMxOptEventQueueHardLimit = NV_ENGINE_EVENT_QUEUE_HARD_LIMIT;
inline constexpr uint32_t kMxOptDeviceTableInitialSlots = NV_ENGINE_DEVICE_TABLE_INITIAL_SLOTS;
inline constexpr int kMxOptListenBacklog = NV_ENGINE_LISTEN_BACKLOG;
inline constexpr int kMxOptThreadCreationPriority = NV_ENGINE_THREAD_CREATION_PRIORITY;
inline constexpr size_t kMxOptThreadStackBytes = NV_ENGINE_THREAD_STACK_BYTES;
inline constexpr int kMxOptObserverPriority = NV_ENGINE_OBSERVER_PRIORITY;
inline constexpr int kMxOptUsbThreadPriority = NV_ENGINE_USB_THREAD_PRIORITY;
inline constexpr size_t kMxOptUsbThreadStackBytes = NV_ENGINE_USB_THREAD_STACK_BYTES;
inline constexpr int kMxOptUsbInterruptPriority = NV_ENGINE_USB_INTERRUPT_PRIORITY;
inline constexpr uint32_t kMxOptUsbFifoByteDelayUs = NV_ENGINE_USB_FIFO_BYTE_DELAY_US;
inline constexpr uint32_t kMxOptVxi11MaxConnections = NV_ENGINE_VXI11_MAX_CONNECTIONS;
inline constexpr uint32_t kMxOptVxi11SrqKeptPerHost = NV_ENGINE_VXI11_SRQ_KEPT_PER_HOST;
inline constexpr uint32_t kMxOptVxi11SrqKept = NV_ENGINE_VXI11_SRQ_KEPT;
inline constexpr uint32_t kMxOptVxi11IntrConnectTimeoutMs = NV_ENGINE_VXI11_INTR_CONNECT_TIMEOUT_MS;
inline constexpr uint32_t kMxOptVxi11IntrSendTimeoutMs = NV_ENGINE_VXI11_INTR_SEND_TIMEOUT_MS;
inline constexpr uint32_t kMxOptVxi11ReapIntervalMs = NV_ENGINE_VXI11_REAP_INTERVAL_MS;
inline constexpr uint32_t kMxOptVxi11PortMapperCallMs = NV_ENGINE_VXI11_PORTMAPPER_CALL_MS;
inline constexpr uint32_t kMxOptVxi11PortMapperConnections = NV_ENGINE_VXI11_PORTMAPPER_CONNECTIONS;
inline constexpr uint32_t kMxOptVxi11AbortConnections = NV_ENGINE_VXI11_ABORT_CONNECTIONS;
inline constexpr uint32_t kMxOptVxi11RecordTimeMs = NV_ENGINE_VXI11_RECORD_TIME_MS;
inline constexpr uint32_t kMxOptVxi11ExchangeIdleMs = NV_ENGINE_VXI11_EXCHANGE_IDLE_MS;
inline constexpr uint32_t kMxOptVxi11LinksPerConnection = NV_ENGINE_VXI11_LINKS_PER_CONNECTION;

static_assert(kMxOptEventQueueCapacity >= 2, "the flow control holds at half the capacity");
static_assert(kMxOptEventQueueHardLimit >= kMxOptEventQueueCapacity,
              "the hard limit is at least the nominal capacity");
static_assert(kMxOptDeviceTableInitialSlots >= 1, "the table doubles from its first size");
static_assert(kMxOptVxi11MaxConnections >= 1, "at least one VXI-11 connection");
static_assert(kMxOptVxi11AbortConnections >= 1, "at least one abort connection");
static_assert(kMxOptVxi11SrqKept < kMxOptVxi11MaxConnections,
              "service requests keep fewer places than the cap: a new client gets in");
static_assert(kMxOptVxi11ReapIntervalMs >= 1, "a zero interval would spin the accept thread");
static_assert(kMxOptVxi11LinksPerConnection >= 1, "a connection holds at least one link");
static_assert(kMxOptVxi11PortMapperConnections >= 1, "the portmapper serves a connection");
