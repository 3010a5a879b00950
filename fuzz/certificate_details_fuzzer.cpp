/*
 * Runs arbitrary bytes through the ASN.1 date conversion. When the bytes also parse as a DER
 * certificate, they go on to the details reader, the host-name matcher and the pretty-string
 * builder.
 */
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/common/certificate_details.h"
#include "core/common/tls_verification.h"

// A certificate (DER) from outside: its description, names and dates.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string date;
  tls_verification::asn1_str_to_date(std::string(reinterpret_cast<const char*>(data), size), date);
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> certificate(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  // Bytes that do not parse as a certificate end the run after only the date conversion has seen
  // them.
  if (!certificate) return 0;
  certificate_details details;
  std::set<std::string> names;
  if (tls_verification::get_certificate_details(certificate.get(), &details, &names)) {
    for (const std::string& name : names) tls_verification::name_match("a.example.com", name);
    details.construct_pretty_string();
  }
  return 0;
}
