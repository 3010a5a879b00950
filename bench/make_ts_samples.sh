#!/bin/sh
# Makes the two transport streams of bench/ts_demuxer_bench in the given
# directory (default /tmp/pelk_bench), unless they are already there:
#   ts_60s_8mbit_veryfast.ts  720p30 x264 -preset veryfast -bf 2, stereo AAC
#   ts_60s_8mbit_ultrafast.ts 720p30 x264 -preset ultrafast, mono AAC
# Needs Debian's ffmpeg; exits 2 without it. Each file is about 60 MB.
set -eu
dir=${1:-/tmp/pelk_bench}
command -v ffmpeg >/dev/null 2>&1 || { echo "make_ts_samples.sh: ffmpeg not found" >&2; exit 2; }
mkdir -p "$dir"
FF="ffmpeg -hide_banner -loglevel error -y"
VIDEO="-f lavfi -i testsrc2=size=1280x720:rate=30:duration=60"
RATE="-b:v 8M -maxrate 8M -bufsize 8M -g 60"

make() {
  out=$1
  shift
  [ -s "$dir/$out" ] && return 0
  $FF "$@" -f mpegts "$dir/$out.part"
  mv "$dir/$out.part" "$dir/$out"
}

make ts_60s_8mbit_veryfast.ts $VIDEO \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
  -c:v libx264 -preset veryfast -bf 2 $RATE -c:a aac -ac 2 -b:a 128k
make ts_60s_8mbit_ultrafast.ts $VIDEO \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
  -c:v libx264 -preset ultrafast $RATE -c:a aac -b:a 128k
