// The test builds' definition of roots_for_new_contexts. Linked as an object
// file, it is found before the library's own (core/common/trusted_roots.cpp),
// which is then never taken from the archive.
#include "tests/support/test_trusted_roots.h"

#include <atomic>

#include "core/common/trusted_certs.h"

namespace {

std::atomic<const std::set<std::string>*> g_test_roots{nullptr};

}  // namespace

void set_trusted_certificates_for_testing(const std::set<std::string>* roots) { g_test_roots.store(roots); }

const std::set<std::string>& roots_for_new_contexts() {
  const std::set<std::string>* roots = g_test_roots.load();
  return roots ? *roots : get_trusted_certificates();
}
