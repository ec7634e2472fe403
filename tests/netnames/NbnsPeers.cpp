// NbnsPeers.cpp - the loopback peers of the name server's tests (see
// NbnsPeers.h).
#include "NbnsPeers.h"

#include <cstdio>
#include <cstring>

#include "SteppedCall.h"
#include "netnames/nbns_internal.h"
#include "netnames/nbns_packet.h"

namespace net = plat::net;

namespace {

// Exactly 15 characters, a NetBIOS name without its type byte; Answer compares that many bytes.
// Each hex escape ends at the underscore or quote after it, neither being a hex digit.
constexpr char kBrowserGroup[] = "\x01\x02__MSBROWSE__\x02";

// Returns an open handle or -1; a handle whose bind fails is closed here, so the caller has
// nothing to release.
int BindUdp(uint32_t address, uint16_t port) {
  const int h = net::open(net::Transport::kUdp);
  if (h < 0) return -1;
  if (net::bind(h, net::Endpoint{address, port}) != 0) {
    net::close(h);
    return -1;
  }
  net::set_option(h, net::Option::kBroadcast, true);
  return h;
}

// A port free on every address now.
uint16_t FreePort(int* holder) {
  *holder = BindUdp(net::kAnyAddress, 0);
  // Port 0 let the system choose, so the number has to be read back. The socket stays open in
  // `holder` even when this fails, and the caller closes it.
  net::Endpoint local;
  if (*holder < 0 || net::local_endpoint(*holder, &local) != 0) return 0;
  return local.port;
}

}  // namespace

// Both probe sockets are open at the same time, so the two ports differ. Between closing the
// probes and binding the peers another process may take a port, hence up to 20 attempts with fresh
// ports.
bool NbnsPeers::Open() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int a = -1;
    int b = -1;
    m_name_port = FreePort(&a);
    m_datagram_port = FreePort(&b);
    net::close(a);
    net::close(b);
    if (m_name_port == 0 || m_datagram_port == 0) continue;
    m_capture_name = BindUdp(kLoopbackBroadcast, m_name_port);
    m_capture_datagram = BindUdp(kLoopbackBroadcast, m_datagram_port);
    m_master = BindUdp(kMasterAddress, m_name_port);
    m_peer = BindUdp(kPeerAddress, m_name_port);
    if (m_capture_name >= 0 && m_capture_datagram >= 0 && m_master >= 0 && m_peer >= 0) {
      m_clock.set_name_port(m_name_port);
      // The server's count lives in its global state and is not reset here, so the base is noted
      // and Balanced works with the difference.
      m_sent_base = nbns_state().datagrams_sent.load();
      m_received = 0;
      return true;
    }
    // Some of the four binds may have succeeded; they are released before the next attempt
    // overwrites the handles.
    Close();
  }
  return false;
}

void NbnsPeers::Close() {
  // Handles go back to -1, so the destructor can call this again after a test has closed the peers
  // itself.
  for (int* h : {&m_capture_name, &m_capture_datagram, &m_master, &m_peer}) {
    if (*h >= 0) net::close(*h);
    *h = -1;
  }
}

nbns_config NbnsPeers::Config(int debug_level) {
  // Call after Open, since the ports are 0 before it. The configuration points at the clock and
  // its log sink at this object, so both must outlive the server that uses it.
  nbns_config config;
  config.name_port = m_name_port;
  config.datagram_port = m_datagram_port;
  config.bind_address_set = true;
  config.bind_address = net::kLoopbackAddress;
  config.clock = &m_clock;
  config.debug_level = debug_level;
  config.log_sink = [this](const char* line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log += line;
  };
  return config;
}

size_t NbnsPeers::Pump() {
  // Broadcasts on the name port and packets to the master may draw a reply; announcements and
  // answers to the test's node are only recorded.
  return Drain(m_capture_name, &m_names, true) + Drain(m_master, &m_master_queries, true) +
         Drain(m_capture_datagram, &m_announcements, false) + Drain(m_peer, &m_answers, false);
}

// Reads with a zero time-out until nothing is waiting, and returns how many datagrams were taken.
size_t NbnsPeers::Drain(int handle, std::vector<sCaptured>* into, bool answer) {
  if (handle < 0) return 0;
  size_t taken = 0;
  for (;;) {
    uint8_t buffer[kNbnsPacketBytes];
    sCaptured packet;
    const long n = net::receive_from(handle, buffer, sizeof buffer, &packet.from, 0);
    if (n < 0) return taken;
    ++taken;
    // Counted whether or not the packet can be parsed, because the server counted it as sent and
    // Balanced compares the two.
    ++m_received;
    packet.at_ms = m_clock.now_ms();
    packet.bytes.assign(buffer, buffer + n);
    // Must run before the lock below: Answer takes the same mutex, which is not recursive.
    if (answer) Answer(packet, handle == m_master);
    std::lock_guard<std::mutex> lock(m_mutex);
    into->push_back(packet);
  }
}

void NbnsPeers::Answer(const sCaptured& packet, bool to_master) {
  const uint8_t* p = packet.bytes.data();
  const size_t length = packet.bytes.size();
  name_header header;
  name_request_fields fields;
  // Responses are never answered, only requests.
  if (!read_name_header(p, length, &header) || header.response) return;
  if (!read_name_request(p, length, header, false, &fields)) return;
  char name[kDecodedNameBytes];
  const int type = decode_netbios_name(p, length, fields.question_offset, name);

  bool refuse = false;
  bool master = false;
  uint8_t rcode = 0;
  uint16_t id_offset = 0;
  std::string refused_name;
  std::string group;
  {
    // The knobs are copied in one go, so the reply is built from one consistent setting and
    // without holding the mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    refuse = m_refuse;
    rcode = m_refuse_rcode;
    id_offset = m_refuse_id_offset;
    refused_name = m_refuse_name;
    master = m_master_answers;
    group = m_master_group;
  }
  uint8_t response[kNbnsPacketBytes];
  size_t response_length = 0;
  // Only a registration seen on the broadcast capture is refused; one sent straight to the master
  // gets no reply.
  if (header.opcode == kOpcodeRegistration && refuse && !to_master) {
    uint8_t encoded[kEncodedNameBytes];
    const uint8_t* answer_name = p + fields.question_offset;
    if (!refused_name.empty()) {
      encode_netbios_name(refused_name.c_str(), 0x20, encoded);
      answer_name = encoded;
    }
    const uint8_t rdata[6] = {0, 0, 127, 0, 0, 3};
    // The cast wraps the transaction ID at 16 bits: 0xFFFF with an offset of 1 becomes 0. RCODE 6
    // makes the second flag byte 0x86. The last four bytes of rdata are the master's address.
    response_length = build_name_response(
        static_cast<uint16_t>(header.trn_id + id_offset), 0xAD, static_cast<uint8_t>(0x80 | rcode),
        answer_name, kEncodedNameBytes, kTypeNb, 0, rdata, sizeof rdata, response, sizeof response);
  } else if (header.opcode == kOpcodeQuery && fields.question_type == kTypeNb && master) {
    // Holds for broadcast queries and for those sent to the master alike. A query for any other
    // name stays unanswered, as if no node owned it.
    const bool wanted =
        (type == kNameTypeMasterBrowser && netbios_names_equal(name, group.c_str())) ||
        (type == kNameTypeBrowserGroup && std::memcmp(name, kBrowserGroup, 15) == 0);
    if (!wanted) return;
    const uint8_t rdata[6] = {0, 0, 127, 0, 0, 3};
    response_length = build_name_response(header.trn_id, 0x85, 0x00, p + fields.question_offset,
                                          fields.question_name_bytes, kTypeNb, 0, rdata,
                                          sizeof rdata, response, sizeof response);
  } else if (header.opcode == kOpcodeQuery && fields.question_type == kTypeNbstat && master &&
             to_master) {
    // Reached only by a node-status query sent to the master itself, with the master switched on.
    // The entries point into the local `group`, which outlives their use.
    const node_status_entry entries[] = {{"MASTER", 0x20, 0x04},
                                         {group.c_str(), kNameTypeMasterBrowser, 0x04},
                                         {kBrowserGroup, kNameTypeBrowserGroup, 0x84}};
    uint8_t rdata[kNbnsPacketBytes];
    const size_t rdlength =
        build_node_status_rdata(entries, 3, 22, kMasterAddress, 0, 0, rdata, sizeof rdata);
    response_length = build_name_response(
        header.trn_id, 0x84, 0x00, p + fields.question_offset, fields.question_name_bytes,
        kTypeNbstat, 0, rdata, static_cast<uint16_t>(rdlength), response, sizeof response);
  }
  // No branch built a reply, so the clock must not be told to expect a datagram.
  if (response_length == 0) return;
  // Counted before it leaves: the server may read it at once.
  m_clock.SentToServer();
  net::send_to(m_master, response, response_length, packet.from, 1000);
}

void NbnsPeers::SetMaster(bool answers, const std::string& group) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_master_answers = answers;
  m_master_group = group;
}

void NbnsPeers::RefuseRegistrations(uint8_t rcode, uint16_t id_offset, const std::string& name) {
  // The four values change under one lock, so Answer cannot pair a new RCODE with an old name or
  // offset.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_refuse = rcode != 0;
  m_refuse_rcode = rcode;
  m_refuse_id_offset = id_offset;
  m_refuse_name = name;
}

// Hands out a copy of everything captured so far. The list is not cleared, so a later call returns
// the earlier packets again.
std::vector<sCaptured> NbnsPeers::NamePackets() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_names;
}

std::vector<sCaptured> NbnsPeers::Announcements() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_announcements;
}

std::vector<sCaptured> NbnsPeers::MasterQueries() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_master_queries;
}

std::string NbnsPeers::Log() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_log;
}

bool NbnsPeers::SendToServer(const uint8_t* bytes, size_t length) {
  // Announced before the send, as in Answer, so that the clock already expects the datagram when
  // the server reads it.
  m_clock.SentToServer();
  const net::Endpoint server{net::kLoopbackAddress, m_name_port};
  return net::send_to(m_peer, bytes, length, server, 1000) == static_cast<long>(length);
}

bool NbnsPeers::TakeAnswer(std::vector<uint8_t>* bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Answers stay in the list and an index marks the next unread one. Nothing is pumped here, so
  // settle or pump first.
  if (m_answers_read == m_answers.size()) return false;
  *bytes = m_answers[m_answers_read++].bytes;
  return true;
}

bool NbnsPeers::Balanced() {
  // With a base of 40 and a count now of 43, three datagrams must have been received. Anything the
  // server sends where no peer listens keeps this false, and Settle then times out.
  return nbns_state().datagrams_sent.load() - m_sent_base == m_received;
}

bool NbnsPeers::Settle() {
  // Measured in wall time because the ticks stand still while settling; the limit is in
  // milliseconds, the clock in microseconds.
  const uint64_t end = plat::wall_us() + static_cast<uint64_t>(kNbnsHangLimitMs) * 1000;
  for (;;) {
    bool moved = Pump() > 0;
    // Called even when Pump has moved something; either one means another round before the link
    // can count as quiet.
    if (m_clock.Wake()) moved = true;
    if (!moved && m_clock.Quiet() && Balanced()) {
      // A wait marks itself parked just before its kernel wait, and a
      // thread in the host's poll counts as settled: so quiet first, then
      // the kernel's threads settled, then still quiet.
      if (!plat::test_clock::settle()) return false;
      if (m_clock.Quiet() && Balanced()) break;
      continue;
    }
    if (plat::wall_us() >= end) {
      std::fprintf(stderr, "NbnsPeers: the link did not settle (quiet %d, sent %u, received %u)\n",
                   m_clock.Quiet() ? 1 : 0, nbns_state().datagrams_sent.load() - m_sent_base,
                   m_received);
      return false;
    }
    // Pauses only after an idle round; while datagrams still move, the next round follows at once.
    if (!moved) PauseBeforeLookingAgain();
  }
  // Looked at only once the link is quiet, when a datagram still on its way can no longer be
  // mistaken for a lost one.
  if (m_clock.LostDatagram()) {
    std::fprintf(stderr, "NbnsPeers: a datagram sent to the server never arrived\n");
    return false;
  }
  return true;
}

// Settles before the first look at `done`, so effects of what was already sent count without any
// step.
bool NbnsPeers::StepUntil(const std::function<bool()>& done, plat::tick_t limit_ticks) {
  const plat::tick_t start = plat::now_ticks();
  if (!Settle()) return false;
  while (!done()) {
    const plat::tick_t next = plat::test_clock::next_deadline();
    // The limit runs from the start, not from the last step: from tick 1000 with a limit of 500, a
    // deadline at 1500 is taken and one at 1501 refused. All ones means that no deadline is
    // pending.
    if (next == ~plat::tick_t{0} || next - start > limit_ticks) {
      std::fprintf(stderr, "NbnsPeers: nothing due within %llu ticks of tick %llu (next %llu)\n",
                   static_cast<unsigned long long>(limit_ticks),
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(next));
      return false;
    }
    // Goes exactly to the next deadline, so no wait is jumped over, and lets its effects play out
    // before `done` is asked again.
    if (!plat::test_clock::advance_to(next) || !Settle()) return false;
  }
  return true;
}

bool NbnsPeers::RunStepped(const std::function<void()>& call, plat::tick_t limit_ticks,
                           const char* name) {
  nvtest::SteppedCall stepped(call, name);
  const auto finished = [&stepped] { return stepped.finished(); };
  if (StepUntil(finished, limit_ticks)) return true;
  (void)StepUntil(finished, ~plat::tick_t{0});
  // A call that ended only in the second, unlimited run still counts as failed.
  return false;
}
