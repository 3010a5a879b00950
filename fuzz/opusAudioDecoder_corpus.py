#!/usr/bin/env python3
# Makes the seed corpus of opusAudioDecoder_fuzzer from the committed Opus
# sample (run from the repository's top directory).
import os

d = 'fuzz/corpus/opusAudioDecoder_fuzzer'
base = 'tests/data/player/opus_sample.opus'
data = open(base, 'rb').read()
packets, at = [], 0
for line in open(base + '.sizes'):
    if line.strip():
        packets.append(data[at:at + int(line)])
        at += int(line)


def header(n, start_trim=False, end_trim=False, extension=None):
    b = bytearray([0x7F, 0xE0 | start_trim << 4 | end_trim << 3 | (extension is not None) << 2])
    while n >= 255:
        b.append(0xFF)
        n -= 255
    b.append(n)
    if start_trim:
        b += bytes([0x00, 0x64])
    if end_trim:
        b += bytes([0x00, 0x32])
    if extension is not None:
        b.append(len(extension))
        b += extension
    return bytes(b)


def unit(ps, **kw):
    return b''.join(header(len(p), **kw) + p for p in ps)


seeds = {
    'one_packet': unit([packets[1]]),
    'three_packets': unit(packets[2:5]),
    'trims_and_extension': unit(packets[5:7], start_trim=True, end_trim=True, extension=b'\xa5' * 20),
    'bad_prefix': b'\x12\x34' + packets[1],
    'cut_short': unit([packets[1]])[:-10],
    'empty_packet': unit([b'', packets[1]]),
}
os.makedirs(d, exist_ok=True)
for name, body in seeds.items():
    open(os.path.join(d, name), 'wb').write(body)
