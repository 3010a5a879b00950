#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/openssl_ptr.h"
#include "core/common/root_certificate_lookup.h"

// A root (DER) as the built-in table might hold it: indexed by the subject
// of its outline, then asked for by that subject, which decodes it (or
// fails to) into the store.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  root_certificate_lookup* lookup = root_certificate_lookup::of_store(store.get());
  const std::string der(reinterpret_cast<const char*>(data), size);
  if (lookup == nullptr || !lookup->add(der)) return 0;
  openssl_ptr<X509_NAME> subject = root_certificate_lookup::subject_of(der);  // set: add took it
  openssl_ptr<X509_NAME> other(X509_NAME_new());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(X509_OBJECT_new(), X509_OBJECT_free);
  // Its own object: a root with an empty subject is found by the first probe.
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> again(X509_OBJECT_new(), X509_OBJECT_free);
  if (!ctx || !found || !again || !other || !subject) return 0;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) return 0;
  X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, other.get(), found.get());
  X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, subject.get(), again.get());
  return 0;
}
