#pragma once

#include <set>
#include <string>

// The built-in set of public root certificates (DER byte strings), decoded
// from the program's base64 table on the first call and shared, read-only,
// by every connection afterwards. The first call is serialised by the
// function-local static guard; later calls only read.
const std::set<std::string>& get_trusted_certificates();

// The roots that tls_verification::setup_ssl_ctx loads into a new context:
// the built-in set. Defined alone in trusted_roots.cpp, so that a test build
// can link its own definition in its place (tests/support/test_trusted_roots);
// the library itself has no way to change the roots.
const std::set<std::string>& roots_for_new_contexts();

// Adds base64 texts to a set of byte strings, decoded; the additions chain:
// base64_decoded_set_adder(set).add(a).add(b). Not thread-safe by itself.
class base64_decoded_set_adder {
 public:
  explicit base64_decoded_set_adder(std::set<std::string>& set) : set_(set) {}
  base64_decoded_set_adder& add(const std::string& base64_text);

 private:
  std::set<std::string>& set_;
};
