#!/usr/bin/python3
# dhcp_responder.py - a small DHCP server (RFC 2131, RFC 2132) for the
# network end-to-end tests, answering on one interface with a script of
# faults that a real server does not produce:
#
#   nak_malformed: every DISCOVER is answered first with malformed replies
#     (a cut message, a wrong magic cookie, an option running past the end,
#     another transaction's reply) and then with an OFFER; the first REQUEST
#     is answered with a NAK, later ones with an ACK. The first OFFER names
#     FIRST, the ones after the NAK SECOND.
#
# Usage: dhcp_responder.py IFNAME SERVER_ADDRESS FIRST SECOND LOG
# Every message seen and sent is one line of LOG (flushed), e.g.
# "DISCOVER xid=..." and "sent NAK". Runs until killed.
import socket
import struct
import sys

COOKIE = bytes([99, 130, 83, 99])


def ip(text):
    return socket.inet_aton(text)


def options(data):
    """The options of a message as {code: bytes}; stops at a malformed one."""
    out = {}
    i = 240
    while i < len(data):
        code = data[i]
        if code == 0:
            i += 1
            continue
        if code == 255 or i + 1 >= len(data):
            break
        n = data[i + 1]
        out[code] = data[i + 2:i + 2 + n]
        i += 2 + n
    return out


def reply(request, kind, yiaddr, server):
    xid = request[4:8]
    flags = request[10:12]
    chaddr = request[28:44]
    m = bytes([2, 1, 6, 0]) + xid + b"\0\0" + flags + bytes(4)
    m += ip(yiaddr) + ip(server) + bytes(4) + chaddr + bytes(64 + 128) + COOKIE
    m += bytes([53, 1, kind]) + bytes([54, 4]) + ip(server)
    if kind != 6:
        m += bytes([1, 4]) + ip("255.255.255.0")
        m += bytes([3, 4]) + ip(server)
        m += bytes([51, 4]) + struct.pack(">I", 3600)
    m += bytes([255])
    return m + bytes(max(0, 300 - len(m)))


def main():
    ifname, server, first, second, log_path = sys.argv[1:6]
    log = open(log_path, "a", buffering=1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, ifname.encode())
    s.bind(("0.0.0.0", 67))
    naked = False
    log.write("ready\n")
    while True:
        data, _ = s.recvfrom(2048)
        if len(data) < 240 or data[0] != 1 or data[236:240] != COOKIE:
            continue
        opts = options(data)
        kind = opts.get(53, b"\0")[0]
        host = opts.get(12, b"").decode("ascii", "replace")
        log.write(f"{ {1: 'DISCOVER', 3: 'REQUEST'}.get(kind, kind)} xid={data[4:8].hex()} host={host}\n")
        to = ("255.255.255.255", 68)
        address = second if naked else first
        if kind == 1:
            good = reply(data, 2, address, server)
            s.sendto(good[:200], to)                          # cut inside the fixed part
            s.sendto(good[:236] + b"\1\2\3\4" + good[240:], to)  # wrong cookie
            s.sendto(good[:240] + bytes([53, 1, 2, 15, 200]) + b"abc", to)  # option past the end
            other = bytearray(good)
            other[4] ^= 0xFF                                 # another transaction
            s.sendto(bytes(other), to)
            log.write("sent malformed\n")
            s.sendto(good, to)
            log.write(f"sent OFFER {address}\n")
        elif kind == 3:
            if not naked:
                naked = True
                s.sendto(reply(data, 6, "0.0.0.0", server), to)
                log.write("sent NAK\n")
            else:
                s.sendto(reply(data, 5, address, server), to)
                log.write(f"sent ACK {address}\n")


if __name__ == "__main__":
    main()
