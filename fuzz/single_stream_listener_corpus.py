#!/usr/bin/env python3
# Writes the seeds of the single-stream listener fuzzer from the push
# acceptor fuzzer's seed pushes (run push_acceptor_corpus.py first): a mode
# byte, then records (peer kind, 16-bit length, datagram). The seed pushes
# carry the brand "feeder"; the listener takes only "pelk" or none, so most
# seeds carry "pelk" instead (the message length shrinks by two bytes).
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.join(here, 'corpus', 'push_acceptor_fuzzer')
target = os.path.join(here, 'corpus', 'single_stream_listener_fuzzer')


def seed_push(name, brand=b'pelk'):
    with open(os.path.join(source, name), 'rb') as f:
        d = f.read()[1:]  # without the push acceptor fuzzer's mode byte
    old = struct.pack('<H', 6) + b'feeder'
    at = d.rfind(old)
    if at < 0 or brand is None:
        return d
    new = struct.pack('<H', len(brand)) + brand
    d = d[:at] + new + d[at + len(old):]
    length = struct.unpack_from('<I', d, 16)[0] + len(new) - len(old)
    return d[:16] + struct.pack('<I', length) + d[20:]


def record(peer, datagram):
    return bytes([peer]) + struct.pack('<H', len(datagram)) + datagram


def bad_magic():
    header = bytes([0x80, 96, 1, 0]) + struct.pack('<I', 9) + struct.pack('<I', 7)
    return header + struct.pack('<IIIH', 0x12345678, 14, 202, 30334)


accept = seed_push('accept')
keyed = seed_push('bad_key')
seeds = {
    'accept': (0x00, [record(0, accept)]),
    'foreign_brand': (0x00, [record(0, seed_push('accept', None))]),
    'identity_presented': (0x01, [record(0, accept)]),
    'identity_refused': (0x10, [record(0, accept)]),
    'second_feeder_refused': (0x00, [record(0, accept), record(2, accept)]),
    'returning_feeder': (0x00, [record(0, accept), record(1, accept)]),
    'configured_key': (0x02 | 0x08, [record(0, seed_push('accept_fec_limits'))]),
    'unusable_key_then_next': (0x04, [record(0, accept), record(2, accept)]),
    'multiplex_rtmp': (0x00, [record(0, seed_push('multiplex_rtmp'))]),
    'bonded': (0x00, [record(0, seed_push('bonded_p2p_only')), record(1, keyed)]),
    'bad_magic': (0x00, [record(0, bad_magic())]),
}
os.makedirs(target, exist_ok=True)
for name, (mode, records) in seeds.items():
    with open(os.path.join(target, name), 'wb') as f:
        f.write(bytes([mode]) + b''.join(records))
