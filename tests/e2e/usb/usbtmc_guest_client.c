/* usbtmc_guest_client.c - the guest side of the USB end-to-end tests: runs
 * inside the virtual machine (a static binary in its initramfs) and talks to
 * the instrument only through the guest kernel's usbtmc driver: /dev/usbtmc0,
 * read/write and the driver's documented ioctls (linux/usb/tmc.h).
 *
 *   usbtmc_guest_client ROUND CASE[,CASE...] [BENCH_COUNT]
 *
 * Prints one line per case, "CASE <round> <name> PASS|FAIL <detail>", then
 * "CASES DONE <round> <failures>". With BENCH_COUNT > 0 it also times that
 * many "*IDN?" round trips and prints "BENCH <round> idn_rtt_us median=...".
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/usb/tmc.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static int g_fd = -1;
/* The driver's next bTag (1..255, skipping 0): it starts at 1 when the
 * driver binds, and each write() (one DEV_DEP_MSG_OUT), each read() (one
 * REQUEST_DEV_DEP_MSG_IN) and each TRIGGER takes one. Every such call of
 * this program goes through the wrappers below, so the tag of the last read
 * is known. */
static unsigned g_next_tag = 1;
static unsigned g_last_read_tag;

static unsigned take_tag(void) {
  unsigned t = g_next_tag;
  g_next_tag = g_next_tag == 255 ? 1 : g_next_tag + 1;
  return t;
}

static ssize_t tmc_write(const void* data, size_t n) {
  take_tag();
  return write(g_fd, data, n);
}

static ssize_t tmc_read(void* data, size_t n) {
  g_last_read_tag = take_tag();
  return read(g_fd, data, n);
}
static int g_round;
static int g_failures;
static char g_detail[512];

static void detail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_detail, sizeof g_detail, fmt, ap);
  va_end(ap);
}

/* "<what>, then <the detail so far>" */
static void then(const char* what) {
  char keep[sizeof g_detail];
  memcpy(keep, g_detail, sizeof keep);
  detail("%s, then %.400s", what, keep);
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* Writes `q` and reads the answer (NUL-terminated, newline kept). Returns its
 * length or -errno. */
static int query(const char* q, char* answer, size_t cap) {
  size_t n = strlen(q);
  ssize_t w = tmc_write(q, n);
  if (w < 0) return -errno;
  if ((size_t)w != n) return -EIO;
  ssize_t r = tmc_read(answer, cap - 1);
  if (r < 0) return -errno;
  answer[r] = 0;
  return (int)r;
}

/* A USBTMC request to an endpoint (class, endpoint, device to host) with
 * `length` bytes of answer. Returns 0 or -errno. */
static int endpoint_request(unsigned request, unsigned value, unsigned endpoint,
                            unsigned char* answer, unsigned length) {
  struct usbtmc_ctrlrequest r = {.req = {.bRequestType = 0xA2,
                                         .bRequest = request,
                                         .wValue = value,
                                         .wIndex = endpoint,
                                         .wLength = length},
                                 .data = answer};
  return ioctl(g_fd, USBTMC_IOCTL_CTRL_REQUEST, &r) < 0 ? -errno : 0;
}

#define BULK_IN 0x81
#define BULK_OUT 0x02

/* Asks the device, with CHECK_ABORT_BULK_IN_STATUS outside any abort
 * (USBTMC 4.2.1.5), whether data of a bulk-IN transfer waits in its FIFO
 * (bmAbortBulkIn D0), until it does or `limit_ms` have passed. Returns 1
 * once it does, 0 when it never did, -errno when the request fails. */
static int wait_bulk_in_queued(int limit_ms) {
  const double deadline = now_us() + limit_ms * 1e3;
  for (;;) {
    unsigned char status[8] = {0};
    int e = endpoint_request(USBTMC_REQUEST_CHECK_ABORT_BULK_IN_STATUS, 0, BULK_IN, status,
                             sizeof status);
    if (e < 0) return e;
    if (status[1] & 1) return 1;
    if (now_us() >= deadline) return 0;
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
}

/* "*IDN?" answered with one line. */
static int check_idn(void) {
  char a[1024];
  int n = query("*IDN?\n", a, sizeof a);
  if (n <= 0) {
    detail("*IDN? failed: %s", n < 0 ? strerror(-n) : "empty answer");
    return 0;
  }
  if (a[n - 1] != '\n') {
    detail("answer without newline: %s", a);
    return 0;
  }
  a[n - 1] = 0;
  detail("answer \"%s\"", a);
  return 1;
}

static int case_idn(void) { return check_idn(); }

static int case_caps(void) {
  unsigned char caps = 0;
  if (ioctl(g_fd, USBTMC488_IOCTL_GET_CAPS, &caps) < 0) {
    detail("GET_CAPS: %s", strerror(errno));
    return 0;
  }
  detail("caps 0x%02x", caps);
  return 1;
}

static int case_stb(void) {
  unsigned char stb = 0;
  if (ioctl(g_fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) {
    detail("READ_STB: %s", strerror(errno));
    return 0;
  }
  detail("stb 0x%02x", stb);
  return 1;
}

static int case_clear(void) {
  if (ioctl(g_fd, USBTMC_IOCTL_CLEAR) < 0) {
    detail("CLEAR: %s", strerror(errno));
    return 0;
  }
  if (!check_idn()) return 0;
  then("cleared");
  return 1;
}

/* A read with nothing to answer times out after `ms`. Returns 1, or 0 with
 * the detail. The device keeps the read pending. */
static int read_times_out(uint32_t ms) {
  uint32_t normal = 5000;
  char buf[256];
  if (ioctl(g_fd, USBTMC_IOCTL_SET_TIMEOUT, &ms) < 0) {
    detail("SET_TIMEOUT: %s", strerror(errno));
    return 0;
  }
  ssize_t r = tmc_read(buf, sizeof buf);
  int e = errno;
  ioctl(g_fd, USBTMC_IOCTL_SET_TIMEOUT, &normal);
  if (r >= 0 || e != ETIMEDOUT) {
    detail("read with nothing asked: %zd (%s), expected ETIMEDOUT", r,
           r < 0 ? strerror(e) : "data");
    return 0;
  }
  return 1;
}

/* A read with nothing to answer times out. The driver's ABORT_BULK_IN
 * names a later tag than the one the device holds, so it fails; CLEAR then
 * ends the read and the next query works. */
static int case_clear_pending(void) {
  if (!read_times_out(500)) return 0;
  if (ioctl(g_fd, USBTMC_IOCTL_ABORT_BULK_IN) == 0) {
    detail("ABORT_BULK_IN after the timed-out read passed");
    return 0;
  }
  const int aborted = errno;
  if (ioctl(g_fd, USBTMC_IOCTL_CLEAR) < 0) {
    detail("CLEAR after the timed-out read: %s", strerror(errno));
    return 0;
  }
  if (!check_idn()) return 0;
  char what[96];
  snprintf(what, sizeof what, "read timed out, ABORT_BULK_IN refused (%s), cleared",
           strerror(aborted));
  then(what);
  return 1;
}

static int case_ren(void) {
  unsigned char on = 1;
  if (ioctl(g_fd, USBTMC488_IOCTL_REN_CONTROL, &on) < 0) {
    detail("REN_CONTROL: %s", strerror(errno));
    return 0;
  }
  detail("REN on");
  return 1;
}

static int case_trigger(void) {
  take_tag();
  if (ioctl(g_fd, USBTMC488_IOCTL_TRIGGER) < 0) {
    detail("TRIGGER: %s", strerror(errno));
    return 0;
  }
  detail("triggered");
  return 1;
}

/* The indicator pulse is not among the capabilities: the request is
 * stalled (EPIPE), and the interface keeps working. */
static int case_pulse(void) {
  int r = ioctl(g_fd, USBTMC_IOCTL_INDICATOR_PULSE);
  int e = errno;
  if (r == 0 || e != EPIPE) {
    detail("INDICATOR_PULSE: %d (%s), expected EPIPE", r, r ? strerror(e) : "ok");
    return 0;
  }
  if (!check_idn()) return 0;
  then("EPIPE");
  return 1;
}

/* A service request: operation complete sets ESB, which *SRE 32 makes a
 * request on the interrupt endpoint. */
static int case_srq(void) {
  const char* q = "*SRE 32;*ESE 1;*OPC\n";
  if (tmc_write(q, strlen(q)) != (ssize_t)strlen(q)) {
    detail("write: %s", strerror(errno));
    return 0;
  }
  uint32_t ms = 5000;
  if (ioctl(g_fd, USBTMC488_IOCTL_WAIT_SRQ, &ms) < 0) {
    detail("WAIT_SRQ: %s", strerror(errno));
    return 0;
  }
  unsigned char stb = 0;
  if (ioctl(g_fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) {
    detail("READ_STB after SRQ: %s", strerror(errno));
    return 0;
  }
  const char* off = "*SRE 0;*ESE 0;*CLS\n";
  if (tmc_write(off, strlen(off)) != (ssize_t)strlen(off)) {
    detail("write: %s", strerror(errno));
    return 0;
  }
  detail("service request seen, stb 0x%02x", stb);
  return 1;
}

/* Writes `m` (a message without a query). Returns 1, or 0 with the detail. */
static int send_message(const char* m) {
  if (tmc_write(m, strlen(m)) != (ssize_t)strlen(m)) {
    detail("write %.*s: %s", (int)strcspn(m, "\n"), m, strerror(errno));
    return 0;
  }
  return 1;
}

/* `q` answers `want` (its line, newline included). */
static int expect(const char* q, const char* want) {
  char a[256];
  int n = query(q, a, sizeof a);
  int ql = (int)strcspn(q, "\n"), wl = (int)strcspn(want, "\n");
  if (n < 0) {
    detail("%.*s failed: %s", ql, q, strerror(-n));
    return 0;
  }
  if (strcmp(a, want) != 0) {
    detail("%.*s answered \"%.*s\", not \"%.*s\"", ql, q, (int)strcspn(a, "\n"), a, wl, want);
    return 0;
  }
  return 1;
}

/* USB's own status, from a fresh start of its interface: the first *ESR?
 * reads power-on (128), whatever VXI-11 clients have read. */
static int case_power_on(void) {
  if (!expect("*ESR?\n", "128\n") || !expect("*ESR?\n", "0\n")) return 0;
  detail("power on read once");
  return 1;
}

/* A command error posted over USB stays in USB's own error queue: the case
 * leaves it there (ESR bit 5 says it was posted), and the host's script then
 * finds it missing from the Ethernet interface's queue. */
static int case_own_queue(void) {
  if (!send_message("*CLS\n") || !send_message("FOO:BAR\n") || !expect("*ESR?\n", "32\n")) {
    return 0;
  }
  detail("-102 left in the USB error queue");
  return 1;
}

/* A command, a read with nothing to answer (it times out: -420), a query,
 * then CLEAR. The device still holds the timed-out read, so the query waits
 * in bulk-OUT when the clear comes: the first CLEAR succeeds, the query
 * written before it never runs (no MAV), and the next query is answered. */
static int clear_stale(void) {
  unsigned char stb = 0;
  if (!send_message("*ESE 4\n") || !read_times_out(300) || !send_message("*IDN?\n")) return 0;
  if (ioctl(g_fd, USBTMC_IOCTL_CLEAR) < 0) {
    detail("the first CLEAR: %s", strerror(errno));
    return 0;
  }
  if (ioctl(g_fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) {
    detail("READ_STB after the clear: %s", strerror(errno));
    return 0;
  }
  if (stb & 0x10) {
    detail("the *IDN? written before the clear ran after it: stb 0x%02x", stb);
    return 0;
  }
  if (!check_idn()) return 0;
  then("read timed out, *IDN? written, cleared at once, stb without MAV");
  return 1;
}

/* On a failure a second CLEAR recovers for the cases after this one. */
static int case_clear_stale(void) {
  int ok = clear_stale();
  if (!ok) ioctl(g_fd, USBTMC_IOCTL_CLEAR);
  return send_message("*ESE 0;*CLS\n") && ok;
}

/* Fills a DEV_DEP_MSG_OUT header (USBTMC Table 3) announcing `size` bytes
 * with EOM. */
static void msg_out_header(unsigned char* h, unsigned char tag, uint32_t size) {
  const unsigned char bytes[12] = {1,
                                   tag,
                                   (unsigned char)~tag,
                                   0,
                                   size & 0xFF,
                                   (size >> 8) & 0xFF,
                                   (size >> 16) & 0xFF,
                                   size >> 24,
                                   1,
                                   0,
                                   0,
                                   0};
  memcpy(h, bytes, sizeof bytes);
}

/* Sends `n` raw bytes on bulk-OUT (the driver adds no header). */
static int raw_write(const unsigned char* data, uint32_t n) {
  struct usbtmc_message m = {.transfer_size = n, .message = (void*)data};
  if (ioctl(g_fd, USBTMC_IOCTL_WRITE, &m) < 0 || m.transferred != n) {
    detail("raw write of %u bytes: %s", n, strerror(errno));
    return 0;
  }
  return 1;
}

/* INITIATE_ABORT_BULK_OUT of `tag`, CHECK_ABORT_BULK_OUT_STATUS, then
 * CLEAR_FEATURE(HALT) on bulk-OUT. `*received` gets NBYTES_RXD. The
 * device knows a transfer once it has read its header: an abort that comes
 * before that finds none (FAILED), and is asked again for up to 2 s. */
static int abort_bulk_out(unsigned char tag, uint32_t* received) {
  unsigned char a[8] = {0};
  int e = 0;
  for (int tries = 0; tries < 100; ++tries) {
    e = endpoint_request(USBTMC_REQUEST_INITIATE_ABORT_BULK_OUT, tag, BULK_OUT, a, 2);
    if (e < 0 || a[0] != USBTMC_STATUS_FAILED) break;
    usleep(20000);
  }
  if (e < 0 || a[0] != 1) {
    detail("INITIATE_ABORT_BULK_OUT(%u): %s 0x%02x", tag, e < 0 ? strerror(-e) : "status", a[0]);
    return 0;
  }
  e = endpoint_request(USBTMC_REQUEST_CHECK_ABORT_BULK_OUT_STATUS, 0, BULK_OUT, a, 8);
  if (e < 0 || a[0] != 1) {
    detail("CHECK_ABORT_BULK_OUT_STATUS: %s 0x%02x", e < 0 ? strerror(-e) : "status", a[0]);
    return 0;
  }
  *received = a[4] | a[5] << 8 | a[6] << 16 | (uint32_t)a[7] << 24;
  if (ioctl(g_fd, USBTMC_IOCTL_CLEAR_OUT_HALT) < 0) {
    detail("CLEAR_OUT_HALT: %s", strerror(errno));
    return 0;
  }
  return 1;
}

/* A DEV_DEP_MSG_OUT announcing 128 bytes of which one packet comes
 * ("*ESE 4;" and spaces), then aborted: nothing of it runs, and the next
 * message runs alone (*ESE? answers 0). Raw transfers and requests: the
 * driver's own abort names the tag of its last write. */
static int case_abort_out(void) {
  unsigned char t[64];
  uint32_t received = 0;
  msg_out_header(t, 140, 128);
  memset(t + 12, ' ', sizeof t - 12);
  memcpy(t + 12, "*ESE 4;", 7);
  if (!send_message("*ESE 0\n") || !raw_write(t, sizeof t) || !abort_bulk_out(140, &received) ||
      !expect("*ESE?\n", "0\n")) {
    return 0;
  }
  detail("%u bytes of tag 140 aborted, *ESE? 0", received);
  return 1;
}

/* A 20,000-byte MMEM:DATA block cut after 10,000 bytes (two of the
 * instrument's 4 KiB input chunks and part of a third) and aborted: no
 * file, nothing in the error queue, and the next query is answered. */
static int case_abort_block(void) {
  static const char head[] = "MMEM:DATA \"/yaffs/user/usb_abort.bin\",#520000";
  static unsigned char t[12 + 10000];
  static char catalogue[65536];
  const uint32_t whole = (uint32_t)strlen(head) + 20000 + 1;
  uint32_t received = 0;
  msg_out_header(t, 141, whole);
  memset(t + 12, 'x', sizeof t - 12);
  memcpy(t + 12, head, strlen(head));
  if (!send_message("*CLS\n") || !raw_write(t, sizeof t) || !abort_bulk_out(141, &received)) {
    return 0;
  }
  int n = query("MMEM:CAT?\n", catalogue, sizeof catalogue);
  if (n <= 0) {
    detail("MMEM:CAT? after the abort: %s", n < 0 ? strerror(-n) : "empty");
    return 0;
  }
  if (strstr(catalogue, "usb_abort.bin")) {
    detail("the aborted block was written: %.200s", catalogue);
    return 0;
  }
  if (!expect("SYST:ERR?\n", "0,\"No error\"\n")) return 0;
  detail("%u bytes of tag 141 aborted, no file, no error", received);
  return 1;
}

/* A DEV_DEP_MSG_OUT announcing 128 bytes carries 64 ("*ESE 4;" and
 * spaces): the device waits for the rest and takes the next write
 * ("*ESE?") as part of it. A CLEAR drops that open message: neither runs
 * (no MAV, *ESE? answers 0). */
static int case_clear_oversize(void) {
  unsigned char t[64];
  unsigned char stb = 0;
  msg_out_header(t, 142, 128);
  memset(t + 12, ' ', sizeof t - 12);
  memcpy(t + 12, "*ESE 4;", 7);
  if (!send_message("*ESE 0\n") || !raw_write(t, sizeof t) || !send_message("*ESE?\n")) return 0;
  if (ioctl(g_fd, USBTMC_IOCTL_CLEAR) < 0) {
    detail("CLEAR: %s", strerror(errno));
    return 0;
  }
  if (ioctl(g_fd, USBTMC488_IOCTL_READ_STB, &stb) < 0) {
    detail("READ_STB after the clear: %s", strerror(errno));
    return 0;
  }
  if (stb & 0x10) {
    detail("the swallowed *ESE? ran after the clear: stb 0x%02x", stb);
    return 0;
  }
  if (!expect("*ESE?\n", "0\n")) return 0;
  detail("128 announced, 64 sent, next write swallowed, cleared, *ESE? 0");
  return 1;
}

/* A real bulk-IN abort of a known transfer: after a query, the tag that
 * ABORT_BULK_IN names is known; a long query follows, and a
 * REQUEST_DEV_DEP_MSG_IN with that tag is sent raw (USBTMC_IOCTL_WRITE), so
 * the device starts a transfer of that tag that nobody reads. ABORT_BULK_IN names that tag: the
 * device must end the transfer (USBTMC 4.2.1.4) and the driver drains it;
 * the next query then gets its own answer, none of the aborted one. */
static int case_abort(void) {
  char a[4096];
  int n = query("*IDN?\n", a, sizeof a);
  if (n <= 0) {
    detail("first *IDN? failed: %s", n < 0 ? strerror(-n) : "empty");
    return 0;
  }
  const char* q = "*IDN?;*IDN?;*IDN?;*IDN?;*IDN?;*IDN?;*IDN?;*IDN?;*IDN?;*IDN?\n";
  if (tmc_write(q, strlen(q)) != (ssize_t)strlen(q)) {
    detail("write: %s", strerror(errno));
    return 0;
  }
  /* The tag ABORT_BULK_IN names: Linux 6.1's usbtmc keeps as the last
     read's tag its counter after that read's REQUEST_DEV_DEP_MSG_IN, one
     above the tag the read used (here also the tag of the long query's
     DEV_DEP_MSG_OUT, which took the next tag). */
  unsigned char tag = (unsigned char)(g_last_read_tag == 255 ? 1 : g_last_read_tag + 1);
  unsigned char request[12] = {2, tag, (unsigned char)~tag, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0};
  struct usbtmc_message m = {.transfer_size = sizeof request, .message = request};
  if (ioctl(g_fd, USBTMC_IOCTL_WRITE, &m) < 0 || m.transferred != sizeof request) {
    detail("raw REQUEST_DEV_DEP_MSG_IN: %s", strerror(errno));
    return 0;
  }
  /* The abort needs the answer made and its first packet waiting in the
     FIFO: wait until the device reports exactly that. */
  int queued = wait_bulk_in_queued(5000);
  if (queued <= 0) {
    detail("the answer of tag %u never waited in the bulk-IN FIFO: %s", tag,
           queued < 0 ? strerror(-queued) : "not within 5 s");
    return 0;
  }
  if (ioctl(g_fd, USBTMC_IOCTL_ABORT_BULK_IN) < 0) {
    detail("ABORT_BULK_IN of tag %u: %s", tag, strerror(errno));
    return 0;
  }
  n = query("*IDN?\n", a, sizeof a);
  if (n <= 0) {
    detail("*IDN? after the abort failed: %s", n < 0 ? strerror(-n) : "empty");
    return 0;
  }
  if (strchr(a, ';')) {
    detail("the aborted answer came after all: %.200s", a);
    return 0;
  }
  a[n - 1] = 0;
  detail("tag %u aborted, then answer \"%s\"", tag, a);
  return 1;
}

/* ABORT_BULK_IN names the last read's tag; on an idle device it passes. */
static int case_abort_idle(void) {
  if (ioctl(g_fd, USBTMC_IOCTL_ABORT_BULK_IN) < 0) {
    detail("ABORT_BULK_IN idle: %s", strerror(errno));
    return 0;
  }
  if (!check_idn()) return 0;
  then("idle abort passed");
  return 1;
}

struct test_case {
  const char* name;
  int (*run)(void);
};
static const struct test_case cases[] = {
    {"power_on", case_power_on},
    {"own_queue", case_own_queue},
    {"idn", case_idn},
    {"caps", case_caps},
    {"stb", case_stb},
    {"clear", case_clear},
    {"clear_pending", case_clear_pending},
    {"clear_stale", case_clear_stale},
    {"ren", case_ren},
    {"trigger", case_trigger},
    {"pulse", case_pulse},
    {"srq", case_srq},
    {"abort", case_abort},
    {"abort_idle", case_abort_idle},
    {"abort_out", case_abort_out},
    {"abort_block", case_abort_block},
    {"clear_oversize", case_clear_oversize},
};

static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static void bench(int count) {
  double* t = calloc((size_t)count, sizeof *t);
  char a[1024];
  int good = 0;
  for (int i = 0; i < count; i++) {
    double t0 = now_us();
    if (query("*IDN?\n", a, sizeof a) > 0) t[good++] = now_us() - t0;
  }
  if (good == 0) {
    printf("BENCH %d idn_rtt_us none\n", g_round);
    free(t);
    return;
  }
  qsort(t, (size_t)good, sizeof *t, cmp_double);
  printf("BENCH %d idn_rtt_us median=%.0f min=%.0f max=%.0f n=%d\n", g_round, t[good / 2], t[0],
         t[good - 1], good);
  free(t);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s ROUND CASE[,CASE...] [BENCH_COUNT]\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  g_round = atoi(argv[1]);
  for (int i = 0; i < 300 && g_fd < 0; i++) { /* up to 30 s for the device node */
    g_fd = open("/dev/usbtmc0", O_RDWR);
    if (g_fd < 0) usleep(100000);
  }
  if (g_fd < 0) {
    printf("CASE %d open FAIL /dev/usbtmc0: %s\n", g_round, strerror(errno));
    printf("CASES DONE %d 1\n", g_round);
    return 1;
  }
  char* list = strdup(argv[2]);
  for (char* name = strtok(list, ","); name; name = strtok(NULL, ",")) {
    const struct test_case* c = NULL;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
      if (!strcmp(cases[i].name, name)) c = &cases[i];
    g_detail[0] = 0;
    int ok = c ? c->run() : (detail("unknown case"), 0);
    if (!ok) g_failures++;
    printf("CASE %d %s %s %s\n", g_round, name, ok ? "PASS" : "FAIL", g_detail);
  }
  free(list);
  if (argc > 3 && atoi(argv[3]) > 0) bench(atoi(argv[3]));
  close(g_fd);
  printf("CASES DONE %d %d\n", g_round, g_failures);
  return g_failures ? 1 : 0;
}
