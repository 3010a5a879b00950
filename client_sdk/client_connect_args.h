#pragma once

#include <optional>
#include <string>

// The checks and conversions of a client's connect arguments: the URL must
// begin with "pelk://" (any case) and hold only printable ASCII; the user is
// sent as ASCII, accented Latin letters losing their accents and any other
// character becoming '?'. Stateless; any thread.
class client_connect_args {
 public:
  static bool url_acceptable(const std::optional<std::string>& url);
  // `utf8` as ASCII (invalid UTF-8 bytes become '?').
  static std::string ascii_lossy(const std::string& utf8);
};
