/*
 * Checks the MMT signalling readers and writers against byte images built field by field with
 * bit_packer. The images cover message headers, package access messages, MP tables and their
 * descriptors, location info, measurement configuration, AL-FEC and ARQ request bodies, and
 * feedback messages. Writers are held to one contract: when the room is too small they return
 * false and leave room and the pointer unchanged. On success they advance the pointer and take the
 * bytes written off room. Readers are fed every truncated prefix, so each test shows they read
 * only the bytes at hand.
 */
#include "core/network/MMT_signalling_tables.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/network/MMTP_v1.h"
#include "tests/core/network/bit_packer.h"

namespace {

using bytes = std::vector<unsigned char>;
using pelk_test::bit_packer;

// Joins the parts in the order given, so a message can be assembled from its field groups.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes first, first+1, …, wrapping through the cast. For example, counted(3, 0x20) gives 20 21
// 22, so each table's content can be told apart from the others.
bytes counted(size_t n, unsigned char first) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
  return b;
}

// ---------------------------------------------------------------------------
// Message header

TEST(MMTMessageHeader, WritesAndReadsIdAndVersion) {
  // The 0xEE filler shows where writing stopped; the fourth byte must survive the 3-byte header.
  bytes out(4, 0xEE);
  unsigned char* p = out.data();
  int room = 2;
  // Two bytes are below the header's three, so the write is refused; the later pointer check shows
  // p did not move either.
  EXPECT_FALSE(MMT_message_header(0x0207, 0).serialize(&p, room));
  EXPECT_EQ(room, 2);
  room = 4;
  // u16 id big-endian then the u8 version: 0x0207 and 5 give 02 07 05, and room goes from 4 to 1.
  EXPECT_TRUE(MMT_message_header(0x0207, 5).serialize(&p, room));
  EXPECT_EQ(room, 1);
  EXPECT_EQ(p, out.data() + 3);
  EXPECT_EQ(out, (bytes{0x02, 0x07, 0x05, 0xEE}));
  EXPECT_EQ(MMT_message_header::get_size(), 3);

  // The id needs 2 bytes and the version 3, so shorter prefixes read as -1.
  const int want_id[] = {-1, -1, 0x0207, 0x0207};
  const int want_version[] = {-1, -1, -1, 5};
  for (size_t k = 0; k <= 3; ++k) {
    const bytes b(out.begin(), out.begin() + static_cast<long>(k));
    EXPECT_EQ(MMT_message_header::get_message_id(b.data(), k), want_id[k]) << k;
    EXPECT_EQ(MMT_message_header::get_version(b.data(), k), want_version[k]) << k;
  }
}

// ---------------------------------------------------------------------------
// Package access message

struct TableInfo {
  // One information entry of a package access message and the table it points to.
  int id, version;
  bytes table;
};

// A package access message laid out field by field: u16 id, u8 version, u32
// length (bytes after it), u8 n, the n information entries, the tables.
bytes pa_message(const std::vector<TableInfo>& tables, int message_id = 0) {
  // The body is a u8 table count, then per table u8 id, u8 version and u16 length, then the tables
  // back to back in entry order.
  bit_packer body;
  body.put(tables.size(), 8);
  for (const TableInfo& t : tables) body.put(t.id, 8).put(t.version, 8).put(t.table.size(), 16);
  for (const TableInfo& t : tables) body.raw(t.table);
  bit_packer m;
  // A 7-byte header (u16 id, u8 version 0, u32 body length) precedes the body. The default id of 0
  // is the one find_table accepts.
  m.put(message_id, 16).put(0, 8).put(body.size(), 32).raw(body.bytes());
  return m.bytes();
}

TEST(PAMessage, FindsTablesInEntryOrder) {
  const bytes first = counted(10, 0x20);
  const bytes second = counted(6, 0x11);
  const bytes msg = pa_message({{0x20, 1, first}, {0x11, 2, second}});
  const unsigned char* base = msg.data();
  const int n = static_cast<int>(msg.size());

  struct Case {
    int table_id;
    const unsigned char* want;
    int want_length;
  };
  // Offsets: 7 header bytes, the count at 7, two 4-byte entries at 8..15, the first table at
  // 16..25 and the second at 26..31.
  const Case cases[] = {
      {0x11, base + 8 + 8 + 10, 6},  // past the first table's length
      {0x20, base + 16, 10},
      {0x30, nullptr, -7},
  };
  for (const Case& c : cases) {
    // Preset to -7 so the missing-table case shows find_table leaves length unwritten.
    int length = -7;
    EXPECT_EQ(PA_message_low_delay::find_table(base, n, c.table_id, &length), c.want) << c.table_id;
    EXPECT_EQ(length, c.want_length) << c.table_id;
  }
  EXPECT_EQ(bytes(base + 26, base + 32), second);
}

TEST(PAMessage, RefusesMessagesThatDoNotHoldTheTable) {
  const bytes table = counted(10, 0x20);
  const bytes good = pa_message({{0x20, 1, table}});
  bytes not_pa = pa_message({{0x20, 1, table}}, 0x0205);
  bytes long_declared = good;
  // Byte 6 is the low byte of the u32 length. The message is 22 bytes, so 23 exceeds the 15 body
  // bytes that follow.
  long_declared[6] = static_cast<unsigned char>(good.size() + 1);  // u32 length above the bytes
  bytes no_tables = pa_message({});
  bytes table_past_end = good;
  // The entry sits at 8..11 (id, version, u16 length), so byte 11 is the low byte of the table
  // length.
  table_past_end[11] = 11;  // the table length of the entry: 11 > 10 at hand
  struct Case {
    const char* name;
    bytes msg;
    bool found;
  };
  const Case cases[] = {{"good", good, true},
                        {"message id 0x0205", not_pa, false},
                        {"declared length above the bytes", long_declared, false},
                        {"no tables", no_tables, false},
                        {"table past the end", table_past_end, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(PA_message_low_delay::find_table(c.msg.data(), static_cast<int>(c.msg.size()),
                                               0x20) != nullptr,
              c.found)
        << c.name;
  }
  // A null buffer and a negative size are both refused; the length pointer is left at its default.
  EXPECT_EQ(PA_message_low_delay::find_table(nullptr, 100, 0x20), nullptr);
  EXPECT_EQ(PA_message_low_delay::find_table(good.data(), -1, 0x20), nullptr);
}

TEST(PAMessage, EveryTruncatedPrefixIsReadSafely) {
  const bytes msg = pa_message({{0x11, 1, counted(5, 1)}, {0x20, 1, counted(9, 1)}});
  for (size_t k = 0; k <= msg.size(); ++k) {
    bytes b(msg.begin(), msg.begin() + static_cast<long>(k));
    // The declared length is zeroed so only the real byte count decides. The full message is still
    // read with length 0, so a declared length below the bytes present is not refused.
    if (b.size() > 6) b[6] = 0;  // the declared length: kept out of the way
    int length = 0;
    const unsigned char* t =
        PA_message_low_delay::find_table(b.data(), static_cast<int>(k), 0x20, &length);
    EXPECT_EQ(t != nullptr, k == msg.size()) << k;
    if (t) {
      // Any table returned lies wholly inside the k bytes given.
      EXPECT_LE(static_cast<size_t>(t - b.data()) + static_cast<size_t>(length), k);
    }
  }
}

// ---------------------------------------------------------------------------
// MP table

struct MPUEntry {
  // One MPU timestamp entry: u32 sequence number and u64 presentation time.
  uint32_t sequence;
  uint64_t time;
};

// u16 tag 1, a u8 length of 12 per entry plus extra, then the entries and extra 0xEE bytes. Two
// entries give length 24 and 27 bytes in all.
bytes mpu_timestamp_descriptor(const std::vector<MPUEntry>& entries, int extra = 0) {
  bit_packer b;
  b.put(0x0001, 16).put(12 * entries.size() + static_cast<size_t>(extra), 8);
  for (const MPUEntry& e : entries) b.put(e.sequence, 32).put(e.time, 64);
  for (int i = 0; i < extra; ++i) b.put(0xEE, 8);
  return b.bytes();
}

// A location type byte followed by n counted bytes starting at 0x40.
bytes location(int type, size_t n) {
  return cat({{static_cast<unsigned char>(type)}, counted(n, 0x40)});
}

// location_count is written apart from locations, so a test can make the count and the bytes
// disagree.
struct AssetSpec {
  uint32_t scheme;
  std::string id;
  std::string type;
  bool clock_relation, timescale;
  int location_count;
  bytes locations;
  bytes descriptors;
};

bytes asset(const AssetSpec& a) {
  bit_packer b;
  // Identifier type 0, u32 scheme, u8 id length and the id text. The asset type is written as raw
  // text, four bytes for the types used here.
  b.put(0, 8).put(a.scheme, 32).put(a.id.size(), 8).text(a.id);
  b.text(a.type);
  // Seven set bits, then the clock-relation flag. Only when that flag is set do a u8 of 3 and the
  // timescale flag follow, with a u32 timescale when its flag is set.
  b.put(0x7F, 7).put(a.clock_relation, 1);
  if (a.clock_relation) {
    b.put(3, 8).put(0x7F, 7).put(a.timescale, 1);
    if (a.timescale) b.put(90000, 32);
  }
  b.put(static_cast<uint64_t>(a.location_count), 8).raw(a.locations);
  b.put(a.descriptors.size(), 16).raw(a.descriptors);
  return b.bytes();
}

// u8 table id, u8 version, u16 length (the bytes after it, or length_field
// when given), 6 reserved bits and the mode, L and the package id, D and
// the descriptors, the asset count and the assets.
bytes mp_table(int table_id, int mode, const std::string& package_id, const bytes& descriptors,
               int asset_count, const bytes& assets, int length_field = -1) {
  // Six set reserved bits and the 2-bit mode come first, then the package id with its u8 length,
  // the descriptors with their u16 length, and the u8 asset count with the assets.
  bit_packer body;
  body.put(0x3F, 6).put(static_cast<uint64_t>(mode), 2);
  body.put(package_id.size(), 8).text(package_id);
  body.put(descriptors.size(), 16).raw(descriptors);
  body.put(static_cast<uint64_t>(asset_count), 8).raw(assets);
  bit_packer t;
  t.put(static_cast<uint64_t>(table_id), 8).put(1, 8);
  // The length counts only the bytes after it, unless the caller supplies a value to contradict
  // them.
  t.put(length_field >= 0 ? static_cast<uint64_t>(length_field) : body.size(), 16);
  t.raw(body.bytes());
  return t.bytes();
}

// Table descriptors of tags 2 (1-byte length), 1 and 3 (2-byte) and 4
// (4-byte).
const bytes kTableDescriptors = cat({{0x00, 0x02, 0x02, 0xAA, 0xBB},
                                     {0x00, 0x01, 0x00, 0x01, 0xCC},
                                     {0x00, 0x03, 0x00, 0x00},
                                     {0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xDD, 0xEE}});

const std::vector<MPUEntry> kVideoTimes = {{100, 0x0102030405060708ull},
                                           {101, 0x1112131415161718ull}};
// An all-ones time checks that all 64 bits are read unsigned.
const std::vector<MPUEntry> kAudioTimes = {{7, 0xFFFFFFFFFFFFFFFFull}};

// The locations are type 0 with 2 bytes (size 3) and type 1 with 12 bytes (size 13), matching the
// sizes in SizesByType.
AssetSpec video_asset() {
  return {0x11, "video", "hvc1", true, true, 2, cat({location(0, 2), location(1, 12)}),
          // MPU timestamps (length 24: two entries), then a tag-0 descriptor
          cat({mpu_timestamp_descriptor(kVideoTimes), {0x00, 0x00, 0x02, 0x01, 0x02}})};
}
// Clock relation without a timescale, so no u32 is written. The type 7 location is one byte and
// type 9 is four.
AssetSpec audio_asset() {
  return {0x22, "audio", "mp4a", true, false, 2, cat({location(7, 0), location(9, 3)}),
          // a tag-3 descriptor with its 3-byte length, then MPU timestamps
          cat({{0x00, 0x03, 0x00, 0x00, 0x02, 0x01, 0x02}, mpu_timestamp_descriptor(kAudioTimes)})};
}

// Table id 0x20 and mode 0, with the four table descriptors and both assets.
bytes full_table(int length_field = -1) {
  return mp_table(0x20, 0, "pkg", kTableDescriptors, 2,
                  cat({asset(video_asset()), asset(audio_asset())}), length_field);
}

TEST(MPTable, ReadsPackageDescriptorsAssetsAndTimestamps) {
  const bytes t = full_table();
  const MP_table_pelk mp(t.data(), static_cast<int>(t.size()));
  ASSERT_TRUE(mp.valid());
  EXPECT_EQ(mp.get_table_id(), 0x20);
  EXPECT_EQ(mp.get_mode(), 0);
  EXPECT_EQ(mp.package_id(), "pkg");

  // Descriptors held whole, each in its own copy.
  const std::vector<bytes> want_descriptors = {{0x00, 0x02, 0x02, 0xAA, 0xBB},
                                               {0x00, 0x01, 0x00, 0x01, 0xCC},
                                               {0x00, 0x03, 0x00, 0x00},
                                               {0x00, 0x04, 0x00, 0x00, 0x00, 0x02, 0xDD, 0xEE}};
  ASSERT_EQ(mp.descriptors().size(), want_descriptors.size());
  for (size_t i = 0; i < want_descriptors.size(); ++i) {
    // Descriptors are held through a base pointer; every one here is read as a
    // descriptor_container holding its whole bytes.
    auto c = std::dynamic_pointer_cast<descriptor_container>(mp.descriptors()[i]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->bytes(), want_descriptors[i]) << i;
    // The u16 tag's high byte is 0 in these images, so the tag equals the second byte.
    EXPECT_EQ(c->get_tag(), want_descriptors[i][1]) << i;
  }

  ASSERT_EQ(mp.assets().size(), 2u);
  const asset_data& v = mp.assets()[0];
  EXPECT_EQ(v.get_asset_id().scheme, 0x11u);
  EXPECT_EQ(v.get_asset_id().text, "video");
  EXPECT_EQ(v.get_asset_type(), 0x68766331u);  // "hvc1"
  ASSERT_EQ(v.locations().size(), 2u);
  EXPECT_EQ(v.locations()[0].location_type(), 0);
  EXPECT_EQ(v.locations()[0].bytes(), location(0, 2));
  EXPECT_EQ(v.locations()[1].bytes(), location(1, 12));
  ASSERT_EQ(v.mpu_timestamps().size(), 1u);
  ASSERT_EQ(v.mpu_timestamps()[0]->entries().size(), 2u);
  EXPECT_EQ(v.mpu_timestamps()[0]->entries()[1].mpu_sequence_number, 101u);
  EXPECT_EQ(v.mpu_timestamps()[0]->entries()[1].mpu_presentation_time, 0x1112131415161718ull);

  const asset_data& a = mp.assets()[1];
  EXPECT_EQ(a.get_asset_id().text, "audio");
  ASSERT_EQ(a.locations().size(), 2u);
  EXPECT_EQ(a.locations()[0].location_type(), 7);
  // A type 7 location occupies only its type byte.
  EXPECT_EQ(a.locations()[0].get_size(), 1);
  EXPECT_EQ(a.locations()[1].location_type(), 9);
  ASSERT_EQ(a.mpu_timestamps().size(), 1u);
  EXPECT_EQ(a.mpu_timestamps()[0]->entries()[0].mpu_sequence_number, 7u);
  EXPECT_EQ(a.mpu_timestamps()[0]->entries()[0].mpu_presentation_time, 0xFFFFFFFFFFFFFFFFull);
}

TEST(MPTable, ReachedThroughThePackageAccessMessage) {
  const bytes t = full_table();
  // The MP table is the second table, so find_table must step past a 4-byte table first.
  const bytes msg = pa_message({{0x11, 1, counted(4, 0)}, {0x20, 1, t}});
  int length = 0;
  const unsigned char* found =
      PA_message_low_delay::find_table(msg.data(), static_cast<int>(msg.size()), 0x20, &length);
  ASSERT_NE(found, nullptr);
  // The pointer and length returned by find_table feed the MP table reader directly.
  const MP_table_pelk mp(found, length);
  ASSERT_EQ(mp.assets().size(), 2u);
  EXPECT_EQ(mp.assets()[1].mpu_timestamps()[0]->entries()[0].mpu_sequence_number, 7u);
}

// How much of a table is read when one part of it is unusual.
TEST(MPTable, ReadsAsMuchAsItsPartsAllow) {
  const bytes two_assets = cat({asset(video_asset()), asset(audio_asset())});
  AssetSpec type1 = video_asset();
  bytes type1_bytes = asset(type1);
  // The first asset byte is the identifier type.
  type1_bytes[0] = 1;  // identifier type 1: not read, ends the assets
  AssetSpec no_clock = audio_asset();
  no_clock.clock_relation = false;
  AssetSpec big_descriptors = audio_asset();  // asset descriptors: tag 4 ends the walk
  // The tag 4 descriptor comes first, so the MPU timestamps after it in this asset are not
  // reached.
  big_descriptors.descriptors =
      cat({{0x00, 0x04, 0x01, 0x00}, mpu_timestamp_descriptor(kAudioTimes)});

  struct Case {
    const char* name;
    bytes table;
    bool valid;
    size_t descriptors, assets, timestamps;
  };
  // Table ids 0x11 and 0x20 are accepted, 0x10 and 0x21 are not. Mode 1 yields a valid table with
  // nothing read. Tags 0 and 16 stop the whole table, while tag 5 stops only the descriptor block
  // and the assets are still read. The asset count caps the assets read but is not made up when
  // bytes run out. An identifier type of 1 stops the assets, and an asset descriptor tag of 4
  // stops only that asset's descriptors.
  const Case cases[] = {
      {"table id 0x10", mp_table(0x10, 0, "p", {}, 2, two_assets), false, 0, 0, 0},
      {"table id 0x21", mp_table(0x21, 0, "p", {}, 2, two_assets), false, 0, 0, 0},
      {"table id 0x11", mp_table(0x11, 0, "p", {}, 2, two_assets), true, 0, 2, 2},
      {"mode 1: nothing read", mp_table(0x20, 1, "p", kTableDescriptors, 2, two_assets), true, 0, 0,
       0},
      {"length field above the bytes",
       mp_table(0x20, 0, "p", {}, 2, two_assets, static_cast<int>(two_assets.size() + 100)), false,
       0, 0, 0},
      {"descriptor tag 0 ends the table",
       mp_table(0x20, 0, "p", cat({{0x00, 0x02, 0x01, 0xAA}, {0x00, 0x00, 0x00}}), 2, two_assets),
       true, 1, 0, 0},
      {"descriptor tag 16 ends the table",
       mp_table(0x20, 0, "p", {0x00, 0x10, 0x00}, 2, two_assets), true, 0, 0, 0},
      {"descriptor tag 5 skips the rest of the block",
       mp_table(0x20, 0, "p", cat({{0x00, 0x02, 0x01, 0xAA}, {0x00, 0x05, 0x09, 0x09}}), 2,
                two_assets),
       true, 1, 2, 2},
      {"asset count 1 of 2", mp_table(0x20, 0, "p", {}, 1, two_assets), true, 0, 1, 1},
      {"asset count 3 of 2", mp_table(0x20, 0, "p", {}, 3, two_assets), true, 0, 2, 2},
      {"identifier type 1 ends the assets",
       mp_table(0x20, 0, "p", {}, 2, cat({asset(audio_asset()), type1_bytes})), true, 0, 1, 1},
      {"no clock relation", mp_table(0x20, 0, "p", {}, 1, asset(no_clock)), true, 0, 1, 1},
      {"asset descriptor tag 4 ends its walk",
       mp_table(0x20, 0, "p", {}, 2, cat({asset(big_descriptors), asset(video_asset())})), true, 0,
       2, 1},
  };
  for (const Case& c : cases) {
    const MP_table_pelk mp(c.table.data(), static_cast<int>(c.table.size()));
    EXPECT_EQ(mp.valid(), c.valid) << c.name;
    EXPECT_EQ(mp.descriptors().size(), c.descriptors) << c.name;
    EXPECT_EQ(mp.assets().size(), c.assets) << c.name;
    // Timestamps are summed over all assets read, so a lost descriptor in one asset shows up in
    // the total.
    size_t timestamps = 0;
    for (const asset_data& a : mp.assets()) timestamps += a.mpu_timestamps().size();
    EXPECT_EQ(timestamps, c.timestamps) << c.name;
  }
}

// Every prefix of the table, in a buffer of exactly that size. With the
// honest length field only the last few prefixes pass the header check;
// with a length field of 0 every prefix is read as far as it goes. What is
// read is always the start of what the whole table gives.
TEST(MPTable, EveryTruncatedPrefixReadsOnlyTheBytesAtHand) {
  for (int length_field : {-1, 0}) {
    const bytes t = full_table(length_field);
    for (size_t k = 0; k <= t.size(); ++k) {
      const bytes b(t.begin(), t.begin() + static_cast<long>(k));
      const MP_table_pelk mp(b.data(), static_cast<int>(k));
      ASSERT_LE(mp.descriptors().size(), 4u) << k;
      ASSERT_LE(mp.assets().size(), 2u) << k;
      // A prefix ending inside the package id leaves it empty; otherwise it comes out whole.
      if (!mp.package_id().empty()) {
        EXPECT_EQ(mp.package_id(), "pkg") << k;
      }
      const char* const names[] = {"video", "audio"};
      for (size_t i = 0; i < mp.assets().size(); ++i) {
        EXPECT_EQ(mp.assets()[i].get_asset_id().text, names[i]) << k;
        for (const auto& ts : mp.assets()[i].mpu_timestamps()) {
          // A timestamp descriptor is kept only once read whole.
          EXPECT_TRUE(ts->valid()) << k;
        }
      }
      // The full table gives both assets even with a length field of 0.
      if (k == t.size()) {
        EXPECT_EQ(mp.assets().size(), 2u);
      }
    }
  }
}

TEST(MPUTimestampDescriptor, ReadsEntriesOfTwelveBytes) {
  struct Case {
    bytes d;
    int size_given;
    bool valid;
    size_t entries;
    int get_size;
  };
  const bytes two = mpu_timestamp_descriptor(kVideoTimes);
  const bytes two_plus_one = mpu_timestamp_descriptor(kVideoTimes, 1);
  bytes wrong_tag = two;
  wrong_tag[1] = 2;
  // get_size is 3 plus 12 per entry read, not the declared length. Length 25 still gives two
  // entries and 27, and leftover bytes short of an entry are dropped. A wrong tag, or fewer bytes
  // than the declared length needs, makes the descriptor invalid with no entries.
  const Case cases[] = {
      {two, 27, true, 2, 27},           // length 24: two entries
      {two_plus_one, 28, true, 2, 27},  // length 25: still two
      {{0x00, 0x01, 0x03, 1, 2, 3}, 6, true, 0, 3},
      {two, 26, false, 0, 3},  // one byte short of the whole descriptor
      {two, 2, false, 0, 3},
      {wrong_tag, 27, false, 0, 3},
  };
  for (const Case& c : cases) {
    // The buffer is cut to size_given so the reader cannot see past it.
    const bytes b(c.d.begin(), c.d.begin() + c.size_given);
    const MPU_timestamp_descriptor d(b.data(), c.size_given);
    EXPECT_EQ(d.valid(), c.valid) << c.size_given;
    EXPECT_EQ(d.entries().size(), c.entries) << c.size_given;
    EXPECT_EQ(d.get_size(), c.get_size) << c.size_given;
  }
}

TEST(MPUTimestampDescriptor, WritesWhatItReads) {
  std::vector<MPU_timestamp> entries = {{100, 0x0102030405060708ull}, {101, 0x1112131415161718ull}};
  const MPU_timestamp_descriptor d(entries);
  bytes out(40, 0xEE);
  unsigned char* p = out.data();
  int room = 26;
  // 26 bytes of room is one short of the 27 to be written, so the write is refused and room is
  // unchanged.
  EXPECT_FALSE(d.serialize(&p, room));
  EXPECT_EQ(room, 26);
  room = 40;
  ASSERT_TRUE(d.serialize(&p, room));
  EXPECT_EQ(room, 13);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 27), mpu_timestamp_descriptor(kVideoTimes));

  // Twenty-two entries need length 264, above a u8; 21 need 252, which fits. p and room stay
  // unchanged after the refusal.
  const MPU_timestamp_descriptor too_many(std::vector<MPU_timestamp>(22));
  bytes big(400);
  p = big.data();
  room = 400;
  EXPECT_FALSE(too_many.serialize(&p, room));  // 264 does not fit the length byte
  EXPECT_TRUE(MPU_timestamp_descriptor(std::vector<MPU_timestamp>(21)).serialize(&p, room));
}

TEST(MMTGeneralLocationInfo, SizesByType) {
  // Byte sizes by location type, the type byte included; 0 marks types that are not read.
  const int want[] = {3, 13, 37, 7, 37, 0, 0, 1, 3, 4, 15, 39, 13, 0, 0};
  for (int type = 0; type < 15; ++type)
    EXPECT_EQ(MMT_general_location_info::get_size(type), want[type]) << type;
  EXPECT_EQ(MMT_general_location_info::get_size(-1), 0);
  EXPECT_EQ(MMT_general_location_info::get_size(255), 0);

  struct Case {
    bytes b;
    bool valid;
    int type, size;
  };
  // Where the type is not read (too short, empty, or a size-0 type), the tests expect
  // location_type() 7 and get_size() 0. An unsupported type is still valid.
  const Case cases[] = {
      {location(1, 12), true, 1, 13}, {location(1, 11), false, 7, 0},  // one byte short
      {location(5, 4), true, 7, 0},  // unsupported: empty, takes no bytes
      {location(6, 0), true, 7, 0},   {location(13, 0), true, 7, 0},
      {location(7, 0), true, 7, 1},   {{}, false, 7, 0},
  };
  for (const Case& c : cases) {
    const MMT_general_location_info l(c.b.data(), static_cast<int>(c.b.size()));
    EXPECT_EQ(l.valid(), c.valid) << c.b.size();
    EXPECT_EQ(l.location_type(), c.type) << c.b.size();
    EXPECT_EQ(l.get_size(), c.size) << c.b.size();
  }
  unsigned char out[4];
  unsigned char* p = out;
  int room = 4;
  // A location read from 0 bytes has nothing to write: the write is refused and room is untouched.
  EXPECT_FALSE(MMT_general_location_info(out, 0).serialize(&p, room));
  EXPECT_EQ(room, 4);
}

TEST(IdentifierMapping, WritesTypeZero) {
  // u8 type 0, u32 scheme, u8 length and "abc" make 1 + 4 + 1 + 3 = 9 bytes.
  const identifier_mapping_type_0 m(asset_id{0x01020304, "abc"});
  EXPECT_EQ(m.get_size(), 9);
  bytes out(9);
  unsigned char* p = out.data();
  int room = 8;
  EXPECT_FALSE(m.serialize(&p, room));
  room = 9;
  ASSERT_TRUE(m.serialize(&p, room));
  EXPECT_EQ(room, 0);
  EXPECT_EQ(out, bit_packer().put(0, 8).put(0x01020304, 32).put(3, 8).text("abc").bytes());
  // 262 bytes would fit in 300, so the refusal comes from the 256-byte id not fitting its u8
  // length.
  const identifier_mapping_type_0 too_long(asset_id{0, std::string(256, 'x')});
  bytes big(300);
  p = big.data();
  room = 300;
  EXPECT_FALSE(too_long.serialize(&p, room));
}

TEST(DescriptorContainer, KeepsItsOwnCopy) {
  bytes src = {0x00, 0x02, 0x01, 0x7A};
  const descriptor_container c(src.data(), 4);
  // Changing the source after construction must not reach the container, which copied it.
  src[3] = 0;
  EXPECT_EQ(c.get_size(), 4);
  EXPECT_EQ(c.get_tag(), 2);
  bytes out(4);
  unsigned char* p = out.data();
  int room = 4;
  ASSERT_TRUE(c.serialize(&p, room));
  EXPECT_EQ(out, (bytes{0x00, 0x02, 0x01, 0x7A}));
  // The tag needs two bytes, so a 1-byte container reports -1.
  EXPECT_EQ(descriptor_container(src.data(), 1).get_tag(), -1);
}

// ---------------------------------------------------------------------------
// Measurement configuration

bytes mc_message(unsigned L, unsigned char byte5, std::vector<uint32_t> values,
                 int message_id = 0x0205) {
  // u16 id (0x0205 by default), u8 version 0, u16 L, then the mode byte at offset 5 and u32 values
  // from offset 6.
  bit_packer b;
  b.put(static_cast<uint64_t>(message_id), 16).put(0, 8).put(L, 16).put(byte5, 8);
  for (uint32_t v : values) b.put(v, 32);
  return b.bytes();
}

TEST(MCMessage, ReadsModeAndValues) {
  struct Case {
    const char* name;
    bytes msg;
    int mode;
    unsigned period, first, second;
  };
  // The low two bits of byte 5 give the mode, and bits 7..2 must all be set. Mode 1 reads period,
  // first and second and needs L ≥ 13. Modes 0 and 2 read first and second and need L ≥ 9, while
  // mode 3 needs L ≥ 1. Values are zeroed first, so they read 0 even for a refused id. Values
  // inside L and the bytes are still filled when the mode is refused.
  const Case cases[] = {
      {"mode 1, length 9: second not covered", mc_message(9, 0xFD, {10, 20, 30}), -1, 10, 20, 0},
      {"mode 1, length 13", mc_message(13, 0xFD, {10, 20, 30}), 1, 10, 20, 30},
      {"mode 1, length 4", mc_message(4, 0xFD, {10, 20, 30}), -1, 0, 0, 0},
      {"mode 1, length 13, bytes end after first", mc_message(13, 0xFD, {10, 20}), -1, 10, 20, 0},
      {"mode 1, bytes end in period", bytes{0x02, 0x05, 0, 0, 13, 0xFD, 0, 0}, -1, 0, 0, 0},
      {"mode 0, length 9", mc_message(9, 0xFC, {20, 30}), 0, 0, 20, 30},
      {"mode 0, length 8", mc_message(8, 0xFC, {20, 30}), -1, 0, 20, 0},
      {"mode 2, length 9", mc_message(9, 0xFE, {20, 30}), 2, 0, 20, 30},
      {"mode 2, length 1", mc_message(1, 0xFE, {20, 30}), -1, 0, 0, 0},
      {"mode 3", mc_message(1, 0xFF, {}), 3, 0, 0, 0},
      {"bits 7..2 not all set", mc_message(13, 0x7F, {10, 20, 30}), -1, 0, 0, 0},
      {"bits 3..2 clear", mc_message(13, 0xF1, {10, 20, 30}), -1, 0, 0, 0},
      {"length 0", mc_message(0, 0xFF, {}), -1, 0, 0, 0},
      {"another message id", mc_message(13, 0xFD, {10, 20, 30}, 0x0204), -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The 99 presets show every output is overwritten, even on refusal.
    unsigned period = 99, first = 99, second = 99;
    EXPECT_EQ(
        MC_message::get_measurement_period_mode(c.msg.data(), c.msg.size(), period, first, second),
        c.mode)
        << c.name;
    EXPECT_EQ(period, c.period) << c.name;
    EXPECT_EQ(first, c.first) << c.name;
    EXPECT_EQ(second, c.second) << c.name;
  }
}

TEST(MCMessage, EveryTruncatedPrefixReadsOnlyTheBytesAtHand) {
  const bytes msg = mc_message(13, 0xFD, {10, 20, 30});
  for (size_t k = 0; k <= msg.size(); ++k) {
    const bytes b(msg.begin(), msg.begin() + static_cast<long>(k));
    unsigned period = 99, first = 99, second = 99;
    const int mode = MC_message::get_measurement_period_mode(b.data(), k, period, first, second);
    EXPECT_EQ(mode, k == msg.size() ? 1 : -1) << k;
    // Values sit at offsets 6, 10 and 14, so each needs 10, 14 and 18 bytes; mode 1 needs all 18.
    EXPECT_EQ(period, k >= 10 ? 10u : 0u) << k;
    EXPECT_EQ(first, k >= 14 ? 20u : 0u) << k;
    EXPECT_EQ(second, k >= 18 ? 30u : 0u) << k;
  }
}

TEST(ALFECMessage, ReadsItsHeader) {
  // Id 0x0203, version 1, u16 length 5, then the 5 bytes the length covers.
  const bytes msg = {0x02, 0x03, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5};
  const AL_FEC_message m(msg.data(), msg.size());
  EXPECT_TRUE(m.valid());
  EXPECT_EQ(m.get_version(), 1);
  EXPECT_EQ(m.get_length(), 5);
  // Four bytes cut the 5-byte header short.
  EXPECT_FALSE(AL_FEC_message(msg.data(), 4).valid());
  // Id 0x0205 is not accepted as AL-FEC.
  const bytes other = {0x02, 0x05, 0x01, 0x00, 0x00};
  EXPECT_FALSE(AL_FEC_message(other.data(), other.size()).valid());
}

// ---------------------------------------------------------------------------
// ARQ request body

// The request builder's entries (0, 0, u32 sequence number, 1, 0x80) from
// body + 1 on, in a buffer of `room` bytes.
bytes request_entries(const std::vector<uint32_t>& sequences, size_t room,
                      bool long_entries = false) {
  // body[0] is a placeholder byte, since the entries start at body + 1. Each entry is 8 bytes, or
  // 10 with long entries, and the rest of the room is 0xDD filler.
  bit_packer b;
  b.put(0xEE, 8);
  for (uint32_t s : sequences) {
    b.put(0, 16).put(s, 32).put(1, 8).put(0x80, 8);
    if (long_entries) b.put(0xBEEF, 16);
  }
  bytes out = b.bytes();
  out.resize(room, 0xDD);
  return out;
}

// The ARQ body as laid out: 0, M + 5, 0x3F, F, M, mask.
bytes arq_body(uint32_t F, const bytes& mask) {
  // Eight header bytes plus the M mask bytes.
  return bit_packer()
      .put(0, 8)
      .put(mask.size() + 5, 8)
      .put(0x3F, 8)
      .put(F, 32)
      .put(mask.size(), 8)
      .raw(mask)
      .bytes();
}

TEST(AFMessageHeader, WritesTheRequestMaskInPlace) {
  bytes span_2000(250, 0);
  span_2000[0] = 0x80;
  bytes span_1999 = span_2000;
  span_1999[249] = 0x01;
  struct Case {
    const char* name;
    std::vector<uint32_t> sequences;
    uint32_t F;
    bytes mask;
  };
  // Bit i of the mask, most significant first, marks sequence F + i, where F is the first entry.
  // So 1000, 1001, 1003 and 1016 give offsets 0, 1, 3 → 0xD0 and 16 → 0x80 in a third byte.
  // Offsets are taken mod 2^32 across the wrap. A 250-byte mask holds offsets up to 1999, so
  // offset 2000 is left out.
  const Case cases[] = {
      {"single 1000", {1000}, 1000, {0x80}},
      {"1000 and 1008", {1000, 1008}, 1000, {0x80, 0x80}},
      {"1000 and 1007", {1000, 1007}, 1000, {0x81}},
      {"1000, 1001, 1003, 1016", {1000, 1001, 1003, 1016}, 1000, {0xD0, 0x00, 0x80}},
      {"across the 32-bit wrap", {0xFFFFFFFE, 0xFFFFFFFF, 1}, 0xFFFFFFFE, {0xD0}},
      {"span of 1999 fills 250 bytes", {1000, 2999}, 1000, span_1999},
      {"span of 2000 leaves the last out", {1000, 3000}, 1000, span_2000},
  };
  for (const Case& c : cases) {
    bytes body = request_entries(c.sequences, 300);
    int count = 300;
    ASSERT_TRUE(AF_message_header::write_header(body.data(), &count,
                                                static_cast<int>(c.sequences.size()), false, 12345))
        << c.name;
    const bytes want = arq_body(c.F, c.mask);
    // count drops by the 8 + M bytes written.
    EXPECT_EQ(count, static_cast<int>(300 - want.size())) << c.name;
    EXPECT_EQ(bytes(body.begin(), body.begin() + static_cast<long>(want.size())), want) << c.name;
  }
  EXPECT_EQ(AF_message_header::get_size(), 1);
}

TEST(AFMessageHeader, LongEntriesAndRoomLimits) {
  {
    bytes body = request_entries({5, 6, 13}, 40, true);
    int count = 40;
    // With 10-byte entries, sequences 5, 6 and 13 give offsets 0, 1, 8 → C0 80, and the body is 10
    // bytes.
    ASSERT_TRUE(AF_message_header::write_header(body.data(), &count, 3, true, 0));
    EXPECT_EQ(bytes(body.begin(), body.begin() + 10), arq_body(5, {0xC0, 0x80}));
    EXPECT_EQ(count, 30);
  }
  struct Case {
    const char* name;
    std::vector<uint32_t> sequences;
    int n;
    int room;
  };
  const std::vector<uint32_t> many(128, 7);
  // Each refused case must leave count and the body unchanged. The second entry starts at body +
  // 9, and 15 − 9 leaves 6 of its 8 bytes. Sequences 1000 and 1100 need a 13-byte mask, and the
  // 21-byte body exceeds 17.
  const Case refused[] = {
      {"no entries", {1000}, 0, 100},
      {"128 entries", many, 128, 2000},
      {"second entry begins 6 bytes before the end", {1000, 1001}, 2, 15},
      {"first entry begins 6 bytes before the end", {1000}, 1, 7},
      {"mask past the room", {1000, 1100}, 2, 17},
  };
  for (const Case& c : refused) {
    // At least one byte is kept for the body[0] placeholder.
    bytes body = request_entries(c.sequences, static_cast<size_t>(std::max(c.room, 1)));
    const bytes before = body;
    int count = c.room;
    EXPECT_FALSE(AF_message_header::write_header(body.data(), &count, c.n, false, 0)) << c.name;
    EXPECT_EQ(count, c.room) << c.name;
    EXPECT_EQ(body, before) << c.name;
  }
  {
    bytes body = request_entries({1000}, 100);
    int count = 100;
    ASSERT_TRUE(AF_message_header::write_header(body.data(), &count, 1, false, 0));
    // One entry writes 8 + 1 bytes: 100 − 9 = 91.
    EXPECT_EQ(count, 91);
  }
  // The smallest room that holds one entry's head: the body is 9 bytes.
  bytes body = request_entries({1000}, 9);
  int count = 9;
  EXPECT_TRUE(AF_message_header::write_header(body.data(), &count, 1, false, 0));
  EXPECT_EQ(count, 0);
}

// The whole retransmission request as the recovery chain lays it out, built
// from this file's writers and compared with the packet laid out by hand.
TEST(AFMessageHeader, RequestPacketForOneSequenceIs36Bytes) {
  // 0xDD marks bytes never written; only the first 36 are compared.
  bytes packet(114, 0xDD);
  unsigned char* p = packet.data();
  int room = 114;
  ASSERT_TRUE(MMTP_v1(false, FEC_type_none, true, false, 2, 0x0102, 0xA0B0C0D0, 0, 0, 0xFF, 0, 0,
                      0xFF, 0xFF)
                  .serialize(&p, room));
  // The MMTP header takes 14 bytes.
  ASSERT_EQ(room, 100);
  // Sequence 999 as four big-endian bytes, carried in a 4-byte extension.
  const unsigned char last_good[4] = {0, 0, 0x03, 0xE7};
  ASSERT_TRUE(MMT_extension_header::write_header(p, room, 4, last_good));
  p += MMT_extension_header::get_size(4);
  room -= MMT_extension_header::get_size(4);
  ASSERT_TRUE(MMTP_payload_signalling(0, 0).serialize(&p, room));
  ASSERT_TRUE(MMT_message_header(0x0207, 0).serialize(&p, room));
  // The builder's entry for 1000 from body + 1 on.
  const bytes entry = {0, 0, 0x00, 0x00, 0x03, 0xE8, 1, 0x80};
  // write_header reads the builder's entry from body + 1, so it is placed there by hand.
  std::copy(entry.begin(), entry.end(), p + 1);
  const int room_after_header = 100;
  ASSERT_TRUE(AF_message_header::write_header(p, &room, 1, false, 0));
  // The extension takes 8, the payload header 2, the message header 3 and the ARQ body 9.
  EXPECT_EQ(room, 100 - 8 - 2 - 3 - 9);
  const int payload_size = room_after_header - room;
  EXPECT_EQ(payload_size, 22);  // 21 + M

  const bytes want = bit_packer()
                         .put(0x45, 8)
                         .put(0x02, 8)
                         .put(0x0102, 16)
                         .put(0xA0B0C0D0, 32)
                         .put(0, 32)
                         .put(0x1F, 8)
                         .put(0xFF, 8)  // MMTP header
                         .text("Pk")
                         .put(4, 16)
                         .put(999, 32)  // extension
                         .put(0, 16)    // signalling payload header
                         .put(0x0207, 16)
                         .put(0, 8)  // message header
                         .put(0, 8)
                         .put(6, 8)
                         .put(0x3F, 8)
                         .put(1000, 32)
                         .put(1, 8)
                         .put(0x80, 8)
                         .bytes();
  ASSERT_EQ(want.size(), 36u);
  EXPECT_EQ(bytes(packet.begin(), packet.begin() + 36), want);
  // 22 is the 36 bytes less the 14-byte MMTP header.
  EXPECT_EQ(MMTP_v1::get_size(packet.data(), 36), 22);
  EXPECT_EQ(MMTP_v1::get_payload_size(packet.data(), 36), 2);
}

// ---------------------------------------------------------------------------
// Feedback messages

TEST(RQFMessage, WritesTwentySixBytes) {
  // The second argument is written as one byte, so 0x1234 appears as 0x34.
  const RQF_message m(0, 0x1234, 1, 0x02030405, 0xFFFFFFFF, 0, 0x80000000);
  bytes out(27, 0xEE);
  unsigned char* p = out.data();
  // The message is 26 bytes, so room 25 is refused and the buffer is left as filled.
  int room = 25;
  EXPECT_FALSE(m.serialize(&p, room));
  EXPECT_EQ(room, 25);
  EXPECT_EQ(out, bytes(27, 0xEE));
  room = 27;
  ASSERT_TRUE(m.serialize(&p, room));
  EXPECT_EQ(room, 1);
  EXPECT_EQ(p, out.data() + 26);
  // The length 21 counts the bytes after it: one byte and five u32 fields.
  const bytes want = bit_packer()
                         .put(0x0208, 16)
                         .put(0, 8)
                         .put(21, 16)
                         .put(0x34, 8)
                         .put(1, 32)
                         .put(0x02030405, 32)
                         .put(0xFFFFFFFF, 32)
                         .put(0, 32)
                         .put(0x80000000, 32)
                         .put(0xEE, 8)
                         .bytes();
  EXPECT_EQ(out, want);
}

TEST(ARQFMessage, WritesItsEntries) {
  const ARQF_message m(3, {{1, 0x01020304}, {17, 0xFFFFFFFF}});
  bytes out(19, 0xEE);
  unsigned char* p = out.data();
  int room = 17;
  EXPECT_FALSE(m.serialize(&p, room));
  EXPECT_EQ(room, 17);
  room = 19;
  ASSERT_TRUE(m.serialize(&p, room));
  EXPECT_EQ(room, 1);
  // Id 0x020A, version 3 and length 13, then a u8 entry count and 6-byte entries (u16, u32).
  const bytes want = bit_packer()
                         .put(0x020A, 16)
                         .put(3, 8)
                         .put(13, 16)
                         .put(2, 8)
                         .put(1, 16)
                         .put(0x01020304, 32)
                         .put(17, 16)
                         .put(0xFFFFFFFF, 32)
                         .put(0xEE, 8)
                         .bytes();
  EXPECT_EQ(out, want);

  struct Case {
    size_t n;
    int room;
    bool ok;
  };
  // The message is 6 + 6n bytes. 255 entries fit exactly in 1536, one byte less is refused, and
  // 256 overflows the u8 count however much room there is.
  const Case cases[] = {{0, 5, false},
                        {0, 6, true},
                        {255, 6 + 6 * 255, true},
                        {255, 5 + 6 * 255, false},
                        {256, 10000, false}};
  for (const Case& c : cases) {
    std::list<std::pair<unsigned short, unsigned>> entries(c.n, {9, 9});
    bytes buf(10000);
    unsigned char* q = buf.data();
    int r = c.room;
    EXPECT_EQ(ARQF_message(0, entries).serialize(&q, r), c.ok) << c.n << "," << c.room;
    // On refusal r is unchanged; on success it drops by 6 + 6n.
    EXPECT_EQ(r, c.ok ? c.room - static_cast<int>(6 + 6 * c.n) : c.room);
  }
}

}  // namespace
