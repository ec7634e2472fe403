/*
 * bench_vxi11_idn.c - loopback time of a *IDN? query over VXI-11, and the
 * physical limit of the same exchange.
 *
 * The VXI-11 side is an ordinary ONC RPC client: libtirpc with the stubs that
 * rpcgen makes from vxi11_core.x. It opens one link (create_link) and times
 * N queries, each a device_write of "*IDN?" with the END flag and one
 * device_read of the whole answer (VXI-11 B.6.3, B.6.4).
 *
 * The limit is a raw TCP ping-pong on loopback between this process and a
 * child (the instrument is a process of its own too) with the same two
 * round trips and the same message sizes as one
 * such query on the wire: the device_write call and its reply, the
 * device_read call and its reply carrying the answer, record marks included.
 * The sizes follow from the XDR layout (RFC 4506) of the messages as libtirpc
 * sends them (RFC 5531 section 9: a call header of 40 bytes with AUTH_NONE
 * credential and verifier, an accepted reply header of 24 bytes; section 11:
 * a 4-byte record mark) and the answer's length from the first real query;
 * they match a capture of one exchange. Both sides turn Nagle off and write
 * each message in one call, as the RPC client does.
 *
 * The two are measured in alternating blocks, so that a change of clock or
 * load during the run touches both alike. Prints the median and the 99th
 * percentile of each in microseconds (of the query, also of its device_write
 * and device_read round trips) and the ratio of the medians. Pin it and the
 * instrument, and give the ping-pong's server the instrument's CPU (-A), so
 * that both wake up across the same CPUs: on a virtual machine a wake-up
 * across CPUs can cost more than the exchange itself. E.g.
 * `taskset -c 6 nv3318 ...` and `taskset -c 7 bench_vxi11_idn -A 6`.
 *
 * With -P, the process id of the instrument, it also counts the instrument's
 * context switches during the VXI-11 blocks, per thread: voluntary (the
 * thread waited) and involuntary (it was preempted), from
 * voluntary_ctxt_switches and nonvoluntary_ctxt_switches of
 * /proc/PID/task/TID/status read before and after each block, named by
 * /proc/PID/task/TID/comm; and prints them per query, with the sums. The
 * reads lie outside the timed queries.
 *
 * Usage: bench_vxi11_idn [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE] [-A CPU] [-P PID]
 *   Without -p the core port is asked of the portmapper on HOST (port 111).
 */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vxi11_bench.h"

enum {
  IO_TIMEOUT_MS = 10000,
  BLOCK = 50, /* queries per alternating block */
  WARMUP = 200
};

static const char kQuery[] = "*IDN?";

/* The four messages of one query on the wire, record marks included. */
struct wire_sizes {
  size_t write_call, write_reply, read_call, read_reply;
};

static struct wire_sizes query_sizes(size_t query_len, size_t answer_len) {
  struct wire_sizes s;
  s.write_call = vxi11_write_call_bytes(query_len);
  s.write_reply = vxi11_write_reply_bytes();
  s.read_call = vxi11_read_call_bytes();
  s.read_reply = vxi11_read_reply_bytes(answer_len);
  return s;
}

/* --- the VXI-11 query --------------------------------------------------- */

/* One *IDN? query; returns the answer's length. The time of the
 * device_write round trip goes to *write_us when it is not NULL. */
static size_t vxi11_query(struct vxi11* v, char* answer, size_t capacity, double* write_us) {
  double t0 = now_us();
  vxi11_write(v, kQuery, sizeof kQuery - 1);
  if (write_us != NULL) *write_us = now_us() - t0;
  long reason = 0;
  size_t n = vxi11_read(v, (unsigned char*)answer, capacity, &reason);
  if (!(reason & VXI11_REASON_END)) fail("device_read did not end the answer");
  return n;
}

/* --- the raw TCP ping-pong ---------------------------------------------- */

struct pingpong {
  struct wire_sizes sizes;
  struct raw_peer peer;
  int cpu; /* the server's CPU, or -1 */
  unsigned char buffer[4][65536 + 128];
};

/* The server's side: answers each call with a reply of its size until the
 * peer closes. */
static void pingpong_serve(int fd, void* context) {
  struct pingpong* p = context;
  for (;;) {
    if (read_exact(fd, p->buffer[2], p->sizes.write_call) != 0) break;
    if (write_all(fd, p->buffer[2], p->sizes.write_reply) != 0) break;
    if (read_exact(fd, p->buffer[2], p->sizes.read_call) != 0) break;
    if (write_all(fd, p->buffer[3], p->sizes.read_reply) != 0) break;
  }
}

static void pingpong_open(struct pingpong* p) {
  memset(p->buffer, 0x5a, sizeof p->buffer);
  raw_peer_open(&p->peer, p->cpu, pingpong_serve, p);
}

static void pingpong_exchange(struct pingpong* p) {
  if (write_all(p->peer.client, p->buffer[0], p->sizes.write_call) != 0 ||
      read_exact(p->peer.client, p->buffer[1], p->sizes.write_reply) != 0 ||
      write_all(p->peer.client, p->buffer[0], p->sizes.read_call) != 0 ||
      read_exact(p->peer.client, p->buffer[1], p->sizes.read_reply) != 0)
    fail("ping-pong broke");
}

static void pingpong_close(struct pingpong* p) { raw_peer_close(&p->peer); }

/* --- the instrument's context switches ------------------------------------ */

enum { MAX_THREADS = 256 };

struct thread_switches {
  long tid;
  char name[32];
  unsigned long long voluntary, involuntary;           /* summed over the blocks */
  unsigned long long seen_voluntary, seen_involuntary; /* at the block's start */
};

struct switches {
  long pid;
  size_t count;
  struct thread_switches thread[MAX_THREADS];
};

/* Reads the two counters of one thread; 0 when its status was read. */
static int read_thread_switches(long pid, long tid, unsigned long long* voluntary,
                                unsigned long long* involuntary) {
  char path[96];
  snprintf(path, sizeof path, "/proc/%ld/task/%ld/status", pid, tid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  int found = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (sscanf(line, "voluntary_ctxt_switches: %llu", voluntary) == 1)
      found |= 1;
    else if (sscanf(line, "nonvoluntary_ctxt_switches: %llu", involuntary) == 1)
      found |= 2;
  }
  fclose(f);
  return found == 3 ? 0 : -1;
}

static struct thread_switches* thread_of(struct switches* s, long tid, int* known) {
  *known = 1;
  for (size_t i = 0; i < s->count; ++i)
    if (s->thread[i].tid == tid) return &s->thread[i];
  *known = 0;
  if (s->count == MAX_THREADS) fail("the instrument has too many threads");
  struct thread_switches* t = &s->thread[s->count++];
  memset(t, 0, sizeof *t);
  t->tid = tid;
  char path[96];
  snprintf(path, sizeof path, "/proc/%ld/task/%ld/comm", s->pid, tid);
  FILE* f = fopen(path, "r");
  if (f == NULL || fgets(t->name, sizeof t->name, f) == NULL) strcpy(t->name, "?");
  if (f != NULL) fclose(f);
  t->name[strcspn(t->name, "\n")] = '\0';
  return t;
}

/* Before a block (start) the counters are noted; after it (!start) the
 * difference is added. A thread that came or went meanwhile counts from
 * its first reading. */
static void switches_sample(struct switches* s, int start) {
  if (s->pid <= 0) return;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/task", s->pid);
  DIR* dir = opendir(path);
  if (dir == NULL) fail("cannot read the instrument's threads (-P)");
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const long tid = strtol(e->d_name, NULL, 10);
    unsigned long long voluntary, involuntary;
    if (read_thread_switches(s->pid, tid, &voluntary, &involuntary) != 0) continue;
    int known;
    struct thread_switches* t = thread_of(s, tid, &known);
    if (!start && known) {
      t->voluntary += voluntary - t->seen_voluntary;
      t->involuntary += involuntary - t->seen_involuntary;
    }
    t->seen_voluntary = voluntary;
    t->seen_involuntary = involuntary;
  }
  closedir(dir);
}

static int compare_threads(const void* a, const void* b) {
  const struct thread_switches* x = a;
  const struct thread_switches* y = b;
  const unsigned long long sx = x->voluntary + x->involuntary;
  const unsigned long long sy = y->voluntary + y->involuntary;
  if (sx != sy) return sx < sy ? 1 : -1;
  return (x->tid > y->tid) - (x->tid < y->tid);
}

/* Per query, the threads that switched at least once every 1000 queries. */
static void switches_report(struct switches* s, size_t queries) {
  if (s->pid <= 0) return;
  qsort(s->thread, s->count, sizeof s->thread[0], compare_threads);
  printf("context switches of the instrument (pid %ld) per query, %zu queries:\n", s->pid, queries);
  printf("  %-16s %8s %10s %12s %8s\n", "thread", "tid", "voluntary", "involuntary", "all");
  double voluntary = 0, involuntary = 0;
  for (size_t i = 0; i < s->count; ++i) {
    const struct thread_switches* t = &s->thread[i];
    const double v = (double)t->voluntary / (double)queries;
    const double iv = (double)t->involuntary / (double)queries;
    voluntary += v;
    involuntary += iv;
    if ((t->voluntary + t->involuntary) * 1000 >= queries)
      printf("  %-16s %8ld %10.2f %12.2f %8.2f\n", t->name, t->tid, v, iv, v + iv);
  }
  printf("  %-16s %8s %10.2f %12.2f %8.2f\n", "all threads", "", voluntary, involuntary,
         voluntary + involuntary);
}

/* ------------------------------------------------------------------------ */

static void report(const char* what, double* samples, size_t n, double* median) {
  qsort(samples, n, sizeof *samples, compare_double);
  *median = quantile(samples, n, 0.5);
  printf("%-22s median %8.1f us   p99 %8.1f us\n", what, *median, quantile(samples, n, 0.99));
}

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  const char* device = "inst0";
  unsigned port = 0;
  size_t count = 10000;
  int cpu = -1;
  long pid = 0;
  int opt;
  while ((opt = getopt(argc, argv, "h:p:n:d:A:P:")) != -1) {
    switch (opt) {
      case 'h':
        host = optarg;
        break;
      case 'p':
        port = (unsigned)strtoul(optarg, NULL, 10);
        break;
      case 'n':
        count = strtoul(optarg, NULL, 10);
        break;
      case 'd':
        device = optarg;
        break;
      case 'A':
        cpu = atoi(optarg);
        break;
      case 'P':
        pid = strtol(optarg, NULL, 10);
        break;
      default:
        fprintf(stderr,
                "usage: %s [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE] [-A CPU] [-P PID]\n",
                argv[0]);
        return 2;
    }
  }
  if (count < 10) fail("QUERIES must be at least 10");

  static char answer[65536];
  bench_name = "bench_vxi11_idn";
  struct vxi11 v;
  vxi11_open(&v, host, port, device, IO_TIMEOUT_MS);
  size_t answer_len = vxi11_query(&v, answer, sizeof answer, NULL);
  for (int i = 0; i < WARMUP; ++i) vxi11_query(&v, answer, sizeof answer, NULL);

  static struct pingpong p;
  p.sizes = query_sizes(sizeof kQuery - 1, answer_len);
  p.cpu = cpu;
  if (p.sizes.read_reply > sizeof p.buffer[0]) fail("answer too long for the ping-pong");
  pingpong_open(&p);
  for (int i = 0; i < WARMUP; ++i) pingpong_exchange(&p);

  double* query_us = calloc(count, sizeof *query_us);
  double* limit_us = calloc(count, sizeof *limit_us);
  double* write_us = calloc(count, sizeof *write_us);
  double* read_us = calloc(count, sizeof *read_us);
  if (query_us == NULL || limit_us == NULL || write_us == NULL || read_us == NULL)
    fail("out of memory");
  static struct switches switched;
  switched.pid = pid;
  for (size_t done = 0; done < count;) {
    size_t block = count - done < BLOCK ? count - done : BLOCK;
    switches_sample(&switched, 1);
    for (size_t i = 0; i < block; ++i) {
      double t0 = now_us();
      if (vxi11_query(&v, answer, sizeof answer, &write_us[done + i]) != answer_len)
        fail("answer changed length");
      query_us[done + i] = now_us() - t0;
      read_us[done + i] = query_us[done + i] - write_us[done + i];
    }
    switches_sample(&switched, 0);
    for (size_t i = 0; i < block; ++i) {
      double t0 = now_us();
      pingpong_exchange(&p);
      limit_us[done + i] = now_us() - t0;
    }
    done += block;
  }
  pingpong_close(&p);
  vxi11_close(&v);

  printf("*IDN? over VXI-11 on %s, %zu queries; answer %zu bytes: %.*s", device, count, answer_len,
         (int)answer_len, answer);
  if (answer_len == 0 || answer[answer_len - 1] != '\n') printf("\n");
  printf("bytes on the wire: write call %zu, write reply %zu, read call %zu, read reply %zu\n",
         p.sizes.write_call, p.sizes.write_reply, p.sizes.read_call, p.sizes.read_reply);
  double query_median, limit_median;
  double write_median, read_median;
  report("VXI-11 *IDN?", query_us, count, &query_median);
  report("  device_write", write_us, count, &write_median);
  report("  device_read", read_us, count, &read_median);
  report("raw TCP limit", limit_us, count, &limit_median);
  printf("ratio to the limit     %.2f\n", query_median / limit_median);
  switches_report(&switched, count);
  free(query_us);
  free(limit_us);
  free(write_us);
  free(read_us);
  return 0;
}
