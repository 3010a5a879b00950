#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/common/openssl_ptr.h"

// A certificate store's source of root certificates that are decoded only
// when a verification needs them: it keeps each root's subject name and DER
// bytes and, when OpenSSL looks for an issuer by name, decodes the roots of
// that name and adds them to the store, as OpenSSL's hashed-directory lookup
// does with files. Filled on the thread that sets a context up; asked from
// any thread that verifies through the context. mutex_ guards the entries
// and is taken before the store's own lock, never while holding it.
class root_certificate_lookup {
 public:
  // The lookup of store, installed on the first call and the same one after;
  // nullptr when OpenSSL cannot install it. The store owns it.
  static root_certificate_lookup* of_store(X509_STORE* store);

  // Keeps a copy of der, indexed by its subject name, without decoding the
  // rest of the certificate. False when der does not have a certificate's
  // outline up to its subject or the name does not decode. A copy of bytes
  // already held changes nothing and counts as kept.
  bool add(const std::string& der);

  // The subject name of a DER certificate, read from its outline; the key
  // and the rest stay undecoded. nullptr when the bytes do not have that
  // outline or the name does not decode. What add indexes a root by.
  static openssl_ptr<X509_NAME> subject_of(const std::string& der);

 private:
  struct entry {
    openssl_ptr<X509_NAME> subject;
    bool in_store = false;
  };

  static X509_LOOKUP_METHOD* method();
  static int new_item(X509_LOOKUP* lookup);
  static void free_item(X509_LOOKUP* lookup);
  static int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret);

  // Decodes every root named name that is not in store yet and adds it.
  void load_roots_named(X509_STORE* store, const X509_NAME* name);

  mutable std::mutex mutex_;
  std::map<std::string, entry> entries_;  // by DER bytes
};
