/*
 * bench_handoff_floor.c - what the instrument's thread hand-offs alone cost
 * a *IDN? over VXI-11 on loopback, against the raw TCP limit of the same
 * exchange.
 *
 * The model server is a process of its own with the three threads a query
 * passes through in the instrument and nothing else: a connection thread
 * that reads each call and writes each reply, an observer that takes one
 * event per input and per finished output, and a parser woken once per
 * message. Per query, with the wire sizes of a *IDN? (write call and reply,
 * read call and reply with the 70-byte answer, record marks included):
 *   connection: read the write call, queue event 0 for the observer, write
 *     the write reply; read the read call, wait for the response, write the
 *     read reply, queue event 8;
 *   observer: wait for an event; on event 0 wake the parser;
 *   parser: wait, then hand the response to the connection.
 * Hand-offs are POSIX semaphores (a futex call only when a thread sleeps),
 * the event queue a ring under a mutex. No decoding, no state: the time
 * above the raw limit is what the three threads' wake-ups and switches cost
 * on this machine.
 *
 * The same for one device_write of 4096 bytes of a long message (the wire
 * sizes of bench_vxi11_write's chunks): the connection thread reads the
 * call, waits until the input buffer is installed again, copies the data
 * into it, queues event 0 and writes the reply; the observer copies the
 * buffer onto the message being put together and installs the buffer again.
 *
 * Each is timed in alternating blocks (as bench_vxi11_idn does) against the
 * raw request and reply of the same sizes (a one-thread server), with a
 * plain client (one write and one read per call, as the raw client) and
 * with a client that makes the calls an ONC RPC library makes per call (a
 * signal mask set and restored, a poll before the read; libtirpc does
 * this). Prints each median and 99th percentile and the ratios to the raw
 * limit. Pin it as bench_vxi11_idn is pinned, e.g.
 * `taskset -c 6 bench_handoff_floor -A 6` (one CPU) or `-A 6` under
 * `taskset -c 7` (two CPUs).
 *
 * Usage: bench_handoff_floor [-n EXCHANGES] [-A CPU]
 */
#define _GNU_SOURCE
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vxi11_bench.h"

enum { kBlock = 500, kRing = 64, kChunk = 4096, kMessage = 1 << 20 };

/* The *IDN? exchange on the wire (bench_vxi11_idn prints the same), and a
 * device_write of kChunk bytes with its reply (bench_vxi11_write's). */
enum { kWriteCall = 72, kWriteReply = 36, kReadCall = 68, kReadReply = 112 };
enum { kChunkCall = 4160, kChunkReply = 36 };

/* Which exchange a server and a client make. */
enum exchange { kQuery, kChunkWrite };

/* --- the model server ------------------------------------------------------ */

struct model {
  int fd;
  sem_t events, parser, response, installed;
  unsigned char input[kChunk];
  unsigned char* message;
  size_t message_used;
  pthread_mutex_t ring_lock;
  int ring[kRing];
  unsigned head, tail;
  int stop; /* set before the parser's last post, read after its wait */
};

/* Waits for the semaphore, through interruptions. */
static void sem_take(sem_t* s) {
  while (sem_wait(s) != 0) {
  }
}

static void post_event(struct model* m, int code) {
  pthread_mutex_lock(&m->ring_lock);
  m->ring[m->tail++ % kRing] = code;
  pthread_mutex_unlock(&m->ring_lock);
  sem_post(&m->events);
}

static void* observer_main(void* context) {
  struct model* m = context;
  for (;;) {
    sem_take(&m->events);
    pthread_mutex_lock(&m->ring_lock);
    const int code = m->ring[m->head++ % kRing];
    pthread_mutex_unlock(&m->ring_lock);
    if (code < 0) return NULL;
    if (code == 0) sem_post(&m->parser);
    if (code == 1) {
      /* A chunk of a long message: onto the message, the buffer back. */
      if (m->message_used + kChunk > kMessage) m->message_used = 0;
      memcpy(m->message + m->message_used, m->input, kChunk);
      m->message_used += kChunk;
      sem_post(&m->installed);
    }
  }
}

static void* parser_main(void* context) {
  struct model* m = context;
  for (;;) {
    sem_take(&m->parser);
    if (m->stop) return NULL;
    sem_post(&m->response);
  }
}

/* The connection thread is the server process's own thread. */
static void model_serve(int fd, void* context) {
  const enum exchange kind = *(const enum exchange*)context;
  static struct model m;
  m.fd = fd;
  m.message = calloc(kMessage, 1);
  if (m.message == NULL) fail("calloc");
  sem_init(&m.events, 0, 0);
  sem_init(&m.parser, 0, 0);
  sem_init(&m.response, 0, 0);
  sem_init(&m.installed, 0, 1);
  pthread_mutex_init(&m.ring_lock, NULL);
  pthread_t observer, parser;
  if (pthread_create(&observer, NULL, observer_main, &m) != 0 ||
      pthread_create(&parser, NULL, parser_main, &m) != 0)
    fail("pthread_create");
  static unsigned char buffer[kChunkCall];
  memset(buffer, 0x5a, sizeof buffer);
  while (kind == kChunkWrite) {
    if (read_exact(fd, buffer, kChunkCall) != 0) break;
    sem_take(&m.installed);
    memcpy(m.input, buffer + (kChunkCall - kChunk), kChunk);
    post_event(&m, 1);
    if (write_all(fd, buffer, kChunkReply) != 0) break;
  }
  while (kind == kQuery) {
    if (read_exact(fd, buffer, kWriteCall) != 0) break;
    post_event(&m, 0);
    if (write_all(fd, buffer, kWriteReply) != 0) break;
    if (read_exact(fd, buffer, kReadCall) != 0) break;
    sem_take(&m.response);
    if (write_all(fd, buffer, kReadReply) != 0) break;
    post_event(&m, 8);
  }
  m.stop = 1;
  sem_post(&m.parser);
  post_event(&m, -1);
  pthread_join(observer, NULL);
  pthread_join(parser, NULL);
  free(m.message);
}

/* --- the raw limit's server ------------------------------------------------ */

static void raw_serve(int fd, void* context) {
  const enum exchange kind = *(const enum exchange*)context;
  static unsigned char buffer[kChunkCall];
  memset(buffer, 0x5a, sizeof buffer);
  while (kind == kChunkWrite) {
    if (read_exact(fd, buffer, kChunkCall) != 0) break;
    if (write_all(fd, buffer, kChunkReply) != 0) break;
  }
  while (kind == kQuery) {
    if (read_exact(fd, buffer, kWriteCall) != 0) break;
    if (write_all(fd, buffer, kWriteReply) != 0) break;
    if (read_exact(fd, buffer, kReadCall) != 0) break;
    if (write_all(fd, buffer, kReadReply) != 0) break;
  }
}

/* --- the clients ------------------------------------------------------------ */

/* What an RPC library adds to each call: the signal mask blocked around it
 * and a poll for the reply before reading it. */
static void rpc_like_call(int fd, const unsigned char* call, size_t call_len, unsigned char* reply,
                          size_t reply_len) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  if (write_all(fd, call, call_len) != 0) fail("model broke");
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 15000) != 1) fail("model broke");
  if (read_exact(fd, reply, reply_len) != 0) fail("model broke");
  pthread_sigmask(SIG_SETMASK, &saved, NULL);
}

static void exchange(enum exchange kind, int fd, int rpc_like) {
  static unsigned char call[kChunkCall], reply[256];
  if (kind == kChunkWrite) {
    if (rpc_like) {
      rpc_like_call(fd, call, kChunkCall, reply, kChunkReply);
    } else if (write_all(fd, call, kChunkCall) != 0 || read_exact(fd, reply, kChunkReply) != 0) {
      fail("exchange broke");
    }
    return;
  }
  if (rpc_like) {
    rpc_like_call(fd, call, kWriteCall, reply, kWriteReply);
    rpc_like_call(fd, call, kReadCall, reply, kReadReply);
    return;
  }
  if (write_all(fd, call, kWriteCall) != 0 || read_exact(fd, reply, kWriteReply) != 0 ||
      write_all(fd, call, kReadCall) != 0 || read_exact(fd, reply, kReadReply) != 0)
    fail("exchange broke");
}

static double report(const char* what, double* samples, size_t n) {
  qsort(samples, n, sizeof *samples, compare_double);
  const double median = quantile(samples, n, 0.5);
  printf("%-36s median %8.1f us   p99 %8.1f us\n", what, median, quantile(samples, n, 0.99));
  return median;
}

/* Times one exchange against its raw limit: `count` of each, in blocks. */
static void measure(enum exchange kind, size_t count, int cpu) {
  struct raw_peer raw, model;
  raw_peer_open(&raw, cpu, raw_serve, &kind);
  raw_peer_open(&model, cpu, model_serve, &kind);
  double* samples[3];
  for (int k = 0; k < 3; ++k) {
    samples[k] = calloc(count, sizeof(double));
    if (samples[k] == NULL) fail("calloc");
  }
  const int fds[3] = {raw.client, model.client, model.client};
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 200; ++i) exchange(kind, fds[k], k == 2); /* warm-up */
  }
  for (size_t done = 0; done < count; done += kBlock) {
    for (int k = 0; k < 3; ++k) {
      for (size_t i = done; i < done + kBlock; ++i) {
        const double start = now_us();
        exchange(kind, fds[k], k == 2);
        samples[k][i] = now_us() - start;
      }
    }
  }
  if (kind == kQuery) {
    printf("*IDN? exchange (%d + %d, %d + %d bytes), %zu each\n", kWriteCall, kWriteReply,
           kReadCall, kReadReply, count);
  } else {
    printf("device_write of %d bytes (%d + %d bytes), %zu each\n", kChunk, kChunkCall, kChunkReply,
           count);
  }
  const double limit = report("  raw TCP limit", samples[0], count);
  const double plain = report("  hand-offs, plain client", samples[1], count);
  const double rpc = report("  hand-offs, RPC library's calls", samples[2], count);
  printf("  ratio to the limit: hand-offs %.2f, with the RPC library's calls %.2f\n", plain / limit,
         rpc / limit);
  /* The model's server, forked second, holds a copy of the raw client's
   * end: it goes first, or the raw server would never see the end. */
  raw_peer_close(&model);
  raw_peer_close(&raw);
  for (int k = 0; k < 3; ++k) free(samples[k]);
}

int main(int argc, char** argv) {
  bench_name = "bench_handoff_floor";
  size_t count = 10000;
  int cpu = -1;
  int opt;
  while ((opt = getopt(argc, argv, "n:A:")) != -1) {
    switch (opt) {
      case 'n':
        count = strtoul(optarg, NULL, 10);
        break;
      case 'A':
        cpu = atoi(optarg);
        break;
      default:
        fprintf(stderr, "usage: %s [-n EXCHANGES] [-A CPU]\n", argv[0]);
        return 2;
    }
  }
  if (count < kBlock) count = kBlock;
  count -= count % kBlock;
  measure(kQuery, count, cpu);
  measure(kChunkWrite, count, cpu);
  return 0;
}
