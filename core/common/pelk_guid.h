#pragma once

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>

// Tags that make each kind of identifier a type of its own.
struct node_guid_t {};
struct session_guid_t {};
struct stream_guid_t {};

// A text identifier in a fixed field of exactly N bytes, zero-padded: a
// shorter text is followed by zeros, a text of N characters fills the field
// with no terminating zero. The field is copied byte for byte into message
// fields of the same width. A value type; no locking.
template <int N, class Tag>
class pelk_guid {
 public:
  static constexpr int kSize = N;

  pelk_guid() { reset(); }
  // Takes the text up to its first zero byte, at most N characters.
  explicit pelk_guid(const std::string& s) { from(s); }
  pelk_guid(const char* p, int len) { from(p, len); }
  pelk_guid(const pelk_guid&) = default;
  pelk_guid& operator=(const pelk_guid&) = default;
  virtual ~pelk_guid() = default;

  virtual void reset() { std::memset(bytes_, 0, N); }
  // True when any byte is non-zero.
  virtual explicit operator bool() const { return *this != pelk_guid(); }
  // All N bytes compared as unsigned bytes, lowest index first; the zero
  // padding takes part.
  virtual bool operator==(const pelk_guid& o) const { return std::memcmp(bytes_, o.bytes_, N) == 0; }
  virtual bool operator!=(const pelk_guid& o) const { return !(*this == o); }
  virtual bool operator<(const pelk_guid& o) const { return std::memcmp(bytes_, o.bytes_, N) < 0; }
  virtual bool operator>(const pelk_guid& o) const { return std::memcmp(bytes_, o.bytes_, N) > 0; }

  virtual bool from(const std::string& s) { return from(s.data(), static_cast<int>(std::min<size_t>(s.size(), N))); }
  // Copies p's characters up to its first zero byte and at most min(len, N);
  // a null p or len < 1 leaves the identifier empty. Always true.
  virtual bool from(const char* p, int len) {
    reset();
    if (!p || len < 1) return true;
    const int limit = len < N ? len : N;
    for (int i = 0; i < limit && p[i] != '\0'; ++i) bytes_[i] = static_cast<unsigned char>(p[i]);
    return true;
  }
  virtual bool to(std::string& out) const {
    out = to_string();
    return true;
  }
  // Copies min(len, N) raw bytes of the field, padding included.
  virtual bool to(char* buf, int len) const {
    if (buf && len > 0) std::memcpy(buf, bytes_, len < N ? len : N);
    return true;
  }
  // The text up to the first zero byte, at most N characters.
  virtual std::string to_string() const {
    int n = 0;
    while (n < N && bytes_[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes_), n);
  }

  const unsigned char* bytes() const { return bytes_; }

 private:
  unsigned char bytes_[N];
};

template <int N, class Tag>
std::ostream& operator<<(std::ostream& os, const pelk_guid<N, Tag>& g) {
  return os << g.to_string();
}

// A session identifier is the session's password: streamed, it shows as
// "***", so a log line cannot give it away by accident. The wire takes its
// bytes through to(char*, int) or to_string().
template <int N>
std::ostream& operator<<(std::ostream& os, const pelk_guid<N, session_guid_t>&) {
  return os << "***";
}

// The node identifier that an application configures.
class node_guid : public pelk_guid<128, node_guid_t> {
 public:
  using pelk_guid<128, node_guid_t>::pelk_guid;
  node_guid() = default;
  ~node_guid() override = default;
};
