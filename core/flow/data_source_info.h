#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "core/network/stream_info_messages.h"

// The stream description a source hands its data handler when a stream
// starts or changes: the parsed blocks of the stream information, the
// peer's build and word, and the remote address at the time. A plain record.
struct data_source_info {
  // Every block as its own default makes it, then stream_ex's value 1.
  data_source_info();
  // From the first-generation protocol's packed source-information record
  // (message 106): the flag byte at offset 1239, the u16 packet rate at 740,
  // a u16 at 84, u32 at 742 and 1235 and a u64 at 746, little-endian. Fields
  // whose bytes are not within size keep their defaults.
  data_source_info(unsigned char const* source_info, size_t size, std::string const& remote_addr);

  // From a stream information run (the blocks after a pull reply or an
  // update): its blocks, the extended one when present, the remote address.
  data_source_info(stream_info_run const& run, std::string const& remote_addr);

  stream_info stream;
  stream_info_ex stream_ex;
  live_info live;
  progressive_info progressive;
  file_download_info file_download;
  uint16_t peer_build = 0;
  uint32_t peer_word_high = 0;  // upper 24 bits of the peer's 32-bit word
  uint32_t peer_word_low = 0;   // its low 8 bits
  std::string remote_addr;

  // Bytes per packet the bitrate of an old-style description counts (1420
  // bytes of 8 bits).
  static constexpr uint64_t kOldStyleBitsPerPacket = 11360;
  // The packed record's length up to its last field read here.
  static constexpr size_t kOldStyleSize = 1240;
};

// What a bonded source keeps per link, keyed by the link's client id.
struct source_info {
  source_info();

  int added = 1;    // times a link with this id was added
  int removed = 0;  // times it was removed
  boost::posix_time::ptime changed;  // local time of creation and of every later add or remove
};
