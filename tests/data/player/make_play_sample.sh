#!/bin/sh
# Makes the stream of the player program's end-to-end test and of
# `scripts/demo --play`'s README picture: SMPTE colour bars at 192x108, 25
# frames a second, H.264 with a key frame every second, and a 1 kHz tone in
# AAC, 4 s; and ffmpeg's own decode of the picture at 3 s as a binary PPM
# (RGB), the reference the test compares the window with; and the same
# stream remuxed (frames copied) with each AAC frame in a PES of its own, as
# live encoders send audio, for the A/V sync test. Needs Debian's
# ffmpeg; the tests read only the committed outputs. Run from anywhere:
# ./make_play_sample.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"

$FF -f lavfi -i smptebars=size=192x108:rate=25:duration=4 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000:duration=4 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -b:v 150k \
    -c:a aac -b:a 64k -ac 1 \
    -mpegts_start_pid 0x100 -f mpegts play_sample.ts

$FF -i play_sample.ts -map 0 -c copy -pes_payload_size 0 \
    -mpegts_start_pid 0x100 -f mpegts play_sample_small_pes.ts

$FF -ss 3 -i play_sample.ts -frames:v 1 -pix_fmt rgb24 -f image2 -c:v ppm play_sample_3s.ppm
ffprobe -v error -show_entries stream=codec_name,codec_type,width,height,sample_rate,channels -of compact \
    play_sample.ts > play_sample.streams.txt
