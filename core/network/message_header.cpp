/*
 * Builds and parses the 14-byte control header. The reader takes magic and length from the raw
 * bytes, and the later fields only from the part that the declared length covers.
 */
#include "core/network/message_header.h"

#include "core/common/version.h"
#include "core/network/byte_reader.h"
#include "core/network/byte_writer.h"
#include "core/network/length_rule.h"

message_header::message_header(int type)
    : type(static_cast<uint32_t>(type)), build(static_cast<uint16_t>(GetBuild())) {}

message_header::message_header(unsigned char const* bytes, size_t size) : magic(0) {
  byte_reader in(bytes, size);
  if (!in.u32le(magic) || !in.u32le(length)) return;
  // Later fields come only from the covered bytes. With a declared length of 10, skipping the 8
  // bytes already read leaves 2, so type stays 0.
  byte_reader covered_part(bytes, covered(size));
  covered_part.skip(8);
  if (!covered_part.u32le(type)) return;
  if (type >= 200 && !covered_part.u16le(build)) build = 0;
}

int message_header::bufferize(unsigned char* out, size_t space) const {
  byte_writer w(out, space);
  if (space < static_cast<size_t>(kSize)) return 0;
  w.u32le(magic);
  w.u32le(kSize);
  w.u32le(type);
  w.u16le(build);
  return kSize;
}

size_t message_header::covered(size_t size) const { return covered_by_length(length, size); }
