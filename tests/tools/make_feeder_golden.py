#!/usr/bin/env python3
"""Prints the expected bytes of the push feeder's push requests, written by
the independent wire model (wire_model.py) from the message tables, as the
hex strings that feeder_push_message_test.cpp holds the feeder against.

  make_feeder_golden.py        prints one "<case> <hex>" line per case
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wire_model as wm  # noqa: E402


def request(kind, node, key, flags, fec, latency, rate, first_seq, version):
    rec = wm.defaults(wm.KINDS['push'][2])
    rec.update(application_type=0x0A06, node=node, session=b'feeder-session', flags=flags,
               stream_name=b'pushed', public_key=key, latency_mode=2, brand=b'pelk-feeder',
               version=version)
    rec['qos'] = dict(wm.qos_default(latency), fec_requested=1 if fec['enabled'] else 0)
    rec['fec'] = fec
    body = wm.encode('push', dict(type=kind), rec)
    info = wm.defaults(wm.KINDS['stream_info'][2])
    info.update(flags=9, packet_rate_16=rate, bitrate_word=rate * 1316 * 8, payload_size=1420,
                max_packet_rate=rate)
    live = wm.defaults(wm.KINDS['live_info'][2])
    live.update(flags=1, next_seq=first_seq)
    return body + wm.encode('stream_info', None, info) + wm.encode('live_info', None, live)


def main():
    version = dict(major=1, minor=9, minor_minor=3, build=20000)
    fec = dict(wm.fec_default(), enabled=1, overhead=20, block_ms=20, mode2=1, enabled_copy=0)
    cases = [
        ('single_fec', request(202, b'pelk-feeder', b'', 0, fec, 1000, 1000, 0, version)),
        ('bonded_link', request(218, b'pelk-feeder-path2', bytes(range(1, 33)), 4,
                                wm.fec_default(), 800, 500, 300, version)),
    ]
    for name, data in cases:
        print(name, data.hex())


if __name__ == '__main__':
    main()
