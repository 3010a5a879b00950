// Opening received type-99 packets, and sealing the same bytes as a message:
// an opened sealed packet must give back its header and message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/common/buffer_impl.h"
#include "core/common/encryption.h"
#include "core/network/encrypted_control_packet.h"

namespace {

// Allocates at least one byte so even an empty input gets a real buffer, but sets the payload size
// to the true size, so an empty input stays an empty payload.
buffer_ptr buffer_of(const uint8_t* data, size_t size) {
  buffer_ptr b(new buffer_impl(static_cast<unsigned>(size ? size : 1)));
  if (size) std::memcpy(b.data(), data, size);
  b.set_payload_size(static_cast<unsigned>(size));
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Built once with a fixed key and reused for every input; both the open and the seal below go
  // through it.
  static std::unique_ptr<encryption> cipher =
      encryption::create("aes128", "000102030405060708090a0b0c0d0e0f");

  buffer_ptr received = buffer_of(data, size);
  bool drop = false;
  // The input is opened as if it had been received; the result and the drop flag are ignored here,
  // so only memory errors count.
  encrypted_control_packet::open(received, cipher.get(), drop);

  // The round trip takes the first 12 input bytes as the header it compares, so shorter inputs end
  // after the open above.
  if (size < 12) return 0;
  buffer_ptr header, body;
  if (!encrypted_control_packet::seal(buffer_of(data, size), *cipher, 1, 2, 3, header, body)) std::abort();
  const size_t total = header.payload_size() + body.payload_size();
  std::unique_ptr<uint8_t[]> joined(new uint8_t[total]);
  std::memcpy(joined.get(), header.data(), header.payload_size());
  std::memcpy(joined.get() + header.payload_size(), body.data(), body.payload_size());
  buffer_ptr packet = buffer_of(joined.get(), total);
  // The joined header and body form one received packet; opening it must succeed without asking
  // for a drop.
  if (!encrypted_control_packet::open(packet, cipher.get(), drop) || drop) std::abort();
  // For example, a 20-byte input must reopen as 20 bytes: the 12 sealed header bytes, then input
  // bytes 12 to 19.
  if (packet.payload_size() != size ||
      std::memcmp(packet.data(), header.data(), 12) != 0 ||
      std::memcmp(packet.data() + 12, data + 12, size - 12) != 0) {
    std::abort();
  }
  return 0;
}
