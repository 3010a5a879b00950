#include "core/common/tls_verification.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/certificate_details.h"
#include "core/common/openssl_ptr.h"
#include "core/common/trusted_certs.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_trusted_roots.h"
#include "tests/core/common/dtls_harness.h"

namespace {

using dtls_harness::cert_path;
using tls_verification::hostname_mismatch;
using tls_verification::verified;

using x509_ptr = openssl_ptr<X509>;

x509_ptr x509_of(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  return x509_ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// OpenSSL's chain verdict for leaf against store, as X509_STORE_CTX reports it.
int verdict(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_verify_cert(ctx);
  const int error = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  return error;
}

// A client context whose store setup_ssl_ctx filled from roots; the set is
// gone before the context is used.
struct context_with_roots {
  explicit context_with_roots(std::set<std::string> roots) : ctx(SSL_CTX_new(DTLS_client_method())) {
    set_trusted_certificates_for_testing(&roots);
    result = tls_verification::setup_ssl_ctx(ctx);
    set_trusted_certificates_for_testing(nullptr);
  }
  ~context_with_roots() { SSL_CTX_free(ctx); }
  X509_STORE* store() const { return SSL_CTX_get_cert_store(ctx); }
  int held() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store())); }

  SSL_CTX* ctx;
  int result = -1;
};

// A store with every root that decodes added up front.
X509_STORE* store_with_decoded(const std::set<std::string>& roots) {
  X509_STORE* store = X509_STORE_new();
  for (const std::string& der : roots) {
    x509_ptr x = x509_of(der);
    if (x) X509_STORE_add_cert(store, x.get());
  }
  ERR_clear_error();
  return store;
}

std::string der_of_test_cert(const char* name) { return dtls_harness::der_of(cert_path(std::string(name) + ".pem")); }

// The test root with its subject public key's tag spoiled: its outline up
// to the subject reads, the certificate does not decode.
std::string broken_test_root() {
  std::string der = der_of_test_cert("ca");
  x509_ptr x = x509_of(der);
  unsigned char* name = nullptr;
  const int n = i2d_X509_NAME(X509_get_subject_name(x.get()), &name);
  const std::string subject(reinterpret_cast<char*>(name), static_cast<size_t>(n));
  OPENSSL_free(name);
  const size_t at = der.rfind(subject);  // the issuer holds the same name, earlier
  if (at != std::string::npos && at + subject.size() < der.size()) der[at + subject.size()] = '\x04';
  return der;
}

TEST(tls_verification, to_string_of_every_result) {
  const char* const texts[] = {"verified",
                               "bad ssl connection",
                               "certificate is not valid",
                               "self signed certificate",
                               "no certificate received",
                               "certificate expired",
                               "premature certificate",
                               "invalid CA in certificate",
                               "certificate verification failed",
                               "certificate does not match hostname",
                               "Unknown"};
  for (int v = 0; v <= 10; ++v) {
    EXPECT_EQ(tls_verification::to_string(static_cast<tls_verification::tls_verification_result>(v)), texts[v]) << v;
  }
  EXPECT_EQ(tls_verification::to_string(static_cast<tls_verification::tls_verification_result>(-1)), "Unknown");
}

TEST(tls_verification, asn1_str_to_date) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"500101000000Z", "2050-01-01"},     {"510101000000Z", "1951-01-01"},  {"000101000000Z", "2000-01-01"},
      {"20491231235959Z", "2049-12-31"},   {"21250101000000Z", "2125-01-01"}, {"991231", "1999-12-31"},
      {"99123", ""},                        {"", ""},                          {"ab0101000000Z", ""},
      {"2049123123595Z0000", "2049-12-31"}, {"2049ab3123595900", ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    tls_verification::asn1_str_to_date(c.in, out);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(tls_verification, name_match) {
  struct Case {
    const char* host;
    const char* pattern;
    bool match;
  };
  const Case cases[] = {
      {"a.example.com", "a.example.com", true},
      {"A.Example.COM", "a.example.com", true},   // letters without case
      {"a.example.com", "*.example.com", true},
      {"XY.EXAMPLE.com", "*.Example.Com", true},
      {"example.com", "*.example.com", false},     // the star stands for one label...
      {"a.b.example.com", "*.example.com", false}, // ...exactly one
      {".example.com", "*.example.com", false},    // ...not an empty one
      {"a.example.com", "*", false},
      {"a.example.com", "a.example.*", false},
      {"a.example.com", "a.*", false},
      {"a.example.com", "a*.example.com", false},  // only as a whole label
      {"ab.example.com", "a*.example.com", false},
      {"a.example.com", "*a.example.com", false},
      {"a.b.example.com", "a.*.example.com", false},
      {"a.example.com", "*.*.com", false},
      // A wildcard over a single-label suffix matches nothing; two labels
      // will do (as `openssl x509 -checkhost` decides for these names).
      {"example.com", "*.com", false},
      {"a.com", "*.com", false},
      {"a.co.uk", "*.co.uk", true},
      {"a.example.com", "*..com", false},
      {"a.example.", "*.example.", false},
      {"com", "*.", false},
      {"localhost", "localhost", false},           // a name without a dot never matches
      {"a.example.com", "", false},
      {"", "a.example.com", false},
      {"", "*.example.com", false},
      {"a.example.co", "a.example.com", false},
      {"a.example.comx", "*.example.com", false},
      {"127.0.0.1", "127.0.0.1", false},           // IP hosts go by IP addresses only
      {"10.0.0.1", "*.0.0.1", false},
      {"::1", "*.example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tls_verification::name_match(c.host, c.pattern), c.match) << c.host << " ~ " << c.pattern;
  // A NUL inside a name, or a host, never matches.
  EXPECT_FALSE(tls_verification::name_match("good.example.com", std::string("good.example.com\0.evil.org", 26)));
  EXPECT_FALSE(tls_verification::name_match(std::string("good.example.com\0x", 18), "good.example.com"));
}

TEST(tls_verification, pretty_string_and_no_details) {
  certificate_details d;
  d.result = verified;
  d.common_name = "a.example.com";
  d.issuer_common_name = "Root";
  d.valid_from = "2000-01-01";
  d.valid_to = "2125-01-01";
  d.cipher = "X";
  d.construct_pretty_string();
  EXPECT_EQ(d.pretty,
            "Status: verified\nName: a.example.com\nIssuer: Root\nValid from: 2000-01-01 to: 2125-01-01\nCipher: X");
  for (auto short_form : {tls_verification::bad_ssl_connection, tls_verification::no_certificate_received}) {
    d.result = short_form;
    d.construct_pretty_string();
    EXPECT_EQ(d.pretty, "Status: " + tls_verification::to_string(short_form));
  }
  const certificate_details& none = certificate_details::no_details();
  EXPECT_EQ(&none, &certificate_details::no_details());
  EXPECT_EQ(none.result, tls_verification::certificate_not_valid);
  EXPECT_TRUE(none.common_name.empty() && none.issuer_common_name.empty() && none.pretty.empty() &&
              none.cipher.empty() && none.valid_from.empty());
}

TEST(tls_verification, verify_without_connection_or_certificate) {
  certificate_details d;
  EXPECT_EQ(tls_verification::verify_certificate("a.example.com", nullptr, &d), tls_verification::bad_ssl_connection);
  EXPECT_EQ(d.result, tls_verification::bad_ssl_connection);
  EXPECT_EQ(d.pretty, "Status: bad ssl connection");
  EXPECT_EQ(tls_verification::verify_certificate("a.example.com", nullptr, nullptr),
            tls_verification::bad_ssl_connection);

  // A connection whose peer has sent no certificate.
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  SSL* ssl = SSL_new(ctx);
  EXPECT_EQ(tls_verification::verify_certificate("a.example.com", ssl, &d), tls_verification::no_certificate_received);
  EXPECT_EQ(d.pretty, "Status: no certificate received");
  EXPECT_EQ(tls_verification::get_ssl_connection_cipher(ssl), "");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

TEST(tls_verification, built_in_roots) {
  const std::set<std::string>& roots = get_trusted_certificates();
  EXPECT_EQ(&roots, &get_trusted_certificates());
  ASSERT_GE(roots.size(), 100u);
  // Every entry is a self-issued CA certificate.
  for (const std::string& der : roots) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(p, reinterpret_cast<const unsigned char*>(der.data()) + der.size());
    EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);
    EXPECT_EQ(X509_check_ca(x), 1);
    X509_free(x);
  }

  EXPECT_EQ(tls_verification::setup_ssl_ctx(nullptr), 1);
  SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  ASSERT_EQ(tls_verification::setup_ssl_ctx(ctx), 0);
  // No root is decoded until a verification asks for one.
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);
  // A second load succeeds and adds nothing.
  EXPECT_EQ(tls_verification::setup_ssl_ctx(ctx), 0);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 0);

  // A chain that ends in a built-in root (the root alone) brings that root,
  // and only it, into the store.
  x509_ptr root;
  for (const std::string& der : roots) {
    root = x509_of(der);
    if (X509_cmp_current_time(X509_get0_notAfter(root.get())) > 0) break;
  }
  ASSERT_EQ(verdict(store, root.get()), X509_V_OK);
  ASSERT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 1);
  X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(X509_STORE_get0_objects(store), 0));
  EXPECT_EQ(X509_cmp(held, root.get()), 0);
  SSL_CTX_free(ctx);
}

TEST(tls_verification, root_set_that_cannot_load) {
  const std::set<std::string> empty;
  const std::set<std::string> garbage{"not a certificate", std::string(3, '\x30')};
  struct Case {
    const std::set<std::string>* roots;
    int result;
  };
  for (const Case& c : {Case{&empty, 2}, Case{&garbage, 3}}) {
    set_trusted_certificates_for_testing(c.roots);
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    EXPECT_EQ(tls_verification::setup_ssl_ctx(ctx), c.result);
    SSL_CTX_free(ctx);
  }
  set_trusted_certificates_for_testing(nullptr);
}

// Roots decoded when a verification asks give the verdicts that roots added
// up front give.
TEST(tls_verification, lazy_roots_give_the_verdicts_of_decoded_roots) {
  const std::string ca = der_of_test_cert("ca");
  const std::string other_ca = der_of_test_cert("other_ca");
  const std::string broken_ca = broken_test_root();
  std::set<std::string> built_in_and_ca = get_trusted_certificates();
  built_in_and_ca.insert(ca);
  struct Case {
    const char* leaf;
    std::set<std::string> roots;
    int error;
  };
  const Case cases[] = {
      {"dns", {ca}, X509_V_OK},
      {"rsa", {ca}, X509_V_OK},
      {"ca", {ca}, X509_V_OK},
      {"dns", {other_ca}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"dns", get_trusted_certificates(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"dns", built_in_and_ca, X509_V_OK},
      {"dns", {broken_ca}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"dns", {broken_ca, ca}, X509_V_OK},  // two roots of one name, one that does not decode
      {"unknown", {ca}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"unknown", {ca, other_ca}, X509_V_OK},
      {"self_signed", {ca}, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
      {"expired", {ca}, X509_V_ERR_CERT_HAS_EXPIRED},
      {"premature", {ca}, X509_V_ERR_CERT_NOT_YET_VALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " against " + std::to_string(c.roots.size()) + " roots");
    x509_ptr leaf = x509_of(der_of_test_cert(c.leaf));
    ASSERT_TRUE(leaf);
    X509_STORE* decoded = store_with_decoded(c.roots);
    const int expected = verdict(decoded, leaf.get());
    X509_STORE_free(decoded);
    EXPECT_EQ(expected, c.error);
    context_with_roots lazy(c.roots);
    ASSERT_EQ(lazy.result, 0);
    EXPECT_EQ(verdict(lazy.store(), leaf.get()), expected);
    EXPECT_EQ(verdict(lazy.store(), leaf.get()), expected);  // again, from what the store now holds
  }
}

// Roots are decoded one name at a time: a verification brings in the roots
// its chain asks for and no other.
TEST(tls_verification, only_the_asked_root_is_decoded) {
  std::set<std::string> roots = get_trusted_certificates();
  roots.insert(der_of_test_cert("ca"));
  context_with_roots lazy(roots);
  ASSERT_EQ(lazy.result, 0);
  EXPECT_EQ(lazy.held(), 0);
  x509_ptr leaf = x509_of(der_of_test_cert("dns"));
  ASSERT_EQ(verdict(lazy.store(), leaf.get()), X509_V_OK);
  ASSERT_EQ(lazy.held(), 1);
  x509_ptr ca = x509_of(der_of_test_cert("ca"));
  EXPECT_EQ(X509_cmp(X509_OBJECT_get0_X509(sk_X509_OBJECT_value(X509_STORE_get0_objects(lazy.store()), 0)), ca.get()),
            0);
  // A chain whose issuer is no root asks and brings in nothing.
  x509_ptr unknown = x509_of(der_of_test_cert("unknown"));
  EXPECT_EQ(verdict(lazy.store(), unknown.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verdict(lazy.store(), leaf.get()), X509_V_OK);
  EXPECT_EQ(lazy.held(), 1);
}

// A string that is no certificate is logged and skipped, once; the others
// still serve.
TEST(tls_verification, roots_that_do_not_decode_are_skipped) {
  const std::string failed = "tls_verification::setup_ssl_ctx - failed to decode certificate";
  const std::string ca = der_of_test_cert("ca");
  pelk_test::log_capture log;
  // Unreadable before the subject: skipped while the context is set up.
  context_with_roots lazy({"not a certificate", std::string(3, '\x30'), ca.substr(0, 200), ca,
                           der_of_test_cert("other_ca"), broken_test_root()});
  EXPECT_EQ(lazy.result, 0);
  EXPECT_EQ(log.count(failed), 3u);
  log.clear();
  // Unreadable past the subject: skipped when first asked for, and only then.
  x509_ptr leaf = x509_of(der_of_test_cert("dns"));
  EXPECT_EQ(verdict(lazy.store(), leaf.get()), X509_V_OK);
  EXPECT_EQ(log.count(failed), 1u);
  EXPECT_EQ(lazy.held(), 1);
  EXPECT_EQ(ERR_peek_error(), 0u);  // the failure leaves no error behind for the handshake
  x509_ptr unknown = x509_of(der_of_test_cert("unknown"));
  EXPECT_EQ(verdict(lazy.store(), unknown.get()), X509_V_OK);
  EXPECT_EQ(verdict(lazy.store(), leaf.get()), X509_V_OK);
  EXPECT_EQ(log.count(failed), 1u);
  EXPECT_EQ(lazy.held(), 2);
}

// Verifications on several threads through one context, started together so
// that they ask for the same roots at once, decode each root once and agree.
TEST(tls_verification, roots_shared_by_threads) {
  std::set<std::string> roots = get_trusted_certificates();
  roots.insert(der_of_test_cert("ca"));
  roots.insert(der_of_test_cert("other_ca"));
  const std::string leaves[] = {der_of_test_cert("dns"), der_of_test_cert("unknown")};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    context_with_roots lazy(roots);
    ASSERT_EQ(lazy.result, 0);
    std::vector<int> verdicts(8, -1);
    std::latch start(static_cast<std::ptrdiff_t>(verdicts.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < verdicts.size(); ++i) {
      threads.emplace_back([&, i] {
        x509_ptr leaf = x509_of(leaves[i % 2]);  // each connection has its own peer certificate
        start.arrive_and_wait();
        verdicts[i] = verdict(lazy.store(), leaf.get());
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], X509_V_OK) << i;
    EXPECT_EQ(lazy.held(), 2);
  }
}

// A leaf signed by the test root whose subject CN holds a NUL:
// "good.example.com\0.evil.org". No alternative names.
struct nul_cn_certificate {
  nul_cn_certificate() {
    FILE* f = std::fopen(cert_path("ca.key").c_str(), "r");
    EVP_PKEY* ca_key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(cert_path("ca.pem").c_str(), "r");
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4242);
    ASN1_TIME_set_string(X509_getm_notBefore(certificate), "20000101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(certificate), "21250101000000Z");
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string cn("good.example.com\0.evil.org", 26);
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(ca));
    X509_sign(certificate, ca_key, EVP_sha256());
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  ~nul_cn_certificate() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};

TEST(tls_verification, certificate_details_of_a_file) {
  FILE* f = std::fopen(cert_path("dns.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  certificate_details d;
  std::set<std::string> names;
  ASSERT_TRUE(tls_verification::get_certificate_details(x, &d, &names));
  // As `openssl x509 -subject -issuer -dates -ext subjectAltName` shows it.
  EXPECT_EQ(d.common_name, "cn-only.example.com");
  EXPECT_EQ(d.locality, "Springfield");
  EXPECT_EQ(d.organization, "Pelk Test");
  EXPECT_EQ(d.country, "US");
  EXPECT_EQ(d.state, "Oregon");
  EXPECT_EQ(d.issuer_common_name, "Pelk Test Root CA");
  EXPECT_EQ(d.valid_from, "2000-01-01");
  EXPECT_EQ(d.valid_to, "2125-01-01");
  // The DNS names, not the common name, when there are DNS names.
  EXPECT_EQ(names, (std::set<std::string>{"WWW.Test.Example.org", "a.example.com"}));
  EXPECT_FALSE(tls_verification::get_certificate_details(x, nullptr, &names));
  EXPECT_FALSE(tls_verification::get_certificate_details(nullptr, &d, &names));
  X509_free(x);

  nul_cn_certificate nul;
  names.clear();
  ASSERT_TRUE(tls_verification::get_certificate_details(nul.certificate, &d, &names));
  EXPECT_EQ(d.common_name, "good.example.com");  // the text up to the NUL, for display only
  EXPECT_TRUE(names.empty());                     // but never a name to match
}

// The outcome of a full handshake against a server presenting each test
// certificate, as the endpoint records and reports it.
TEST(tls_verification, verify_certificate_through_handshake) {
  dtls_harness::test_root_scope trust_test_root;
  nul_cn_certificate nul;
  struct Case {
    const char* leaf;  // nullptr: the NUL-CN certificate
    const char* host;
    bool verify;
    int result;
    const char* matched;  // details.common_name; nullptr: not checked
  };
  const Case cases[] = {
      {"wild", "a.example.com", true, 0, "*.example.com"},
      {"wild", "example.com", true, 9, nullptr},
      {"wild", "a.b.example.com", true, 9, nullptr},
      {"wild", "", true, 9, nullptr},  // nothing to check the names against: refused
      {"wild", "", false, 9, nullptr},
      {"dns", "A.EXAMPLE.COM", true, 0, "a.example.com"},
      {"dns", "www.test.example.org", true, 0, "WWW.Test.Example.org"},
      {"dns", "cn-only.example.com", true, 9, nullptr},  // the CN does not count beside DNS names
      {"rsa", "rsa.example.com", true, 0, "rsa.example.com"},
      {"two_cn", "first.example.com", true, 0, "first.example.com"},
      {"two_cn", "second.example.com", true, 0, "second.example.com"},
      {"no_dot", "localhost", true, 9, nullptr},
      {"ip_only", "127.0.0.1", true, 0, "127.0.0.1"},
      {"ip_only", "::1", true, 0, "::1"},
      {"ip_only", "127.0.0.2", true, 9, nullptr},
      {"expired", "a.example.com", true, 5, "a.example.com"},
      {"expired", "a.example.com", false, 5, nullptr},
      {"premature", "a.example.com", true, 6, nullptr},
      {"self_signed", "a.example.com", true, 3, nullptr},
      {"self_signed", "a.example.com", false, 3, nullptr},
      {"unknown", "a.example.com", true, 8, nullptr},
      {nullptr, "good.example.com", true, 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.leaf ? c.leaf : "nul_cn") + " host=" + c.host + " verify=" + (c.verify ? "1" : "0"));
    pelk_test::dtls_test_server::options o;
    if (c.leaf != nullptr) {
      o = dtls_harness::server_with(c.leaf);
    } else {
      o.certificate = nul.certificate;
      o.key = nul.key;
    }
    dtls_harness::link l(o);
    ASSERT_TRUE(l.server.ok());
    ASSERT_TRUE(l.start(c.verify, c.host));
    ASSERT_TRUE(l.handshake());
    const bool accepted = c.result == 0 || !c.verify;
    EXPECT_EQ(l.owner->complete, accepted ? 1 : 0);
    EXPECT_EQ(l.owner->failed, accepted ? 0 : 1);
    if (!accepted) {
      EXPECT_EQ(l.owner->error, dtls_error_certificate);
    }
    EXPECT_EQ(l.client->handshake_complete(), accepted);
    EXPECT_EQ(l.owner->details.result, c.result);
    ASSERT_TRUE(l.client->recorded_details().has_value());
    EXPECT_EQ(l.client->recorded_details()->result, c.result);
    if (c.matched != nullptr) {
      EXPECT_EQ(l.owner->details.common_name, c.matched);
    }
    EXPECT_EQ(l.owner->details.pretty.rfind("Status: " + tls_verification::to_string(
                                                static_cast<tls_verification::tls_verification_result>(c.result)),
                                            0),
              0u);
  }
}

TEST(tls_verification, details_of_a_verified_connection) {
  dtls_harness::test_root_scope trust_test_root;
  dtls_harness::link l(dtls_harness::server_with("dns"));
  ASSERT_TRUE(l.start(true, "a.example.com"));
  ASSERT_TRUE(l.handshake());
  ASSERT_EQ(l.owner->complete, 1);
  const certificate_details& d = l.owner->details;
  // The cipher text as `openssl ciphers -v ECDHE-ECDSA-AES256-GCM-SHA384` prints it.
  const std::string cipher = "ECDHE-ECDSA-AES256-GCM-SHA384  TLSv1.2 Kx=ECDH     Au=ECDSA Enc=AESGCM(256)            Mac=AEAD";
  EXPECT_EQ(d.cipher, cipher);
  EXPECT_EQ(d.pretty, "Status: verified\nName: a.example.com\nIssuer: Pelk Test Root CA\nValid from: 2000-01-01 to: "
                      "2125-01-01\nCipher: " + cipher);
  EXPECT_EQ(d.locality, "Springfield");
  EXPECT_EQ(d.state, "Oregon");
}

}  // namespace
