/*
 * Turns a completed handshake into one verification result plus a certificate description, and
 * gives new contexts the built-in roots. setup_ssl_ctx hands each root's DER bytes to the store's
 * lazy root lookup. verify_certificate reads OpenSSL's stored chain verdict and fetches the peer
 * certificate. It then collects the certificate's fields and host names through
 * get_certificate_details and, only when the chain verified, matches the expected host against
 * them, or against the certificate's IP addresses for an IP literal. The helpers in the anonymous
 * namespace do the byte-level text, address and case work.
 */
#include "core/common/tls_verification.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "core/common/certificate_details.h"
#include "core/common/logging.h"
#include "core/common/openssl_ptr.h"
#include "core/common/root_certificate_lookup.h"
#include "core/common/trusted_certs.h"

namespace {

using x509_ptr = openssl_ptr<X509>;
using general_names_ptr = openssl_ptr<GENERAL_NAMES>;

// The first entry of nid in name as OpenSSL gives it, at most 1023 bytes, up
// to its first NUL; empty when absent.
std::string name_text(X509_NAME* name, int nid) {
  char buf[1024];
  int n = X509_NAME_get_text_by_NID(name, nid, buf, sizeof(buf));
  if (n < 0) return std::string();
  // Writing a NUL into the last byte keeps the std::string constructor inside buf whatever OpenSSL
  // wrote.
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

// Copies the bytes with their length, so embedded NULs are kept; a null or zero-length string
// gives empty.
std::string asn1_text(const ASN1_STRING* s) {
  if (s == nullptr || ASN1_STRING_length(s) <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The 4 or 16 address bytes of an IP-literal host; empty when host is not one.
std::string ip_literal_bytes(const std::string& host) {
  unsigned char buf[16];
  // c_str() would cut a host at an embedded NUL, so such a host is refused before inet_pton could
  // parse a shorter text.
  if (host.find('\0') != std::string::npos) return std::string();
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::string();
}

// Compares exactly n bytes and folds only A-Z to lower case by adding 32. Other bytes, non-ASCII
// included, must be equal, and the callers check the lengths first.
bool ascii_iequals(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// True when the certificate's subject-alternative names hold the address.
bool has_ip_address(X509* certificate, const std::string& address) {
  // The decoded stack is a new object owned by general_names_ptr; it is null when the extension is
  // absent or unreadable.
  general_names_ptr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name == nullptr || name->type != GEN_IPADD) continue;
    // Length takes part in the comparison, so a 4-byte IPv4 address never equals a 16-byte entry.
    if (asn1_text(name->d.iPAddress) == address) return true;
  }
  return false;
}

}  // namespace

int tls_verification::setup_ssl_ctx(SSL_CTX* ctx) {
  if (ctx == nullptr) {
    PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - no context";
    return 1;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to acquire context certificates store";
    return 2;
  }
  const std::set<std::string>& roots = roots_for_new_contexts();
  if (roots.empty()) {
    PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to acquire local certificates collection";
    return 2;
  }
  // The roots are indexed by subject name and decoded only when a
  // verification looks one up: decoding every key would cost each connect
  // tens of milliseconds for roots it almost never needs.
  root_certificate_lookup* lookup = root_certificate_lookup::of_store(store);
  if (lookup == nullptr) {
    PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to install the root lookup";
    // Drops what OpenSSL queued during the failed install, so a later error check on this thread
    // does not pick it up.
    ERR_clear_error();
    return 3;
  }
  // Roots that do not parse are logged and skipped; one indexed root is enough for success. Called
  // again on the same context, of_store returns the same lookup and add counts roots already held
  // as kept, so the result is 0 again.
  int added = 0;
  for (const std::string& der : roots) {
    if (lookup->add(der)) {
      ++added;
    } else {
      PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to decode certificate";
    }
  }
  return added > 0 ? 0 : 3;
}

tls_verification::tls_verification_result tls_verification::verify_certificate(
    const std::string& expected_host, SSL* ssl, certificate_details* details) {
  // Without a caller's record a local one is filled, so no step below needs a null check; every
  // return goes through finish, which stores the final result and renders the text.
  certificate_details local;
  certificate_details* d = details ? details : &local;
  auto finish = [d](tls_verification_result r) {
    d->result = r;
    d->construct_pretty_string();
    return r;
  };
  if (ssl == nullptr) {
    PELK_LOG(1, 0) << "tls_verification::verify_certificate - no ssl conneciton, expected host: " << expected_host;
    return finish(bad_ssl_connection);
  }
  d->cipher = get_ssl_connection_cipher(ssl);

  // The verdict was stored during the handshake. OpenSSL also reports X509_V_OK when no peer
  // certificate was checked, which is why the peer certificate is fetched and tested separately
  // below.
  const long verdict = SSL_get_verify_result(ssl);
  tls_verification_result result = verified;
  // Four verdict families get their own result; any other code, such as an issuer that cannot be
  // found locally, becomes verification_failed.
  switch (verdict) {
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      PELK_LOG(1, 0) << "tls_verification::verify_certificate - certificate not yet valid, expected host: "
                     << expected_host << " error code: " << verdict;
      result = premature_certificate;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      PELK_LOG(1, 0) << "tls_verification::verify_certificate - certificate expired, expected host: "
                     << expected_host << " error code: " << verdict;
      result = certificate_expired;
      break;
    // A self-signed leaf and a self-signed certificate higher in the chain give the same result.
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      PELK_LOG(1, 0) << "tls_verification::verify_certificate - self signed certificate detected, expected host: "
                     << expected_host << " error code: " << verdict;
      result = self_signed_certificate;
      break;
    case X509_V_ERR_INVALID_CA:
      PELK_LOG(1, 0) << "tls_verification::verify_certificate - invalid CA, expected host: " << expected_host
                     << " error code: " << verdict;
      result = invalid_ca;
      break;
    default:
      PELK_LOG(1, 0) << "tls_verification::verify_certificate - certificate verification failed, expected host: "
                     << expected_host << " error code: " << verdict;
      result = verification_failed;
      break;
  }
  d->result = result;

  // The get1 call adds a reference, which x509_ptr releases.
  x509_ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) {
    PELK_LOG(1, 0) << "tls_verification::verify_certificate - server did not send any certificate, expected host: "
                   << expected_host;
    // A missing certificate wins over the chain verdict: this result is returned even after
    // X509_V_OK.
    return finish(no_certificate_received);
  }
  std::set<std::string> names;
  // The fields are filled even for a failed chain, so a caller can show the certificate that was
  // turned down.
  if (!get_certificate_details(peer.get(), d, &names)) {
    PELK_LOG(1, 0) << "tls_verification::verify_certificate - invalid certificate, expected host: " << expected_host;
    return finish(certificate_not_valid);
  }
  // Host matching runs only for a verified chain. After a chain error that error stays the result,
  // and common_name keeps the subject's value.
  if (result == verified) {
    result = hostname_mismatch;
    const std::string address = ip_literal_bytes(expected_host);
    if (!address.empty()) {
      // An IP-literal host is checked against the certificate's IP addresses only.
      if (has_ip_address(peer.get(), address)) {
        // common_name is replaced by the identity that matched: the host text for an IP match, the
        // certificate name otherwise.
        d->common_name = expected_host;
        result = verified;
      }
    } else {
      // names is a std::set, so names are tried in byte order and the first match is recorded. For
      // host "a.example.com" with names "*.example.com" and "a.example.com", the star pattern
      // sorts first ('*' is below 'a') and becomes common_name.
      for (const std::string& name : names) {
        if (name_match(expected_host, name)) {
          d->common_name = name;
          result = verified;
          break;
        }
      }
    }
  }
  return finish(result);
}

bool tls_verification::name_match(const std::string& host, const std::string& pattern) {
  // Empty input, embedded NULs, a pattern without a dot and any IP-literal host are turned away
  // before any comparison.
  if (host.empty() || pattern.empty()) return false;
  if (host.find('\0') != std::string::npos || pattern.find('\0') != std::string::npos) return false;
  if (pattern.find('.') == std::string::npos) return false;
  if (!ip_literal_bytes(host).empty()) return false;
  const size_t star = pattern.find('*');
  if (star == std::string::npos) {
    return host.size() == pattern.size() && ascii_iequals(host.data(), pattern.data(), host.size());
  }
  // "*.rest": the star is the whole left-most label and the only one, and
  // at least two labels follow it: "*.com" would stand for every name under
  // a top-level domain (OpenSSL's own host check refuses it too).
  if (star != 0 || pattern.size() < 3 || pattern[1] != '.' || pattern.find('*', 1) != std::string::npos) {
    return false;
  }
  // inner_dot ends the label after "*.". It must exist, must not follow at once ("*..com") and
  // must not be the last byte ("*.example." fails, its dot being at index 9 of 10).
  const size_t inner_dot = pattern.find('.', 2);
  if (inner_dot == std::string::npos || inner_dot == 2 || inner_dot + 1 >= pattern.size()) return false;
  // The host's first label stands in for the star, so it must be non-empty.
  const size_t dot = host.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  // For the pattern "*.example.com" (13 bytes) the suffix is 12 bytes. Host "a.example.com" has
  // its dot at 1, leaving 12 bytes that match; "a.b.example.com" leaves 14 and fails.
  const size_t suffix = pattern.size() - 1;  // ".rest"
  return host.size() - dot == suffix && ascii_iequals(host.data() + dot, pattern.data() + 1, suffix);
}

bool tls_verification::get_certificate_details(X509* certificate, certificate_details* details,
                                               std::set<std::string>* names) {
  if (certificate == nullptr || details == nullptr) return false;
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME* issuer = X509_get_issuer_name(certificate);
  if (subject == nullptr || issuer == nullptr) return false;

  details->common_name = name_text(subject, NID_commonName);
  details->country = name_text(subject, NID_countryName);
  details->organization = name_text(subject, NID_organizationName);
  details->state = name_text(subject, NID_stateOrProvinceName);
  details->locality = name_text(subject, NID_localityName);
  details->issuer_common_name = name_text(issuer, NID_commonName);
  // The raw ASN.1 time text is converted; a text that cannot be read leaves the date field empty.
  asn1_str_to_date(asn1_text(X509_get0_notBefore(certificate)), details->valid_from);
  asn1_str_to_date(asn1_text(X509_get0_notAfter(certificate)), details->valid_to);

  if (names != nullptr) {
    std::set<std::string> dns_names;
    general_names_ptr alt_names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    extract_generic_names(alt_names.get(), 0, &dns_names);
    ERR_clear_error();  // an absent or unreadable extension leaves an error behind
    if (dns_names.empty()) {
      // The common name counts only for a certificate without DNS names.
      for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
           i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const std::string cn = asn1_text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
        // A value holding a NUL never enters names, so nothing past the NUL can be compared.
        if (!cn.empty() && cn.find('\0') == std::string::npos) names->insert(cn);
      }
    } else {
      // DNS names keep every byte, NULs included; name_match refuses those later.
      names->insert(dns_names.begin(), dns_names.end());
    }
  }
  return true;
}

void tls_verification::extract_generic_names(GENERAL_NAMES* names, int, std::set<std::string>* out) {
  if (names == nullptr || out == nullptr) return;
  // Only GEN_DNS entries are taken; IP addresses are checked by has_ip_address instead.
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name == nullptr || name->type != GEN_DNS) continue;
    std::string text = asn1_text(name->d.dNSName);
    if (!text.empty()) out->insert(std::move(text));
  }
}

std::string tls_verification::get_ssl_connection_cipher(SSL* ssl) {
  if (ssl == nullptr) return std::string();
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr) return std::string();
  // The description OpenSSL writes ends in a line break, hence the trim below.
  char buf[256] = {0};
  if (SSL_CIPHER_description(cipher, buf, sizeof(buf)) == nullptr) return std::string();
  std::string text(buf);
  const char* space = " \t\r\n\f\v";
  // Leading and trailing whitespace goes; a text that is all whitespace gives empty.
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

void tls_verification::asn1_str_to_date(const std::string& asn1_time, std::string& out) {
  out.clear();
  // Length picks the form: a UTCTime text is 13 characters and a GeneralizedTime text 15, so
  // anything below 14 is read as UTCTime.
  const bool utc = asn1_time.size() < 14;
  const size_t digits = utc ? 6 : 8;  // YYMMDD or YYYYMMDD
  // Only the date digits are checked; the time and zone part is never looked at.
  if (asn1_time.size() < digits) return;
  for (size_t i = 0; i < digits; ++i) {
    if (asn1_time[i] < '0' || asn1_time[i] > '9') return;
  }
  std::string year;
  size_t pos;
  if (utc) {
    const std::string yy = asn1_time.substr(0, 2);
    // The two-digit year is compared as text: "00" to "50" become 20YY, and "51" to "99" become
    // 19YY.
    year = (yy < "51" ? "20" : "19") + yy;
    pos = 2;
  } else {
    year = asn1_time.substr(0, 4);
    pos = 4;
  }
  // Month and day are copied as they stand and not range-checked, so digits such as 13 or 32 pass
  // through.
  out = year + "-" + asn1_time.substr(pos, 2) + "-" + asn1_time.substr(pos + 2, 2);
}

std::string tls_verification::to_string(tls_verification_result result) {
  // Switching on the int value lets a number outside the enumerators reach default.
  switch (static_cast<int>(result)) {
    case verified: return "verified";
    case bad_ssl_connection: return "bad ssl connection";
    case certificate_not_valid: return "certificate is not valid";
    case self_signed_certificate: return "self signed certificate";
    case no_certificate_received: return "no certificate received";
    case certificate_expired: return "certificate expired";
    case premature_certificate: return "premature certificate";
    case invalid_ca: return "invalid CA in certificate";
    case verification_failed: return "certificate verification failed";
    case hostname_mismatch: return "certificate does not match hostname";
    default: return "Unknown";
  }
}
