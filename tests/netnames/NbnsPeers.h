// NbnsPeers.h - the other nodes of a loopback "link" for the name server's
// tests, and the steps of the kernel's manual ticks that drive them.
//
// On loopback the server binds 127.0.0.1 and broadcasts to 127.255.255.255.
// The peers bind other loopback addresses on the same two ports, chosen
// free for the test: captures on the broadcast address record what the
// server broadcasts (registrations, refreshes, releases, browse queries on
// the name port; host announcements on the datagram port), a master browser
// at 127.0.0.3 answers the server's queries for the workgroup, a conflict
// responder can refuse the server's registrations, and the test's own node
// at 127.0.0.2 sends requests and takes the server's answers. Pump() serves
// every peer socket; captures are stamped with the clock's time.
//
// Time moves only by the test's steps, and a step is taken only once the
// link is settled (Settle): the kernel's threads are parked, no wait of the
// clock is looking or due to look (NbnsTestClock::Quiet), and every
// datagram the server has sent has reached a peer (the server's count of
// datagrams sent against the peers' count of datagrams received). Each is
// waited for in real time, bounded by kNbnsHangLimitMs as a hang bound. So
// a datagram in flight is never overtaken by a step, however loaded the
// machine.
//
// Context: the test's thread (the log sink in the server's thread, under
// the peers' mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "NbnsTestClock.h"
#include "netnames/nbns.h"
#include "platform/kernel.h"
#include "platform/net.h"

constexpr uint32_t kLoopbackBroadcast = 0x7FFFFFFFu;  // 127.255.255.255
constexpr uint32_t kPeerAddress = 0x7F000002u;        // 127.0.0.2: sends requests
constexpr uint32_t kMasterAddress = 0x7F000003u;      // 127.0.0.3: the master browser

struct sCaptured {
  uint64_t at_ms = 0;  // the clock's time when received
  std::vector<uint8_t> bytes;
  plat::net::Endpoint from;
};

class NbnsPeers {
 public:
  explicit NbnsPeers(NbnsTestClock& clock) : m_clock(clock) {}
  ~NbnsPeers() { Close(); }

  // Chooses the two ports and binds the peers; false when that fails.
  bool Open();
  void Close();

  uint16_t name_port() const { return m_name_port; }
  uint16_t datagram_port() const { return m_datagram_port; }
  int peer() const { return m_peer; }  // 127.0.0.2 on the name port

  // A configuration for the server on these ports with the test clock,
  // binding 127.0.0.1, logging into Log() at `debug_level`.
  nbns_config Config(int debug_level = 1);

  // Serve every peer socket once; the number of datagrams taken.
  size_t Pump();

  // ---- the test's node (127.0.0.2) ----
  // Send a datagram to the server's name socket; false when it was not sent.
  bool SendToServer(const uint8_t* bytes, size_t length);
  // Take the next datagram the server sent to the test's node that a pump
  // has received; false when there is none (yet).
  bool TakeAnswer(std::vector<uint8_t>* bytes);

  // ---- steps ----
  // Wait (bounded in real time) until the link is settled; false when it
  // does not settle or a datagram was lost.
  bool Settle();
  // Step the ticks from deadline to deadline, settling before each step,
  // until `done` holds, at most `limit_ticks` on; false when it does not.
  bool StepUntil(const std::function<bool()>& done, plat::tick_t limit_ticks);
  // Run `call` on a kernel thread of its own, stepped until it has returned
  // within `limit_ticks`; false when it has not (it is then stepped on to
  // its end, so that its thread can be deleted).
  bool RunStepped(const std::function<void()>& call, plat::tick_t limit_ticks, const char* name);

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

 private:
  size_t Drain(int handle, std::vector<sCaptured>* into, bool answer);
  void Answer(const sCaptured& packet, bool to_master);
  // Everything the server sent since Open has reached a peer.
  bool Balanced();

  NbnsTestClock& m_clock;
  uint16_t m_name_port = 0;
  uint16_t m_datagram_port = 0;
  int m_capture_name = -1;
  int m_capture_datagram = -1;
  int m_master = -1;
  int m_peer = -1;

  uint32_t m_sent_base = 0;  // the server's count of datagrams sent at Open
  uint32_t m_received = 0;   // datagrams the peers took since Open
  size_t m_answers_read = 0;

  std::mutex m_mutex;
  std::vector<sCaptured> m_names;
  std::vector<sCaptured> m_answers;  // to the test's node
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
