/*
 * bench_vxi11_instrument.c - the measuring instrument over VXI-11 on
 * loopback: query round trips, the throughput of a file read back with
 * MMEMory:DATA? against raw TCP moving the same bytes, and the resident
 * memory of the instrument while several clients poll it.
 *
 * Every client is the ONC RPC client of vxi11_bench.c (libtirpc with the
 * rpcgen stubs of vxi11_core.x), one link per connection.
 *
 *   query  Times queries (default MEAS?), each a device_write with END and
 *          device_reads until END, for at most -n queries or -t seconds,
 *          after one unmeasured query. Prints queries per second and the
 *          median and 99th percentile of the round trip (with a few dozen
 *          queries the 99th percentile is the slowest one).
 *
 *   file   Reads the instrument's file -f PATH of -s BYTES with
 *          MMEM:DATA? "PATH" (the raw file and a newline), asking for -r
 *          bytes per device_read (default: the whole answer; the instrument
 *          answers at most what its device_read allows). The first transfer
 *          is checked (length, END, and the content against the local copy
 *          -c FILE). Then -k rounds, each one VXI-11 transfer and, on raw
 *          loopback TCP between this process and a child, a stream of
 *          the same bytes in chunks of the size the device_reads delivered
 *          (written with one write per chunk, read with one read_exact per
 *          chunk, after a request of the device_write call's size), and a
 *          request and reply per chunk with the VXI-11 messages' sizes (the
 *          limit of one round trip per chunk). Prints MB/s (10^6 bytes of
 *          file per second, from the median transfer time) of each, the
 *          ratio of VXI-11 to the stream, and the median device_read round
 *          trip against the raw request and reply of the same sizes. -A
 *          pins the raw server to a CPU: give it the instrument's, and run
 *          this program pinned too, so that both compare like with like (a
 *          wake-up across CPUs can cost more than the exchange itself).
 *
 *   poll   Starts -C client processes, each with its own connection and
 *          link, each polling the query -q for -t seconds (each query
 *          under device_lock, as clients sharing one instrument must, so
 *          that no client's message interrupts another's query), and
 *          samples VmRSS and VmHWM of the instrument's process -P from
 *          /proc every 50 ms: before the clients, the highest VmRSS while
 *          they poll, after they closed their links, and VmHWM at the end.
 *
 * Usage: bench_vxi11_instrument MODE [-h HOST] [-p CORE_PORT] [-d DEVICE]
 *          [-o IO_TIMEOUT_MS] [MODE OPTIONS]
 *   query [-q QUERY] [-n QUERIES] [-t SECONDS]
 *   file  -f PATH -s BYTES [-c LOCAL_COPY] [-r READ_SIZE] [-k ROUNDS] [-A CPU]
 *   poll  -P PID [-C CLIENTS] [-q QUERY] [-t SECONDS]
 *   Without -p the core port is asked of the portmapper on HOST (port 111).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vxi11_bench.h"

enum { ANSWER_CAPACITY = 65536, MAX_CLIENTS = 64 };

struct options {
  const char* host;
  unsigned port;
  const char* device;
  unsigned long io_timeout_ms;
  const char* query;
  size_t count;
  double seconds;
  const char* path;
  size_t size;
  const char* local_copy;
  size_t read_size;
  size_t rounds;
  int raw_cpu;
  long pid;
  size_t clients;
};

static void usage(void) {
  fprintf(stderr,
          "usage: bench_vxi11_instrument query|file|poll [-h HOST] [-p CORE_PORT] [-d DEVICE]\n"
          "         [-o IO_TIMEOUT_MS]\n"
          "  query [-q QUERY] [-n QUERIES] [-t SECONDS]\n"
          "  file  -f PATH -s BYTES [-c LOCAL_COPY] [-r READ_SIZE] [-k ROUNDS] [-A CPU]\n"
          "  poll  -P PID [-C CLIENTS] [-q QUERY] [-t SECONDS]\n");
  exit(2);
}

static void* checked_malloc(size_t n) {
  void* p = malloc(n == 0 ? 1 : n);
  if (p == NULL) fail("out of memory");
  return p;
}

struct summary {
  double median, p99, min, max;
};

static struct summary summarise(double* samples, size_t n) {
  qsort(samples, n, sizeof *samples, compare_double);
  struct summary s = {quantile(samples, n, 0.5), quantile(samples, n, 0.99), samples[0],
                      samples[n - 1]};
  return s;
}

/* A query and its whole answer (device_reads until END); returns the
 * answer's length. */
static size_t query(struct vxi11* v, const char* text, unsigned char* answer, size_t capacity) {
  vxi11_write(v, text, strlen(text));
  size_t total = 0;
  long reason = 0;
  while (!(reason & VXI11_REASON_END)) {
    if (total == capacity) fail("answer longer than the client's buffer");
    total += vxi11_read(v, answer + total, capacity - total, &reason);
  }
  return total;
}

/* --- query ------------------------------------------------------------------ */

static int run_query(const struct options* o) {
  static unsigned char answer[ANSWER_CAPACITY];
  struct vxi11 v;
  vxi11_open(&v, o->host, o->port, o->device, o->io_timeout_ms);
  size_t n = query(&v, o->query, answer, sizeof answer);

  double* samples = checked_malloc(o->count * sizeof *samples);
  size_t done = 0;
  const double start = now_us();
  const double end = start + o->seconds * 1e6;
  while (done < o->count && now_us() < end) {
    double t0 = now_us();
    query(&v, o->query, answer, sizeof answer);
    samples[done++] = now_us() - t0;
  }
  const double elapsed = now_us() - start;
  vxi11_close(&v);

  printf("%s over VXI-11 on %s: answer %.*s", o->query, o->device, (int)n, (const char*)answer);
  if (n == 0 || answer[n - 1] != '\n') printf("\n");
  struct summary s = summarise(samples, done);
  printf(
      "%zu queries in %.1f s: %.2f queries/s; round trip median %.1f ms, p99 %.1f ms"
      " (min %.1f, max %.1f)\n",
      done, elapsed / 1e6, (double)done / (elapsed / 1e6), s.median / 1e3, s.p99 / 1e3, s.min / 1e3,
      s.max / 1e3);
  free(samples);
  return 0;
}

/* --- file ------------------------------------------------------------------- */

/* The raw TCP side: a server process (the instrument is a process of its
 * own too) that answers each transfer either as one stream in chunks or as
 * a request and reply per chunk. */
struct raw_link {
  struct raw_peer peer;
  int cpu;             /* the server's CPU, or -1 */
  size_t total;        /* bytes of one transfer */
  size_t chunk;        /* data bytes per chunk */
  size_t request;      /* the request that starts a transfer */
  size_t write_reply;  /* its reply, in the per-chunk form */
  size_t read_call;    /* the per-chunk request */
  unsigned char* data; /* the server's bytes (with room for a reply header) */
  unsigned char* sink; /* the client's */
};

/* Request byte 0 tells the form: 'S' stream, 'R' request and reply. */
static void raw_serve(int fd, void* context) {
  struct raw_link* r = context;
  unsigned char* request = checked_malloc(r->request + r->read_call);
  for (;;) {
    if (read_exact(fd, request, r->request) != 0) break;
    if (request[0] == 'S') {
      for (size_t at = 0; at < r->total; at += r->chunk) {
        size_t n = r->total - at < r->chunk ? r->total - at : r->chunk;
        if (write_all(fd, r->data + at, n) != 0) goto out;
      }
    } else {
      if (write_all(fd, r->data, r->write_reply) != 0) break;
      for (size_t at = 0; at < r->total; at += r->chunk) {
        size_t n = r->total - at < r->chunk ? r->total - at : r->chunk;
        if (read_exact(fd, request, r->read_call) != 0) goto out;
        if (write_all(fd, r->data, vxi11_read_reply_bytes(n)) != 0) goto out;
      }
    }
  }
out:
  free(request);
}

static void raw_open(struct raw_link* r) {
  r->data = checked_malloc(r->total + vxi11_read_reply_bytes(r->chunk));
  r->sink = checked_malloc(r->total + vxi11_read_reply_bytes(r->chunk));
  memset(r->data, 0x5a, r->total + vxi11_read_reply_bytes(r->chunk));
  raw_peer_open(&r->peer, r->cpu, raw_serve, r);
}

static void raw_request(struct raw_link* r, char form) {
  r->sink[0] = (unsigned char)form;
  if (write_all(r->peer.client, r->sink, r->request) != 0) fail("raw TCP broke");
}

static void raw_stream(struct raw_link* r) {
  raw_request(r, 'S');
  for (size_t at = 0; at < r->total; at += r->chunk) {
    size_t n = r->total - at < r->chunk ? r->total - at : r->chunk;
    if (read_exact(r->peer.client, r->sink + at, n) != 0) fail("raw TCP stream broke");
  }
}

/* Per-chunk round trips go to rtt_us (one per chunk). */
static void raw_request_reply(struct raw_link* r, double* rtt_us) {
  raw_request(r, 'R');
  if (read_exact(r->peer.client, r->sink, r->write_reply) != 0) fail("raw TCP broke");
  size_t i = 0;
  for (size_t at = 0; at < r->total; at += r->chunk) {
    size_t n = r->total - at < r->chunk ? r->total - at : r->chunk;
    double t0 = now_us();
    if (write_all(r->peer.client, r->sink, r->read_call) != 0 ||
        read_exact(r->peer.client, r->sink, vxi11_read_reply_bytes(n)) != 0)
      fail("raw TCP broke");
    rtt_us[i++] = now_us() - t0;
  }
}

static void raw_close(struct raw_link* r) {
  raw_peer_close(&r->peer);
  free(r->data);
  free(r->sink);
}

/* One MMEM:DATA? transfer into answer; returns its length. The reads'
 * count and largest size go to *reads and *largest; when rtt_us is not
 * NULL, the device_write's round trip goes to rtt_us[0] and each read's to
 * the next (room for `room` reads). */
static size_t vxi11_transfer(struct vxi11* v, const char* message, size_t read_size,
                             unsigned char* answer, size_t capacity, size_t* reads, size_t* largest,
                             double* rtt_us, size_t room) {
  double t0 = now_us();
  vxi11_write(v, message, strlen(message));
  if (rtt_us != NULL) *rtt_us++ = now_us() - t0;
  size_t total = 0;
  long reason = 0;
  *reads = 0;
  *largest = 0;
  while (!(reason & VXI11_REASON_END)) {
    if (total == capacity) fail("MMEM:DATA? answered more than the file and a newline");
    size_t ask = capacity - total < read_size ? capacity - total : read_size;
    t0 = now_us();
    size_t n = vxi11_read(v, answer + total, ask, &reason);
    if (rtt_us != NULL && *reads < room) rtt_us[*reads] = now_us() - t0;
    if (n == 0 && !(reason & VXI11_REASON_END)) fail("device_read delivered nothing");
    total += n;
    if (n > *largest) *largest = n;
    ++*reads;
  }
  return total;
}

static unsigned char* read_local_copy(const char* path, size_t size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) fail("cannot open the local copy");
  unsigned char* data = checked_malloc(size + 1);
  size_t got = fread(data, 1, size + 1, f);
  fclose(f);
  if (got != size) fail("the local copy does not have -s bytes");
  return data;
}

static double mb_per_s(size_t bytes, double us) { return (double)bytes / us; }

static int run_file(const struct options* o) {
  if (o->path == NULL || o->size == 0) usage();
  char* message = checked_malloc(strlen(o->path) + 32);
  sprintf(message, "MMEM:DATA? \"%s\"", o->path);
  const size_t capacity = o->size + 1; /* the file and its newline */
  unsigned char* answer = checked_malloc(capacity);
  const size_t read_size = o->read_size != 0 ? o->read_size : capacity;

  struct vxi11 v;
  vxi11_open(&v, o->host, o->port, o->device, o->io_timeout_ms);
  size_t reads = 0, chunk = 0;
  size_t n = vxi11_transfer(&v, message, read_size, answer, capacity, &reads, &chunk, NULL, 0);
  if (n != capacity || answer[o->size] != '\n') {
    fprintf(stderr, "%s: MMEM:DATA? answered %zu bytes, expected %zu and a newline\n", bench_name,
            n, o->size);
    return 1;
  }
  if (o->local_copy != NULL) {
    unsigned char* copy = read_local_copy(o->local_copy, o->size);
    if (memcmp(copy, answer, o->size) != 0) fail("MMEM:DATA? answered other bytes");
    free(copy);
  }

  struct raw_link raw = {0};
  raw.total = capacity;
  raw.chunk = chunk;
  raw.request = vxi11_write_call_bytes(strlen(message));
  raw.write_reply = vxi11_write_reply_bytes();
  raw.read_call = vxi11_read_call_bytes();
  raw.cpu = o->raw_cpu;
  raw_open(&raw);
  raw_stream(&raw);

  const size_t per_transfer = reads;
  double* vxi11_us = checked_malloc(o->rounds * sizeof(double));
  double* stream_us = checked_malloc(o->rounds * sizeof(double));
  double* rr_us = checked_malloc(o->rounds * sizeof(double));
  /* Per round: the device_write, then each device_read. */
  double* vxi11_rtt_us = checked_malloc(o->rounds * (1 + per_transfer) * sizeof(double));
  double* vxi11_write_us = checked_malloc(o->rounds * sizeof(double));
  double* vxi11_first_us = checked_malloc(o->rounds * sizeof(double));
  double* vxi11_read_us = checked_malloc(o->rounds * per_transfer * sizeof(double));
  double* raw_read_us = checked_malloc(o->rounds * per_transfer * sizeof(double));
  for (size_t k = 0; k < o->rounds; ++k) {
    size_t round_reads = 0, largest = 0;
    double t0 = now_us();
    double* rtt = vxi11_rtt_us + k * (1 + per_transfer);
    if (vxi11_transfer(&v, message, read_size, answer, capacity, &round_reads, &largest, rtt,
                       per_transfer) != capacity ||
        round_reads != per_transfer)
      fail("MMEM:DATA? changed its answer");
    vxi11_us[k] = now_us() - t0;
    vxi11_write_us[k] = rtt[0];
    vxi11_first_us[k] = rtt[1];
    memcpy(vxi11_read_us + k * per_transfer, rtt + 1, per_transfer * sizeof(double));
    t0 = now_us();
    raw_stream(&raw);
    stream_us[k] = now_us() - t0;
    t0 = now_us();
    raw_request_reply(&raw, raw_read_us + k * per_transfer);
    rr_us[k] = now_us() - t0;
  }
  raw_close(&raw);
  vxi11_close(&v);

  struct summary sv = summarise(vxi11_us, o->rounds);
  struct summary ss = summarise(stream_us, o->rounds);
  struct summary sr = summarise(rr_us, o->rounds);
  struct summary wv = summarise(vxi11_write_us, o->rounds);
  struct summary fv = summarise(vxi11_first_us, o->rounds);
  struct summary rv = summarise(vxi11_read_us, o->rounds * per_transfer);
  struct summary rr = summarise(raw_read_us, o->rounds * per_transfer);
  printf(
      "MMEM:DATA? of %zu bytes over VXI-11 on %s, %zu rounds: %zu device_reads of at most"
      " %zu bytes each (asked for %zu)\n",
      o->size, o->device, o->rounds, per_transfer, chunk, read_size);
  printf("VXI-11 MMEM:DATA?           %8.1f MB/s   (median %.2f ms, p99 %.2f ms)\n",
         mb_per_s(o->size, sv.median), sv.median / 1e3, sv.p99 / 1e3);
  printf("raw TCP stream, %5zu-byte chunks %8.1f MB/s   (median %.2f ms)\n", chunk,
         mb_per_s(o->size, ss.median), ss.median / 1e3);
  printf("raw TCP request/reply per chunk %8.1f MB/s   (median %.2f ms)\n",
         mb_per_s(o->size, sr.median), sr.median / 1e3);
  printf("ratio VXI-11 / raw TCP stream          %.3f\n", ss.median / sv.median);
  printf("ratio VXI-11 / raw request/reply       %.3f\n", sr.median / sv.median);
  printf("VXI-11 device_write median %.1f us, first device_read median %.1f us\n", wv.median,
         fv.median);
  printf(
      "device_read round trip: median %.1f us, p99 %.1f us; raw request/reply of the same"
      " sizes: median %.1f us, p99 %.1f us\n",
      rv.median, rv.p99, rr.median, rr.p99);
  free(vxi11_us);
  free(stream_us);
  free(rr_us);
  free(vxi11_rtt_us);
  free(vxi11_write_us);
  free(vxi11_first_us);
  free(vxi11_read_us);
  free(raw_read_us);
  free(answer);
  free(message);
  return 0;
}

/* --- poll ------------------------------------------------------------------- */

struct memory {
  long rss_kb, hwm_kb;
};

static int read_memory(long pid, struct memory* m) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/status", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char line[256];
  m->rss_kb = m->hwm_kb = -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) m->rss_kb = strtol(line + 6, NULL, 10);
    if (strncmp(line, "VmHWM:", 6) == 0) m->hwm_kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return m->rss_kb < 0 || m->hwm_kb < 0 ? -1 : 0;
}

static void print_memory(const char* when, const struct memory* m) {
  printf("%-34s VmRSS %7ld kB (%6.1f MiB)   VmHWM %7ld kB\n", when, m->rss_kb,
         (double)m->rss_kb / 1024, m->hwm_kb);
}

/* A client process: its own link, polling until the deadline; writes its
 * count and slowest round trip to fd. */
static void poll_client(const struct options* o, int fd, size_t index) {
  static unsigned char answer[ANSWER_CAPACITY];
  struct vxi11 v;
  vxi11_open(&v, o->host, o->port, o->device, o->io_timeout_ms);
  const double end = now_us() + o->seconds * 1e6;
  size_t count = 0;
  double slowest = 0;
  while (now_us() < end) {
    double t0 = now_us();
    vxi11_lock(&v);
    if (query(&v, o->query, answer, sizeof answer) == 0) fail("empty answer");
    vxi11_unlock(&v);
    double us = now_us() - t0;
    if (us > slowest) slowest = us;
    ++count;
  }
  vxi11_close(&v);
  char line[96];
  int len = snprintf(line, sizeof line, "%zu %zu %.1f\n", index, count, slowest / 1e3);
  if (write(fd, line, (size_t)len) != len) exit(1);
}

static int run_poll(const struct options* o) {
  if (o->pid <= 0 || o->clients == 0 || o->clients > MAX_CLIENTS) usage();
  struct memory before, now, peak = {0, 0};
  if (read_memory(o->pid, &before) != 0) fail("cannot read the instrument's /proc status");
  int fds[2];
  if (pipe(fds) != 0) fail("pipe");
  pid_t children[MAX_CLIENTS];
  fflush(stdout);
  const double start = now_us();
  for (size_t i = 0; i < o->clients; ++i) {
    children[i] = fork();
    if (children[i] < 0) fail("fork");
    if (children[i] == 0) {
      close(fds[0]);
      poll_client(o, fds[1], i + 1);
      _exit(0);
    }
  }
  close(fds[1]);
  size_t running = o->clients;
  int status = 0;
  while (running > 0) {
    if (read_memory(o->pid, &now) != 0) fail("the instrument ended");
    if (now.rss_kb > peak.rss_kb) peak = now;
    usleep(50000);
    int child_status = 0;
    pid_t done;
    while ((done = waitpid(-1, &child_status, WNOHANG)) > 0) {
      --running;
      if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) status = 1;
    }
  }
  char text[4096];
  size_t length = 0;
  ssize_t got;
  while (length < sizeof text - 1 &&
         (got = read(fds[0], text + length, sizeof text - 1 - length)) > 0)
    length += (size_t)got;
  text[length] = '\0';
  close(fds[0]);
  const double elapsed_s = (now_us() - start) / 1e6;
  usleep(500000);
  struct memory after;
  if (read_memory(o->pid, &after) != 0) fail("the instrument ended");

  printf(
      "%zu clients, each its own link, polling %s for %.0f s (each query under"
      " device_lock)\n",
      o->clients, o->query, o->seconds);
  size_t total = 0;
  double slowest = 0;
  for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    size_t index = 0, count = 0;
    double ms = 0;
    if (sscanf(line, "%zu %zu %lf", &index, &count, &ms) == 3) {
      total += count;
      if (ms > slowest) slowest = ms;
    }
  }
  printf("queries answered: %zu in %.1f s (%.2f/s over all clients), slowest %.1f ms%s\n", total,
         elapsed_s, (double)total / elapsed_s, slowest, status != 0 ? "; a client FAILED" : "");
  print_memory("before the clients:", &before);
  print_memory("highest while polling:", &peak);
  print_memory("after the links closed:", &after);
  return status;
}

/* ---------------------------------------------------------------------------- */

int main(int argc, char** argv) {
  bench_name = "bench_vxi11_instrument";
  if (argc < 2) usage();
  const char* mode = argv[1];
  struct options o = {0};
  o.host = "127.0.0.1";
  o.device = "inst0";
  o.io_timeout_ms = 60000;
  o.query = "MEAS?";
  o.count = 1000;
  o.seconds = 10;
  o.rounds = 20;
  o.clients = 8;
  o.raw_cpu = -1;
  int opt;
  optind = 2;
  while ((opt = getopt(argc, argv, "h:p:d:o:q:n:t:f:s:c:r:k:A:P:C:")) != -1) {
    switch (opt) {
      case 'h':
        o.host = optarg;
        break;
      case 'p':
        o.port = (unsigned)strtoul(optarg, NULL, 10);
        break;
      case 'd':
        o.device = optarg;
        break;
      case 'o':
        o.io_timeout_ms = strtoul(optarg, NULL, 10);
        break;
      case 'q':
        o.query = optarg;
        break;
      case 'n':
        o.count = strtoul(optarg, NULL, 10);
        break;
      case 't':
        o.seconds = strtod(optarg, NULL);
        break;
      case 'f':
        o.path = optarg;
        break;
      case 's':
        o.size = strtoul(optarg, NULL, 10);
        break;
      case 'c':
        o.local_copy = optarg;
        break;
      case 'r':
        o.read_size = strtoul(optarg, NULL, 10);
        break;
      case 'k':
        o.rounds = strtoul(optarg, NULL, 10);
        break;
      case 'A':
        o.raw_cpu = atoi(optarg);
        break;
      case 'P':
        o.pid = strtol(optarg, NULL, 10);
        break;
      case 'C':
        o.clients = strtoul(optarg, NULL, 10);
        break;
      default:
        usage();
    }
  }
  if (o.count == 0 || o.rounds == 0 || !(o.seconds > 0)) usage();
  if (strcmp(mode, "query") == 0) return run_query(&o);
  if (strcmp(mode, "file") == 0) return run_file(&o);
  if (strcmp(mode, "poll") == 0) return run_poll(&o);
  usage();
  return 2;
}
