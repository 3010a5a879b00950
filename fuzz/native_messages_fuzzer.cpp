// Every reader of the native control messages, stream information blocks and
// push messages. The first byte picks the reader; the rest is the datagram's
// control part. What was read is written back, so the writers see whatever
// the readers let through.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/network/new_style_impl.h"
#include "core/network/wire_fields.h"

namespace {

// Output buffer of 4096 bytes that every writer shares across inputs. Nothing reads it back: only
// the writers' own accesses within it matter.
std::vector<unsigned char> g_out(4096);

// Reads message R, writes it back, then passes the header length it parsed to blocks_after, along
// with the whole input size and a start offset of 0. That length is not checked against size
// first.
template <class R>
void message(const uint8_t* data, size_t size) {
  R r(data, size);
  r.bufferize(g_out.data(), g_out.size());
  size_t at = 0;
  blocks_after(r.header.length, size, at);
}

// The parsed message is written twice, flag true and then false, so both writer forms run on the
// same fields.
template <class R>
void message_ext(const uint8_t* data, size_t size) {
  R r(data, size);
  r.bufferize(g_out.data(), g_out.size(), true);
  r.bufferize(g_out.data(), g_out.size(), false);
}

// Blocks are only read and written back; nothing after them is looked at.
template <class B>
void block(const uint8_t* data, size_t size) {
  B b(data, size);
  b.bufferize(g_out.data(), g_out.size());
}

// The same extended flag drives both reading and writing, so entries 35 and 36 between them cover
// both forms of the run.
void run(const uint8_t* data, size_t size, bool with_extended) {
  stream_info_run r;
  r.debuffer(data, size, with_extended);
  r.bufferize(g_out.data(), g_out.size(), with_extended);
}

using reader = void (*)(const uint8_t*, size_t);
// An entry is picked by the first byte modulo the 39 entries. For example, byte 41 gives 41 % 39 =
// 2, which is keepalive_reply.
const reader kReaders[] = {
    message<keepalive_message>,               // 0
    message<bonded_alt_keepalive_message>,    // 1
    message<keepalive_reply>,                 // 2
    message<disconnect_message>,              // 3
    message<seek_message>,                    // 4
    message<seek_reply>,                      // 5
    message<file_info_message>,               // 6
    message<bitrate_message>,                 // 7
    message<stop_on_drop_message>,            // 8
    message<client_limit_update>,             // 9
    message<last_packet_message>,             // 10
    message<multicast_info_message>,          // 11
    message<custom_message>,                  // 12
    message<key_exchange_message>,            // 13
    message<key_exchange_reply>,              // 14
    message<pull_message>,                    // 15
    block<progressive_download_info>,         // 16
    block<pull_message_ex>,                   // 17
    block<playback_info>,                     // 18
    message<pull_reply>,                      // 19
    block<redirect_info>,                     // 20
    block<adaptive_info>,                     // 21
    message<stream_message>,                  // 22
    block<stream_info>,                       // 23
    block<live_info>,                         // 24
    block<progressive_info>,                  // 25
    block<file_download_info>,                // 26
    block<stream_info_ex>,                    // 27
    message<add_multiplexed_stream_message>,  // 28
    block<rtmp_out_info>,                     // 29
    message<push_message>,                    // 30
    message_ext<push_reply>,                  // 31
    [](const uint8_t* d, size_t n) {          // 32
      p2p_target t(d, n);
      // The writer gets the has_extra that the reader itself found, so the input decides which
      // form is written.
      t.bufferize(g_out.data(), g_out.size(), t.has_extra);
    },
    message_ext<p2p_message>,                              // 33
    block<multicast_info>,                                 // 34
    [](const uint8_t* d, size_t n) { run(d, n, true); },   // 35
    [](const uint8_t* d, size_t n) { run(d, n, false); },  // 36
    [](const uint8_t* d, size_t n) {                       // 37
      network_send_stats s;
      // These last two kinds only go through read; nothing is written back.
      read<network_send_stats>(d, n, s);
    },
    [](const uint8_t* d, size_t n) {  // 38
      rtmp_metadata m;
      read<rtmp_metadata>(d, n, m);
    },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input has no selector byte. A single byte selects a reader and hands it an empty rest.
  if (size == 0) return 0;
  // The count comes from the array, so adding an entry changes the modulo with no other edit.
  constexpr size_t kCount = sizeof(kReaders) / sizeof(kReaders[0]);
  // The rest in a buffer of its own size, so that a sanitizer sees any read past it.
  std::vector<uint8_t> rest(data + 1, data + size);
  kReaders[data[0] % kCount](rest.data(), rest.size());
  return 0;
}
