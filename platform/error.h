#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class error;
using error_ref = std::shared_ptr<const error>;

// An error record handed to a delegate: a domain text, a signed code and a
// localised description. Immutable, so any thread.
class error {
 public:
  static error_ref make(std::string domain, int64_t code, std::string description);

  error(std::string domain, int64_t code, std::string description)
      : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& localized_description() const { return description_; }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

}  // namespace platform
