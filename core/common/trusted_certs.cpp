/*
 * Decodes the built-in base64 root table into one process-wide set of DER strings on the first
 * call to get_trusted_certificates; later calls return the same set.
 */
#include "core/common/trusted_certs.h"

#include <iterator>

#include "core/common/http_tools.h"

namespace {

// Regenerate with tools/make_root_table.sh.
const char* const k_builtin_roots[] = {
#include "core/common/trusted_certs_table.inc"
};

std::set<std::string> sg_trusted_certificates_container;

}  // namespace

base64_decoded_set_adder& base64_decoded_set_adder::add(const std::string& base64_text) {
  std::string der = http_tools::base64_decode(base64_text);
  // A text that decodes to nothing is dropped, and identical roots fold into one element of the
  // set.
  if (!der.empty()) set_.insert(std::move(der));
  return *this;
}

const std::set<std::string>& get_trusted_certificates() {
  static const bool built = [] {
    base64_decoded_set_adder adder(sg_trusted_certificates_container);
    for (const char* text : k_builtin_roots) adder.add(text);
    return true;
  }();
  (void)built;
  return sg_trusted_certificates_container;
}
