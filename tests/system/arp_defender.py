#!/usr/bin/python3
"""arp_defender.py - a station that owns every IPv4 link-local address
(169.254.0.0/16): each ARP probe for such an address (an ARP request with
sender address 0.0.0.0, RFC 5227 §2.1.1) is answered at once with an ARP
reply from this station's MAC that claims the probed address (RFC 3927
§2.2.1: a conflict for the prober).

Usage: arp_defender.py IFNAME
Prints "ready" once the packet socket is bound, then "defended A.B.C.D for
MAC" for each answered probe. Runs until it is killed. Standard library
only; needs CAP_NET_RAW (run as root in the test's network namespace).
"""
import socket
import struct
import sys

ETH_P_ARP = 0x0806
ARP_REQUEST = 1
ARP_REPLY = 2
LINK_LOCAL = (169, 254)


def mac_text(raw):
    return ":".join("%02x" % b for b in raw)


def main():
    ifname = sys.argv[1]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ARP))
    sock.bind((ifname, ETH_P_ARP))
    own_mac = sock.getsockname()[4][:6]
    print("ready", flush=True)
    while True:
        frame = sock.recv(2048)
        if len(frame) < 42:
            continue
        source = frame[6:12]
        htype, ptype, hlen, plen, op = struct.unpack(">HHBBH", frame[14:22])
        if (htype, ptype, hlen, plen, op) != (1, 0x0800, 6, 4, ARP_REQUEST):
            continue
        sender_mac = frame[22:28]
        sender_ip = frame[28:32]
        target_ip = frame[38:42]
        if source == own_mac or sender_ip != b"\0\0\0\0" or tuple(target_ip[:2]) != LINK_LOCAL:
            continue
        reply = (source + own_mac + struct.pack(">H", ETH_P_ARP) +
                 struct.pack(">HHBBH", 1, 0x0800, 6, 4, ARP_REPLY) +
                 own_mac + target_ip + sender_mac + b"\0\0\0\0")
        sock.send(reply.ljust(60, b"\0"))
        print("defended %s for %s" % (socket.inet_ntoa(target_ip), mac_text(sender_mac)),
              flush=True)


if __name__ == "__main__":
    main()
