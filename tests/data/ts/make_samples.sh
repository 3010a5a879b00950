#!/bin/sh
# Makes the small transport-stream samples of the demuxer tests, with the
# facts ffprobe reports of them. Needs Debian's ffmpeg; the tests read only
# the committed outputs. Run from anywhere: ./make_samples.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"
X264="-c:v libx264 -preset veryfast -profile:v high -pix_fmt yuv420p -x264-params"

# H.264 with B-frames and AAC, 2 s.
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
    $X264 bframes=2:keyint=12:min-keyint=12:scenecut=0 -b:v 150k \
    -c:a aac -b:a 48k -ac 1 \
    -mpegts_start_pid 0x100 -f mpegts h264_aac.ts

# Interlaced H.264 only: odd size (cropping), 4:3 sample aspect, 30000/1001.
$FF -f lavfi -i testsrc=size=170x100:rate=30000/1001:duration=1 \
    -vf setsar=4/3 \
    $X264 interlaced=1:bframes=1:keyint=15:scenecut=0:sar=4/3 -b:v 150k \
    -mpegts_start_pid 0x100 -f mpegts h264_interlaced.ts

# Two audio tracks with languages.
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -f lavfi -i sine=frequency=660:sample_rate=44100:duration=1 \
    -map 0 -map 1 -map 2 \
    $X264 bframes=0:keyint=25 -b:v 100k \
    -c:a:0 aac -b:a:0 48k -ac:a:0 1 -c:a:1 mp2 -b:a:1 64k -ac:a:1 1 \
    -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra \
    -mpegts_start_pid 0x100 -f mpegts two_audio.ts

# A PMT change mid-stream: part A has video 0x100, AAC on 0x101 and MP2 on
# 0x102; part B keeps the video, carries MP2 on 0x101 (type change), drops
# 0x102 and adds AAC on 0x103. The parts are simply concatenated.
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=1 \
    -map 0 -map 1 -map 2 \
    $X264 bframes=0:keyint=25 -b:v 100k \
    -c:a:0 aac -b:a:0 48k -ac 1 -c:a:1 mp2 -b:a:1 64k \
    -streamid 0:0x100 -streamid 1:0x101 -streamid 2:0x102 \
    -f mpegts pmt_a.tmp
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=1 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
    -f lavfi -i sine=frequency=660:sample_rate=48000:duration=1 \
    -map 0 -map 1 -map 2 \
    $X264 bframes=0:keyint=25 -b:v 100k \
    -c:a:0 mp2 -b:a:0 64k -ac 1 -c:a:1 aac -b:a:1 48k -ac 1 \
    -streamid 0:0x100 -streamid 1:0x101 -streamid 2:0x103 \
    -output_ts_offset 10 -f mpegts pmt_b.tmp
cat pmt_a.tmp pmt_b.tmp > pmt_change.ts
rm -f pmt_a.tmp pmt_b.tmp

# Timestamps that cross the 33-bit wrap (2^33 / 90000 = 95443.7177 s).
$FF -f lavfi -i testsrc=size=160x120:rate=25:duration=2 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 \
    $X264 bframes=2:keyint=25:scenecut=0 -b:v 100k \
    -c:a aac -b:a 48k -ac 1 \
    -output_ts_offset 95441.0 -mpegts_start_pid 0x100 -f mpegts wrap.ts

# References: every packet (stream, PTS, DTS, size, flags) and the streams.
for f in h264_aac h264_interlaced two_audio pmt_change wrap; do
  ffprobe -v error -show_entries packet=stream_index,codec_type,pts,dts,size,flags \
      -of csv=p=0 $f.ts | sed -e '/^$/d' -e 's/,$//' > $f.packets.txt
  ffprobe -v error -show_entries \
      stream=index,id,codec_name,codec_type,width,height,sample_aspect_ratio,r_frame_rate,field_order,profile,level,sample_rate,channels:stream_tags=language \
      -of compact $f.ts | grep '^stream|' > $f.streams.txt
  # Video access units as length-prefixed NAL units: an MP4 remux writes
  # each start code as a 4-byte length, so its packet sizes are the sizes a
  # length-prefixing parser delivers.
  ffmpeg -hide_banner -loglevel error -y -i $f.ts -map 0:v:0 -c copy -f mp4 avcc.tmp.mp4
  ffprobe -v error -select_streams v:0 -show_entries packet=pts,dts,size,flags \
      -of csv=p=0 avcc.tmp.mp4 | sed -e '/^$/d' -e 's/,$//' > $f.avcc.txt
  rm -f avcc.tmp.mp4
done
