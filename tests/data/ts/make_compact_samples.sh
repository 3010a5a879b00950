#!/bin/sh
# Makes the transport-stream sample of the compact-form tests: H.264 and AAC
# on PIDs 21 and 22, constant mux rate (so null packets are stuffed in), with
# the programme map moved from PID 32 (the lowest ffmpeg allows) to PID 3 so
# that the compact control-byte form can carry every table as a section.
# Needs Debian's ffmpeg and python3; the tests read only the committed output.
# Run from anywhere: ./make_compact_samples.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"

$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -x264-params bframes=0:keyint=12:scenecut=0 -b:v 100k \
    -c:a aac -b:a 48k -ac 1 \
    -streamid 0:21 -streamid 1:22 -muxrate 400k -mpegts_pmt_start_pid 32 \
    -f mpegts compact_pmt32.tmp

# PMT PID 32 -> 3: the PID of its packets and the PAT's program_map_PID,
# with the PAT's CRC-32 computed again.
python3 - compact_pmt32.tmp compact_low_pids.ts <<'PY'
import sys

def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc

src, dst = sys.argv[1], sys.argv[2]
data = bytearray(open(src, 'rb').read())
assert len(data) % 188 == 0
for i in range(0, len(data), 188):
    p = memoryview(data)[i:i + 188]
    pid = ((p[1] & 0x1F) << 8) | p[2]
    if pid == 32:
        p[1] = (p[1] & 0xE0); p[2] = 3
    elif pid == 0:
        assert p[1] & 0x40 and p[3] & 0x30 == 0x10 and p[4] == 0
        s = 5
        length = ((p[s + 1] & 0x0F) << 8) | p[s + 2]
        for k in range(s + 8, s + 3 + length - 4, 4):
            if ((p[k + 2] & 0x1F) << 8 | p[k + 3]) == 32:
                p[k + 2] = (p[k + 2] & 0xE0); p[k + 3] = 3
        end = s + 3 + length
        crc = crc32_mpeg(bytes(p[s:end - 4]))
        p[end - 4:end] = crc.to_bytes(4, 'big')
open(dst, 'wb').write(data)
PY
rm -f compact_pmt32.tmp

# References: the PIDs and packet counts as ffprobe reads them.
ffprobe -v error -show_entries stream=index,id,codec_name,codec_type \
    -of compact compact_low_pids.ts | grep '^stream|' > compact_low_pids.streams.txt
ffprobe -v error -show_entries packet=stream_index,pts,size \
    -of csv=p=0 compact_low_pids.ts | sed -e '/^$/d' > compact_low_pids.packets.txt
