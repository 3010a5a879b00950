#!/bin/sh
# Makes three renditions of one source for the splice tests: the same
# picture and sound at three sizes, bitrates and H.264 profiles, key frames
# aligned every second (25 frames, no scene cuts, closed GOPs, B-frames in
# all as one encoder's ladder has them), on one time line (-copyts keeps the
# source's presentation times, so the key frames of all three carry the same
# PTS), PIDs 0x100 (video) and 0x101 (AAC audio). Needs Debian's ffmpeg; the
# tests read only the committed files. Run from anywhere: ./make_renditions.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -nostdin -hide_banner -loglevel error -y -fflags +bitexact"
SRC="-f lavfi -i testsrc2=size=256x144:rate=25:duration=4 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4"
X264="-x264-params keyint=25:min-keyint=25:scenecut=0"
AUDIO="-c:a aac -b:a 32k -ac 1 -flags +bitexact"

# name size profile video-bitrate
while read -r name size profile rate; do
  $FF $SRC -map 0:v -map 1:a -s "$size" -pix_fmt yuv420p -c:v libx264 -profile:v "$profile" $X264 \
      -b:v "$rate" $AUDIO -copyts -avoid_negative_ts disabled -mpegts_start_pid 0x100 -f mpegts "$name.ts"
  # Key frames by presentation time, as ffprobe sees them.
  ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,flags -of csv=p=0 "$name.ts" \
      | sed -e '/^$/d' -e 's/,$//' > "$name.packets.txt"
  ffprobe -v error -select_streams v:0 -show_entries stream=profile,width,height -of compact "$name.ts" \
      | grep '^stream|' > "$name.streams.txt"
done <<LIST
r0 128x72 main 60k
r1 192x108 high 100k
r2 256x144 high 160k
LIST
