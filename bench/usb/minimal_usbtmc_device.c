/* minimal_usbtmc_device.c - the yardstick of the USB round-trip benchmark:
 * the least a USBTMC-USB488 device can be over usbredir. It connects to the
 * unix socket on which a virtual machine's usb-redir device listens, plays
 * the device-owning side of usbredir with libusbredirparser, and answers
 * every DEV_DEP_MSG_OUT that ends a message at once with a fixed
 * identification, so that a round trip measured against it is the host's
 * and qemu's share alone. Full speed like the instrument (EP0 8, bulk 64).
 *
 *   minimal_usbtmc_device SOCKET
 *
 * It runs until the peer closes the socket. Sources: USB 2.0 chapter 9
 * (descriptors, standard requests), USBTMC 1.0 and USB488 1.0 (bulk
 * headers, GET_CAPABILITIES, READ_STATUS_BYTE), the usbredir protocol.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

/* Emulates a small USB instrument for a virtual machine by answering usbredir packets over a unix
   socket. The main function connects, registers the callbacks and runs a poll loop; usbredirparser
   decodes what arrives and calls them, and their replies are queued in the parser until the loop
   writes them out. A query completes in serve_in once three things have come together in the
   global state: a finished message, a request for the answer and a parked bulk-IN packet.
   Everything runs on one thread, so that state needs no locking. */
#define EP_IN 0x81
#define EP_OUT 0x02
#define EP_INTR 0x83
/* Maps an endpoint address to its slot in usbredir's 32-entry tables: OUT endpoints take 0 to 15,
   IN endpoints 16 to 31. For example 0x81 gives 0x10 | 1 = 17, and 0x02 stays 2. */
#define EP_INDEX(ep) ((((ep)&0x80) >> 3) | ((ep)&0x0F))

static const char kIdn[] = "Minimal,USBTMC,0,1.0\n";

static const uint8_t kDevice[18] = {18,   1,    0x00, 0x02, 0,    0, 0, 8, 0xF0,
                                    0xFF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
/* on_control copies this with a literal 39, so the array size and the literals there have to
   change together. */
static const uint8_t kConfiguration[39] = {
    9,     2, 39, 0, 1, 1, 0, 0xC0,   50, 9,  4, 0, 0, 3, 0xFE,    3, 1, 0, 7, 5,
    EP_IN, 2, 64, 0, 0, 7, 5, EP_OUT, 2,  64, 0, 0, 7, 5, EP_INTR, 3, 8, 0, 1,
};

static int g_fd = -1;
static struct usbredirparser* g_parser;
/* The bulk-IN packets parked until there is an answer, and the answer. */
static uint64_t g_parked[32];
/* Number of ids in g_parked, oldest first; on_bulk keeps it from passing 32. */
static uint32_t g_parkedCount;
static uint8_t g_answer[64];
static uint32_t g_answerLength;
static uint8_t g_requestTag;
/* Both must be set before an answer goes out, and serve_in clears both with each answer, so one
   message yields one answer. */
static int g_requested, g_messageDone;
static int g_interruptOn;
static uint8_t g_notification[2];
/* Set while a status notification waits for the host to start interrupt reception. */
static int g_notificationOwed;

/* The parser takes 0 as "nothing now, try later" and -1 as a broken connection. End of file is
   therefore turned into -1, which is what ends the loop in main when the peer closes. */
static int on_read(void* priv, uint8_t* data, int count) {
  (void)priv;
  ssize_t r = read(g_fd, data, (size_t)count);
  if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  return r == 0 ? -1 : (int)r;
}

static int on_write(void* priv, uint8_t* data, int count) {
  (void)priv;
  /* MSG_NOSIGNAL makes a closed peer show up as an error return instead of a SIGPIPE that would
     kill the process. */
  ssize_t r = send(g_fd, data, (size_t)count, MSG_NOSIGNAL);
  if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -1;
  return (int)r;
}

static void on_log(void* priv, int level, const char* msg) {
  (void)priv;
  if (level <= usbredirparser_error) fprintf(stderr, "minimal device: %s\n", msg);
}

/* Runs when the peer's hello has arrived. The interface and endpoint tables go out before the
   device connect, because the peer needs them in place when the device appears. */
static void on_hello(void* priv, struct usb_redir_hello_header* h) {
  (void)priv;
  (void)h;
  struct usb_redir_interface_info_header ii;
  memset(&ii, 0, sizeof ii);
  ii.interface_count = 1;
  ii.interface_class[0] = 0xFE;
  ii.interface_subclass[0] = 3;
  ii.interface_protocol[0] = 1;
  usbredirparser_send_interface_info(g_parser, &ii);
  struct usb_redir_ep_info_header ei;
  memset(&ei, 0, sizeof ei);
  /* Slots not filled in below stay marked as absent endpoints. */
  memset(ei.type, usb_redir_type_invalid, sizeof ei.type);
  ei.type[EP_INDEX(0x00)] = ei.type[EP_INDEX(0x80)] = usb_redir_type_control;
  ei.max_packet_size[EP_INDEX(0x00)] = ei.max_packet_size[EP_INDEX(0x80)] = 8;
  ei.type[EP_INDEX(EP_IN)] = ei.type[EP_INDEX(EP_OUT)] = usb_redir_type_bulk;
  ei.max_packet_size[EP_INDEX(EP_IN)] = ei.max_packet_size[EP_INDEX(EP_OUT)] = 64;
  ei.type[EP_INDEX(EP_INTR)] = usb_redir_type_interrupt;
  ei.max_packet_size[EP_INDEX(EP_INTR)] = 8;
  ei.interval[EP_INDEX(EP_INTR)] = 1;
  usbredirparser_send_ep_info(g_parser, &ei);
  struct usb_redir_device_connect_header dc;
  memset(&dc, 0, sizeof dc);
  dc.speed = usb_redir_speed_full;
  dc.vendor_id = 0xFFF0;
  dc.product_id = 0x0001;
  dc.device_version_bcd = 0x0100;
  usbredirparser_send_device_connect(g_parser, &dc);
}

static void send_notification(void) {
  struct usb_redir_interrupt_packet_header h = {EP_INTR, usb_redir_success, 2};
  usbredirparser_send_interrupt_packet(g_parser, 0, &h, g_notification, 2);
  g_notificationOwed = 0;
}

/* Answers parked bulk-IN packets while there is an answer to give. */
static void serve_in(void) {
  /* The message, the request and the IN packet may arrive in different orders, so the condition is
     tested after each bulk packet. Since both flags are cleared below, further parked packets wait
     for the next query. */
  while (g_parkedCount > 0 && g_requested && g_messageDone) {
    uint8_t t[12 + 64];
    uint32_t n = g_answerLength;
    memset(t, 0, 12);
    t[0] = 2;
    t[1] = g_requestTag;
    t[2] = (uint8_t)~g_requestTag;
    /* One byte is enough for the length because g_answer holds at most 64 bytes; the upper length
       bytes stay 0 from the memset. */
    t[4] = (uint8_t)n;
    t[8] = 1; /* EOM */
    memcpy(t + 12, g_answer, n);
    /* Rounds header plus data up to a multiple of 4: the 21-byte answer gives (12 + 21 + 3) & ~3 =
       36, so 3 zero bytes follow it. At 36 bytes the packet is shorter than the 64-byte maximum,
       which also ends the transfer. */
    uint32_t total = (12 + n + 3) & ~3u;
    memset(t + 12 + n, 0, total - 12 - n);
    struct usb_redir_bulk_packet_header h;
    memset(&h, 0, sizeof h);
    h.endpoint = EP_IN;
    h.status = usb_redir_success;
    h.length = (uint16_t)total;
    usbredirparser_send_bulk_packet(g_parser, g_parked[0], &h, t, (int)total);
    memmove(g_parked, g_parked + 1, (g_parkedCount - 1) * sizeof g_parked[0]);
    g_parkedCount--;
    g_requested = g_messageDone = 0;
  }
}

/* Each branch that knows the request fills out and sets n; anything else leaves n at -1 and is
   stalled. The reply carries the request's id and a copy of its header, so the peer can match it. */
static void on_control(void* priv, uint64_t id, struct usb_redir_control_packet_header* h,
                       uint8_t* data, int len) {
  (void)priv;
  (void)len;
  uint8_t out[256];
  int n = -1; /* -1: STALL; otherwise the IN data length (0 for OUT) */
  memset(out, 0, sizeof out);
  if (h->requesttype == 0x80 && h->request == 6) {
    /* The high byte of value is the descriptor type and the low byte its index. An unsupported
       type or index falls through with n still -1. */
    int kind = h->value >> 8, index = h->value & 0xFF;
    if (kind == 1) {
      memcpy(out, kDevice, 18);
      n = 18;
    }
    if (kind == 2 && index == 0) {
      memcpy(out, kConfiguration, 39);
      n = 39;
    }
    if (kind == 3 && index == 0) {
      out[0] = 4;
      out[1] = 3;
      out[2] = 0x09;
      out[3] = 0x04;
      n = 4;
    }
  } else if (h->requesttype == 0x80 && h->request == 0) {
    out[0] = 1;
    n = 2;
  } else if ((h->requesttype & 0x7F) <= 2 && (h->request == 1 || h->request == 3)) {
    n = 0;                                                /* CLEAR_FEATURE / SET_FEATURE */
  } else if (h->requesttype == 0xA1 && h->request == 7) { /* GET_CAPABILITIES */
    out[0] = 1;
    out[3] = 1;
    out[13] = 1;
    out[14] = 0x06;
    out[15] = 0x0F;
    n = 24;
  } else if (h->requesttype == 0xA1 && h->request == 5) { /* INITIATE_CLEAR */
    /* Drops a half-finished query, so that an old message cannot be paired with a request made
       after the clear. */
    g_requested = g_messageDone = 0;
    out[0] = 1;
    n = 1;
  } else if (h->requesttype == 0xA1 && h->request == 6) { /* CHECK_CLEAR_STATUS */
    out[0] = 1;
    n = 2;
  } else if (h->requesttype == 0xA1 && h->request == 128) { /* READ_STATUS_BYTE */
    uint8_t tag = (uint8_t)(h->value & 0x7F);
    out[0] = 1;
    out[1] = tag;
    n = 3;
    /* The status byte itself travels on the interrupt endpoint, labelled with the request's tag:
       tag 2 gives 0x82. The control reply only confirms the tag. */
    g_notification[0] = (uint8_t)(0x80 | tag);
    g_notification[1] = 0;
    g_notificationOwed = 1;
  } else if (h->requesttype == 0xA1 && h->request >= 160 && h->request <= 162) {
    out[0] = 1;
    n = 1;
  }
  struct usb_redir_control_packet_header r = *h;
  if (n < 0) {
    r.status = usb_redir_stall;
    r.length = 0;
    usbredirparser_send_control_packet(g_parser, id, &r, NULL, 0);
  } else if (h->requesttype & 0x80) {
    /* The host may ask for less than there is, for instance just the first 9 of the 39
       configuration bytes, and must not get more than it asked for. */
    if (n > h->length) n = h->length;
    r.status = usb_redir_success;
    r.length = (uint16_t)n;
    usbredirparser_send_control_packet(g_parser, id, &r, n ? out : NULL, n);
  } else {
    r.status = usb_redir_success;
    usbredirparser_send_control_packet(g_parser, id, &r, NULL, 0);
  }
  /* Sent after the control reply; if interrupt reception is off, the notification stays owed until
     on_start_interrupt. */
  if (g_notificationOwed && g_interruptOn) send_notification();
  /* The parser hands the data buffer over to the callback, which has to release it. */
  if (data) usbredirparser_free_packet_data(g_parser, data);
}

static void on_bulk(void* priv, uint64_t id, struct usb_redir_bulk_packet_header* h, uint8_t* data,
                    int len) {
  (void)priv;
  if (h->endpoint == EP_OUT) {
    /* Whole headers only: Linux sends each short message in one packet. */
    if (len >= 12 && data[0] == 1 && (data[8] & 1)) g_messageDone = 1;
    if (len >= 12 && data[0] == 2) {
      g_requested = 1;
      g_requestTag = data[1];
    }
    /* Completes the OUT packet before serve_in runs, so the host sees its write finished ahead of
       the answer. */
    struct usb_redir_bulk_packet_header r = *h;
    r.status = usb_redir_success;
    usbredirparser_send_bulk_packet(g_parser, id, &r, NULL, 0);
  } else if (h->endpoint == EP_IN && g_parkedCount < 32) {
    /* No reply yet: the id is kept so that serve_in can complete this packet later. */
    g_parked[g_parkedCount++] = id;
  } else {
    struct usb_redir_bulk_packet_header r = *h;
    r.status = usb_redir_stall;
    r.length = r.length_high = 0;
    usbredirparser_send_bulk_packet(g_parser, id, &r, NULL, 0);
  }
  serve_in();
  if (data) usbredirparser_free_packet_data(g_parser, data);
}

/* An id that is no longer parked has already been answered, so nothing is sent for it. Otherwise
   the packet is completed as cancelled and the later ids move down, which keeps their order. */
static void on_cancel(void* priv, uint64_t id) {
  (void)priv;
  for (uint32_t i = 0; i < g_parkedCount; i++) {
    if (g_parked[i] != id) continue;
    struct usb_redir_bulk_packet_header r;
    memset(&r, 0, sizeof r);
    r.endpoint = EP_IN;
    r.status = usb_redir_cancelled;
    usbredirparser_send_bulk_packet(g_parser, id, &r, NULL, 0);
    memmove(g_parked + i, g_parked + i + 1, (g_parkedCount - i - 1) * sizeof g_parked[0]);
    g_parkedCount--;
    return;
  }
}

static void on_set_configuration(void* priv, uint64_t id,
                                 struct usb_redir_set_configuration_header* h) {
  (void)priv;
  struct usb_redir_configuration_status_header s = {usb_redir_success, h->configuration};
  usbredirparser_send_configuration_status(g_parser, id, &s);
}

static void on_get_configuration(void* priv, uint64_t id) {
  (void)priv;
  struct usb_redir_configuration_status_header s = {usb_redir_success, 1};
  usbredirparser_send_configuration_status(g_parser, id, &s);
}

static void on_set_alt(void* priv, uint64_t id, struct usb_redir_set_alt_setting_header* h) {
  (void)priv;
  /* Only alternate setting 0 exists; any other is refused, and 0 is reported as the current one. */
  struct usb_redir_alt_setting_status_header s = {h->alt == 0 ? usb_redir_success : usb_redir_stall,
                                                  h->interface, 0};
  usbredirparser_send_alt_setting_status(g_parser, id, &s);
}

static void on_get_alt(void* priv, uint64_t id, struct usb_redir_get_alt_setting_header* h) {
  (void)priv;
  struct usb_redir_alt_setting_status_header s = {usb_redir_success, h->interface, 0};
  usbredirparser_send_alt_setting_status(g_parser, id, &s);
}

static void on_start_interrupt(void* priv, uint64_t id,
                               struct usb_redir_start_interrupt_receiving_header* h) {
  (void)priv;
  struct usb_redir_interrupt_receiving_status_header s = {usb_redir_success, h->endpoint};
  usbredirparser_send_interrupt_receiving_status(g_parser, id, &s);
  g_interruptOn = 1;
  /* Delivers a status byte requested before the host was listening, after the status reply that
     confirms reception. */
  if (g_notificationOwed) send_notification();
}

static void on_stop_interrupt(void* priv, uint64_t id,
                              struct usb_redir_stop_interrupt_receiving_header* h) {
  (void)priv;
  struct usb_redir_interrupt_receiving_status_header s = {usb_redir_success, h->endpoint};
  usbredirparser_send_interrupt_receiving_status(g_parser, id, &s);
  g_interruptOn = 0;
}

static void on_reset(void* priv) {
  (void)priv;
  g_requested = g_messageDone = 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  memcpy(g_answer, kIdn, sizeof kIdn - 1);
  g_answerLength = sizeof kIdn - 1;
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", argv[1]);
  /* Up to 200 tries 50 ms apart, about 10 s of waiting, with a fresh socket for each try. */
  for (int i = 0; i < 200 && g_fd < 0; i++) { /* qemu may not listen yet */
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, (struct sockaddr*)&a, sizeof a) == 0) {
      g_fd = s;
    } else {
      close(s);
      usleep(50000);
    }
  }
  if (g_fd < 0) {
    perror("connect");
    return 1;
  }
  /* The parser reads until nothing is left; on a blocking socket on_read would hang there instead
     of returning 0. */
  fcntl(g_fd, F_SETFL, fcntl(g_fd, F_GETFL) | O_NONBLOCK);
  g_parser = usbredirparser_create();
  g_parser->log_func = on_log;
  g_parser->read_func = on_read;
  g_parser->write_func = on_write;
  g_parser->hello_func = on_hello;
  g_parser->reset_func = on_reset;
  g_parser->control_packet_func = on_control;
  g_parser->bulk_packet_func = on_bulk;
  g_parser->cancel_data_packet_func = on_cancel;
  g_parser->set_configuration_func = on_set_configuration;
  g_parser->get_configuration_func = on_get_configuration;
  g_parser->set_alt_setting_func = on_set_alt;
  g_parser->get_alt_setting_func = on_get_alt;
  g_parser->start_interrupt_receiving_func = on_start_interrupt;
  g_parser->stop_interrupt_receiving_func = on_stop_interrupt;
  uint32_t caps[USB_REDIR_CAPS_SIZE] = {0};
  usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
  usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
  char version[] = "minimal usbtmc device";
  /* The flag selects the side that owns the device. The callbacks are set before this call, and
     the hello it queues is sent by the loop below. */
  usbredirparser_init(g_parser, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
  for (;;) {
    struct pollfd p = {g_fd, POLLIN, 0};
    /* POLLOUT is asked for only with output pending; an idle socket is nearly always writable and
       the loop would spin. */
    if (usbredirparser_has_data_to_write(g_parser)) p.events |= POLLOUT;
    /* After an interrupted poll revents is still 0 from the initializer, so no read is attempted. */
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) &&
        usbredirparser_do_read(g_parser) == usbredirparser_read_io_error) {
      break;
    }
    /* Replies queued by the callbacks during the read go out in the same pass, without another
       poll in between to lengthen the round trip. */
    if (usbredirparser_has_data_to_write(g_parser) && usbredirparser_do_write(g_parser) < 0) break;
  }
  usbredirparser_destroy(g_parser);
  close(g_fd);
  return 0;
}
