// Drives the receive chain (reorder filter, recovery filter, request pass)
// with packets and ticks decoded from the input, on a simulated clock.
//
// Input: 1 byte choosing one of the kept chains (kind, FEC, flags, queue
// size), then operations: an opcode byte and its operands, each taken only
// when at hand.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/common/buffer_impl.h"
#include "core/common/buffer_ptr.h"
#include "core/recovery/qos_filter.h"
#include "core/recovery/recovery_filter.h"

namespace {

class fuzz_clock : public chain_clock {
 public:
  int64_t query_ms() const override { return now / 90; }
  int64_t query_90khz() const override { return now; }
  uint32_t tick_count() const override { return static_cast<uint32_t>(now / 90); }
  int64_t now = int64_t{1765700000} * 90000;
};

class fuzz_source final : public qos_filter_handler, public recovery_filter_handler {
 public:
  bool qos_packet_ready(buffer_ptr const& packet, unsigned) override {
    // Touch what a source reads of a released packet.
    volatile unsigned char b = packet.data()[packet.payload_size() - 1];
    (void)b;
    return !refuse;
  }
  void stuff_null_packet() override {}
  bool send_recovery_request(buffer_ptr const& request) override {
    volatile unsigned char b = request.data()[request.payload_size() - 1];
    (void)b;
    return !refuse;
  }
  bool refuse = false;
};

class input {
 public:
  input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool u8(uint8_t& v) {
    if (pos_ >= size_) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t a, b;
    if (!u8(a) || !u8(b)) return false;
    v = static_cast<uint16_t>(a | b << 8);
    return true;
  }
  bool bytes(size_t n, const uint8_t*& out) {
    if (n > size_ - pos_) return false;
    out = data_ + pos_;
    pos_ += n;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The chains, one per preset, kept across inputs (a chain holds its 65536
// reorder slots, a recovery queue, a request index and an FEC receiver):
// every input resets its chain and drives it on a clock that only moves
// forward. Presets: kind (live, progressive, MMTP) x FEC "T" or none x
// the flags (nulls, aggressive, out-of-order delivery, fixed delay) on or
// off x a small queue (50 packets/s, 200 ms) or a large one (2000/s, 1 s).
constexpr int kPresets = 24;

struct kept_chain {
  fuzz_clock clock;
  fuzz_source source;
  std::unique_ptr<qos_filter> chain;
  bool mmt = false;
  bool progressive = false;
};

kept_chain& chain_for(uint8_t mode) {
  static kept_chain kept[kPresets];
  const int preset = mode % kPresets;
  kept_chain& k = kept[preset];
  if (!k.chain) {
    const int kind = preset % 3;
    const bool fec = (preset / 3) % 2 != 0 && kind != 1;
    const bool flags = (preset / 6) % 2 != 0;
    const bool small = (preset / 12) % 2 != 0;
    k.mmt = kind == 2;
    k.progressive = kind == 1;
    k.chain = std::make_unique<qos_filter>(&k.source, &k.clock);
    k.chain->configure(&k.source, small ? 50 : 2000, k.progressive, flags, flags, fec ? 'T' : 0, 40,
                       small ? 200 : 1000, 20, false, false, nullptr, false, flags, k.mmt, flags, 100);
  }
  k.chain->reset();
  k.chain->reset_stats();
  k.source.refuse = false;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in(data, size);
  uint8_t mode;
  if (!in.u8(mode)) return 0;
  kept_chain& kept = chain_for(mode);
  qos_filter& chain = *kept.chain;
  fuzz_clock& clock = kept.clock;
  fuzz_source& source = kept.source;
  const bool mmt = kept.mmt;

  uint32_t seq = 0, ts = 0x7FFFFF00;
  uint8_t op;
  while (in.u8(op)) {
    const unsigned operation = op % 9;
    const bool alt = (op & 0x80) != 0;  // the operation's variant
    switch (operation) {
      case 0: {  // tick after some milliseconds
        uint8_t ms;
        if (!in.u8(ms)) break;
        clock.now += int64_t{ms} * 90;
        chain.put(buffer_ptr(), ts + static_cast<uint32_t>(clock.now / 90 % 100000) * 90, clock.now, 0);
        break;
      }
      case 1:    // a packet of the stream, seq moved by a small signed step
      case 2: {  // the same as a retransmission
        uint8_t step, flags;
        if (!in.u8(step) || !in.u8(flags)) break;
        seq += static_cast<uint32_t>(static_cast<int8_t>(step));
        ts += (flags & 15) * 90;
        const unsigned header = mmt ? 14 : 12;
        buffer_ptr p(new buffer_impl(header + 8));
        unsigned char* b = p.data();
        std::memset(b, 0, header + 8);
        if (mmt) {
          b[0] = 0x40 | ((flags & 0x10) ? 0x08 : 0);  // FEC source packet with a tail
          b[1] = operation == 2 ? 0x20 : 0;
          for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(seq >> (24 - 8 * i));
          p.set_timestamp_90Khz(ts & 0x7FFFFFFF);
        } else {
          static const unsigned char kTypes[8] = {86, 112, 97, 88, 113, 42, 84, 98};
          b[0] = static_cast<unsigned char>(seq >> 16);
          b[1] = static_cast<unsigned char>(operation == 2 ? 88 : kTypes[flags >> 5]);
          b[1] |= static_cast<unsigned char>((seq >> 24 & 1) << 7);
          b[2] = static_cast<unsigned char>(seq);
          b[3] = static_cast<unsigned char>(seq >> 8);
          for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(ts >> (8 * i));
          b[7] = static_cast<unsigned char>((b[7] & 0x7F) | (seq >> 25 & 1) << 7);
          b[11] = static_cast<unsigned char>(seq >> 26 & 0x3F);
        }
        p.set_payload_size(header + 8);
        chain.put(p, ts, clock.now, 0);
        break;
      }
      case 3: {  // a raw datagram from the input
        uint8_t n;
        const uint8_t* raw;
        if (!in.u8(n) || !in.bytes(n, raw)) break;
        buffer_ptr p(new buffer_impl(n ? n : 1));
        if (n) std::memcpy(p.data(), raw, n);
        p.set_payload_size(n);
        p.set_timestamp_90Khz(ts & 0x7FFFFFFF);
        chain.put(p, ts, clock.now, 0);
        break;
      }
      case 4: {
        uint16_t s;
        if (!in.u16(s)) break;
        if (alt) {
          chain.set_expected_last(seq + s);
        } else {
          chain.set_expected_put(seq + s);
        }
        break;
      }
      case 5:
        if (alt) {
          chain.reset();
        } else {
          chain.flush();
        }
        break;
      case 6:
        source.refuse = alt;
        break;
      case 8: {  // a native FEC packet for a block near seq: block (2), first back (1), k (1), index (1), length (1)
        uint8_t b0, b1, back, k, index, length;
        if (!in.u8(b0) || !in.u8(b1) || !in.u8(back) || !in.u8(k) || !in.u8(index) || !in.u8(length)) break;
        const unsigned size = 14u + length;
        buffer_ptr p(new buffer_impl(size));
        unsigned char* b = p.data();
        std::memset(b, 0, size);
        const unsigned block = b0 | (b1 & 3u) << 8;
        const uint16_t first = static_cast<uint16_t>(seq - back);
        const uint16_t last = static_cast<uint16_t>(first + k);
        b[0] = static_cast<unsigned char>(block);
        b[1] = static_cast<unsigned char>(84 | ((block >> 8) & 1) << 7);
        b[2] = static_cast<unsigned char>(first);
        b[3] = static_cast<unsigned char>(first >> 8);
        b[4] = static_cast<unsigned char>(last);
        b[5] = static_cast<unsigned char>(last >> 8);
        const unsigned w = ((block >> 9) & 1) | (index & 0xFFu) << 1 | (b1 >> 2 & 0x7Fu) << 9;
        b[6] = static_cast<unsigned char>(w);
        b[7] = static_cast<unsigned char>(w >> 8);
        for (unsigned i = 14; i < size; ++i) b[i] = static_cast<unsigned char>(i * 31 + back);
        p.set_payload_size(size);
        chain.put(p, ts, clock.now, 0);
        break;
      }
      case 7: {
        uint8_t iv;
        if (!in.u8(iv)) break;
        chain.set_retransmission_interval(iv, iv * 8u);
        network_recv_stats n;
        arq_recv_stats a;
        fec_recv_stats f;
        chain.get_stats(n, a, f);
        (void)chain.get_last_good();
        break;
      }
    }
  }
  recovery_filter::reset_global_state();
  return 0;
}
