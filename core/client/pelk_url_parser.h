#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Splits the text of a stream URL after its "pelk://" scheme:
//   [user[:password]@]host[:port]/channel[?kbps=N[&alt=name,N]...[&anything]]
// into host, port, channel names with their bitrates (bits per second) and the
// two identities. Stateless text handling on the caller's thread; no logs.
// The host and the names are allocated with malloc and released by
// pelk_parse_free_temp_data.

constexpr int kPelkIdentitySize = 128;  // node and session identity buffers

// text: the URL after the scheme. count: in, the capacity of names and
// bitrates; out, the channels filled. node_id and session_id: buffers of
// kPelkIdentitySize bytes, each receiving at most 127 characters and a zero.
// 1 on success, 0 on failure (outputs set as far as the parse got; free them
// with the count left).
int pelk_parse_path(const char* text, char** host, uint16_t* port, char** names, uint64_t* bitrates, int* count,
                    char* node_id, char* session_id);

// Frees the host (when not null) and each non-null name among the first
// count; sets them to null. Returns 1.
int pelk_parse_free_temp_data(char** names, int count, char** host);

// Host and port from [begin, end): an IPv6 literal in brackets loses them; a
// port only after a colon that follows the closing bracket, all decimal digits
// and at most 65535, an empty one giving 0.
bool pelk_parse_fill_host_port(const char* begin, const char* end, char** host, uint16_t* port);

// Channel and query (everything after the first slash). count: in, the
// capacity; out, as far as the parse got.
bool pelk_parse_fill_channel_and_alts(const char* text, char** names, uint64_t* bitrates, int* count);

// Percent-decodes text: each "%" and the two characters after it become one
// byte (a non-hex character, or one past the end, counts as 0); a "%" that
// decoding produces is decoded again; a decoded zero byte ends the text.
std::string pelk_decode_url_escaped_str(const std::string& text);

// The URL as a log line may show it: everything from after the scheme (when
// the text starts with a scheme name and "://") up to the last "@" becomes
// "***", so that a user part (name and password) is hidden whatever
// characters it, or the text before it, holds; a channel name holding "@" is
// hidden with it. A null url gives "(null)".
std::string pelk_url_for_log(const char* url);

// Whether the text that pelk_url_for_log hides reaches behind the first "/"
// from offset `from` of url (where the parser's text begins): the parser then
// takes part of a user part as host, port and channel, and nothing parsed
// from it may reach a log line or a server. False for a null url.
bool pelk_url_hidden_part_overruns(const char* url, size_t from);

// A parse's outputs, freed when it goes out of scope.
class pelk_parsed_url {
 public:
  explicit pelk_parsed_url(int capacity);
  ~pelk_parsed_url();
  pelk_parsed_url(const pelk_parsed_url&) = delete;
  pelk_parsed_url& operator=(const pelk_parsed_url&) = delete;

  // pelk_parse_path over text; true on success.
  bool parse(const char* text);

  static constexpr int kMaxChannels = 20;
  char* host = nullptr;
  uint16_t port = 0;
  char* names[kMaxChannels] = {};
  uint64_t bitrates[kMaxChannels] = {};
  int count = 0;
  char node_id[kPelkIdentitySize] = {};
  char session_id[kPelkIdentitySize] = {};

 private:
  int capacity_;
};
