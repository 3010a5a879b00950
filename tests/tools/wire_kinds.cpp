#include "tests/tools/wire_kinds.h"

#include <cstdio>

#include "core/network/fec_info.h"
#include "core/network/new_style_impl.h"
#include "core/network/qos_settings_block.h"
#include "core/network/version_info.h"
#include "core/network/wire_fields.h"

namespace wire_kinds {

std::string to_hex(const bytes& b) {
  static const char* const kDigits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

bool from_hex(const std::string& text, bytes& out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

namespace {

// Prints every field a record's walk visits, with the names of the blocks
// around it, in the order of the walk.
class dumper final : public wire_visitor {
 public:
  const std::string& text() const { return out_; }

  bool reading() const override { return false; }
  bool u8(uint8_t& v, const char* n) override { return put(n, std::to_string(v)); }
  bool u16(uint16_t& v, const char* n) override { return put(n, std::to_string(v)); }
  bool u32(uint32_t& v, const char* n) override { return put(n, std::to_string(v)); }
  bool u64(uint64_t& v, const char* n) override { return put(n, std::to_string(v)); }
  bool text(std::string& v, const char* n) override {
    return put(n, to_hex(wire_kinds::bytes(v.begin(), v.end())));
  }
  bool bytes(std::vector<unsigned char>& v, const char* n) override { return put(n, to_hex(v)); }
  bool fixed(unsigned char* v, size_t len, const char* n) override {
    while (len > 0 && v[len - 1] == 0) --len;  // the zero padding is not shown
    return put(n, to_hex(wire_kinds::bytes(v, v + len)));
  }
  bool u32_list(std::vector<uint32_t>& v, const char* n) override {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += std::to_string(v[i]);
    }
    return put(n, s);
  }
  bool text_list(std::vector<std::string>& v, const char* n) override {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ',';
      s += to_hex(wire_kinds::bytes(v[i].begin(), v[i].end()));
    }
    return put(n, s);
  }
  bool need(size_t) override { return true; }
  bool fec(fec_info& v, const char* n, size_t) override {
    return nest(n, [&] {
      put("enabled", std::to_string(v.enabled));
      put("content_aware", std::to_string(v.fec_content_aware));
      put("overhead", std::to_string(static_cast<uint32_t>(v.fec_overhead)));
      put("block_ms", std::to_string(static_cast<uint32_t>(v.fec_block_ms)));
      put("mode2", std::to_string(v.mode2));
      put("enabled_copy", std::to_string(v.enabled_copy));
      put("type", std::to_string(static_cast<uint8_t>(v.fec_type)));
    });
  }
  bool qos(qos_settings_block& v, const char* n, size_t) override {
    return nest(n, [&] {
      put("rtx_base", std::to_string(v.retransmission_base));
      put("max_latency", std::to_string(v.max_latency));
      put("fec_requested", std::to_string(v.fec_requested));
      put("second_limit", std::to_string(v.second_limit));
      put("first_limit", std::to_string(v.first_limit));
      put("fec_block_time", std::to_string(v.fec_block_time));
    });
  }
  bool version(version_info& v, const char* n) override {
    return nest(n, [&] {
      put("major", std::to_string(v.major_version));
      put("minor", std::to_string(v.minor_version));
      put("minor_minor", std::to_string(v.minor_minor_version));
      put("build", std::to_string(v.build));
    });
  }
  bool block(const char* n, size_t, int, const std::function<void()>& body) override {
    return nest(n, body);
  }
  size_t block_size() const override { return 0; }

  bool put(const char* name, const std::string& value) {
    if (!out_.empty()) out_ += ' ';
    out_ += prefix_ + name + '=' + value;
    return true;
  }

 private:
  template <class F>
  bool nest(const char* name, F&& body) {
    const std::string saved = prefix_;
    if (name && *name) prefix_ += std::string(name) + '.';
    body();
    prefix_ = saved;
    return true;
  }

  std::string out_;
  std::string prefix_;
};

std::string header_text(const message_header& h) {
  char s[96];
  std::snprintf(s, sizeof(s), "magic=%u length=%u type=%u build=%u", h.magic, h.length, h.type,
                h.build);
  return s;
}
std::string header_text(const reply_header& h) {
  char s[96];
  std::snprintf(s, sizeof(s), "magic=%u length=%u type=%u result=%u", h.magic, h.length, h.type,
                h.result);
  return s;
}

template <class R>
std::string walk(R& r) {
  dumper d;
  r.visit(d);
  return d.text();
}

template <class R>
std::string dump_message(const bytes& in) {
  R r(in.data(), in.size());
  const std::string fields = walk(r);
  return header_text(r.header) + (fields.empty() ? "" : " " + fields);
}

template <class R>
std::string dump_block(const bytes& in) {
  R r(in.data(), in.size());
  return walk(r);
}

template <class R>
bytes write(const R& r) {
  bytes out(4096);
  const int n = r.bufferize(out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}
template <class R>
bytes write(const R& r, bool extended) {
  bytes out(4096);
  const int n = r.bufferize(out.data(), out.size(), extended);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

template <class R>
bytes rewrite(const bytes& in) {
  return write(R(in.data(), in.size()));
}
template <class R, bool Extended>
bytes rewrite_ext(const bytes& in) {
  return write(R(in.data(), in.size()), Extended);
}

// ---- random values

struct gen {
  std::mt19937_64& rng;
  uint64_t bits(int n) { return n >= 64 ? rng() : rng() & ((uint64_t{1} << n) - 1); }
  uint8_t u8() { return static_cast<uint8_t>(bits(8)); }
  uint16_t u16() { return static_cast<uint16_t>(bits(16)); }
  uint32_t u32() { return static_cast<uint32_t>(bits(32)); }
  uint64_t u64() { return rng(); }
  bool coin() { return bits(1) != 0; }
  std::string text(size_t max) {
    std::string s(bits(8) % (max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(u8());
    return s;
  }
  // Non-zero bytes, as an identifier holds them.
  std::string ident(size_t max) {
    std::string s(bits(8) % (max + 1), '\0');
    for (auto& c : s) c = static_cast<char>(1 + bits(8) % 255);
    return s;
  }
  bytes blob(size_t max) {
    const std::string s = text(max);
    return bytes(s.begin(), s.end());
  }
  fec_info fec() {
    fec_info f;
    f.enabled = coin();
    f.fec_content_aware = coin();
    f.fec_overhead = static_cast<int>(u32());
    f.fec_block_ms = static_cast<int>(u32());
    f.mode2 = coin();
    f.enabled_copy = coin();
    f.fec_type = static_cast<char>(u8());
    return f;
  }
  qos_settings_block qos() {
    qos_settings_block q;  // a full block always reads its base as 10
    q.max_latency = static_cast<int32_t>(u32());
    q.fec_requested = u8();
    q.second_limit = static_cast<int32_t>(u32());
    q.first_limit = static_cast<int32_t>(u32());
    q.fec_block_time = static_cast<int32_t>(u32());
    return q;
  }
  version_info version() {
    version_info v;
    v.major_version = u8();
    v.minor_version = u8();
    v.minor_minor_version = u8();
    v.build = u32();
    return v;
  }
};

void fill(gen& g, keepalive_message& m) {
  auto& n = m.network;
  n.packets = g.u64(), n.bytes = g.u64(), n.reorder_total = g.u64(), n.gaps = g.u64();
  n.duplicates = g.u64(), n.overflowed = g.u64();
  n.bitrate = g.u32(), n.reserved = g.u32(), n.packet_rate = g.u32(), n.jitter = g.u32();
  n.max_gap = g.u32(), n.latency = g.u32(), n.delay_p10 = g.u32();
  n.clock_drift = static_cast<int16_t>(g.u16());
  auto& a = m.arq;
  a.retransmitted = g.u64(), a.retransmit_bitrate = g.u32(), a.retransmit_rate = g.u32();
  a.recovered = g.u64(), a.not_recovered = g.u64(), a.late_requests = g.u64();
  a.very_late = g.u64(), a.requested = g.u64(), a.dropped = g.u64();
  a.burst_loss = g.u32(), a.unneeded = g.u64();
  m.fec.fec_packets_total = g.u64(), m.fec.fec_bitrate = g.u32(), m.fec.fec_packet_rate = g.u32();
  m.fec.fec_rebuilt = g.u64();
  m.flow = g.u8(), m.clock = g.u32(), m.last_good = g.u32();
}

void fill(gen& g, stream_info& s) {
  s.flags = g.u8(), s.packet_rate_16 = g.u16(), s.bitrate_word = g.coin() ? 0xFFFFFFFF : g.u32();
  s.payload_size = g.u32(), s.stream_type = g.u8();
  s.key = g.coin() ? bytes() : g.blob(32);
  s.iv = g.blob(16);
  s.max_packet_rate = g.u32();
}

void fill(gen& g, rtmp_metadata& m) {
  m.value_1 = g.u16(), m.value_2 = g.u16(), m.value_3 = g.u32(), m.value_4 = g.u32();
  m.audio_sampling_rate = g.u32();
  for (auto& b : m.values) b = g.u8();
  m.value_16 = g.u16();
  m.extended = g.coin();
}

}  // namespace

const std::vector<kind>& all() {
  static const std::vector<kind> kinds = {
      {"keepalive", dump_message<keepalive_message>, rewrite<keepalive_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         keepalive_message m;
         fill(g, m);
         return write(m);
       }},
      {"bonded_keepalive", dump_message<bonded_alt_keepalive_message>,
       rewrite<bonded_alt_keepalive_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         bonded_alt_keepalive_message m;
         fill(g, m.keepalive);
         m.client_id = g.text(40);
         return write(m);
       }},
      {"keepalive_reply", dump_message<keepalive_reply>, rewrite<keepalive_reply>,
       [](std::mt19937_64& r) {
         gen g{r};
         keepalive_reply m;
         m.header.result = g.u32();
         auto& n = m.network;
         n.packets = g.u64(), n.bytes = g.u64(), n.counter_3 = g.u64(), n.counter_4 = g.u64();
         n.counter_5 = g.u64(), n.counter_6 = g.u64(), n.value_1 = g.u32(), n.value_2 = g.u32();
         n.value_3 = g.u32(), n.value_4 = g.u32(), n.rtt = g.u32();
         m.arq.counter_1 = g.u64(), m.arq.counter_2 = g.u64(), m.arq.counter_3 = g.u64();
         m.arq.value_1 = g.u32(), m.arq.value_2 = g.u32();
         m.fec.counter_1 = g.u64(), m.fec.value_1 = g.u32(), m.fec.value_2 = g.u32();
         for (auto& b : m.trailer) b = g.u8();
         return write(m);
       }},
      {"disconnect", dump_message<disconnect_message>, rewrite<disconnect_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         disconnect_message m;
         m.reason = g.u32();
         return write(m);
       }},
      {"seek", dump_message<seek_message>, rewrite<seek_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         return write(seek_message(g.u8(), g.u64(), g.u32()));
       }},
      {"seek_reply", dump_message<seek_reply>, rewrite<seek_reply>,
       [](std::mt19937_64& r) {
         gen g{r};
         seek_reply m;
         m.header.result = g.u32();
         m.flags = g.u8();
         return write(m);
       }},
      {"file_info", dump_message<file_info_message>, rewrite<file_info_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         file_info_message m;
         m.flags = g.u8();
         return write(m);
       }},
      {"bitrate", dump_message<bitrate_message>, rewrite<bitrate_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         return write(bitrate_message(g.coin() ? g.u32() : g.u64()));
       }},
      {"stop_on_drop", dump_message<stop_on_drop_message>, rewrite<stop_on_drop_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         return write(stop_on_drop_message(g.u32()));
       }},
      {"client_limit", dump_message<client_limit_update>, rewrite<client_limit_update>,
       [](std::mt19937_64& r) {
         gen g{r};
         return write(client_limit_update(static_cast<long long>(g.u64())));
       }},
      {"last_packet", dump_message<last_packet_message>, rewrite<last_packet_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         last_packet_message m;
         m.seq = g.u32();
         return write(m);
       }},
      {"multicast_info_message", dump_message<multicast_info_message>,
       rewrite<multicast_info_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         multicast_info_message m;
         m.info.group = g.text(40), m.info.port = g.u16(), m.info.source = g.text(40);
         return write(m);
       }},
      {"custom", dump_message<custom_message>, rewrite<custom_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         custom_message m;
         m.value = g.u32(), m.payload = g.blob(64), m.index = g.u32();
         return write(m);
       }},
      {"key_exchange", dump_message<key_exchange_message>, rewrite<key_exchange_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         key_exchange_message m;
         m.public_key = g.blob(200), m.version = g.version();
         return write(m);
       }},
      {"key_exchange_reply", dump_message<key_exchange_reply>, rewrite<key_exchange_reply>,
       [](std::mt19937_64& r) {
         gen g{r};
         key_exchange_reply m;
         m.header.result = g.u32();
         m.public_key = g.blob(200), m.wrapped_key = g.blob(32), m.brand = g.text(10);
         m.version = g.version();
         return write(m);
       }},
      {"pull", dump_message<pull_message>, rewrite<pull_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         pull_message m(g.coin() ? V2_PULL_SOURCE_2 : V2_CHANGE_SOURCE_2);
         m.application_type = g.u32();
         m.node = node_guid(g.ident(128));
         m.session = session_guid(g.ident(128));
         m.request_time = g.u32(), m.redirect_hop = g.u8();
         m.flags = static_cast<uint8_t>(g.u8() | kPullAlwaysSet);
         m.qos = g.qos();
         m.channel = g.text(40), m.public_key = g.blob(200), m.local_port = g.u16();
         m.ssrc = g.u32();
         return write(m);
       }},
      {"progressive_download_info", dump_block<progressive_download_info>,
       rewrite<progressive_download_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         progressive_download_info b;
         b.kind = g.u8(), b.seek_mode = g.u8(), b.start = g.u64(), b.cache_size = g.u32();
         b.payload_size = g.coin() ? 0 : g.u16();
         b.config_value = g.u64(), b.total = g.u32(), b.range_end = g.u64();
         return write(b);
       }},
      {"pull_message_ex", dump_block<pull_message_ex>, rewrite<pull_message_ex>,
       [](std::mt19937_64& r) {
         gen g{r};
         pull_message_ex b;
         b.text = g.text(20), b.fec = g.fec(), b.options = g.u8(), b.session_id = g.text(60);
         b.second_text = g.text(40), b.brand = g.text(10), b.version = g.version();
         b.latency_mode = g.u32(), b.fec2 = g.fec(), b.replace_mode = g.u32();
         b.replace_target = g.text(40), b.replace_exit_mode = g.u32(), b.config_value = g.u64();
         return write(b);
       }},
      {"playback_info", dump_block<playback_info>, rewrite<playback_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         playback_info b;
         b.seek_mode = g.u8(), b.start = g.u64(), b.packet_size = g.u16();
         return write(b);
       }},
      {"pull_reply", dump_message<pull_reply>, rewrite<pull_reply>,
       [](std::mt19937_64& r) {
         gen g{r};
         pull_reply m;
         m.header.result = g.u32();
         m.build = g.u16(), m.ssrc = g.u32(), m.request_time = g.u32(), m.flags = g.u8();
         m.max_latency = g.u32(), m.public_key = g.blob(200), m.application_type = g.u32();
         m.text = g.text(20), m.flag = g.u8(), m.brand = g.text(10), m.version = g.version();
         m.fec_type = g.u8(), m.qos = g.qos(), m.reason = g.u32();
         return write(m);
       }},
      {"redirect_info", dump_block<redirect_info>, rewrite<redirect_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         return write(redirect_info(g.text(80)));
       }},
      {"adaptive_info", dump_block<adaptive_info>, rewrite<adaptive_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         adaptive_info b;
         for (auto n = g.bits(3); n > 0; --n) b.bitrates.push_back(g.u32());
         for (auto n = g.bits(3); n > 0; --n) b.values.push_back(g.u32());
         b.flag = g.u8();
         for (auto n = g.bits(3); n > 0; --n) b.names.push_back(g.text(12));
         return write(b);
       }},
      {"stream_message", dump_message<stream_message>, rewrite<stream_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         stream_message m;
         m.flags = g.u8();
         return write(m);
       }},
      {"stream_info", dump_block<stream_info>, rewrite<stream_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         stream_info b;
         fill(g, b);
         return write(b);
       }},
      {"live_info", dump_block<live_info>, rewrite<live_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         live_info b;
         b.value = g.u16(), b.flags = g.u8(), b.next_seq = g.u32(), b.value64 = g.u64();
         return write(b);
       }},
      {"progressive_info", dump_block<progressive_info>, rewrite<progressive_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         progressive_info b;
         b.value = g.u32(), b.value2 = g.u32();
         return write(b);
       }},
      {"file_download_info", dump_block<file_download_info>, rewrite<file_download_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         file_download_info b;
         b.file_size = g.u64(), b.resume_seq = g.u32(), b.value = g.u32();
         return write(b);
       }},
      {"stream_info_ex", dump_block<stream_info_ex>, rewrite<stream_info_ex>,
       [](std::mt19937_64& r) {
         gen g{r};
         stream_info_ex b;
         b.value = g.u32();
         return write(b);
       }},
      {"add_multiplexed_stream", dump_message<add_multiplexed_stream_message>,
       rewrite<add_multiplexed_stream_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         add_multiplexed_stream_message m;
         m.name = g.text(40), m.value = g.u32(), m.flags = g.u8();
         return write(m);
       }},
      {"rtmp_out_info", dump_block<rtmp_out_info>, rewrite<rtmp_out_info>,
       [](std::mt19937_64& r) {
         gen g{r};
         rtmp_out_info b;
         b.stream_name = g.text(30), b.text_2 = g.text(30), b.text_3 = g.text(30);
         b.text_4 = g.text(30), b.value_6 = g.u32(), b.value_v = g.u8(), b.value_8 = g.u8();
         fill(g, b.metadata);
         b.text_5 = g.text(30), b.flags = g.u8(), b.value_12 = g.u32();
         return write(b);
       }},
      {"push", dump_message<push_message>, rewrite<push_message>,
       [](std::mt19937_64& r) {
         gen g{r};
         push_message m(g.coin() ? int{V2_PUSH} : 217);
         m.application_type = g.u32();
         m.node = node_guid(g.ident(128));
         m.session = session_guid(g.ident(128));
         m.flags = g.u8(), m.qos = g.qos(), m.stream_name = g.text(40);
         m.public_key = g.blob(200), m.p2p_port = g.u16(), m.text = g.text(20);
         m.latency_mode = g.u32(), m.flags2 = g.u8(), m.fec = g.fec(), m.brand = g.text(10);
         m.multiplex_count = g.u32(), m.version = g.version();
         return write(m);
       }},
      {"push_reply", dump_message<push_reply>, rewrite_ext<push_reply, true>,
       [](std::mt19937_64& r) {
         gen g{r};
         push_reply m;
         m.header.result = g.u32();
         m.build = g.u16(), m.node = node_guid(g.ident(128)), m.ssrc = g.u32(), m.p2p = g.u8();
         m.public_key = g.blob(200), m.text = g.text(20), m.flag = g.u8();
         m.application_type = g.u32(), m.fec = g.fec(), m.brand = g.text(10);
         m.version = g.version(), m.qos = g.qos();
         return write(m, true);
       }},
      {"push_reply_short", dump_message<push_reply>, rewrite_ext<push_reply, false>,
       [](std::mt19937_64& r) {
         gen g{r};
         push_reply m;
         m.header.result = g.u32();
         m.build = g.u16(), m.node = node_guid(g.ident(128)), m.ssrc = g.u32(), m.p2p = g.u8();
         m.public_key = g.blob(200);
         return write(m, false);
       }},
      {"p2p_target", dump_block<p2p_target>, rewrite_ext<p2p_target, true>,
       [](std::mt19937_64& r) {
         gen g{r};
         p2p_target b;
         b.port = g.u16(), b.address = g.text(40), b.ssrc = g.u32(), b.value = g.u32();
         b.value8 = g.u8(), b.extra = g.u8();
         return write(b, true);
       }},
      {"p2p_target_short", dump_block<p2p_target>, rewrite_ext<p2p_target, false>,
       [](std::mt19937_64& r) {
         gen g{r};
         p2p_target b;
         b.port = g.u16(), b.address = g.text(40), b.ssrc = g.u32(), b.value = g.u32();
         b.value8 = g.u8();
         return write(b, false);
       }},
      {"p2p_message", dump_message<p2p_message>, rewrite_ext<p2p_message, true>,
       [](std::mt19937_64& r) {
         gen g{r};
         p2p_message m;
         m.port = g.u16(), m.host = g.text(40), m.value = g.u32(), m.max_latency = g.u32();
         m.flags = g.u8(), m.remote_port = g.u16(), m.fec_type = g.u8(), m.fec = g.fec();
         return write(m, true);
       }},
      {"p2p_message_short", dump_message<p2p_message>, rewrite_ext<p2p_message, false>,
       [](std::mt19937_64& r) {
         gen g{r};
         p2p_message m;
         m.port = g.u16(), m.host = g.text(40), m.value = g.u32(), m.max_latency = g.u32();
         m.flags = g.u8(), m.remote_port = g.u16();
         return write(m, false);
       }},
  };
  return kinds;
}

const kind* find(const std::string& name) {
  for (const auto& k : all())
    if (name == k.name) return &k;
  return nullptr;
}

}  // namespace wire_kinds
