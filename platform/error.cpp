/*
 * Makes a shared, immutable error from a domain, code and description.
 */
#include "platform/error.h"

namespace platform {

error_ref error::make(std::string domain, int64_t code, std::string description) {
  return std::make_shared<const error>(std::move(domain), code, std::move(description));
}

}  // namespace platform
