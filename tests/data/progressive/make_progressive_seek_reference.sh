#!/bin/sh
# Makes the reference output of the progressive seek test: the test itself
# writes what the client read (h264_aac.ts up to byte 19740, then the file
# from the 50 % key frame on with the video continuity counters renumbered),
# and ffprobe's warnings and video packet list of it are kept beside it:
# no video packet may be reported corrupt (the audio counters are not
# renumbered, so its joined packet may be). Needs the asan build and
# Debian's ffmpeg. Run from the repository: tests/data/progressive/make_progressive_seek_reference.sh
set -eu
cd "$(dirname "$0")/../../.."
PELK_WRITE_DUMPS=1 build/asan/tests/core/client/pelk_client_capi_progressive_test \
    --gtest_filter='*recorded_stream_seek_keeps_continuity*' >/dev/null
ffprobe -v warning -select_streams v -show_entries packet=pts,dts,size,flags -of csv \
    tests/data/progressive/h264_aac.seek50.ts > tests/data/progressive/h264_aac.seek50.ffprobe.txt 2>&1
if grep -q 'Packet corrupt (stream = 0' tests/data/progressive/h264_aac.seek50.ffprobe.txt; then
  echo "ffprobe reports a corrupt video packet" >&2
  exit 1
fi
