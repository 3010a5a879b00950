#!/bin/sh
# Makes the stream of bench/av_sync_bench: 30 s of 160x90 pictures at 25 a
# second, H.264 with a key frame every second, each picture a barcode of
# its own number (20 vertical bars 8 pixels wide: white, black, the number's
# bits 0 to 11, bits 0 to 3 again inverted, black, white), and white noise
# in AAC (mono, 48 kHz), whose every 10 ms is unlike any other, so that a
# stretch of what a sink played finds its place in the stream by
# correlation. One AAC frame a PES; the benchmark remuxes it to 5 and 16.
# Needs Debian's ffmpeg; the benchmark reads only the committed output.
# Run from anywhere: ./make_av_sync_sample.sh
set -eu
cd "$(dirname "$0")"

C=8  # bar width
LUM="if(lt(X,$C),235,if(lt(X,2*$C),16,if(lt(X,14*$C),16+219*mod(floor(N/pow(2,floor(X/$C)-2)),2),\
if(lt(X,18*$C),235-219*mod(floor(N/pow(2,floor(X/$C)-14)),2),if(lt(X,19*$C),16,235)))))"
ffmpeg -hide_banner -loglevel error -y -fflags +bitexact \
    -f lavfi -i "color=c=black:size=160x90:rate=25:duration=30,format=yuv420p,geq=lum='$LUM':cb=128:cr=128" \
    -f lavfi -i "anoisesrc=color=white:amplitude=0.25:seed=7:sample_rate=48000:duration=30" \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -g 25 -b:v 100k \
    -c:a aac -b:a 40k -ac 1 -pes_payload_size 0 \
    -mpegts_start_pid 0x100 -f mpegts av_sync_sample.ts
