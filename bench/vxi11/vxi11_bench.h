/*
 * vxi11_bench.h - what the VXI-11 loopback benchmarks share: a core-channel
 * client on the rpcgen stubs of vxi11_core.x (one link per client), the
 * XDR sizes of its messages on the wire, raw TCP helpers on loopback for
 * the limits the benchmarks compare against, and the statistics.
 */
#ifndef NV_BENCH_VXI11_BENCH_H
#define NV_BENCH_VXI11_BENCH_H

#include <stddef.h>
#include <sys/types.h>

#include "vxi11_core.h"

enum {
  VXI11_FLAG_WAITLOCK = 0x01, /* Device_Flags: wait for the lock */
  VXI11_FLAG_END = 0x08,      /* Device_Flags: the data ends a message */
  VXI11_REASON_REQCNT = 0x01, /* device_read reason: requestSize reached */
  VXI11_REASON_END = 0x04,    /* device_read reason: END seen */
  RECORD_MARK = 4,            /* RFC 5531 section 11 */
  CALL_HEADER = 40,           /* xid..proc (24), AUTH_NONE cred and verf (8 + 8) */
  ACCEPTED_REPLY_HEADER = 24  /* xid, REPLY, MSG_ACCEPTED, verf (8), SUCCESS */
};

/* The program's name in messages (set by main). */
extern const char* bench_name;

void fail(const char* what);
double now_us(void);
int compare_double(const void* a, const void* b);
/* The p-quantile (0..1) of n sorted samples, nearest rank. */
double quantile(const double* sorted, size_t n, double p);
size_t xdr_padded(size_t n);

/* --- the VXI-11 client ---------------------------------------------------- */

struct vxi11 {
  CLIENT* client;
  Device_Link lid;
  unsigned long io_timeout_ms;
};

/* Opens a connection to the core channel (asking the portmapper on HOST
 * when port is 0) and a link to DEVICE; every I/O waits up to
 * io_timeout_ms. Exits on failure. */
void vxi11_open(struct vxi11* v, const char* host, unsigned port, const char* device,
                unsigned long io_timeout_ms);
/* One device_write of length bytes, with END when end is not 0. */
void vxi11_write_chunk(struct vxi11* v, const void* data, size_t length, int end);
/* One device_write of the whole message with END. */
void vxi11_write(struct vxi11* v, const char* message, size_t length);
/* One device_read of at most capacity bytes into data; returns the bytes
 * read and the reason in *reason. */
size_t vxi11_read(struct vxi11* v, unsigned char* data, size_t capacity, long* reason);
/* device_lock, waiting up to io_timeout_ms; device_unlock. */
void vxi11_lock(struct vxi11* v);
void vxi11_unlock(struct vxi11* v);
void vxi11_close(struct vxi11* v);

/* The VXI-11 messages on the wire, record marks included. */
size_t vxi11_write_call_bytes(size_t data_len);
size_t vxi11_write_reply_bytes(void);
size_t vxi11_read_call_bytes(void);
size_t vxi11_read_reply_bytes(size_t data_len);

/* --- raw TCP on loopback -------------------------------------------------- */

int read_exact(int fd, unsigned char* buf, size_t n);
int write_all(int fd, const unsigned char* buf, size_t n);
void no_delay(int fd);
/* A listening socket on 127.0.0.1 at an ephemeral port; the address to
 * connect to goes to *port (network order). */
int loopback_listen(unsigned short* port);
/* A connected socket to 127.0.0.1 at port (network order), Nagle off. */
int loopback_connect(unsigned short port);
/* Binds the calling process to one CPU. */
void pin_to_cpu(int cpu);

/* The raw TCP limit's server: a process of its own (as the instrument is),
 * pinned to `cpu` (not when -1), that accepts one loopback connection (Nagle
 * off) and hands it to serve(fd, context) until that returns. The client's
 * end goes to p->client. raw_peer_close closes it and waits for the server
 * to end. */
struct raw_peer {
  int listener, client;
  pid_t server;
};
void raw_peer_open(struct raw_peer* p, int cpu, void (*serve)(int fd, void* context),
                   void* context);
void raw_peer_close(struct raw_peer* p);

#endif
