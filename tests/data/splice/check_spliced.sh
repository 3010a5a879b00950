#!/bin/sh
# Checks a spliced transport stream with Debian's ffprobe and ffmpeg: no
# complaint from the demuxer (continuity counters above all), video DTS and
# audio PTS strictly increasing, every change of picture size on a key
# frame, and a decode without errors. Prints what is wrong and exits 1.
# With "--refs" after the file, also writes its listings beside it
# (FILE without .ts, plus .packets.txt and .frames.txt): the references
# committed with each spliced stream.
# Usage: check_spliced.sh FILE [--refs]
set -eu
f=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad=0

ffprobe -v warning -show_entries packet=stream_index,pts,dts,flags -of csv=p=0 "$f" \
    > "$work/packets" 2> "$work/probe.log"
if [ -s "$work/probe.log" ]; then
  echo "ffprobe complains:"; cat "$work/probe.log"; bad=1
fi
# The demuxer names continuity errors only in its debug output.
if ffprobe -v debug -show_entries packet=pts -of csv=p=0 "$f" 2>&1 >/dev/null | grep "Continuity check failed"; then
  bad=1
fi
# Columns: stream_index, pts, dts, flags. Stream 0 is the video, 1 the audio.
awk -F, '
  $3 == "N/A" || $2 == "N/A" { next }
  $1 == 0 { if (nv && $3 <= lv) { print "video DTS not increasing: " lv " then " $3; bad = 1 } lv = $3; nv = 1 }
  $1 == 1 { if (na && $2 <= la) { print "audio PTS not increasing: " la " then " $2; bad = 1 } la = $2; na = 1 }
  END { exit bad }' "$work/packets" || bad=1

ffprobe -v error -select_streams v:0 -show_entries frame=key_frame,pts,width,height -of compact=p=0 "$f" \
    > "$work/frames"
awk -F'|' '
  { for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] } }
  { size = v["width"] "x" v["height"]
    if (size != last) { changes++; if (v["key_frame"] != 1) { print "size " size " starts without a key frame at pts " v["pts"]; bad = 1 } }
    last = size }
  END { if (changes < 2) { print "no change of rendition seen"; bad = 1 } exit bad }' "$work/frames" || bad=1

ffmpeg -nostdin -v error -i "$f" -f null - > "$work/decode.log" 2>&1 || bad=1
if [ -s "$work/decode.log" ]; then
  echo "ffmpeg decode errors:"; cat "$work/decode.log"; bad=1
fi

if [ "${2:-}" = "--refs" ]; then
  cp "$work/packets" "${f%.ts}.packets.txt"
  cp "$work/frames" "${f%.ts}.frames.txt"
fi
[ $bad -eq 0 ] && echo "spliced stream accepted by ffprobe and ffmpeg"
exit $bad
