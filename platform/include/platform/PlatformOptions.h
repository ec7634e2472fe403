// platform/PlatformOptions.h - the tunables of the platform layer (kernel, files,
// devices, sockets, raw link endpoints), each with its default and why it
// was chosen.
//
// Every knob is a macro that keeps its default unless the build defines it
// first, so a test configuration overrides a knob for a whole build, never
// for one source file (every translation unit must see the same value):
//
//     cmake -S . -B build-small -DNV_OPTIONS="NV_PLAT_FS_MAX_OPEN_FILES=16"
//
// The layer's headers name each knob under its public name (for example
// plat::fs::kMaxPathBytes); code outside this header uses those names, not
// the macros. Values fixed by a format, a standard or the board (vector
// count, handle encodings, descriptor number ranges, register addresses,
// Ethernet frame sizes) are no knobs and stay with the code they belong to.
//
// Context: constants only; included by the layer's headers and sources.
// Limits: the checks at the end refuse a build whose overrides break an
// assumption of the code.
#pragma once

// --------------------------------------------------------------- kernel ---

// Length of one kernel tick in microseconds when the process starts: the
// firmware's nominal 10 ms tick, which every tick count of the firmware
// assumes. Tests shorten it at run time (plat::set_tick_microseconds);
// plat::ms_to_ticks converts at this length. A whole number of milliseconds.
#ifndef NV_PLAT_TICK_MICROSECONDS
#define NV_PLAT_TICK_MICROSECONDS 10000
#endif

// Smallest stack a kernel thread gets, in bytes, whatever it asks for. The
// firmware sizes its stacks (8 KiB and up) for a 32-bit ARM9; a 64-bit host
// with sanitizers needs far more, and 256 KiB covers every thread with room.
#ifndef NV_PLAT_MIN_STACK_BYTES
#define NV_PLAT_MIN_STACK_BYTES (256 * 1024)
#endif

// Seconds thread_delete waits for a thread that is still running before it
// reports the firmware bug and aborts: long enough for a thread that was
// just told to stop under a loaded sanitizer build.
#ifndef NV_PLAT_THREAD_DELETE_WAIT_SECONDS
#define NV_PLAT_THREAD_DELETE_WAIT_SECONDS 10
#endif

// Seconds a step of the manual test clock (plat::test_clock) waits in real
// time for the kernel threads to settle before it fails and names the ones
// still running: far above any settling of a loaded sanitizer build, short
// enough to end a hung test well before its ctest time-out.
#ifndef NV_PLAT_TEST_CLOCK_SETTLE_SECONDS
#define NV_PLAT_TEST_CLOCK_SETTLE_SECONDS 20
#endif

// Seconds of wall time that a stop asked for by SIGINT or SIGTERM may take
// before the process is ended without it (platform/process.h): far above a
// clean stop of a loaded sanitizer build, short enough for a launcher or a
// user who waits for the process.
#ifndef NV_PLAT_STOP_BOUND_SECONDS
#define NV_PLAT_STOP_BOUND_SECONDS 20
#endif

// Seconds of wall time, at the default tick (NV_PLAT_TICK_MICROSECONDS),
// that a start-up may take before a stop asked for during it is cut short
// (platform/process.h): such a stop waits for the start-up, whose
// tick-counted waits make it longer with a longer tick, so the bound grows
// in proportion to the tick (never below this at a shorter one). A start-up
// of the default board takes about 1 s, one with a multiplexer, a probe and
// a camera of three heads about 3 s, one whose DSP does not start ends in
// the panic after some 11 s (its 10 s budget; some 21 s in a sanitized
// build, whose acquisition budget is 10 s too): 60 s leaves a generous
// margin over each.
#ifndef NV_PLAT_STARTUP_BOUND_SECONDS
#define NV_PLAT_STARTUP_BOUND_SECONDS 60
#endif

// Freed kernel object slots (threads, interrupt objects) queued before one is
// reused, so that a stale handle does not come back to name a new object
// soon after its own was deleted.
#ifndef NV_PLAT_HANDLE_REUSE_AFTER_FREED
#define NV_PLAT_HANDLE_REUSE_AFTER_FREED 256
#endif

// ---------------------------------------------------------------- files ---

// Longest firmware path in bytes, mount point included. The firmware builds
// its paths in 256-byte buffers, so 255 characters and the NUL.
#ifndef NV_PLAT_FS_MAX_PATH_BYTES
#define NV_PLAT_FS_MAX_PATH_BYTES 255
#endif

// Longest single path component in bytes (the same buffers).
#ifndef NV_PLAT_FS_MAX_NAME_BYTES
#define NV_PLAT_FS_MAX_NAME_BYTES 255
#endif

// Most components below the mount point. The firmware's own tree lies three
// levels below "/yaffs"; 32 keeps every walk of a tree short.
#ifndef NV_PLAT_FS_MAX_PATH_DEPTH
#define NV_PLAT_FS_MAX_PATH_DEPTH 32
#endif

// File descriptors open at the same time (EMFILE beyond). The firmware keeps
// a handful open; 256 is far above that, so running out means a leak.
#ifndef NV_PLAT_FS_MAX_OPEN_FILES
#define NV_PLAT_FS_MAX_OPEN_FILES 256
#endif

// Size of the simulated NAND partition "/yaffs" in bytes, restored by every
// plat::fs::set_instance: a fixed size keeps free-space figures
// deterministic, and 32 MiB holds the firmware's settings and files many
// times over.
#ifndef NV_PLAT_FS_PARTITION_BYTES
#define NV_PLAT_FS_PARTITION_BYTES (32ull * 1024 * 1024)
#endif

// Walks of the partition's tree that the used-bytes count tries while the
// tree keeps changing under it, before it gives up with EIO.
#ifndef NV_PLAT_FS_COUNT_ATTEMPTS
#define NV_PLAT_FS_COUNT_ATTEMPTS 3
#endif

// -------------------------------------------------------------- devices ---

// Entries of the device table. The board registers six devices; the rest is
// room for the drivers still to come.
#ifndef NV_PLAT_DEV_MAX_ENTRIES
#define NV_PLAT_DEV_MAX_ENTRIES 32
#endif

// Device descriptors open at the same time (EMFILE beyond).
#ifndef NV_PLAT_DEV_MAX_OPEN
#define NV_PLAT_DEV_MAX_OPEN 256
#endif

// -------------------------------------------------------------- sockets ---

// Socket handles open at the same time (EMFILE beyond), well above what the
// network services hold with every host connected. A power of two (the
// handle range is a whole number of table lengths).
#ifndef NV_PLAT_NET_MAX_OPEN_SOCKETS
#define NV_PLAT_NET_MAX_OPEN_SOCKETS 256
#endif

// Entries of one plat::net::poll call (EINVAL beyond); the poll's tables live
// on the caller's stack.
#ifndef NV_PLAT_NET_MAX_POLL_ENTRIES
#define NV_PLAT_NET_MAX_POLL_ENTRIES 64
#endif

// ----------------------------------------------------------- raw links ---

// Raw link endpoints open at the same time (EMFILE beyond): the link-local
// claim and its monitor need two. A power of two (the handle range is a
// whole number of table lengths).
#ifndef NV_PLAT_LINK_MAX_OPEN
#define NV_PLAT_LINK_MAX_OPEN 16
#endif

// Frames that wait at one endpoint of the simulated segment; more are
// dropped, as a socket buffer drops them. ARP traffic comes a few frames at
// a time.
#ifndef NV_PLAT_LINK_MAX_QUEUED_FRAMES
#define NV_PLAT_LINK_MAX_QUEUED_FRAMES 64
#endif

// Longest single sleep of a waiting link call in microseconds; a wait wakes
// at least this often so that a change of the tick length is obeyed at
// once. 20 ms costs nothing measurable and is far below any deadline used.
#ifndef NV_PLAT_LINK_WAIT_SLICE_US
#define NV_PLAT_LINK_WAIT_SLICE_US 20000
#endif

// ----------------------------------------------------------------- dhcp ---

// Ticks the DHCP client waits for an answer to its first DISCOVER or
// REQUEST; each further attempt waits twice as long (RFC 2131 §4.1 doubles
// its waits from 4 s; 2 s gets the fallback to a link-local address sooner
// on a link without a server).
#ifndef NV_PLAT_DHCP_FIRST_WAIT_TICKS
#define NV_PLAT_DHCP_FIRST_WAIT_TICKS 200
#endif

// Attempts of DISCOVER (and of REQUEST after an offer) before the client
// gives up: 3 attempts wait 2 + 4 + 8 s at the nominal tick.
#ifndef NV_PLAT_DHCP_ATTEMPTS
#define NV_PLAT_DHCP_ATTEMPTS 3
#endif

// Ticks a renewing or rebinding REQUEST waits for its answer before the
// client tries again at its next timer.
#ifndef NV_PLAT_DHCP_RENEW_WAIT_TICKS
#define NV_PLAT_DHCP_RENEW_WAIT_TICKS 200
#endif

// Shortest pause between two renewal attempts in ticks (RFC 2131 §4.4.5
// asks for 60 s; a server that gives T1 and T2 a few seconds apart is
// followed down to this).
#ifndef NV_PLAT_DHCP_MIN_RETRY_TICKS
#define NV_PLAT_DHCP_MIN_RETRY_TICKS 100
#endif

// --------------------------------------------------------------- checks ---

static_assert(NV_PLAT_TICK_MICROSECONDS >= 1000 && NV_PLAT_TICK_MICROSECONDS % 1000 == 0,
              "NV_PLAT_TICK_MICROSECONDS: a whole number of milliseconds");
static_assert(NV_PLAT_MIN_STACK_BYTES >= 64 * 1024, "NV_PLAT_MIN_STACK_BYTES: at least 64 KiB");
static_assert(NV_PLAT_THREAD_DELETE_WAIT_SECONDS > 0, "NV_PLAT_THREAD_DELETE_WAIT_SECONDS");
static_assert(NV_PLAT_STARTUP_BOUND_SECONDS > 0 && NV_PLAT_STARTUP_BOUND_SECONDS <= 4000000,
              "NV_PLAT_STARTUP_BOUND_SECONDS: 1 to 4000000 (milliseconds in 32 bits)");
static_assert(NV_PLAT_FS_MAX_NAME_BYTES > 0 &&
                  NV_PLAT_FS_MAX_NAME_BYTES <= NV_PLAT_FS_MAX_PATH_BYTES,
              "NV_PLAT_FS_MAX_NAME_BYTES: a name fits a path");
static_assert(NV_PLAT_FS_MAX_PATH_DEPTH > 0, "NV_PLAT_FS_MAX_PATH_DEPTH");
static_assert(NV_PLAT_FS_MAX_OPEN_FILES > 0, "NV_PLAT_FS_MAX_OPEN_FILES");
static_assert(NV_PLAT_FS_COUNT_ATTEMPTS > 0, "NV_PLAT_FS_COUNT_ATTEMPTS");
static_assert(NV_PLAT_DEV_MAX_ENTRIES > 0 && NV_PLAT_DEV_MAX_OPEN > 0, "NV_PLAT_DEV_*");
static_assert(NV_PLAT_NET_MAX_OPEN_SOCKETS > 0 &&
                  (NV_PLAT_NET_MAX_OPEN_SOCKETS & (NV_PLAT_NET_MAX_OPEN_SOCKETS - 1)) == 0,
              "NV_PLAT_NET_MAX_OPEN_SOCKETS: a power of two");
static_assert(NV_PLAT_NET_MAX_POLL_ENTRIES > 0, "NV_PLAT_NET_MAX_POLL_ENTRIES");
static_assert(NV_PLAT_LINK_MAX_OPEN > 0 &&
                  (NV_PLAT_LINK_MAX_OPEN & (NV_PLAT_LINK_MAX_OPEN - 1)) == 0,
              "NV_PLAT_LINK_MAX_OPEN: a power of two");
static_assert(NV_PLAT_LINK_MAX_QUEUED_FRAMES > 0, "NV_PLAT_LINK_MAX_QUEUED_FRAMES");
static_assert(NV_PLAT_LINK_WAIT_SLICE_US > 0, "NV_PLAT_LINK_WAIT_SLICE_US");
static_assert(NV_PLAT_DHCP_FIRST_WAIT_TICKS > 0 && NV_PLAT_DHCP_ATTEMPTS > 0 &&
                  NV_PLAT_DHCP_RENEW_WAIT_TICKS > 0 && NV_PLAT_DHCP_MIN_RETRY_TICKS > 0,
              "NV_PLAT_DHCP_*");
