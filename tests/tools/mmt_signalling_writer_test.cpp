#include "tools/broadcaster/mmt_signalling_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/network/MMTP_v1.h"
#include "core/network/MMT_signalling_tables.h"
#include "tools/broadcaster/mmtp_packetizer.h"
#include "tools/broadcaster/mpu_packager.h"

namespace {

std::vector<uint8_t> bytes_of(const buffer_ptr& b) { return {b.data(), b.data() + b.payload_size()}; }

// A package access message with one asset and one MPU time, byte for byte,
// and read back by the client's own readers (the table found by id, its
// package id, the asset id and type, the MPU timestamps).
TEST(MmtSignallingWriter, PackageAccessMessageGoldenBytesAndClientReaders) {
  const std::vector<mmt_asset_entry> one = {{{0, "v"}, 0x6D707520, {{7, 0x0000000100008000ull}}}};
  const std::vector<uint8_t> m = make_package_access_message("p", one, 3);
  const std::vector<uint8_t> expected = {
      0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x2D,  // id 0, version 3, length 45
      0x01, 0x20, 0x03, 0x00, 0x28,              // one table: MP table, version 3, 40 bytes
      0x20, 0x03, 0x00, 0x24, 0xFC, 0x01, 'p', 0x00, 0x00, 0x01,  // MP table header, package "p", 1 asset
      0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 'v',                    // identifier mapping type 0
      0x6D, 0x70, 0x75, 0x20, 0x00, 0x00, 0x00, 0x0F,             // asset type, flags, locations, 15 bytes
      0x00, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x07,                   // MPU timestamp descriptor: MPU 7
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00};
  EXPECT_EQ(m, expected);

  // Many assets and more MPU times than one descriptor holds.
  std::vector<mmt_asset_entry> assets = {{{1, "video"}, 0x6D707520, {}}, {{1, "audio"}, 0x6D707520, {}}};
  for (uint32_t i = 0; i < 30; ++i) assets[0].mpu_times.push_back({100 + i, uint64_t{i} << 32});
  assets[1].mpu_times.push_back({5, 42});
  const std::vector<uint8_t> big = make_package_access_message("package", assets, 1);
  int length = 0;
  const unsigned char* table =
      PA_message_low_delay::find_table(big.data(), static_cast<int>(big.size()), 0x20, &length);
  ASSERT_NE(table, nullptr);
  MP_table_pelk mp(table, length);
  ASSERT_TRUE(mp.valid());
  EXPECT_EQ(mp.package_id(), "package");
  ASSERT_EQ(mp.assets().size(), 2u);
  EXPECT_EQ(mp.assets()[1].get_asset_id().text, "audio");
  EXPECT_EQ(mp.assets()[0].get_asset_type(), 0x6D707520u);
  std::vector<MPU_timestamp> read;
  for (const auto& d : mp.assets()[0].mpu_timestamps()) {
    read.insert(read.end(), d->entries().begin(), d->entries().end());
  }
  ASSERT_EQ(read.size(), 30u);
  EXPECT_EQ(read[29].mpu_sequence_number, 129u);
  EXPECT_EQ(read[29].mpu_presentation_time, uint64_t{29} << 32);

  // Fields that do not fit their widths give no message.
  EXPECT_TRUE(make_package_access_message(std::string(256, 'x'), one, 0).empty());
}

// Measurement configuration in modes 0, 1 and 3, through the client's reader.
TEST(MmtSignallingWriter, MeasurementConfigurationModes) {
  struct Case {
    int mode;
    uint32_t period, start, stop;
  };
  const Case kCases[] = {{0, 0, 0x1000, 0x9000}, {1, 0x10000, 0x2000, 0}, {3, 0, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    const std::vector<uint8_t> m = make_measurement_configuration_message(4, c.mode, c.period, c.start, c.stop);
    unsigned period = 9, first = 9, second = 9;
    EXPECT_EQ(MC_message::get_measurement_period_mode(m.data(), m.size(), period, first, second), c.mode);
    EXPECT_EQ(MMT_message_header::get_version(m.data(), m.size()), 4);
    if (c.mode != 3) {
      EXPECT_EQ(period, c.period);
      EXPECT_EQ(first, c.start);
      EXPECT_EQ(second, c.stop);
    }
  }
  EXPECT_TRUE(make_measurement_configuration_message(0, 2, 0, 0, 0).empty());
  // In a signalling packet: header, signalling payload header, message.
  const std::vector<uint8_t> m = make_measurement_configuration_message(1, 3, 0, 0, 0);
  const buffer_ptr packet = make_mmt_signalling_packet(0x0102, 0x0A0B0C0D, 9, m);
  const std::vector<uint8_t> expected = {0x40, 0x02, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x09,
                                         0xFF, 0xFF, 0x00, 0x00, 0x02, 0x05, 0x01, 0x00, 0x01, 0xFF};
  EXPECT_EQ(bytes_of(packet), expected);
  size_t at = 0;
  EXPECT_EQ(mmt_signalling_message_id(packet.data(), packet.payload_size(), &at), 0x0205);
  EXPECT_EQ(at, 16u);
  EXPECT_EQ(mmt_signalling_message_id(packet.data(), 15, &at), -1);
}

// The AL-FEC announcement: its header as the client reads it, the length
// covering the flow's summary.
TEST(MmtSignallingWriter, AlFecMessageAsTheClientReadsIt) {
  const std::vector<uint8_t> m = make_al_fec_message(2, 0x4D54, 10, 2);
  const std::vector<uint8_t> expected = {0x02, 0x03, 0x02, 0x00, 0x09,  // id 0x0203, version 2, 9 bytes
                                         0x01, 0x00, 0x4D, 0x54, 'U', 0x00, 0x0A, 0x00, 0x02};
  EXPECT_EQ(m, expected);
  const AL_FEC_message read(m.data(), m.size());
  EXPECT_TRUE(read.valid());
  EXPECT_EQ(read.get_version(), 2);
  EXPECT_EQ(read.get_length(), 9);
}

// An ARQ request as the client writes it (MMTP header with the extension,
// signalling payload header, message 0x0207, mask from F) is answered with
// the named packets still held, flagged as retransmitted; packets no longer
// held and malformed requests give nothing.
TEST(MmtSignallingWriter, ArqRequestsAnsweredWithRetransmissionFlag) {
  mmtp_packetizer::options opt;
  opt.packet_id = 0x0042;
  opt.first_sequence = 0xFFFFFFFE;  // the numbering wraps inside the history
  mmtp_packetizer pk(opt);
  std::vector<buffer_ptr> sent;
  for (int i = 0; i < 6; ++i) {
    const buffer_ptr payload = mpu_packager::payload(2, true, 0, false, 0, 1, {static_cast<uint8_t>(i)});
    ASSERT_TRUE(pk.mpu_packet(payload, 0, false, sent));
  }
  // F = 0xFFFFFFFF, mask 0b1010'0000 0b0100'0000: F, F + 2 (= 1) and F + 9 (not sent).
  std::vector<uint8_t> request = {0x44, 0x02, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0x50, 0x6B, 0x00, 0x04,
                                  0, 0, 0, 0, 0x00, 0x00, 0x02, 0x07, 0x00, 0x00, 0x07, 0x3F, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0x02, 0xA0, 0x40};
  std::vector<buffer_ptr> answers;
  EXPECT_EQ(pk.answer_arq_request(request.data(), request.size(), answers), 2u);
  ASSERT_EQ(answers.size(), 2u);
  const size_t expected_index[2] = {1, 3};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(MMTP_v1::get_retransmitted_flag(answers[i].data(), answers[i].payload_size()), 1);
    std::vector<uint8_t> got = bytes_of(answers[i]);
    got[1] = static_cast<uint8_t>(got[1] & ~0x20);
    EXPECT_EQ(got, bytes_of(sent[expected_index[i]]));
    EXPECT_EQ(MMTP_v1::get_retransmitted_flag(sent[expected_index[i]].data(), 16), 0);  // the original stays
  }
  // Cut anywhere, the request answers nothing.
  for (size_t cut = 0; cut < request.size(); ++cut) {
    std::vector<buffer_ptr> none;
    EXPECT_EQ(pk.answer_arq_request(request.data(), cut, none), 0u) << cut;
  }
}

}  // namespace
