#pragma once

#include <set>
#include <string>

// Test builds only (the pelk_test_roots object library): while roots is set,
// every new context loads these DER strings instead of the built-in set;
// null restores the built-in set. The caller keeps roots alive and does not
// swap it while contexts are set up.
void set_trusted_certificates_for_testing(const std::set<std::string>* roots);
