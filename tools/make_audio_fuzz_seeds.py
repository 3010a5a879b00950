#!/usr/bin/env python3
"""Writes the seed corpus of the audio parsers fuzzer from the audio samples
of the demuxer tests (tests/data/ts, made by ffmpeg).

Each seed is a selector byte (family, strip, alignment, short first piece)
followed by the first PES payloads of the sample's audio PID, each as a
16-bit big-endian length and its bytes.

    tools/make_audio_fuzz_seeds.py [repo root]
"""
import os
import struct
import sys

# seed name, sample, selector (bits 0-1 family: 0 AAC, 1 AC-3, 2 MPEG audio,
# 3 Opus; 4 strip; 8 aligned; 0x10 short first piece)
SEEDS = [
    ("aac", "aac_stereo", 0x04),
    ("ac3", "ac3", 0x11),
    ("eac3", "eac3", 0x01),
    ("mp2", "mp2_48k", 0x06),
    ("mp3_lsf", "mp3_22k", 0x12),
    ("opus", "opus", 0x0B),
]
MAX_PES = 4


def pes_payloads(ts):
    """The PES payloads of the first PID that carries an audio PES."""
    pid = None
    out = []
    current = None
    for at in range(0, len(ts) - 187, 188):
        p = ts[at:at + 188]
        if p[0] != 0x47 or not p[3] & 0x10:
            continue
        this = (p[1] & 0x1F) << 8 | p[2]
        start = 4 + (1 + p[4] if p[3] & 0x20 else 0)
        if start >= 188:
            continue
        payload = p[start:]
        unit_start = bool(p[1] & 0x40)
        if pid is None:
            if unit_start and payload[:3] == b"\x00\x00\x01" and (0xC0 <= payload[3] <= 0xDF or payload[3] == 0xBD):
                pid = this
            else:
                continue
        if this != pid:
            continue
        if unit_start:
            if current is not None:
                out.append(bytes(current))
                if len(out) == MAX_PES:
                    return out
            current = bytearray(payload[9 + payload[8]:])
        elif current is not None:
            current += payload
    if current is not None and len(out) < MAX_PES:
        out.append(bytes(current))
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    directory = os.path.join(root, "fuzz", "corpus", "audio_parsers_fuzzer")
    os.makedirs(directory, exist_ok=True)
    for name, sample, selector in SEEDS:
        with open(os.path.join(root, "tests", "data", "ts", sample + ".ts"), "rb") as f:
            ts = f.read()
        seed = bytes([selector])
        for pes in pes_payloads(ts):
            seed += struct.pack(">H", len(pes)) + pes
        with open(os.path.join(directory, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
