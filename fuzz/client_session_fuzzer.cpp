// The client session's use of a server's stream information and packets:
// pool sizing, the migration interval and the stream description from the
// information's blocks, the ready queue it builds (the progressive one or
// the plain one, as the server's stream information decides), and each
// packet's flavour headers. Input: a flags byte (bit 0 MMT flavour, bit 1 a
// download session, bit 2 a progressive store of (bits 5 to 7 + 1) x 32
// packets, bit 3 a current source that pulls a progressive stream, bit 4 a
// dynamic store), a record with the stream information blocks, then packet
// records (fuzz::input::take_record), read back through GetFrame.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/client/client_session.h"
#include "fuzz/fuzz_input.h"
#include "tests/core/client/splice_test_support.h"

namespace {

class fuzz_source : public data_source {
 public:
  fuzz_source() : data_source(nullptr, "fuzz", -1) {}
  int get_type() override { return 0; }
};

// The session's current source when it pulls a progressive stream: with a
// store, the session takes the stream as one to store.
class progressive_source : public splice_test::idle_source {
 public:
  using idle_source::idle_source;
  bool get_progresive() override { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto worker = std::make_shared<worker_thread>(true, 100, false, nullptr, "fuzz");
  fuzz::input in{data, size};
  const uint8_t* flags = nullptr;
  uint8_t kind = 0;
  const uint8_t* body = nullptr;
  size_t n = 0;
  if (!in.take(1, flags) || !in.take_record(kind, body, n)) return 0;
  stream_info_run run;
  if (!run.debuffer(body, n, (kind & 1) != 0)) return 0;
  // One pool for all inputs: a session sizes it for its stream (up to
  // 65,536 buffers of 1,452 bytes), and a pool grown once is not grown again.
  static auto pool = std::make_shared<chunked_buffer_pool>(1452, 8, true);
  unsigned ssrc = 0;
  const bool mmt = (flags[0] & 1) != 0;
  auto session = std::make_shared<client_session>(nullptr, nullptr, *worker, ssrc, (flags[0] & 2) ? nullptr : pool,
                                                  false, 0, 0, 0, 0, mmt);
  if (flags[0] & 4) session->configure_progressive(nullptr, ((flags[0] >> 5) + 1) * 32 * 1452, (flags[0] & 16) != 0,
                                                   nullptr);
  static boost::asio::io_context io;
  if (flags[0] & 8) {
    client_session_splice_access::set_source(
        *session, std::make_shared<progressive_source>(nullptr, nullptr, "fuzz", io, 0, false, false));
  }
  auto source = std::make_shared<fuzz_source>();
  session->on_data_source_new_info(source, data_source_info(run, "127.0.0.1"));
  mmt_client_session_helper mmt_helper;
  pelk_client_session_helper native_helper;
  client_session_helper& helper = mmt ? static_cast<client_session_helper&>(mmt_helper) : native_helper;
  int sequence = 0;
  while (in.take_record(kind, body, n)) {
    if (n > 1452) n = 1452;
    buffer_ptr p = pool->GetBuffer();  // as the network would have it
    if (!p) p = buffer_ptr(new buffer_impl(1452));
    std::memcpy(p.data(), body, n);
    p.set_payload_size(static_cast<unsigned>(n));
    int offset = kind % 32;
    helper.get_header_size(p.data(), n, offset);
    helper.get_pat_pmt_header_size(p.data(), n);
    session->on_data_source_new_data(buffer_ptr(), p, sequence++, 0, false, 0, 0);
    for (;;) {
      buffer_ptr out = session->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (out == nullptr) break;
      fuzz::touch(out);
    }
  }
  client_session_splice_access::set_source(*session, nullptr);
  session->disconnect(false, data_error_stopped);
  return 0;
}
