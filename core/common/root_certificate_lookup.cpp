#include "core/common/root_certificate_lookup.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstddef>

#include "core/common/logging.h"

namespace {

using x509_ptr = openssl_ptr<X509>;

// A walk over DER tag-length-value items, bounded by the bytes it was given.
// Only single-byte tags and definite lengths, as DER has them.
class der_cursor {
 public:
  der_cursor(const unsigned char* data, size_t size) : p_(data), end_(data + size) {}

  // The item at the cursor when its tag is tag: whole/whole_size span its
  // tag, length and contents, contents/contents_size its contents; the cursor
  // moves past it. False, and nothing read, otherwise.
  bool item(unsigned char tag, const unsigned char*& whole, size_t& whole_size, const unsigned char*& contents,
            size_t& contents_size) {
    if (p_ == end_ || *p_ != tag) return false;
    const unsigned char* q = p_ + 1;
    if (q == end_) return false;
    size_t length = *q++;
    if (length & 0x80) {
      const size_t count = length & 0x7f;
      if (count == 0 || count > 4 || static_cast<size_t>(end_ - q) < count) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = length << 8 | *q++;
    }
    if (static_cast<size_t>(end_ - q) < length) return false;
    whole = p_;
    whole_size = static_cast<size_t>(q - p_) + length;
    contents = q;
    contents_size = length;
    p_ = q + length;
    return true;
  }

  // The contents of the item at the cursor when its tag is tag.
  bool enter(unsigned char tag, der_cursor& inside) {
    const unsigned char *whole, *contents;
    size_t whole_size, contents_size;
    if (!item(tag, whole, whole_size, contents, contents_size)) return false;
    inside = der_cursor(contents, contents_size);
    return true;
  }

  bool skip(unsigned char tag) {
    der_cursor ignored(nullptr, 0);
    return enter(tag, ignored);
  }

  bool at(unsigned char tag) const { return p_ != end_ && *p_ == tag; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kExplicitVersion = 0xa0;

}  // namespace

// Walks Certificate -> tbsCertificate -> [version], serialNumber,
// signature, issuer, validity, subject.
openssl_ptr<X509_NAME> root_certificate_lookup::subject_of(const std::string& der) {
  der_cursor all(reinterpret_cast<const unsigned char*>(der.data()), der.size());
  der_cursor certificate(nullptr, 0);
  der_cursor tbs(nullptr, 0);
  if (!all.enter(kSequence, certificate) || !certificate.enter(kSequence, tbs)) return nullptr;
  if (tbs.at(kExplicitVersion) && !tbs.skip(kExplicitVersion)) return nullptr;
  if (!tbs.skip(kInteger) || !tbs.skip(kSequence) || !tbs.skip(kSequence) || !tbs.skip(kSequence)) return nullptr;
  const unsigned char *whole, *contents;
  size_t whole_size, contents_size;
  if (!tbs.item(kSequence, whole, whole_size, contents, contents_size)) return nullptr;
  const unsigned char* p = whole;
  openssl_ptr<X509_NAME> name(d2i_X509_NAME(nullptr, &p, static_cast<long>(whole_size)));
  if (name && p != whole + whole_size) return nullptr;
  return name;
}

X509_LOOKUP_METHOD* root_certificate_lookup::method() {
  static X509_LOOKUP_METHOD* const m = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("pelk built-in roots");
    if (made == nullptr) return made;
    X509_LOOKUP_meth_set_new_item(made, &root_certificate_lookup::new_item);
    X509_LOOKUP_meth_set_free(made, &root_certificate_lookup::free_item);
    X509_LOOKUP_meth_set_get_by_subject(made, &root_certificate_lookup::get_by_subject);
    return made;
  }();
  return m;
}

int root_certificate_lookup::new_item(X509_LOOKUP* lookup) {
  auto* roots = new root_certificate_lookup;
  if (X509_LOOKUP_set_method_data(lookup, roots) != 1) {
    delete roots;
    return 0;
  }
  return 1;
}

void root_certificate_lookup::free_item(X509_LOOKUP* lookup) {
  delete static_cast<root_certificate_lookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

root_certificate_lookup* root_certificate_lookup::of_store(X509_STORE* store) {
  X509_LOOKUP_METHOD* m = method();
  if (store == nullptr || m == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, m);
  if (lookup == nullptr) return nullptr;
  return static_cast<root_certificate_lookup*>(X509_LOOKUP_get_method_data(lookup));
}

bool root_certificate_lookup::add(const std::string& der) {
  openssl_ptr<X509_NAME> subject = subject_of(der);
  if (!subject) {
    ERR_clear_error();
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The built-in set comes in order, so the hint makes each insertion cheap.
  auto at = entries_.try_emplace(entries_.end(), der);
  if (at->second.subject == nullptr) at->second.subject = std::move(subject);
  return true;
}

void root_certificate_lookup::load_roots_named(X509_STORE* store, const X509_NAME* name) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    entry& e = it->second;
    if (e.in_store || X509_NAME_cmp(e.subject.get(), name) != 0) {
      ++it;
      continue;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(it->first.data());
    x509_ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(it->first.size())));
    if (!certificate) {
      PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to decode certificate";
      it = entries_.erase(it);
      continue;
    }
    // Settles the certificate's cached extension data before other threads
    // can reach it through the store; done lazily, OpenSSL would write it
    // during some later verification while others read it.
    X509_check_purpose(certificate.get(), -1, 0);
    if (X509_STORE_add_cert(store, certificate.get()) == 1) {
      e.in_store = true;
    } else {
      PELK_LOG(1, 0) << "tls_verification::setup_ssl_ctx - failed to add certificate";
    }
    ++it;
  }
}

int root_certificate_lookup::get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                                            X509_OBJECT* ret) {
  auto* roots = static_cast<root_certificate_lookup*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (roots == nullptr || store == nullptr || type != X509_LU_X509 || name == nullptr || ret == nullptr) return 0;

  std::lock_guard<std::mutex> lock(roots->mutex_);
  ERR_set_mark();
  roots->load_roots_named(store, name);
  ERR_pop_to_mark();  // a root that failed to decode or load leaves no error behind

  // As the hashed-directory lookup answers: ret borrows the store's object,
  // and the caller takes its own reference.
  if (X509_STORE_lock(store) != 1) return 0;
  int found = 0;
  X509_OBJECT* object = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* certificate = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
  if (certificate != nullptr && X509_OBJECT_set1_X509(ret, certificate) == 1) {
    X509_free(certificate);  // drops the reference set1 took; the store keeps its own
    found = 1;
  }
  X509_STORE_unlock(store);
  return found;
}
