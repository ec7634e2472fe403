/*
 * vxi11_bench.c - the VXI-11 client, wire sizes, raw TCP helpers and
 * statistics that the loopback benchmarks share (see vxi11_bench.h).
 *
 * The message sizes follow from the XDR layout (RFC 4506) of the messages
 * as libtirpc sends them (RFC 5531 section 9: a call header of 40 bytes with
 * AUTH_NONE credential and verifier, an accepted reply header of 24 bytes;
 * section 11: a 4-byte record mark).
 */
#define _GNU_SOURCE /* sched_setaffinity */
#include "vxi11_bench.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Setup and protocol errors end the process with status 1, so a caller of the VXI-11 functions
   gets control back only after success. read_exact and write_all return -1 instead, which lets a
   serve loop stop when its peer closes. A client has to go through vxi11_open first, because the
   later calls use the RPC handle, link id and timeout it stores. */
const char* bench_name = "bench_vxi11";

void fail(const char* what) {
  fprintf(stderr, "%s: %s\n", bench_name, what);
  exit(1);
}

double now_us(void) {
  struct timespec ts;
  /* The monotonic clock is not moved when the time of day is set; its origin is arbitrary, so only
     differences between two results mean anything. */
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

int compare_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  /* The difference of two comparisons gives -1, 0 or 1. Returning x - y as an int would truncate
     0.3 - 0.1 to 0 and make unequal samples look equal. */
  return (x > y) - (x < y);
}

double quantile(const double* sorted, size_t n, double p) {
  /* Adding 0.5 rounds to the nearest rank, counted from 1: with n = 10, p = 0.5 gives rank 5 and p
     = 0.99 gives rank 10, the largest sample. n must be at least 1, as there is no sample to
     return otherwise. */
  size_t rank = (size_t)(p * (double)n + 0.5);
  if (rank < 1) rank = 1;
  if (rank > n) rank = n;
  return sorted[rank - 1];
}

/* XDR fills opaque data up to a multiple of 4 bytes: 5 becomes 8, while 4 and 0 stay as they are. */
size_t xdr_padded(size_t n) { return (n + 3u) & ~(size_t)3u; }

/* --- the VXI-11 client ---------------------------------------------------- */

void vxi11_open(struct vxi11* v, const char* host, unsigned port, const char* device,
                unsigned long io_timeout_ms) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) fail("HOST must be an IPv4 address");
  if (port == 0) {
    addr.sin_port = htons(PMAPPORT);
    port = pmap_getport(&addr, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
    if (port == 0) fail("the portmapper knows no DEVICE_CORE over TCP");
  }
  /* pmap_getport returns the port in host order, like the caller's argument, so one conversion
     serves both cases. */
  addr.sin_port = htons((unsigned short)port);
  /* RPC_ANYSOCK makes clnttcp_create open and connect a socket and store it here, where no_delay
     needs it; the two zeros ask for default buffer sizes. */
  int sock = RPC_ANYSOCK;
  v->client = clnttcp_create(&addr, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
  if (v->client == NULL) {
    clnt_pcreateerror(host);
    exit(1);
  }
  v->io_timeout_ms = io_timeout_ms;
  /* The RPC waits a little longer than the device does. */
  struct timeval timeout = {(time_t)(io_timeout_ms / 1000 + 5), 0};
  /* A timeout set this way replaces the one the rpcgen stubs pass with each call. An io_timeout_ms
     of 60000 gives 65 s, so the device can report its own timeout first. */
  clnt_control(v->client, CLSET_TIMEOUT, (char*)&timeout);
  no_delay(sock);

  Create_LinkParms parms = {0};
  parms.device = (char*)device;
  Create_LinkResp* link = create_link_1(&parms, v->client);
  if (link == NULL) {
    clnt_perror(v->client, "create_link");
    exit(1);
  }
  if (link->error != 0) {
    fprintf(stderr, "%s: create_link %s: error %ld\n", bench_name, device, (long)link->error);
    exit(1);
  }
  v->lid = link->lid;
}

void vxi11_write_chunk(struct vxi11* v, const void* data, size_t length, int end) {
  Device_WriteParms w = {0};
  w.lid = v->lid;
  w.io_timeout = v->io_timeout_ms;
  w.flags = end ? VXI11_FLAG_END : 0;
  w.data.data_len = (u_int)length;
  w.data.data_val = (char*)data;
  Device_WriteResp* wr = device_write_1(&w, v->client);
  if (wr == NULL) {
    clnt_perror(v->client, "device_write");
    exit(1);
  }
  if (wr->error != 0) {
    fprintf(stderr, "%s: device_write: error %ld\n", bench_name, (long)wr->error);
    exit(1);
  }
  /* Callers advance by the full length without resending a remainder, so a short count has to end
     the run. */
  if (wr->size != length) fail("device_write took part of the data");
}

void vxi11_write(struct vxi11* v, const char* message, size_t length) {
  vxi11_write_chunk(v, message, length, 1);
}

size_t vxi11_read(struct vxi11* v, unsigned char* data, size_t capacity, long* reason) {
  Device_ReadParms r = {0};
  r.lid = v->lid;
  r.requestSize = (u_long)capacity;
  r.io_timeout = v->io_timeout_ms;
  Device_ReadResp* rr = device_read_1(&r, v->client);
  if (rr == NULL) {
    clnt_perror(v->client, "device_read");
    exit(1);
  }
  if (rr->error != 0) {
    fprintf(stderr, "%s: device_read: error %ld\n", bench_name, (long)rr->error);
    exit(1);
  }
  size_t n = rr->data.data_len;
  if (n > capacity) fail("device_read answered more than requested");
  memcpy(data, rr->data.data_val, n);
  *reason = rr->reason;
  /* Decoding allocated the data buffer, so it is released here, after the bytes and the reason
     have been copied out; otherwise each read would leak one. */
  xdr_free((xdrproc_t)xdr_Device_ReadResp, (char*)rr);
  return n;
}

void vxi11_lock(struct vxi11* v) {
  Device_LockParms l = {0};
  l.lid = v->lid;
  l.flags = VXI11_FLAG_WAITLOCK;
  l.lock_timeout = v->io_timeout_ms;
  Device_Error* e = device_lock_1(&l, v->client);
  if (e == NULL) {
    clnt_perror(v->client, "device_lock");
    exit(1);
  }
  if (e->error != 0) {
    fprintf(stderr, "%s: device_lock: error %ld\n", bench_name, (long)e->error);
    exit(1);
  }
}

void vxi11_unlock(struct vxi11* v) {
  Device_Error* e = device_unlock_1(&v->lid, v->client);
  if (e == NULL || e->error != 0) fail("device_unlock failed");
}

void vxi11_close(struct vxi11* v) {
  /* Destroying the link is itself an RPC, so it must precede clnt_destroy, which also closes the
     socket that clnttcp_create opened. */
  Device_Error* e = destroy_link_1(&v->lid, v->client);
  if (e == NULL || e->error != 0) fail("destroy_link failed");
  clnt_destroy(v->client);
}

/* Device_WriteParms: lid, io_timeout, lock_timeout, flags, opaque data<> */
size_t vxi11_write_call_bytes(size_t data_len) {
  /* The four integers take 16 bytes and the data's length word 4: 4096 bytes of data make 4 + 40 +
     16 + 4 + 4096 = 4160. */
  return RECORD_MARK + CALL_HEADER + 4 * 4 + 4 + xdr_padded(data_len);
}

/* Device_WriteResp: error, size */
size_t vxi11_write_reply_bytes(void) { return RECORD_MARK + ACCEPTED_REPLY_HEADER + 2 * 4; }

/* Device_ReadParms: lid, requestSize, io_timeout, lock_timeout, flags, termChar */
size_t vxi11_read_call_bytes(void) { return RECORD_MARK + CALL_HEADER + 6 * 4; }

/* Device_ReadResp: error, reason, opaque data<> */
size_t vxi11_read_reply_bytes(size_t data_len) {
  /* For 4096 bytes of data this is 4 + 24 + 8 + 4 + 4096 = 4136; a single byte is padded to 4 and
     gives 44. */
  return RECORD_MARK + ACCEPTED_REPLY_HEADER + 2 * 4 + 4 + xdr_padded(data_len);
}

/* --- raw TCP on loopback -------------------------------------------------- */

int read_exact(int fd, unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    /* A result of 0 means the peer closed, which counts as failure even when part of the n bytes
       has arrived. */
    if (got <= 0) return -1;
    buf += got;
    n -= (size_t)got;
  }
  return 0;
}

int write_all(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, buf, n);
    if (put <= 0) return -1;
    buf += put;
    n -= (size_t)put;
  }
  return 0;
}

void no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int loopback_listen(unsigned short* port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  socklen_t len = sizeof addr;
  /* The port is still 0 from the memset, so bind picks a free one and getsockname reads it back
     into addr. */
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, (struct sockaddr*)&addr, &len) != 0)
    fail("cannot listen on loopback");
  *port = addr.sin_port;
  return fd;
}

int loopback_connect(unsigned short port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = port;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0)
    fail("cannot connect on loopback");
  no_delay(fd);
  return fd;
}

void pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
}

void raw_peer_open(struct raw_peer* p, int cpu, void (*serve)(int fd, void* context),
                   void* context) {
  unsigned short port = 0;
  /* Listening starts before the fork, so the parent's connect can queue in the backlog even if the
     child has not reached accept. */
  p->listener = loopback_listen(&port);
  /* Text still buffered would be copied into the child and printed twice if the child left through
     fail, whose exit flushes stdio. */
  fflush(stdout);
  p->server = fork();
  if (p->server < 0) fail("fork");
  if (p->server == 0) {
    if (cpu >= 0) pin_to_cpu(cpu);
    int fd = accept(p->listener, NULL, NULL);
    if (fd >= 0) {
      no_delay(fd);
      /* After the fork the child works on its own copy of context: whatever serve needs must be
         prepared before this function is called, and its changes do not reach the parent. */
      serve(fd, context);
      close(fd);
    }
    _exit(0);
  }
  p->client = loopback_connect(port);
}

void raw_peer_close(struct raw_peer* p) {
  /* Closing comes first because the server's read then sees end of file and serve can return;
     waiting before that would block both processes. */
  close(p->client);
  waitpid(p->server, NULL, 0);
  close(p->listener);
}
