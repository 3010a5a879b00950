// The session's splice fix-ups on blocks from outside: the cut of the old
// stream, the key-frame cleaning, PID, profile and GOP analysis, the PCR
// and timestamp fix and the continuity renumbering. Input: a flags byte
// (bit 0 an adaptive logic, bit 1 a current source, bit 2 two channels),
// then block records (fuzz::input::take_record) whose kind byte says: bit 0
// a new stream starts, bit 1 the candidate reports its first presentation
// time (the record's length times 900), bit 2 the block is also cut up to
// the next PES of the PID in bits 3 to 7.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "tests/core/client/splice_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "fuzz");
  static boost::asio::io_context io;
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  if (!in.take(1, flags)) return 0;
  auto pool = std::make_shared<chunked_buffer_pool>(1452, 8, true);
  unsigned ssrc = 0;
  auto session =
      std::make_shared<client_session>(nullptr, nullptr, *worker, ssrc, pool, false, 0, 0, 0, 0, false);
  splice_test::adaptive_driver adaptive(*session, *worker);
  if (flags[0] & 1) adaptive.set_bitrate(1000000);
  if (flags[0] & 2) {
    client_session_splice_access::set_source(
        *session, std::make_shared<splice_test::idle_source>(nullptr, nullptr, "fuzz", io, 0, false, false));
  }
  if (flags[0] & 4) {
    client_session_splice_access::add_channel(*session, 1000000, "low", 0);
    client_session_splice_access::add_channel(*session, 2000000, "high", 1);
  }
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  while (in.take_record(kind, body, n)) {
    buffer_ptr block(new buffer_impl(n == 0 ? 1 : static_cast<unsigned>(n)));
    if (n > 0) std::memcpy(block.data(), body, n);
    block.set_payload_size(static_cast<unsigned>(n));
    block.first((kind & 1) != 0);
    if (kind & 2) {
      adaptive.offer_first_pts(static_cast<int64_t>(n) * 900);
    }
    int index = 0;
    auto frame = session->prepare_adaptive_frame(block, &index);
    session->fix_cc_counters(frame.packet);
    if (frame.packet && (kind & 4)) {
      session->delete_up_to_pes(frame.packet.data(), frame.packet.payload_size(), 0x100 + (kind >> 3));
    }
    if (frame.packet) fuzz::touch(frame.packet);
  }
  client_session_splice_access::set_source(*session, nullptr);
  session->disconnect(false, data_error_stopped);
  worker->stop();  // drops the adaptive checks the cut posted
  return 0;
}
