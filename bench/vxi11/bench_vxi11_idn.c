/*
 * bench_vxi11_idn.c - loopback time of a *IDN? query over VXI-11, and the
 * physical limit of the same exchange.
 *
 * The VXI-11 side is an ordinary ONC RPC client: libtirpc with the stubs that
 * rpcgen makes from vxi11_core.x. It opens one link (create_link) and times
 * N queries, each a device_write of "*IDN?" with the END flag and one
 * device_read of the whole answer (VXI-11 B.6.3, B.6.4).
 *
 * The limit is a raw TCP ping-pong on loopback between two threads of this
 * process with the same two round trips and the same message sizes as one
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
 * and device_read round trips) and the ratio of the medians. Pin it for
 * steadier figures, e.g. `taskset -c 2,3`.
 *
 * Usage: bench_vxi11_idn [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE]
 *   Without -p the core port is asked of the portmapper on HOST (port 111).
 */
#include "vxi11_core.h"

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
	FLAG_END = 0x08,           /* Device_Flags: the data ends a message */
	REASON_END = 0x04,         /* device_read reason: END seen */
	IO_TIMEOUT_MS = 10000,
	BLOCK = 50,                /* queries per alternating block */
	WARMUP = 200,
	RECORD_MARK = 4,           /* RFC 5531 section 11 */
	CALL_HEADER = 40,          /* xid..proc (24), AUTH_NONE cred and verf (8 + 8) */
	ACCEPTED_REPLY_HEADER = 24 /* xid, REPLY, MSG_ACCEPTED, verf (8), SUCCESS */
};

static const char kQuery[] = "*IDN?";

static size_t xdr_padded(size_t n) { return (n + 3u) & ~(size_t)3u; }

/* The four messages of one query on the wire, record marks included. */
struct wire_sizes {
	size_t write_call, write_reply, read_call, read_reply;
};

static struct wire_sizes query_sizes(size_t query_len, size_t answer_len)
{
	struct wire_sizes s;
	/* Device_WriteParms: lid, io_timeout, lock_timeout, flags, opaque data<> */
	s.write_call = RECORD_MARK + CALL_HEADER + 4 * 4 + 4 + xdr_padded(query_len);
	/* Device_WriteResp: error, size */
	s.write_reply = RECORD_MARK + ACCEPTED_REPLY_HEADER + 2 * 4;
	/* Device_ReadParms: lid, requestSize, io_timeout, lock_timeout, flags, termChar */
	s.read_call = RECORD_MARK + CALL_HEADER + 6 * 4;
	/* Device_ReadResp: error, reason, opaque data<> */
	s.read_reply = RECORD_MARK + ACCEPTED_REPLY_HEADER + 2 * 4 + 4 + xdr_padded(answer_len);
	return s;
}

static double now_us(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int compare_double(const void* a, const void* b)
{
	const double x = *(const double*)a, y = *(const double*)b;
	return (x > y) - (x < y);
}

/* The p-quantile (0..1) of n sorted samples, nearest rank. */
static double quantile(const double* sorted, size_t n, double p)
{
	size_t rank = (size_t)(p * (double)n + 0.5);
	if (rank < 1) rank = 1;
	if (rank > n) rank = n;
	return sorted[rank - 1];
}

static void fail(const char* what)
{
	fprintf(stderr, "bench_vxi11_idn: %s\n", what);
	exit(1);
}

/* --- the VXI-11 query --------------------------------------------------- */

struct vxi11 {
	CLIENT* client;
	Device_Link lid;
};

static void vxi11_open(struct vxi11* v, const char* host, unsigned port, const char* device)
{
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof addr);
	addr.sin_family = AF_INET;
	if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) fail("HOST must be an IPv4 address");
	if (port == 0) {
		addr.sin_port = htons(PMAPPORT);
		port = pmap_getport(&addr, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
		if (port == 0) fail("the portmapper knows no DEVICE_CORE over TCP");
	}
	addr.sin_port = htons((unsigned short)port);
	int sock = RPC_ANYSOCK;
	v->client = clnttcp_create(&addr, DEVICE_CORE, DEVICE_CORE_VERSION, &sock, 0, 0);
	if (v->client == NULL) {
		clnt_pcreateerror(host);
		exit(1);
	}
	struct timeval timeout = {IO_TIMEOUT_MS / 1000 + 5, 0};
	clnt_control(v->client, CLSET_TIMEOUT, (char*)&timeout);
	int one = 1;
	setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

	Create_LinkParms parms = {0};
	parms.device = (char*)device;
	Create_LinkResp* link = create_link_1(&parms, v->client);
	if (link == NULL) {
		clnt_perror(v->client, "create_link");
		exit(1);
	}
	if (link->error != 0) {
		fprintf(stderr, "bench_vxi11_idn: create_link %s: error %ld\n", device, (long)link->error);
		exit(1);
	}
	v->lid = link->lid;
}

/* One *IDN? query; returns the answer's length. The time of the
 * device_write round trip goes to *write_us when it is not NULL. */
static size_t vxi11_query(struct vxi11* v, char* answer, size_t capacity, double* write_us)
{
	double t0 = now_us();
	Device_WriteParms w = {0};
	w.lid = v->lid;
	w.io_timeout = IO_TIMEOUT_MS;
	w.flags = FLAG_END;
	w.data.data_len = sizeof kQuery - 1;
	w.data.data_val = (char*)kQuery;
	Device_WriteResp* wr = device_write_1(&w, v->client);
	if (wr == NULL) {
		clnt_perror(v->client, "device_write");
		exit(1);
	}
	if (wr->error != 0 || wr->size != w.data.data_len) fail("device_write failed");
	if (write_us != NULL) *write_us = now_us() - t0;

	Device_ReadParms r = {0};
	r.lid = v->lid;
	r.requestSize = (u_long)capacity;
	r.io_timeout = IO_TIMEOUT_MS;
	Device_ReadResp* rr = device_read_1(&r, v->client);
	if (rr == NULL) {
		clnt_perror(v->client, "device_read");
		exit(1);
	}
	if (rr->error != 0 || !(rr->reason & REASON_END)) fail("device_read did not end the answer");
	size_t n = rr->data.data_len;
	if (n > capacity) fail("answer longer than requested");
	memcpy(answer, rr->data.data_val, n);
	xdr_free((xdrproc_t)xdr_Device_ReadResp, (char*)rr);
	return n;
}

static void vxi11_close(struct vxi11* v)
{
	Device_Error* e = destroy_link_1(&v->lid, v->client);
	if (e == NULL || e->error != 0) fail("destroy_link failed");
	clnt_destroy(v->client);
}

/* --- the raw TCP ping-pong ---------------------------------------------- */

struct pingpong {
	struct wire_sizes sizes;
	int listener;
	int client;
	pthread_t server;
	unsigned char buffer[4][65536 + 128];
};

static int read_exact(int fd, unsigned char* buf, size_t n)
{
	while (n > 0) {
		ssize_t got = read(fd, buf, n);
		if (got <= 0) return -1;
		buf += got;
		n -= (size_t)got;
	}
	return 0;
}

static int write_all(int fd, const unsigned char* buf, size_t n)
{
	while (n > 0) {
		ssize_t put = write(fd, buf, n);
		if (put <= 0) return -1;
		buf += put;
		n -= (size_t)put;
	}
	return 0;
}

static void no_delay(int fd)
{
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/* The server's side: answers each call with a reply of its size until the
 * peer closes. */
static void* pingpong_serve(void* arg)
{
	struct pingpong* p = arg;
	int fd = accept(p->listener, NULL, NULL);
	if (fd < 0) return NULL;
	no_delay(fd);
	for (;;) {
		if (read_exact(fd, p->buffer[2], p->sizes.write_call) != 0) break;
		if (write_all(fd, p->buffer[2], p->sizes.write_reply) != 0) break;
		if (read_exact(fd, p->buffer[2], p->sizes.read_call) != 0) break;
		if (write_all(fd, p->buffer[3], p->sizes.read_reply) != 0) break;
	}
	close(fd);
	return NULL;
}

static void pingpong_open(struct pingpong* p)
{
	memset(p->buffer, 0x5a, sizeof p->buffer);
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof addr);
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	p->listener = socket(AF_INET, SOCK_STREAM, 0);
	socklen_t len = sizeof addr;
	if (p->listener < 0 || bind(p->listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
	    listen(p->listener, 1) != 0 ||
	    getsockname(p->listener, (struct sockaddr*)&addr, &len) != 0)
		fail("cannot listen on loopback");
	if (pthread_create(&p->server, NULL, pingpong_serve, p) != 0) fail("pthread_create");
	p->client = socket(AF_INET, SOCK_STREAM, 0);
	if (p->client < 0 || connect(p->client, (struct sockaddr*)&addr, sizeof addr) != 0)
		fail("cannot connect on loopback");
	no_delay(p->client);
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
	pthread_join(p->server, NULL);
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
	int opt;
	while ((opt = getopt(argc, argv, "h:p:n:d:")) != -1) {
		switch (opt) {
		case 'h': host = optarg; break;
		case 'p': port = (unsigned)strtoul(optarg, NULL, 10); break;
		case 'n': count = strtoul(optarg, NULL, 10); break;
		case 'd': device = optarg; break;
		default:
			fprintf(stderr, "usage: %s [-h HOST] [-p CORE_PORT] [-n QUERIES] [-d DEVICE]\n",
			        argv[0]);
			return 2;
		}
	}
	if (count < 10) fail("QUERIES must be at least 10");

	static char answer[65536];
	struct vxi11 v;
	vxi11_open(&v, host, port, device);
	size_t answer_len = vxi11_query(&v, answer, sizeof answer, NULL);
	for (int i = 0; i < WARMUP; ++i) vxi11_query(&v, answer, sizeof answer, NULL);

	static struct pingpong p;
	p.sizes = query_sizes(sizeof kQuery - 1, answer_len);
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
