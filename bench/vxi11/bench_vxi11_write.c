/*
 * bench_vxi11_write.c - bulk writes over VXI-11 on loopback: MMEMory:DATA
 * program messages of 512 KiB and 1 MiB of data sent as device_writes of
 * 4096 bytes, each device_write against a raw request and reply of the same
 * sizes, and the 1 MiB file read back with device_reads of 4096 bytes
 * against raw request and reply per chunk.
 *
 * The VXI-11 client is the ONC RPC client of vxi11_bench.c (libtirpc with
 * the rpcgen stubs of vxi11_core.x), one link. A write round is the message
 *   MMEM:DATA "PATH",#7NNNNNNN<data><newline>
 * cut into device_writes of 4096 bytes (END on the last), then *OPC?,
 * whose answer comes once the file is written. A read round is
 * MMEM:DATA? "PATH" with device_reads of 4096 bytes until END (the file and
 * a newline).
 *
 * The limit is raw TCP on loopback between this process and a child (the
 * instrument is a process of its own too): per chunk, a request of the
 * device_write call's size answered by a reply of the device_write reply's
 * size, record marks included; for the reads, a request of the device_read
 * call's size answered by a reply of the device_read reply's size. Both
 * sides turn Nagle off and write each message in one call, as the RPC client
 * does. -A pins the raw server to a CPU: give it the instrument's, and run
 * this program pinned too, so that both compare like with like.
 *
 * Each of -k rounds runs, in turn: the 512 KiB write and its raw exchanges,
 * the 1 MiB write and its raw exchanges, the 1 MiB read and its raw
 * exchanges; so that a change of clock or load touches both sides alike.
 * Prints MB/s (10^6 bytes of data per second, from the median round) of
 * each write size and their ratio, the median and 99th percentile of the
 * device_write and device_read round trips against the raw exchanges of the
 * same sizes, and the ratios of the medians.
 *
 * Usage: bench_vxi11_write [-h HOST] [-p CORE_PORT] [-d DEVICE] [-f PATH]
 *          [-k ROUNDS] [-A CPU]
 *   Without -p the core port is asked of the portmapper on HOST (port 111).
 *   PATH (default /yaffs/user/bench_write.bin) is written and read back.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vxi11_bench.h"

enum {
  CHUNK = 4096, /* data bytes per device_write and device_read */
  IO_TIMEOUT_MS = 60000,
  SMALL = 512 * 1024, /* the two message sizes (bytes of data) */
  LARGE = 1024 * 1024
};

static void* checked_malloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == NULL) fail("out of memory");
  return p;
}

/* --- the VXI-11 side ---------------------------------------------------------- */

struct message {
  unsigned char* bytes;
  size_t length;
  size_t data; /* bytes of file data in it */
};

static struct message make_message(const char* path, size_t data) {
  struct message m;
  char header[512];
  int n = snprintf(header, sizeof header, "MMEM:DATA \"%s\",#7%07zu", path, data);
  if (n < 0 || (size_t)n >= sizeof header) fail("path too long");
  m.length = (size_t)n + data + 1;
  m.bytes = checked_malloc(m.length);
  memcpy(m.bytes, header, (size_t)n);
  unsigned state = 12345u;
  for (size_t i = 0; i < data; ++i) {
    state = state * 1103515245u + 12345u;
    m.bytes[n + i] = (unsigned char)(state >> 16);
  }
  m.bytes[m.length - 1] = '\n';
  m.data = data;
  return m;
}

static void opc(struct vxi11* v) {
  static const char kOpc[] = "*OPC?";
  unsigned char answer[64];
  long reason = 0;
  vxi11_write(v, kOpc, sizeof kOpc - 1);
  size_t n = vxi11_read(v, answer, sizeof answer, &reason);
  if (!(reason & VXI11_REASON_END) || n != 2 || memcmp(answer, "1\n", 2) != 0)
    fail("*OPC? did not answer 1");
}

/* One write round; the device_write round trips go to rtt_us (one per
 * chunk). Returns the round's time (writes and *OPC?). */
static double write_round(struct vxi11* v, const struct message* m, double* rtt_us) {
  double start = now_us();
  size_t i = 0;
  for (size_t at = 0; at < m->length; at += CHUNK) {
    size_t n = m->length - at < CHUNK ? m->length - at : CHUNK;
    double t0 = now_us();
    vxi11_write_chunk(v, m->bytes + at, n, at + n == m->length);
    if (rtt_us != NULL) rtt_us[i++] = now_us() - t0;
  }
  opc(v);
  return now_us() - start;
}

/* One read round of the file (expected: its bytes and a newline); the
 * device_read round trips go to rtt_us (room for `room`). Returns the
 * number of device_reads. */
static size_t read_round(struct vxi11* v, const char* query, const struct message* m,
                         unsigned char* answer, double* rtt_us, size_t room) {
  vxi11_write(v, query, strlen(query));
  const size_t expected = m->data + 1;
  size_t total = 0, reads = 0;
  long reason = 0;
  while (!(reason & VXI11_REASON_END)) {
    if (total >= expected) fail("MMEM:DATA? answered more than the file and a newline");
    double t0 = now_us();
    size_t n = vxi11_read(v, answer + total, CHUNK, &reason);
    if (rtt_us != NULL && reads < room) rtt_us[reads] = now_us() - t0;
    if (n == 0 && !(reason & VXI11_REASON_END)) fail("device_read delivered nothing");
    total += n;
    ++reads;
  }
  const unsigned char* data = m->bytes + (m->length - 1 - m->data);
  if (total != expected || memcmp(answer, data, m->data) != 0 || answer[m->data] != '\n')
    fail("MMEM:DATA? answered other bytes than were written");
  return reads;
}

/* --- the raw TCP side ---------------------------------------------------------- */

struct raw_link {
  struct raw_peer peer;
  unsigned char buffer[2][2 * CHUNK + 256];
};

/* A request is a 4-byte length of the reply wanted, then filler up to the
 * request's size (the server learns the request's size from byte 4). */
static void raw_serve(int fd, void* context) {
  struct raw_link* r = context;
  unsigned char* in = r->buffer[0];
  for (;;) {
    if (read_exact(fd, in, 8) != 0) break;
    size_t request = (size_t)in[0] << 8 | in[1];
    size_t reply = (size_t)in[2] << 8 | in[3];
    if (request < 8 || request > sizeof r->buffer[0] || reply > sizeof r->buffer[1]) break;
    if (read_exact(fd, in + 8, request - 8) != 0) break;
    if (write_all(fd, r->buffer[1], reply) != 0) break;
  }
}

static void raw_open(struct raw_link* r, int cpu) {
  memset(r->buffer, 0x5a, sizeof r->buffer);
  raw_peer_open(&r->peer, cpu, raw_serve, r);
}

/* One exchange of a request and a reply of the given sizes; its round trip. */
static double raw_exchange(struct raw_link* r, size_t request, size_t reply) {
  unsigned char* out = r->buffer[0];
  out[0] = (unsigned char)(request >> 8);
  out[1] = (unsigned char)request;
  out[2] = (unsigned char)(reply >> 8);
  out[3] = (unsigned char)reply;
  double t0 = now_us();
  if (write_all(r->peer.client, out, request) != 0 ||
      read_exact(r->peer.client, r->buffer[1], reply) != 0)
    fail("raw TCP broke");
  return now_us() - t0;
}

/* The raw exchanges of a write round of m: one per device_write. */
static void raw_write_round(struct raw_link* r, const struct message* m, double* rtt_us) {
  size_t i = 0;
  for (size_t at = 0; at < m->length; at += CHUNK) {
    size_t n = m->length - at < CHUNK ? m->length - at : CHUNK;
    rtt_us[i++] = raw_exchange(r, vxi11_write_call_bytes(n), vxi11_write_reply_bytes());
  }
}

/* The raw exchanges of a read round: one per device_read of `reads`, the
 * last one with the rest of `total` bytes. */
static void raw_read_round(struct raw_link* r, size_t total, size_t reads, double* rtt_us) {
  for (size_t i = 0; i < reads; ++i) {
    size_t n = total - i * CHUNK < CHUNK ? total - i * CHUNK : CHUNK;
    rtt_us[i] = raw_exchange(r, vxi11_read_call_bytes(), vxi11_read_reply_bytes(n));
  }
}

static void raw_close(struct raw_link* r) { raw_peer_close(&r->peer); }

/* ------------------------------------------------------------------------------ */

struct summary {
  double median, p99;
};

static struct summary summarise(double* samples, size_t n) {
  qsort(samples, n, sizeof *samples, compare_double);
  struct summary s = {quantile(samples, n, 0.5), quantile(samples, n, 0.99)};
  return s;
}

static size_t chunks_of(const struct message* m) { return (m->length + CHUNK - 1) / CHUNK; }

int main(int argc, char** argv) {
  bench_name = "bench_vxi11_write";
  const char* host = "127.0.0.1";
  const char* device = "inst0";
  const char* path = "/yaffs/user/bench_write.bin";
  unsigned port = 0;
  size_t rounds = 10;
  int cpu = -1;
  int opt;
  while ((opt = getopt(argc, argv, "h:p:d:f:k:A:")) != -1) {
    switch (opt) {
      case 'h':
        host = optarg;
        break;
      case 'p':
        port = (unsigned)strtoul(optarg, NULL, 10);
        break;
      case 'd':
        device = optarg;
        break;
      case 'f':
        path = optarg;
        break;
      case 'k':
        rounds = strtoul(optarg, NULL, 10);
        break;
      case 'A':
        cpu = atoi(optarg);
        break;
      default:
        fprintf(stderr,
                "usage: %s [-h HOST] [-p CORE_PORT] [-d DEVICE] [-f PATH] [-k ROUNDS] [-A CPU]\n",
                argv[0]);
        return 2;
    }
  }
  if (rounds == 0) fail("ROUNDS must be at least 1");

  const struct message small = make_message(path, SMALL);
  const struct message large = make_message(path, LARGE);
  char query[512];
  snprintf(query, sizeof query, "MMEM:DATA? \"%s\"", path);
  unsigned char* answer = checked_malloc(LARGE + CHUNK);

  struct vxi11 v;
  vxi11_open(&v, host, port, device, IO_TIMEOUT_MS);
  static struct raw_link raw;
  raw_open(&raw, cpu);

  /* One unmeasured round of each, which also gives the reads' count. */
  double* scratch = checked_malloc(chunks_of(&large) * 2 * sizeof(double));
  write_round(&v, &small, NULL);
  raw_write_round(&raw, &small, scratch);
  write_round(&v, &large, NULL);
  raw_write_round(&raw, &large, scratch);
  const size_t reads = read_round(&v, query, &large, answer, NULL, 0);
  raw_read_round(&raw, large.data + 1, reads, scratch);

  const size_t small_chunks = chunks_of(&small), large_chunks = chunks_of(&large);
  const size_t write_samples = rounds * (small_chunks + large_chunks);
  double* small_us = checked_malloc(rounds * sizeof(double));
  double* large_us = checked_malloc(rounds * sizeof(double));
  double* write_us = checked_malloc(write_samples * sizeof(double));
  double* raw_write_us = checked_malloc(write_samples * sizeof(double));
  double* read_us = checked_malloc(rounds * reads * sizeof(double));
  double* raw_read_us = checked_malloc(rounds * reads * sizeof(double));
  size_t w = 0;
  for (size_t k = 0; k < rounds; ++k) {
    small_us[k] = write_round(&v, &small, write_us + w);
    raw_write_round(&raw, &small, raw_write_us + w);
    w += small_chunks;
    large_us[k] = write_round(&v, &large, write_us + w);
    raw_write_round(&raw, &large, raw_write_us + w);
    w += large_chunks;
    if (read_round(&v, query, &large, answer, read_us + k * reads, reads) != reads)
      fail("MMEM:DATA? changed its number of device_reads");
    raw_read_round(&raw, large.data + 1, reads, raw_read_us + k * reads);
  }
  raw_close(&raw);
  vxi11_close(&v);

  struct summary ss = summarise(small_us, rounds), sl = summarise(large_us, rounds);
  struct summary sw = summarise(write_us, write_samples);
  struct summary rw = summarise(raw_write_us, write_samples);
  struct summary sr = summarise(read_us, rounds * reads);
  struct summary rr = summarise(raw_read_us, rounds * reads);
  const double small_rate = (double)SMALL / ss.median, large_rate = (double)LARGE / sl.median;
  printf(
      "%zu rounds; device_writes of %d bytes: %zu and %zu per message; %zu device_reads"
      " of at most %d bytes per read-back\n",
      rounds, CHUNK, small_chunks, large_chunks, reads, CHUNK);
  printf("MMEM:DATA  512 KiB         %7.1f MB/s   (median %.2f ms, p99 %.2f ms)\n", small_rate,
         ss.median / 1e3, ss.p99 / 1e3);
  printf("MMEM:DATA 1024 KiB         %7.1f MB/s   (median %.2f ms, p99 %.2f ms)\n", large_rate,
         sl.median / 1e3, sl.p99 / 1e3);
  printf("  1 MiB rate / 512 KiB rate        %.2f\n", large_rate / small_rate);
  printf("device_write of %d bytes   median %6.1f us   p99 %6.1f us\n", CHUNK, sw.median, sw.p99);
  printf("  raw request/reply          median %6.1f us   p99 %6.1f us   (%zu + %zu bytes)\n",
         rw.median, rw.p99, vxi11_write_call_bytes(CHUNK), vxi11_write_reply_bytes());
  printf("  device_write / raw                %.2f\n", sw.median / rw.median);
  printf("MMEM:DATA? 1024 KiB        %7.1f MB/s from the device_reads\n",
         (double)LARGE / (sr.median * (double)reads));
  printf("device_read of %d bytes    median %6.1f us   p99 %6.1f us\n", CHUNK, sr.median, sr.p99);
  printf("  raw request/reply          median %6.1f us   p99 %6.1f us   (%zu + %zu bytes)\n",
         rr.median, rr.p99, vxi11_read_call_bytes(), vxi11_read_reply_bytes(CHUNK));
  printf("  raw / device_read                 %.2f\n", rr.median / sr.median);
  free(scratch);
  free(small_us);
  free(large_us);
  free(write_us);
  free(raw_write_us);
  free(read_us);
  free(raw_read_us);
  free(answer);
  free(small.bytes);
  free(large.bytes);
  return 0;
}
