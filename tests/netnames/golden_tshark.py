#!/usr/bin/python3
"""Checks the golden NetBIOS frames with tshark's dissectors.

Each annotated hex file of the fixture directory (bytes, then "#" and a
comment) becomes the UDP payload of one Ethernet/IPv4 frame in a pcap file:
name-service packets from port 137 to port 137, the host announcement from
port 138 to the subnet's broadcast address, port 138. Then tshark must
find nothing malformed (-Y _ws.malformed prints nothing), its expert info
must hold no error, and the fields it decodes must be the ones the frames
were written to carry.

Usage: golden_tshark.py FIXTURE_DIR
Exit status 0 when every check passes, 77 when tshark is not installed (the
test is then skipped), 1 otherwise.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

OWN = '192.168.1.20'
PEER = '192.168.1.77'
BROADCAST = '192.168.1.255'

# file, source, destination, ports, and fields tshark must decode: name -> the
# start of the value. The node-status counters are written least significant
# byte first, as the instrument always has; tshark reads them in network
# order (5 shows as 0x05000000). Node-status names are filled with 0 bytes.
FRAMES = [
    ('registration_request.hex', OWN, BROADCAST, 137,
     {'nbns.id': '0x0176', 'nbns.name': 'NV3318<20>', 'nbns.addr': OWN, 'nbns.ttl': '300000'}),
    ('positive_query_response.hex', OWN, PEER, 137,
     {'nbns.id': '0x1234', 'nbns.name': 'NV3318<20>', 'nbns.addr': OWN}),
    ('negative_registration_response.hex', OWN, PEER, 137,
     {'nbns.id': '0x0abc', 'nbns.flags.rcode': '6', 'nbns.addr': OWN}),
    ('node_status_response.hex', OWN, PEER, 137,
     {'nbns.id': '0x4321', 'nbns.number_of_names': '6', 'nbns.netbios_name': 'WORKGROUP',
      'nbns.num_good_sends': str(0x05000000), 'nbns.num_good_receives': str(0x03000000)}),
    ('host_announcement.hex', OWN, BROADCAST, 138,
     {'nbdgm.dgram_id': '0x0001', 'nbdgm.dgram_len': '202', 'nbdgm.src.ip': OWN,
      'nbdgm.src.port': '138', 'browser.server': 'NV3318',
      'browser.comment': 'Varnholt NV3318', 'browser.command': '0x01'}),
]


def load(path):
    data = bytearray()
    with open(path, encoding='utf-8') as f:
        for line in f:
            data += bytes(int(token, 16) for token in line.split('#', 1)[0].split())
    return bytes(data)


def ip_bytes(text):
    return bytes(int(part) for part in text.split('.'))


def checksum(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def frame(payload, source, destination, port):
    udp_length = 8 + len(payload)
    pseudo = ip_bytes(source) + ip_bytes(destination) + struct.pack('!BBH', 0, 17, udp_length)
    udp = struct.pack('!HHHH', port, port, udp_length, 0) + payload
    udp = udp[:6] + struct.pack('!H', checksum(pseudo + udp) or 0xFFFF) + udp[8:]
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + udp_length, 1, 0, 64, 17, 0,
                         ip_bytes(source), ip_bytes(destination))
    header = header[:10] + struct.pack('!H', checksum(header)) + header[12:]
    ethernet = b'\xff' * 6 + b'\x02\x00\x00\x00\x00\x14' + b'\x08\x00'
    return ethernet + header + udp


def write_pcap(path, frames):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, data in enumerate(frames):
            f.write(struct.pack('<IIII', 1700000000 + i, 0, len(data), len(data)))
            f.write(data)


def tshark(*arguments):
    result = subprocess.run(['tshark', *arguments], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError('tshark %s failed: %s' % (' '.join(arguments), result.stderr))
    return result.stdout


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 1
    if shutil.which('tshark') is None:
        print('tshark is not installed: skipped')
        return 77
    fixtures = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, source, destination, port, fields in FRAMES:
            capture = os.path.join(work, name + '.pcap')
            write_pcap(capture, [frame(load(os.path.join(fixtures, name)), source, destination,
                                       port)])
            malformed = tshark('-r', capture, '-Y', '_ws.malformed')
            if malformed.strip():
                failures.append('%s: malformed: %s' % (name, malformed.strip()))
            expert = tshark('-r', capture, '-q', '-z', 'expert,error')
            if any(line.strip().startswith('Error') or 'Errors (' in line
                   for line in expert.splitlines()):
                failures.append('%s: expert errors:\n%s' % (name, expert))
            arguments = ['-r', capture, '-T', 'fields', '-E', 'separator=|', '-E', 'aggregator=,']
            for field in fields:
                arguments += ['-e', field]
            values = tshark(*arguments).strip().split('|')
            for (field, wanted), got in zip(fields.items(), values):
                if not any(value.startswith(wanted) for value in got.split(',')):
                    failures.append('%s: %s is %r, expected %r' % (name, field, got, wanted))
            print('%s: decoded by tshark without error' % name)
    for failure in failures:
        print('FAIL ' + failure)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
