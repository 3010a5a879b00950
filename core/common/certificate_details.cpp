/*
 * Renders a certificate check as display text and holds one shared empty record; names, issuer,
 * dates and cipher appear only when a connection was made and a certificate arrived.
 */
#include "core/common/certificate_details.h"

void certificate_details::construct_pretty_string() {
  std::string text = "Status: " + tls_verification::to_string(result);
  if (result != tls_verification::bad_ssl_connection && result != tls_verification::no_certificate_received) {
    text += "\nName: " + common_name;
    text += "\nIssuer: " + issuer_common_name;
    text += "\nValid from: " + valid_from + " to: " + valid_to;
    text += "\nCipher: " + cipher;
  }
  pretty = std::move(text);
}

const certificate_details& certificate_details::no_details() {
  static const certificate_details none;
  return none;
}
