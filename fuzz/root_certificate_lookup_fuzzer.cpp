#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/common/root_certificate_lookup.h"

// A root (DER) as the built-in table might hold it: indexed by its subject,
// then asked for by that subject, which decodes it into the store.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  root_certificate_lookup* lookup = root_certificate_lookup::of_store(store.get());
  if (lookup == nullptr || !lookup->add(std::string(reinterpret_cast<const char*>(data), size))) return 0;
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> root(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> other(X509_NAME_new(), X509_NAME_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> found(X509_OBJECT_new(), X509_OBJECT_free);
  if (!ctx || !found || !other || X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) return 0;
  X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, other.get(), found.get());
  // Its own object: a root with an empty subject was found by the first probe.
  std::unique_ptr<X509_OBJECT, decltype(&X509_OBJECT_free)> again(X509_OBJECT_new(), X509_OBJECT_free);
  if (root && again) X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, X509_get_subject_name(root.get()), again.get());
  return 0;
}
