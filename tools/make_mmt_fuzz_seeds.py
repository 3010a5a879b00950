#!/usr/bin/env python3
"""Writes the seed corpora of the MMTP header and MMT signalling fuzzers.

Each seed is one valid packet or message, laid out with struct from the
field tables of the MMTP header (version 01), its payload headers and the
MMT signalling messages; all fields big-endian.

    tools/make_mmt_fuzz_seeds.py [repo root]
"""
import os
import struct
import sys


def mmtp_header(counter=None, fec=0, ext=None, rap=False, ptype=0, packet_id=0x1234,
                timestamp=0x01020304, sequence=7, flow_label=0xFF, qos=(0xFF, 0xFF, 0xFF)):
    q = (qos[0] & qos[1] & qos[2]) != 0xFF
    f = flow_label != 0xFF
    b0 = 0x40 | (0x20 if counter is not None else 0) | (fec << 3) | (0x04 if ext is not None else 0)
    b0 |= (0x02 if rap else 0) | (0x01 if q else 0)
    b1 = (0x80 if f else 0) | (ptype & 0x3F)
    out = struct.pack(">BBHII", b0, b1, packet_id, timestamp, sequence)
    if counter is not None:
        out += struct.pack(">I", counter)
    qos_byte = (qos[0] & 7) << 5 | (qos[1] & 7) << 2 | (qos[2] & 7) >> 1
    out += struct.pack(">BB", qos_byte, (qos[2] & 1) << 7 | (flow_label & 0x7F))
    if ext is not None:
        out += b"Pk" + struct.pack(">H", len(ext)) + ext
    return out


def mpu_header(length, ft, timed, f_i, aggregation, frag_counter, mpu_sequence):
    b2 = ft << 4 | (0x08 if timed else 0) | f_i << 1 | (1 if aggregation else 0)
    return struct.pack(">HBBI", length, b2, frag_counter, mpu_sequence)


def mpu_timestamp_descriptor(entries):
    body = b"".join(struct.pack(">IQ", s, t) for s, t in entries)
    return struct.pack(">HB", 1, len(body)) + body


def asset(scheme, asset_id, asset_type, locations, descriptors):
    out = struct.pack(">BIB", 0, scheme, len(asset_id)) + asset_id + asset_type
    out += struct.pack(">BBB", 0xFF, 3, 0xFF) + struct.pack(">I", 90000)  # clock relation
    out += struct.pack(">B", len(locations)) + b"".join(locations)
    return out + struct.pack(">H", len(descriptors)) + descriptors


def mp_table(package_id, descriptors, assets):
    body = struct.pack(">BB", 0xFC, len(package_id)) + package_id
    body += struct.pack(">H", len(descriptors)) + descriptors
    body += struct.pack(">B", len(assets)) + b"".join(assets)
    return struct.pack(">BBH", 0x20, 1, len(body)) + body


def pa_message(tables):
    body = struct.pack(">B", len(tables))
    body += b"".join(struct.pack(">BBH", tid, 1, len(t)) for tid, t in tables)
    body += b"".join(t for _, t in tables)
    return struct.pack(">HBI", 0, 0, len(body)) + body


def seeds():
    header = {}
    du = struct.pack(">IIIH", 1, 2, 0x30, 0)
    header["mpu_counter"] = (mmtp_header(counter=9, rap=True, ptype=0, flow_label=3, qos=(1, 2, 3))
                             + mpu_header(30, 2, True, 0, False, 0, 42) + du + bytes(16))
    header["signalling_ext"] = (mmtp_header(ext=struct.pack(">I", 999), ptype=2, qos=(0, 0xFF, 0xFF))
                                + bytes([0x00, 0x00]) + struct.pack(">HBH", 0x0207, 0, 6)
                                + bytes([0x3F, 0, 0, 3, 0xE8, 1, 0x80]))
    header["repair"] = (mmtp_header(fec=2, ptype=3)
                        + struct.pack(">I", 100) + (4).to_bytes(3, "big") + (1).to_bytes(3, "big")
                        + (16).to_bytes(3, "big") + bytes(range(32)))
    header["gfd_source_tail"] = (mmtp_header(fec=1, ptype=1) + bytes([0x20]) + bytes(11)
                                 + b"file bytes" + struct.pack(">I", 0xCAFEBABE))

    signalling = {}
    video = asset(0x11, b"video", b"hvc1",
                  [bytes([0, 0x12, 0x34]), bytes([1]) + bytes(range(12))],
                  mpu_timestamp_descriptor([(100, 0x0102030405060708), (101, 0x1112131415161718)]))
    audio = asset(0x22, b"audio", b"mp4a", [bytes([7])],
                  bytes([0, 3, 0, 0, 1, 0xAA]) + mpu_timestamp_descriptor([(7, 1 << 63)]))
    descriptors = bytes([0, 2, 2, 0xAA, 0xBB, 0, 1, 0, 1, 0xCC])
    table = mp_table(b"pkg", descriptors, [video, audio])
    signalling["pa_mp_table"] = pa_message([(0x11, bytes(4)), (0x20, table)])
    signalling["mp_table"] = table
    signalling["mc_mode1"] = struct.pack(">HBHBIII", 0x0205, 0, 13, 0xFD, 0x10000, 20, 30)
    signalling["mc_mode0"] = struct.pack(">HBHBII", 0x0205, 0, 9, 0xFC, 20, 30)
    signalling["al_fec"] = struct.pack(">HBH", 0x0203, 0, 4) + bytes(4)
    return {"mmtp_header_fuzzer": header, "mmt_signalling_fuzzer": signalling}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    for fuzzer, files in seeds().items():
        directory = os.path.join(root, "fuzz", "corpus", fuzzer)
        os.makedirs(directory, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
