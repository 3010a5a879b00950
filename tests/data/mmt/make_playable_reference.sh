#!/bin/sh
# Writes what a player opens for the MMT test sample, made by ffmpeg from the
# same fragmented MP4s (make_mmt_sample.sh): the video as an H.264 elementary
# stream with start codes and the parameter sets in front of every key frame
# (h264_mp4toannexb), the audio as AAC with ADTS headers. pelk-cat
# --mmt --mmt-headers is checked against them. Run from anywhere; needs ffmpeg.
set -eu
cd "$(dirname "$0")"
common="-hide_banner -loglevel error -y -fflags +bitexact"
ffmpeg $common -i video.mp4 -c copy -bsf:v h264_mp4toannexb -f h264 video.annexb.h264
ffmpeg $common -i audio.mp4 -c copy -f adts audio.adts.aac
