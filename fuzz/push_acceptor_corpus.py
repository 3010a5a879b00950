#!/usr/bin/env python3
# Writes the seed pushes of the push acceptor fuzzer: a mode byte, then a
# datagram laid out by hand (packet header, push message, stream description
# and live blocks, optionally an RTMP output block).
import struct, os

def text(s):
    return struct.pack('<H', len(s)) + s

def push(msg_type=202, build=30334, flags=0, flags2=0, key=b'', fec_req=0, rtmp=False, cut=None):
    body = struct.pack('<I', 0x0A06) + b'feeder'.ljust(128, b'\0') + b'session'.ljust(128, b'\0')
    body += bytes([flags])
    body += struct.pack('<BIIBiii', 22, 10, 1000, fec_req, -1, -1, -1)
    body += text(b'pushed') + text(key) + struct.pack('<H', 0) + text(b'') + struct.pack('<I', 2)
    body += bytes([flags2])
    body += struct.pack('<BBIIBB', 12, 3, 20, 60, 0, ord('T'))
    body += text(b'feeder') + struct.pack('<I', 2) + bytes([8, 1, 9, 0]) + struct.pack('<I', 20000)
    msg = struct.pack('<IIIH', 0xBF4A111E, 14 + len(body), msg_type, build) + body
    info = struct.pack('<BHIIB', 1, 1000, 5000000, 1316, 0) + text(b'') + text(b'') + struct.pack('<I', 1000)
    info = bytes([len(info) + 1]) + info
    live = struct.pack('<HBIQ', 0, 0, 0, 0)
    live = bytes([len(live) + 1]) + live
    tail = info + live
    if rtmp:
        block = text(b'out') + bytes(8)
        tail += struct.pack('<H', len(block) + 2) + block
    header = bytes([0x80, 96, 1, 0]) + struct.pack('<I', 1) + struct.pack('<I', 0x12345678)
    d = header + msg + tail
    return d if cut is None else d[:cut]

seeds = {
    'accept': (0x00, push()),
    'accept_fec_limits': (0x41, push(fec_req=1)),
    'reject_full': (0x08, push()),
    'redirect': (0x0C, push()),
    'p2p_offer_old_build': (0x10, push(build=9932)),
    'bonded_p2p_only': (0x20, push(msg_type=217)),
    'multiplex_rtmp': (0x00, push(flags2=3, rtmp=True)),
    'p2p_connected': (0x00, push(flags2=4, flags=0x0C)),
    'bad_key': (0x00, push(key=b'\x01\x02')),
    'ignored': (0x00, push(flags=2)),
    'cut': (0x00, push(cut=200)),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'push_acceptor_fuzzer')
for name, (mode, d) in seeds.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(bytes([mode]) + d)
