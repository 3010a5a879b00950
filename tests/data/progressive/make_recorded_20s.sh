#!/bin/sh
# Makes the 20 s recorded stream of the progressive seek tests (H.264 with
# B-frames and a key frame every second, AAC) and ffprobe's list of its
# video packets. Needs Debian's ffmpeg; the tests read only the committed
# outputs. Run from anywhere: ./make_recorded_20s.sh
set -eu
cd "$(dirname "$0")"
ffmpeg -hide_banner -loglevel error -y -fflags +bitexact \
    -f lavfi -i testsrc=size=96x64:rate=10:duration=20 \
    -f lavfi -i sine=frequency=440:sample_rate=22050:duration=20 \
    -c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p \
    -x264-params bframes=2:keyint=10:min-keyint=10:scenecut=0 -b:v 30k \
    -c:a aac -b:a 16k -ac 1 \
    -pat_period 1 -sdt_period 10 -mpegts_start_pid 0x100 -f mpegts recorded_20s.ts
ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags \
    -of csv=p=0 recorded_20s.ts | sed -e '/^$/d' -e 's/,$//' > recorded_20s.video.txt
