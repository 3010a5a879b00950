#!/bin/sh
# Makes the audio-only transport-stream samples of the audio parser tests,
# with the facts ffprobe reports of them. Needs Debian's ffmpeg; the tests
# read only the committed outputs. Run from anywhere: ./make_audio_samples.sh
set -eu
cd "$(dirname "$0")"

FF="ffmpeg -hide_banner -loglevel error -y -fflags +bitexact"

# name, sample rate, channels, encoder options
make() {
  name=$1; rate=$2; layout=$3; shift 3
  $FF -f lavfi -i "sine=frequency=440:sample_rate=$rate:duration=1" \
      -af "aformat=channel_layouts=$layout" "$@" \
      -mpegts_start_pid 0x100 -f mpegts "$name.ts"
}

make aac_stereo 48000 stereo -c:a aac -b:a 96k
make aac_51 48000 5.1 -c:a aac -b:a 192k
make ac3 48000 stereo -c:a ac3 -b:a 192k
make eac3 48000 5.1 -c:a eac3 -b:a 256k
make mp2_48k 48000 stereo -c:a mp2 -b:a 128k
make mp3_44k 44100 stereo -c:a libmp3lame -b:a 64k
make mp3_22k 22050 mono -c:a libmp3lame -b:a 32k
make opus 48000 stereo -c:a libopus -b:a 64k

# References: every audio packet (PTS, DTS, size) and the stream facts.
for f in aac_stereo aac_51 ac3 eac3 mp2_48k mp3_44k mp3_22k opus; do
  ffprobe -v error -show_entries packet=pts,dts,size \
      -of csv=p=0 $f.ts | sed -e '/^$/d' -e 's/,$//' > $f.packets.txt
  ffprobe -v error -show_entries \
      stream=index,id,codec_name,codec_type,profile,sample_rate,channels \
      -of compact $f.ts | grep '^stream|' > $f.streams.txt
done
