#!/bin/sh
# Makes the audio-and-video samples of the client SDK tests (H.264 + Opus,
# HEVC + AC-3) with the facts ffprobe reports of them, and the 16-bit PCM
# that ffmpeg's libopus decoder makes of the Opus sample. Needs Debian's
# ffmpeg; the tests read only the committed outputs. Run from anywhere:
# ./make_sdk_samples.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"

# H.264 with B-frames and Opus, 1 s.
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -c:v libx264 -preset veryfast -profile:v main -pix_fmt yuv420p \
    -x264-params bframes=2:keyint=12:min-keyint=12:scenecut=0 -b:v 100k \
    -c:a libopus -b:a 48k -ac 2 \
    -mpegts_start_pid 0x100 -f mpegts h264_opus.ts

# HEVC with B-frames and AC-3, 1 s.
$FF -f lavfi -i testsrc=size=160x120:rate=30:duration=1 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=1 \
    -c:v libx265 -preset fast -pix_fmt yuv420p \
    -x265-params log-level=error:info=0:keyint=15:min-keyint=15:scenecut=0:bframes=2:repeat-headers=1 \
    -b:v 100k -c:a ac3 -b:a 96k -ac 2 \
    -mpegts_start_pid 0x100 -f mpegts hevc_ac3.ts

# References: every packet (stream, type, PTS, DTS, size, flags), the
# streams, and the video access units as length-prefixed NAL units (an MP4
# remux writes each start code as a 4-byte length).
for f in h264_opus hevc_ac3; do
  ffprobe -v error -show_entries packet=stream_index,codec_type,pts,dts,size,flags \
      -of csv=p=0 $f.ts | sed -e '/^$/d' -e 's/,$//' > $f.packets.txt
  ffprobe -v error -show_entries \
      stream=index,id,codec_name,codec_type,width,height,sample_aspect_ratio,r_frame_rate,profile,sample_rate,channels \
      -of compact $f.ts | grep '^stream|' > $f.streams.txt
  ffmpeg -hide_banner -loglevel error -y -i $f.ts -map 0:v:0 -c copy -f mp4 lp.tmp.mp4
  ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags \
      -of csv=p=0 lp.tmp.mp4 | sed -e '/^$/d' -e 's/,$//' > $f.lp.txt
  rm -f lp.tmp.mp4
done

# The Opus sample decoded by libopus through ffmpeg, 16-bit interleaved.
ffmpeg -hide_banner -loglevel error -y -c:a libopus -i opus.ts -f s16le -c:a pcm_s16le opus.s16
