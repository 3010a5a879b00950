// Stream information blocks: the description block's size-driven reading and
// its bitrate, the stream-key unwrap, the block run, the multiplex message
// and the RTMP output blocks with their two-byte size.
#include "core/network/stream_info_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "core/network/wire_fields.h"
#include "tests/core/network/wire_test_util.h"

namespace {

using namespace wire_test;

// Builds a full description block with both rate fields, a 16-byte key and a 16-byte iv. The two
// arguments pick the bitrate word and the 32-bit rate.
bytes description(uint32_t bitrate_word, uint32_t rate32) {
  stream_info s;
  s.flags = kInfoLive | kInfoProgressiveQueue;
  s.packet_rate_16 = 700;
  s.bitrate_word = bitrate_word;
  s.payload_size = 1316;
  s.stream_type = 8;
  s.key = bytes(16, 0xA1);
  s.iv = bytes(16, 0xB2);
  s.max_packet_rate = rate32;
  return write(s);
}

TEST(StreamInfo, TakesFieldsBySize) {
  const bytes full = description(0xFFFFFFFF, 1000);
  ASSERT_EQ(full.size(), 15u + 16 + 2 + 16 + 4);
  // Byte 0 holds the block's own size, 53 for the full block.
  EXPECT_EQ(full[0], full.size());
  // block size -> what the reader takes
  struct Case {
    uint8_t size;
    uint8_t flags;
    uint32_t word, payload;
    uint8_t type;
    size_t key;
    uint32_t rate;
    uint64_t bitrate;
  };
  // Only byte 0 changes while the buffer stays 53 bytes long, so every difference between rows
  // comes from the declared size alone.
  const Case cases[] = {
      {53, 9, 0xFFFFFFFF, 1316, 8, 16, 1000, 1316000},  // word 0xFFFFFFFF: rate x payload
      {49, 9, 0xFFFFFFFF, 1316, 8, 16, 700, 0},         // no 32-bit rate: the u16, no bitrate
      {30, 9, 0xFFFFFFFF, 1316, 8, 0, 700, 0},          // key cut: it and all after keep defaults
      {13, 9, 0xFFFFFFFF, 1316, 8, 0, 700, 0},
      {12, 9, 0xFFFFFFFF, 1316, 0, 0, 700, 0},  // flags, rates, word and payload size
      {11, 9, 0, 0, 0, 0, 700, 0},              // word and payload size go together
      {4, 9, 0, 0, 0, 0, 700, 0},
      {3, 9, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    bytes b = full;
    b[0] = c.size;
    const stream_info s(b.data(), b.size());
    EXPECT_EQ(s.flags, c.flags) << int(c.size);
    EXPECT_EQ(s.bitrate_word, c.word) << int(c.size);
    EXPECT_EQ(s.payload_size, c.payload) << int(c.size);
    EXPECT_EQ(s.stream_type, c.type) << int(c.size);
    EXPECT_EQ(s.key.size(), c.key) << int(c.size);
    EXPECT_EQ(s.max_packet_rate, c.rate) << int(c.size);
    EXPECT_EQ(s.bitrate, c.bitrate) << int(c.size);
  }
  // With word 0xFFFFFFFF the bitrate is derived as 32-bit rate times payload size, 1000 × 1316 =
  // 1316000. Any other word is the bitrate itself, as 4000000 shows here.
  const bytes plain = description(4000000, 1000);
  EXPECT_EQ(stream_info(plain.data(), plain.size()).bitrate, 4000000u);
}

TEST(StreamInfo, UnwrapsTheStreamKey) {
  // AES-128 in counter mode, NIST SP 800-38A F.5.1: the first ciphertext
  // block unwraps to the first plaintext block.
  bytes protocol_key, iv, wrapped, plain;
  // Turns the 32 hex digits into 16 key bytes, two digits per byte.
  for (const char* h : {"2b7e151628aed2a6abf7158809cf4f3c"}) {
    for (size_t i = 0; i < 32; i += 2)
      protocol_key.push_back(
          static_cast<unsigned char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  }
  // The vector counts up from 0xF0 to 0xFF.
  for (int i = 0; i < 16; ++i) iv.push_back(static_cast<unsigned char>(0xF0 + i));
  wrapped = {0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26,
             0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce};
  plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
           0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a};

  stream_info s;
  s.key = wrapped;
  s.iv = iv;
  EXPECT_TRUE(s.unwrap_key(protocol_key));
  EXPECT_EQ(s.stream_key, plain);
  EXPECT_EQ(s.key, wrapped) << "the wrapped key stays as received";

  // A failed unwrap leaves stream_key empty, whether the protocol key or the vector has the wrong
  // length.
  EXPECT_FALSE(s.unwrap_key(bytes(20, 1))) << "a protocol key of 20 bytes";
  EXPECT_TRUE(s.stream_key.empty());
  s.iv.pop_back();
  EXPECT_FALSE(s.unwrap_key(protocol_key)) << "a vector of 15 bytes";
  EXPECT_TRUE(s.stream_key.empty());

  stream_info clear;
  EXPECT_TRUE(clear.unwrap_key(protocol_key)) << "no key: nothing to unwrap";
  EXPECT_TRUE(clear.stream_key.empty());
}

TEST(StreamInfoRun, BlocksFollowTheFlags) {
  stream_info_run run;
  // Only flagged blocks are written: live and file download, plus the extended block because write
  // is told true. Their sizes 16, 17 and 5 follow the description block.
  run.info.flags = kInfoLive | kInfoFileDownload;
  run.live.flags = 1;
  run.live.next_seq = 4242;
  run.progressive.value = 5;  // not flagged: not written
  run.file_download.file_size = 1 << 30;
  run.file_download.resume_seq = 17;
  run.extended.value = 0;
  const bytes b = write(run, true);
  const size_t info_size = b[0];
  ASSERT_EQ(b.size(), info_size + 16 + 17 + 5);

  stream_info_run back;
  ASSERT_TRUE(back.debuffer(b.data(), b.size(), true));
  EXPECT_TRUE(back.live.has_next_seq());
  EXPECT_EQ(back.live.next_seq, 4242u);
  // The progressive block was not on the wire, so it reads its default 0xFFFFFFFF.
  EXPECT_EQ(back.progressive.value, 0xFFFFFFFFu);
  EXPECT_EQ(back.file_download.resume_seq, 17u);
  EXPECT_TRUE(back.has_extended);
  EXPECT_EQ(back.extended.value, 0u);

  stream_info_run no_ex;
  // Told not to read the extended block, debuffer leaves it at its default 1.
  ASSERT_TRUE(no_ex.debuffer(b.data(), b.size(), false));
  EXPECT_FALSE(no_ex.has_extended);
  EXPECT_EQ(no_ex.extended.value, 1u);

  stream_info_run cut;  // the run ends inside the file-download block
  // The cut falls ten bytes into the 17-byte file-download block. file_size is read, resume_seq
  // and the extended block are not, and debuffer still returns true.
  ASSERT_TRUE(cut.debuffer(b.data(), info_size + 16 + 10, true));
  EXPECT_EQ(cut.file_download.file_size, 1u << 30);
  EXPECT_EQ(cut.file_download.resume_seq, 0u);
  EXPECT_FALSE(cut.has_extended);

  stream_info_run none;
  // A run of zero length fails.
  EXPECT_FALSE(none.debuffer(b.data(), 0, true));
}

TEST(StreamMessage, FlagsAndBlocksAfterIt) {
  stream_message m;
  m.flags = 1;
  bytes b = write(m);
  ASSERT_EQ(b.size(), 15u);
  EXPECT_TRUE(stream_message(b.data(), b.size()).has_stream_info());
  EXPECT_FALSE(stream_message(declared(b, 14).data(), b.size()).has_stream_info());
  size_t at = 0;
  // blocks_after takes the declared length and the datagram size: 15 within 20 sets at to 15. A
  // length past the datagram, or 0x80000000, fails.
  EXPECT_TRUE(blocks_after(static_cast<uint32_t>(b.size()), b.size() + 5, at));
  EXPECT_EQ(at, 15u);
  EXPECT_FALSE(blocks_after(1000, b.size(), at)) << "past the datagram";
  EXPECT_FALSE(blocks_after(0x80000000u, b.size(), at));
}

rtmp_out_info sample_rtmp() {
  rtmp_out_info r;
  r.stream_name = "live/cam1";
  r.text_2 = "rtmp://example/app";
  r.value_6 = 6;
  r.value_v = 40;
  r.metadata.audio_sampling_rate = 48000;
  r.metadata.values[6] = 0x23;
  r.metadata.value_16 = 0x1234;
  r.text_5 = "fifth";
  r.flags = 1;
  r.value_12 = 1234;
  return r;
}

TEST(RtmpOutInfo, TwoByteSizeAndMetadata) {
  const bytes b = write(sample_rtmp());
  // The first two bytes, little-endian, hold the block's full size.
  EXPECT_EQ(le(b, 0, 2), b.size());
  const rtmp_out_info back(b.data(), b.size());
  EXPECT_EQ(back.stream_name, "live/cam1");
  EXPECT_EQ(back.metadata.audio_sampling_rate, 48000u);
  EXPECT_EQ(back.metadata.value_16, 0x1234);
  EXPECT_FALSE(back.metadata.extended);
  EXPECT_EQ(back.text_5, "fifth");
  EXPECT_EQ(back.value_12, 1234u);

  // Size 10: the first text (2 + 9 bytes) does not even fit; size 16 holds
  // it and part of the second: only the first is taken.
  bytes ten = b;
  // With the size at 16, the second text reads empty, V keeps its default 255 and value_12 keeps
  // its default 1000.
  put_le(ten, 0, 2, 16);
  const rtmp_out_info part(ten.data(), ten.size());
  EXPECT_EQ(part.stream_name, "live/cam1");
  EXPECT_EQ(part.text_2, "");
  EXPECT_EQ(part.value_v, 255);
  EXPECT_EQ(part.value_12, 1000u) << "V not read";

  // Cut after V: the last value defaults to V.
  const size_t v_at = 2 + 11 + 20 + 2 + 2 + 4;
  bytes after_v = b;
  put_le(after_v, 0, 2, v_at + 1);
  EXPECT_EQ(rtmp_out_info(after_v.data(), after_v.size()).value_12, 40u);

  // A block longer than 255 bytes keeps its whole size in two bytes.
  rtmp_out_info big = sample_rtmp();
  big.text_3 = std::string(400, 'x');
  const bytes bb = write(big);
  // At over 400 bytes the size needs both bytes, and reading still reaches value_12.
  EXPECT_EQ(le(bb, 0, 2), bb.size());
  EXPECT_EQ(rtmp_out_info(bb.data(), bb.size()).value_12, 1234u);
}

TEST(RtmpMetadata, SizeDecidesTheLastFields) {
  rtmp_metadata m;
  m.values[6] = 0x42;
  m.value_16 = 0x4321;
  rtmp_out_info holder;
  holder.metadata = m;
  const bytes b = write(holder);
  // The metadata block starts 16 bytes in, and its own size byte reads 26.
  const size_t at = 2 + 2 + 2 + 2 + 2 + 4 + 1 + 1;
  ASSERT_EQ(b[at], 26);
  struct Case {
    uint8_t size;
    uint16_t value_16;
    bool extended;
  };
  // read returns the declared size. At 24, value_16 comes out as 0x42, the value written to
  // values[6]; at 26 it comes out as written; at 27 the extra zero byte appended below is taken
  // and extended is set.
  const Case cases[] = {{26, 0x4321, false}, {24, 0x42, false}, {27, 0x4321, true}};
  for (const auto& c : cases) {
    bytes block(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 26);
    block.push_back(0);
    block[0] = c.size;
    rtmp_metadata got;
    EXPECT_EQ(read<rtmp_metadata>(block.data(), block.size(), got), c.size);
    EXPECT_EQ(got.value_16, c.value_16) << int(c.size);
    EXPECT_EQ(got.extended, c.extended) << int(c.size);
  }
  // The RTMP block reads the metadata only when it covers 24 bytes of it.
  bytes cut = b;
  // With the block cut 23 bytes into the metadata, the metadata is skipped and values[6] stays 0;
  // at 24 bytes it is read.
  put_le(cut, 0, 2, at + 23);
  EXPECT_EQ(rtmp_out_info(cut.data(), cut.size()).metadata.values[6], 0);
  put_le(cut, 0, 2, at + 24);
  EXPECT_EQ(rtmp_out_info(cut.data(), cut.size()).metadata.values[6], 0x42);
}

TEST(MultiplexMessage, RtmpBlockFollowsTheDeclaredLength) {
  add_multiplexed_stream_message m;
  m.name = "s1";
  m.value = 3;
  m.flags = 1;
  bytes b = write(m);
  // The message is 23 bytes, and the RTMP block is appended right after it.
  ASSERT_EQ(b.size(), 14u + 4 + 4 + 1);
  const bytes r = write(sample_rtmp());
  b.insert(b.end(), r.begin(), r.end());
  const add_multiplexed_stream_message back(b.data(), b.size());
  EXPECT_EQ(back.name, "s1");
  ASSERT_TRUE(back.has_rtmp_out());
  size_t at = 0;
  // The declared header.length locates where the RTMP block starts.
  ASSERT_TRUE(blocks_after(back.header.length, b.size(), at));
  EXPECT_EQ(rtmp_out_info(b.data() + at, b.size() - at).stream_name, "live/cam1");
}

}  // namespace
