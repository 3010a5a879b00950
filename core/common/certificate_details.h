#pragma once

#include <string>

#include "core/common/tls_verification.h"

// The outcome of one certificate check: a result code and the peer
// certificate's names, dates and cipher, rendered once more for display.
// A plain record copied by value; no locks.
struct certificate_details {
  tls_verification::tls_verification_result result = tls_verification::certificate_not_valid;
  std::string common_name;  // the first subject CN; after a host check, the name that matched
  std::string locality;
  std::string organization;
  std::string country;
  std::string state;
  std::string issuer_common_name;
  std::string cipher;
  std::string valid_from;  // YYYY-MM-DD
  std::string valid_to;    // YYYY-MM-DD
  std::string pretty;

  // Replaces pretty with the record rendered for display.
  void construct_pretty_string();

  // The one process-wide record that stands for "no check was made":
  // result 2, every text empty. Created on first use; any thread.
  static const certificate_details& no_details();
};
