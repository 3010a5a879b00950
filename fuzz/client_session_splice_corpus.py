#!/usr/bin/env python3
# Writes the seeds of the splice fuzzer from the ffmpeg-made renditions in
# tests/data/splice: a flags byte, then block records (kind byte, 16-bit
# little-endian length, the block). Run from the repository root.
import os, struct

def packets(name):
    d = open(os.path.join('tests/data/splice', name + '.ts'), 'rb').read()
    return [d[i:i + 188] for i in range(0, len(d), 188)]

def key_packets(ps):
    return [i for i, p in enumerate(ps)
            if ((p[1] & 0x1F) << 8 | p[2]) == 0x100 and p[1] & 0x40 and b'\x00\x00\x00\x01\x67' in p]

def record(kind, block):
    return bytes([kind]) + struct.pack('<H', len(block)) + block

def blocks(ps, start, count):
    return [b''.join(ps[i:i + 7]) for i in range(start, min(start + 7 * count, len(ps)), 7)]

def switch_seed(flags):
    r0, r1 = packets('r0'), packets('r1')
    k0, k1 = key_packets(r0), key_packets(r1)
    out = bytes([flags])
    old = blocks(r0, 0, (k0[1] // 7) + 4)
    for i, b in enumerate(old):
        out += record((1 if i == 0 else 0) | (2 if i == 3 else 0), b)
    for i, b in enumerate(blocks(r1, (k1[1] // 7) * 7, 12)):
        out += record(1 if i == 0 else 0, b)
    return out

def damaged_seed():
    r0 = packets('r0')
    b = blocks(r0, 0, 6)
    out = bytes([7])
    out += record(1, b[0][:-5])                      # not whole packets
    out += record(0, b[1][:188] + b'\x48' + b[1][189:])  # a lost sync byte
    out += record(4 | (1 << 3), b[2])                 # cut up to the audio PES
    out += record(3, b[3][:100])                      # less than a packet
    out += record(1, b'')
    return out

os.makedirs('fuzz/corpus/client_session_splice_fuzzer', exist_ok=True)
for name, data in (('adaptive_switch', switch_seed(3)), ('migration', switch_seed(6)),
                   ('damaged', damaged_seed())):
    with open(os.path.join('fuzz/corpus/client_session_splice_fuzzer', name), 'wb') as f:
        f.write(data)
