#!/bin/sh
# Writes the MMT test sample: two fragmented MP4 files (H.264 video and AAC
# audio, one track each) made by ffmpeg from its test sources, and what
# ffprobe lists for them. Run from anywhere; needs ffmpeg and ffprobe.
set -eu
cd "$(dirname "$0")"
common="-hide_banner -loglevel error -y -fflags +bitexact"
ffmpeg $common -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 \
  -c:v libx264 -threads 1 -profile:v high -preset veryfast -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 \
  -pix_fmt yuv420p -flags:v +bitexact \
  -movflags frag_keyframe+empty_moov+default_base_moof video.mp4
ffmpeg $common -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 \
  -c:a aac -b:a 64k -flags:a +bitexact -frag_duration 500000 \
  -movflags empty_moov+default_base_moof audio.mp4
for f in video audio; do
  ffprobe -v error -show_entries packet=pts,dts,duration,size,flags -of csv=p=0 $f.mp4 > $f.packets.csv
  ffprobe -v error -show_entries stream=codec_name,profile,width,height,r_frame_rate,sample_rate,channels,time_base \
    -of default=noprint_wrappers=1 $f.mp4 > $f.streams.txt
done
