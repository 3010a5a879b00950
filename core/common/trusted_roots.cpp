// The roots loaded into every new context. Alone in its file: a test build
// links tests/support/test_trusted_roots.cpp, whose definition then takes the
// place of this one, and the library keeps no hook to change the roots.
#include "core/common/trusted_certs.h"

const std::set<std::string>& roots_for_new_contexts() { return get_trusted_certificates(); }
