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
 * Usage: bench_vxi11_idn [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE] [-A CPU]
 *   Without -p the core port is asked of the portmapper on HOST (port 111).
 */
#include "vxi11_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

enum {
	IO_TIMEOUT_MS = 10000,
	BLOCK = 50,  /* queries per alternating block */
	WARMUP = 200
};

static const char kQuery[] = "*IDN?";

/* The four messages of one query on the wire, record marks included. */
struct wire_sizes {
	size_t write_call, write_reply, read_call, read_reply;
};

static struct wire_sizes query_sizes(size_t query_len, size_t answer_len)
{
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
static size_t vxi11_query(struct vxi11* v, char* answer, size_t capacity, double* write_us)
{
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
	int listener;
	int client;
	pid_t server;
	int cpu; /* the server's CPU, or -1 */
	unsigned char buffer[4][65536 + 128];
};

/* The server's side: answers each call with a reply of its size until the
 * peer closes. */
static void pingpong_serve(struct pingpong* p)
{
	int fd = accept(p->listener, NULL, NULL);
	if (fd < 0) return;
	no_delay(fd);
	for (;;) {
		if (read_exact(fd, p->buffer[2], p->sizes.write_call) != 0) break;
		if (write_all(fd, p->buffer[2], p->sizes.write_reply) != 0) break;
		if (read_exact(fd, p->buffer[2], p->sizes.read_call) != 0) break;
		if (write_all(fd, p->buffer[3], p->sizes.read_reply) != 0) break;
	}
	close(fd);
}

static void pingpong_open(struct pingpong* p)
{
	memset(p->buffer, 0x5a, sizeof p->buffer);
	unsigned short port = 0;
	p->listener = loopback_listen(&port);
	fflush(stdout);
	p->server = fork();
	if (p->server < 0) fail("fork");
	if (p->server == 0) {
		if (p->cpu >= 0) pin_to_cpu(p->cpu);
		pingpong_serve(p);
		_exit(0);
	}
	p->client = loopback_connect(port);
}

static void pingpong_exchange(struct pingpong* p)
{
	if (write_all(p->client, p->buffer[0], p->sizes.write_call) != 0 ||
	    read_exact(p->client, p->buffer[1], p->sizes.write_reply) != 0 ||
	    write_all(p->client, p->buffer[0], p->sizes.read_call) != 0 ||
	    read_exact(p->client, p->buffer[1], p->sizes.read_reply) != 0)
		fail("ping-pong broke");
}

static void pingpong_close(struct pingpong* p)
{
	close(p->client);
	waitpid(p->server, NULL, 0);
	close(p->listener);
}

/* ------------------------------------------------------------------------ */

static void report(const char* what, double* samples, size_t n, double* median)
{
	qsort(samples, n, sizeof *samples, compare_double);
	*median = quantile(samples, n, 0.5);
	printf("%-22s median %8.1f us   p99 %8.1f us\n", what, *median, quantile(samples, n, 0.99));
}

int main(int argc, char** argv)
{
	const char* host = "127.0.0.1";
	const char* device = "inst0";
	unsigned port = 0;
	size_t count = 5000;
	int cpu = -1;
	int opt;
	while ((opt = getopt(argc, argv, "h:p:n:d:A:")) != -1) {
		switch (opt) {
		case 'h': host = optarg; break;
		case 'p': port = (unsigned)strtoul(optarg, NULL, 10); break;
		case 'n': count = strtoul(optarg, NULL, 10); break;
		case 'd': device = optarg; break;
		case 'A': cpu = atoi(optarg); break;
		default:
			fprintf(stderr, "usage: %s [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE] [-A CPU]\n",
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
	for (size_t done = 0; done < count;) {
		size_t block = count - done < BLOCK ? count - done : BLOCK;
		for (size_t i = 0; i < block; ++i) {
			double t0 = now_us();
			if (vxi11_query(&v, answer, sizeof answer, &write_us[done + i]) != answer_len)
				fail("answer changed length");
			query_us[done + i] = now_us() - t0;
			read_us[done + i] = query_us[done + i] - write_us[done + i];
		}
		for (size_t i = 0; i < block; ++i) {
			double t0 = now_us();
			pingpong_exchange(&p);
			limit_us[done + i] = now_us() - t0;
		}
		done += block;
	}
	pingpong_close(&p);
	vxi11_close(&v);

	printf("*IDN? over VXI-11 on %s, %zu queries; answer %zu bytes: %.*s", device, count,
	       answer_len, (int)answer_len, answer);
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
	free(query_us);
	free(limit_us);
	free(write_us);
	free(read_us);
	return 0;
}
