#pragma once

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <set>
#include <string>

struct certificate_details;

// Checks the certificate that a (D)TLS server presents: gives a context the
// built-in roots, maps OpenSSL's chain verdict and the certificate's names
// against the expected host into one result, and describes the certificate.
// Stateless apart from the built-in root set (trusted_certs.h); any thread,
// one connection or record per thread at a time.
class tls_verification {
 public:
  enum tls_verification_result : int {
    verified = 0,
    bad_ssl_connection = 1,
    certificate_not_valid = 2,  // also: a record that holds no check
    self_signed_certificate = 3,
    no_certificate_received = 4,
    certificate_expired = 5,
    premature_certificate = 6,
    invalid_ca = 7,
    verification_failed = 8,
    hostname_mismatch = 9,
  };

  // Makes the built-in roots known to ctx's store; each is decoded the first
  // time a verification asks for its subject. 0: at least one added;
  // 1: ctx null; 2: no store, or no roots to load; 3: none could be added.
  static int setup_ssl_ctx(SSL_CTX* ctx);

  // Checks the server of a client connection whose handshake has completed
  // against expected_host. details may be null; when given it receives the
  // result, the certificate's description and the rendered text.
  static tls_verification_result verify_certificate(const std::string& expected_host, SSL* ssl,
                                                    certificate_details* details);

  // Host-name matching of one certificate name: letters compared without
  // case; a '*' only as the whole left-most label, standing for exactly one
  // non-empty label; a name without a dot never matches; an IP-literal host
  // never matches a DNS name (IP hosts are checked against the certificate's
  // IP addresses by verify_certificate).
  static bool name_match(const std::string& host, const std::string& pattern);

  // Fills the subject, issuer and date fields of details. When names is not
  // null, adds the names a host is checked against: the DNS names of the
  // subject-alternative-name extension or, only when it has none, the
  // subject's commonName entries that hold no NUL byte. False when
  // certificate or details is null or it has no subject or issuer name.
  static bool get_certificate_details(X509* certificate, certificate_details* details,
                                      std::set<std::string>* names);

  // Adds every DNS name of positive length, all its bytes. names is not
  // freed here; the caller owns it. The int plays no part.
  static void extract_generic_names(GENERAL_NAMES* names, int, std::set<std::string>* out);

  // OpenSSL's description of the connection's cipher, trimmed; empty when
  // there is none.
  static std::string get_ssl_connection_cipher(SSL* ssl);

  // UTCTime (YYMMDDHHMMSSZ; years below 51 are 20YY) or GeneralizedTime
  // (YYYYMMDDHHMMSSZ) to YYYY-MM-DD. A text too short to hold a date, or
  // whose date is not digits, leaves out empty.
  static void asn1_str_to_date(const std::string& asn1_time, std::string& out);

  // The display text of a result; "Unknown" for any other value.
  static std::string to_string(tls_verification_result result);
};
