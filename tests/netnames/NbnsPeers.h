// NbnsPeers.h - the other nodes of a loopback "link" for the name server's
// tests.
//
// On loopback the server binds 127.0.0.1 and broadcasts to 127.255.255.255.
// The peers bind other loopback addresses on the same two ports, chosen
// free for the test: captures on the broadcast address record what the
// server broadcasts (registrations, refreshes, releases, browse queries on
// the name port; host announcements on the datagram port), a master browser
// at 127.0.0.3 answers the server's queries for the workgroup, and a
// conflict responder can refuse the server's registrations. Everything is
// served by Pump(), which the virtual clock calls in the server's thread
// whenever the server waits; captures are stamped with virtual time.
//
// Context: Pump in the waiting (server) thread; the accessors and knobs from
// the test thread (under the peers' mutex).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "FakeNbnsClock.h"
#include "netnames/nbns.h"
#include "platform/net.h"

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
constexpr uint32_t kPeerAddress = 0x7F000002u;        // 127.0.0.2: sends requests
constexpr uint32_t kMasterAddress = 0x7F000003u;      // 127.0.0.3: the master browser

struct sCaptured {
  uint64_t at_ms = 0;  // virtual time when pumped
  std::vector<uint8_t> bytes;
  plat::net::Endpoint from;
};

class NbnsPeers {
 public:
  explicit NbnsPeers(FakeNbnsClock& clock) : m_clock(clock) {}
  ~NbnsPeers() { Close(); }

  // Chooses the two ports and binds the peers; false when that fails.
  bool Open();
  void Close();

  uint16_t name_port() const { return m_name_port; }
  uint16_t datagram_port() const { return m_datagram_port; }
  int peer() const { return m_peer; }  // 127.0.0.2 on the name port, read by the test

  // A configuration for the server on these ports with the virtual clock,
  // binding 127.0.0.1, logging into Log() at `debug_level`.
  nbns_config Config(int debug_level = 1);

  // Serve every peer socket once (installed as the clock's pump by Open).
  void Pump();

  // ---- knobs ----
  // The master browser answers queries for this group <1D> (and the browser
  // group <01>) with its address, and node-status queries with `group`<1D>.
  void SetMaster(bool answers, const std::string& group = "WORKGROUP");
  // Answer the server's registration requests with a negative response:
  // RCODE `rcode`, the request's transaction ID plus `id_offset`, for
  // `name` (empty: the requested name). RCODE 0 stops refusing.
  void RefuseRegistrations(uint8_t rcode, uint16_t id_offset = 0, const std::string& name = "");

  // ---- what was seen ----
  std::vector<sCaptured> NamePackets();    // broadcasts on the name port
  std::vector<sCaptured> Announcements();  // datagrams on the datagram port
  std::vector<sCaptured> MasterQueries();  // packets sent to the master browser
  std::string Log();
  // Wait (bounded by a real-time watchdog) until `done` holds; false on time-out.
  bool WaitFor(const std::function<bool()>& done, int64_t watchdog_ms = 20000);

 private:
  void Drain(int handle, std::vector<sCaptured>* into, bool answer);
  void Answer(const sCaptured& packet, bool to_master);

  FakeNbnsClock& m_clock;
  uint16_t m_name_port = 0;
  uint16_t m_datagram_port = 0;
  int m_capture_name = -1;
  int m_capture_datagram = -1;
  int m_master = -1;
  int m_peer = -1;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<sCaptured> m_names;
  std::vector<sCaptured> m_announcements;
  std::vector<sCaptured> m_master_queries;
  std::string m_log;
  bool m_master_answers = false;
  std::string m_master_group = "WORKGROUP";
  bool m_refuse = false;
  uint8_t m_refuse_rcode = 6;
  uint16_t m_refuse_id_offset = 0;
  std::string m_refuse_name;
};
