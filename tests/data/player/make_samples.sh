#!/usr/bin/env bash
# Makes the Opus sample of the player tests and its reference with Debian's
# ffmpeg (run from this directory; the outputs are committed, since CI has
# no ffmpeg). AAC, MP3 and AC-3 come from tests/data/platform.
#   opus_sample.opus        the Opus packets of 0.5 s of a 440 Hz + 660 Hz
#                           stereo tone at 48 kHz, 20 ms each, back to back
#   opus_sample.opus.sizes  the byte size of each packet, one a line
#   opus_sample.opus.s16    libopus's 16-bit interleaved decode of them by
#                           ffmpeg (its pre-skip of 312 samples left out)
set -euo pipefail
ff="ffmpeg -hide_banner -loglevel error -y"
tone="-f lavfi -i sine=frequency=440:sample_rate=48000:duration=0.5 -f lavfi -i sine=frequency=660:sample_rate=48000:duration=0.5 -filter_complex [0][1]join=inputs=2:channel_layout=stereo"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
$ff $tone -c:a libopus -b:a 64k -frame_duration 20 "$tmp/tone.ogg"
# The packets' bytes from ffprobe's hex dump of each.
ffprobe -v error -show_packets -show_data "$tmp/tone.ogg" | python3 -c '
import re, sys
out, sizes, packet = bytearray(), [], None
for line in sys.stdin:
    if line.startswith("data="):
        packet = bytearray()
    elif packet is not None and re.match(r"[0-9a-f]{8}: ", line):
        packet += bytes.fromhex(line[10:49].replace(" ", ""))
    elif line.startswith("[/PACKET]") and packet is not None:
        out += packet
        sizes.append(len(packet))
        packet = None
open("opus_sample.opus", "wb").write(out)
open("opus_sample.opus.sizes", "w").write("".join("%d\n" % n for n in sizes))
'
$ff -c:a libopus -i "$tmp/tone.ogg" -f s16le -acodec pcm_s16le opus_sample.opus.s16
