#!/usr/bin/python3
"""nbns_netns_peer.py - small NetBIOS name-service peers for the end-to-end
test of the name server (RFC 1001/1002), bound to UDP port 137 of the peer's
namespace; standard library only.

  master WORKGROUP ADDRESS   a master browser: answers every name query for
                             WORKGROUP<1D> with ADDRESS (RFC 1002 §4.2.13)
  refuse NAME                a node owning NAME: answers the first
                             registration request for NAME<20> with a
                             negative registration response, ACT_ERR
                             (RFC 1002 §4.2.6), sent to the request's sender,
                             and reports each release of NAME<20>

Each handled packet is reported on a line of standard output ("answered
QUERY from A", "refused ID from A", "released ID from A"); "ready" once the
socket is bound. Runs until it is killed.
"""
import socket
import struct
import sys

OPCODE_QUERY = 0
OPCODE_REGISTRATION = 5
OPCODE_RELEASE = 6
TYPE_NB = 0x20
CLASS_IN = 1
RCODE_ACT_ERR = 6


def encode_name(name, suffix):
    """First-level encoding (RFC 1001 §14.1) of name<suffix> as one label."""
    raw = name.upper().encode("ascii")[:15].ljust(15, b" ") + bytes([suffix])
    encoded = b"".join(bytes([0x41 + (b >> 4), 0x41 + (b & 0x0F)]) for b in raw)
    return bytes([32]) + encoded + b"\x00"


def question(packet):
    """(header fields, encoded question name, offset after QTYPE/QCLASS) or None."""
    if len(packet) < 12:
        return None
    trn_id, flags, qd, an, ns, ar = struct.unpack(">6H", packet[:12])
    if qd != 1 or len(packet) < 12 + 34 + 4 or packet[12] != 32 or packet[45] != 0:
        return None
    return dict(trn_id=trn_id, response=flags >> 15, opcode=(flags >> 11) & 0x0F, ar=ar), \
        packet[12:46], 50


def answer(trn_id, flags, name, ttl, nb_flags, address):
    rdata = struct.pack(">H", nb_flags) + socket.inet_aton(address)
    return struct.pack(">6H", trn_id, flags, 0, 1, 0, 0) + name + \
        struct.pack(">HHIH", TYPE_NB, CLASS_IN, ttl, len(rdata)) + rdata


def main():
    mode = sys.argv[1]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.bind(("0.0.0.0", 137))
    print("ready", flush=True)
    refused = False
    while True:
        packet, sender = sock.recvfrom(2048)
        parsed = question(packet)
        if parsed is None:
            continue
        header, name, after = parsed
        if header["response"]:
            continue
        if mode == "master" and header["opcode"] == OPCODE_QUERY and \
                name == encode_name(sys.argv[2], 0x1D):
            # Response, query, AA, RD; RCODE 0.
            sock.sendto(answer(header["trn_id"], 0x8500, name, 300000, 0, sys.argv[3]), sender)
            print("answered %d from %s" % (header["trn_id"], sender[0]), flush=True)
        elif mode == "refuse" and not refused and header["opcode"] == OPCODE_REGISTRATION and \
                name == encode_name(sys.argv[2], 0x20):
            # The request's additional record: NB_FLAGS and address at its end.
            nb_flags, = struct.unpack(">H", packet[-6:-4])
            address = socket.inet_ntoa(packet[-4:])
            # Response, registration, AA, RD, RA; RCODE ACT_ERR.
            flags = 0x8000 | OPCODE_REGISTRATION << 11 | 0x0580 | RCODE_ACT_ERR
            sock.sendto(answer(header["trn_id"], flags, name, 0, nb_flags, address), sender)
            refused = True
            print("refused %d from %s" % (header["trn_id"], sender[0]), flush=True)
        elif mode == "refuse" and header["opcode"] == OPCODE_RELEASE and \
                name == encode_name(sys.argv[2], 0x20):
            print("released %d from %s" % (header["trn_id"], sender[0]), flush=True)


if __name__ == "__main__":
    main()
