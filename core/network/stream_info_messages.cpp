/*
 * Each message and block lists its fields once, in visit, and the wire_visitor walks that list
 * both to read received bytes and to write them, with reading() marking the steps taken only on
 * input. While reading, some fields are first seeded from an earlier, shorter field, so a block
 * cut before the later field still carries a value. stream_info_run chains the blocks by their
 * consumed sizes, and unwrap_key runs as a separate step after reading, once the protocol key is
 * known.
 */
#include "core/network/stream_info_messages.h"

#include "core/common/encryption.h"
#include "core/network/wire_fields.h"

// ---- stream information update

stream_message::stream_message() : wire_message(V2_SOURCE_UPDATE) {}

void stream_message::visit(wire_visitor& io) { io.u8(flags, "flags"); }

// ---- stream description

void stream_info::visit(wire_visitor& io) {
  if (!io.u8(flags, "flags")) return;
  if (!io.u16(packet_rate_16, "packet_rate_16")) return;
  // The 32-bit rate is seeded from the 16-bit one, so a block that ends before max_packet_rate
  // still reports the older rate.
  if (io.reading()) max_packet_rate = packet_rate_16;
  // The bitrate word and the payload size are taken together, from size 12.
  if (!io.need(8)) return;
  io.u32(bitrate_word, "bitrate_word");
  io.u32(payload_size, "payload_size");
  io.u8(stream_type, "stream_type");
  io.bytes(key, "key");
  io.bytes(iv, "iv");
  // The bitrate is derived only when the 32-bit rate was read: an all-ones bitrate_word with 50
  // packets per second of 1316 bytes gives 65800, and the cast to 64 bits keeps the product from
  // wrapping.
  if (io.u32(max_packet_rate, "max_packet_rate") && io.reading()) {
    bitrate = bitrate_word == 0xFFFFFFFFu ? static_cast<uint64_t>(max_packet_rate) * payload_size
                                          : bitrate_word;
  }
}

bool stream_info::unwrap_key(std::vector<unsigned char> const& protocol_key) {
  // Cleared first so that every failing path leaves stream_key empty.
  stream_key.clear();
  if (key.empty()) return true;
  // The copy is decrypted, so key stays wrapped even when decrypt_key fails.
  std::vector<unsigned char> unwrapped = key;
  if (!encryption::decrypt_key(unwrapped, iv, protocol_key)) return false;
  stream_key.swap(unwrapped);
  return true;
}

// ---- live, progressive, file-download and extended blocks

void live_info::visit(wire_visitor& io) {
  io.u16(value, "value");
  io.u8(flags, "flags");
  io.u32(next_seq, "next_seq");
  io.u64(value64, "value64");
}

void progressive_info::visit(wire_visitor& io) {
  io.u32(value, "value");
  io.u32(value2, "value2");
}

void file_download_info::visit(wire_visitor& io) {
  io.u64(file_size, "file_size");
  io.u32(resume_seq, "resume_seq");
  io.u32(value, "value");
}

void stream_info_ex::visit(wire_visitor& io) { io.u32(value, "value"); }

// ---- the block run

namespace {

// Reads one block at offset pos and moves pos past it; false when the block
// was not there (the run ends).
template <class B>
bool next_block(B& b, unsigned char const* bytes, size_t size, size_t& pos) {
  if (pos >= size) return false;
  const int n = b.debuffer(bytes + pos, size - pos);
  // A zero or negative count means the block was missing or cut; pos then stays where it was.
  if (n <= 0) return false;
  pos += static_cast<size_t>(n);
  return true;
}

template <class B>
bool put_block(B const& b, unsigned char* out, size_t space, size_t& pos) {
  if (pos > space) return false;
  const int n = b.bufferize(out + pos, space - pos);
  pos += static_cast<size_t>(n);
  return n > 0;
}

}  // namespace

bool stream_info_run::debuffer(unsigned char const* bytes, size_t size, bool with_extended) {
  size_t pos = 0;
  blocks_end = 0;
  if (!next_block(info, bytes, size, pos)) return false;
  // blocks_end marks the end of the last block read whole: a 30-byte description followed by a cut
  // live block returns true with blocks_end at 30.
  blocks_end = pos;
  if ((info.flags & kInfoLive) && !next_block(live, bytes, size, pos)) return true;
  blocks_end = pos;
  if ((info.flags & kInfoProgressive) && !next_block(progressive, bytes, size, pos)) return true;
  blocks_end = pos;
  if ((info.flags & kInfoFileDownload) && !next_block(file_download, bytes, size, pos)) return true;
  blocks_end = pos;
  // blocks_end is not moved past the extended block, so it covers only the description and its
  // flagged blocks.
  if (with_extended) has_extended = next_block(extended, bytes, size, pos);
  return true;
}

int stream_info_run::bufferize(unsigned char* out, size_t space, bool with_extended) const {
  size_t pos = 0;
  if (!put_block(info, out, space, pos)) return 0;
  if ((info.flags & kInfoLive) && !put_block(live, out, space, pos)) return 0;
  if ((info.flags & kInfoProgressive) && !put_block(progressive, out, space, pos)) return 0;
  if ((info.flags & kInfoFileDownload) && !put_block(file_download, out, space, pos)) return 0;
  if (with_extended && !put_block(extended, out, space, pos)) return 0;
  return static_cast<int>(pos);
}

// ---- multiplex message and RTMP output

add_multiplexed_stream_message::add_multiplexed_stream_message() : wire_message(V2_MULTIPLEX_ADD) {}

void add_multiplexed_stream_message::visit(wire_visitor& io) {
  io.text(name, "name");
  io.u32(value, "value");
  io.u8(flags, "flags");
}

void rtmp_metadata::visit(wire_visitor& io) {
  // Decided from the block's declared size before any field is read; the pad byte is only written,
  // never read.
  if (io.reading()) extended = io.block_size() >= 27;
  io.u16(value_1, "value_1");
  io.u16(value_2, "value_2");
  io.u32(value_3, "value_3");
  io.u32(value_4, "value_4");
  io.u32(audio_sampling_rate, "audio_sampling_rate");
  static const char* const kNames[7] = {"byte_17", "byte_18", "byte_19", "byte_20",
                                        "byte_21", "byte_22", "byte_23"};
  for (int i = 0; i < 7; ++i) {
    // The loop stops at the first byte the block does not cover, leaving the later ones at zero.
    if (!io.u8(values[i], kNames[i])) return;
  }
  // value_16 is seeded from byte 23, so a block ending before the u16 keeps that byte as its
  // value.
  if (io.reading()) value_16 = values[6];
  io.u16(value_16, "value_16");
  if (!io.reading() && extended) {
    uint8_t pad = 0;
    io.u8(pad, "pad");
  }
}

template <>
int read<rtmp_metadata>(unsigned char const* bytes, size_t size, rtmp_metadata& out) {
  return read_wire_block(out, bytes, size);
}

void rtmp_out_info::visit(wire_visitor& io) {
  io.text(stream_name, "stream_name");
  io.text(text_2, "text_2");
  io.text(text_3, "text_3");
  io.text(text_4, "text_4");
  io.u32(value_6, "value_6");
  // value_12 first takes value_v, and the u32 read at the end replaces it when the block covers
  // it.
  if (io.u8(value_v, "value_v") && io.reading()) value_12 = value_v;
  io.u8(value_8, "value_8");
  io.sub(metadata, "metadata", 24);
  io.text(text_5, "text_5");
  io.u8(flags, "flags");
  io.u32(value_12, "value_12");
}
