#!/bin/sh
# Makes the encrypted-payload references of the ready-queue tests with the
# openssl command line tool, independent of the code under test: the first
# seven packets (1316 bytes) of ../ts/compact_low_pids.ts encrypted with
# AES-128-CTR under the vector that the payload header's 5-byte seed gives:
# the seed, three zero bytes, the seed again, three zero bytes.
# Run from anywhere: ./make_ready_queue_refs.sh
set -eu
cd "$(dirname "$0")"

key=000102030405060708090a0b0c0d0e0f
dd if=../ts/compact_low_pids.ts bs=1316 count=1 status=none > ready_queue_plain.tmp
# Seeds: an ordinary one, and one whose counter runs through the zero bytes.
for seed in a1b2c3d4e5 ffffffffff; do
  iv="${seed}000000${seed}000000"
  openssl enc -aes-128-ctr -K "$key" -iv "$iv" -nosalt \
      -in ready_queue_plain.tmp -out "ready_queue_ctr_$seed.bin"
done
rm -f ready_queue_plain.tmp
