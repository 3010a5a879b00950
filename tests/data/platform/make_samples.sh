#!/usr/bin/env bash
# Makes the small media samples of the platform tests and their references
# with Debian's ffmpeg (run from this directory; the outputs are committed,
# since CI has no ffmpeg).
#   *.h264, *.hevc      Annex B video, 24 frames of 160x96, B-frames, two GOPs
#   *.framemd5          ffmpeg's checksum of every decoded picture, output order
#   *.aac/.mp3/.ac3     0.5 s of a 440 Hz + 660 Hz stereo tone
#   *.sizes             the byte size of each of their packets, one a line
#   *.s16               ffmpeg's 16-bit interleaved decode of each
set -euo pipefail
ff="ffmpeg -hide_banner -loglevel error -y"
src="-f lavfi -i testsrc2=size=160x96:rate=25 -frames:v 24 -pix_fmt yuv420p"
$ff $src -c:v libx264 -preset fast -bf 2 -g 12 -x264-params keyint=12:min-keyint=12:scenecut=0 h264_sample.h264
$ff $src -c:v libx265 -preset fast -x265-params keyint=12:min-keyint=12:scenecut=0:bframes=2:log-level=error hevc_sample.hevc
for f in h264_sample.h264 hevc_sample.hevc; do
  $ff -i "$f" -fps_mode passthrough -f framemd5 "$f.framemd5"
done
tone="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=0.5 -filter_complex [0][1]join=inputs=2:channel_layout=stereo"
$ff $tone -c:a aac -b:a 96k -f adts aac_sample.aac
$ff $tone -ar 44100 -c:a libmp3lame -b:a 96k -write_xing 0 -id3v2_version 0 mp3_sample.mp3
$ff $tone -c:a ac3 -b:a 128k ac3_sample.ac3
for f in aac_sample.aac mp3_sample.mp3 ac3_sample.ac3; do
  $ff -i "$f" -f s16le -acodec pcm_s16le "$f.s16"
  ffprobe -v error -show_entries packet=size -of csv=p=0 "$f" > "$f.sizes"
done
# The first picture of the H.264 sample scaled to 80x48, as B, G, R, A bytes.
$ff -i h264_sample.h264 -frames:v 1 -vf scale=80:48:flags=bilinear -pix_fmt bgra -f rawvideo h264_sample.first80x48.bgra
