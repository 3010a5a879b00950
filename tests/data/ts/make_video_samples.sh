#!/bin/sh
# Makes the small video samples of the HEVC and MPEG-1/2 video parser tests,
# with the facts ffprobe reports of them. Needs Debian's ffmpeg; the tests
# read only the committed outputs. Run from anywhere: ./make_video_samples.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"

# HEVC, open GOP (CRA key frames with leading pictures), parameter sets with
# every key frame, B-frames, a height that needs the conformance window
# (108 coded as 112), HRD parameters with a 200 kbit/s maximum rate.
$FF -f lavfi -i testsrc=size=192x108:rate=25:duration=2 -pix_fmt yuv420p \
    -c:v libx265 -preset fast \
    -x265-params log-level=error:info=0:open-gop=1:keyint=12:min-keyint=12:scenecut=0:bframes=3:repeat-headers=1:hrd=1:vbv-bufsize=200:vbv-maxrate=200 \
    -b:v 150k -mpegts_start_pid 0x100 -f mpegts hevc_opengop.ts

# MPEG-2 video, interlaced 720x576 (field pictures coded as frames with
# field DCT), top field first, B-frames, low bit rate, 12 frames.
$FF -f lavfi -i testsrc=size=720x576:rate=25:duration=0.48 -pix_fmt yuv420p \
    -c:v mpeg2video -flags +ilme+ildct -top 1 -g 6 -bf 2 -b:v 800k -maxrate 1000k -bufsize 1000k \
    -mpegts_start_pid 0x100 -f mpegts mpeg2_interlaced.ts

# MPEG-1 video (no MPEG-2 extensions), B-frames.
$FF -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -pix_fmt yuv420p \
    -c:v mpeg1video -g 10 -bf 2 -b:v 200k \
    -mpegts_start_pid 0x100 -f mpegts mpeg1.ts

# References: every video packet (PTS, DTS, size, flags) and the stream facts.
for f in hevc_opengop mpeg2_interlaced mpeg1; do
  ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags \
      -of csv=p=0 $f.ts | sed -e '/^$/d' -e 's/,$//' > $f.packets.txt
  ffprobe -v error -select_streams v:0 -show_entries \
      stream=codec_name,profile,level,width,height,coded_width,coded_height,sample_aspect_ratio,r_frame_rate,field_order,pix_fmt,bit_rate \
      -of compact $f.ts | grep '^stream|' > $f.streams.txt
done
# HEVC access units as length-prefixed NAL units: an MP4 remux writes each
# start code as a 4-byte length, so its sizes are what a length-prefixing
# parser delivers.
ffmpeg -hide_banner -loglevel error -y -i hevc_opengop.ts -map 0:v:0 -c copy -f mp4 hvcc.tmp.mp4
ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags \
    -of csv=p=0 hvcc.tmp.mp4 | sed -e '/^$/d' -e 's/,$//' > hevc_opengop.hvcc.txt
rm -f hvcc.tmp.mp4
# Picture types by presentation time, as the decoder sees them.
for f in hevc_opengop mpeg2_interlaced mpeg1; do
  ffprobe -v error -select_streams v:0 -show_entries frame=pts,pict_type,interlaced_frame,top_field_first \
      -of csv=p=0 $f.ts | sed -e '/^$/d' -e 's/,$//' > $f.frames.txt
done
