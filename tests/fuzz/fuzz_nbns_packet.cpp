// fuzz_nbns_packet.cpp - libFuzzer target over the NetBIOS name server's
// handling of one received datagram: the header, the packet length walk,
// name lengths and decoding at every offset, the record, request, answer
// and node-status readers, the interface-record reader, and the whole reply
// handler (construct_reply) as the server thread runs it.
//
// The server's state is set up as its thread does; the name socket is
// closed, so responses are built but not sent. Besides the sanitizers'
// checks it traps when a reader reports a field beyond the input or a
// decoded name breaks its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netnames/nbns_internal.h"
#include "netnames/nbns_packet.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// A clock that stands still: no wait of the reply handler ever runs.
class still_clock final : public nbns_clock {
 public:
  uint64_t now_ms() override { return 1700000000000ull; }
  int wait(plat::net::PollEntry*, size_t, int64_t) override { return 0; }
};

still_clock g_clock;

void SetUpServer() {
  nbns_config config;
  config.clock = &g_clock;
  config.log_sink = [](const char*) {};
  nbns_use_config(config);
  nbns_reset_state();
  nbns_server_state& s = nbns_state();
  copy_string_bounded(s.cfg_host, "NV3318", kNbnsNameChars);
  copy_string_bounded(s.cfg_workgroup, "WORKGROUP", kNbnsNameChars);
  copy_string_bounded(s.cfg_comment, "Varnholt NV3318", kNbnsCommentChars);
  nbns_setup_names(0xC0A80114, 0xFFFFFF00);
  s.sock_137 = -1;
  s.sock_138 = -1;
  s.last_from_ip = 0xC0A8014D;
  s.last_from_port = 137;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kNbnsPacketBytes) return 0;  // the server reads at most this much
  SetUpServer();

  for (size_t offset = 0; offset <= size; ++offset) {
    const size_t name_bytes = encoded_name_length(data, size, offset);
    Check(name_bytes == 0 || offset + name_bytes <= size);
    char name[kDecodedNameBytes];
    std::memset(name, 'x', sizeof name);
    decode_netbios_name(data, size, offset, name);
    Check(std::memchr(name, '\0', 31) != nullptr);
  }

  name_header header;
  if (read_name_header(data, size, &header)) {
    const size_t length = name_packet_length(data, size);
    Check(length <= size);
    resource_record record;
    if (read_resource_record(data, size, kNbnsHeaderBytes, &record)) {
      Check(record.end <= size && record.rdata_offset + record.rdlength == record.end);
    }
    name_request_fields fields;
    for (bool additional : {false, true}) {
      if (read_name_request(data, size, header, additional, &fields)) {
        Check(fields.question_offset + fields.question_name_bytes + 4 <= size);
      }
    }
    uint32_t address = 0;
    read_query_answer_address(data, size, &address);
    char group[kNameCharsOnWire + 1];
    if (read_node_status_name(data, size, kNameTypeMasterBrowser, group)) {
      Check(std::strlen(group) <= kNameCharsOnWire);
    }
  }
  uint32_t address = 0;
  uint32_t netmask = 0;
  read_interface_record(data, size, &address, &netmask);

  construct_reply(data, size);
  construct_reply(data, size);  // again, with whatever the first one recorded
  Check(name_table_live(nbns_state().names) <= kNbnsNameTableSize);
  return 0;
}
