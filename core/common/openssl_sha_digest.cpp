#include "core/common/openssl_sha_digest.h"

#include <openssl/evp.h>

#include "core/common/openssl_ptr.h"

// The digest implementation behind openssl_sha_digest: an EVP digest context,
// or none after a failure.
class openssl_sha_digest::sha_impl {
 public:
  virtual ~sha_impl() = default;
  // False, with the state freed, when there is no state or the update fails.
  virtual bool digest(unsigned char const* data, unsigned long length) = 0;
  // False when out_size is short (nothing written, state kept) or there is no
  // state; else finishes into out and frees the state.
  virtual bool fetch(unsigned char* out, unsigned long out_size) = 0;
  virtual unsigned long get_buffer_length() const = 0;
};

namespace {

// One instantiation per algorithm: its EVP digest and its length in bytes.
template <const EVP_MD* (*Md)(), unsigned long Length>
class sha_impl_definition : public openssl_sha_digest::sha_impl {
 public:
  sha_impl_definition() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), Md(), nullptr) != 1) ctx_.reset();
  }

  bool digest(unsigned char const* data, unsigned long length) override {
    if (!ctx_) return false;
    if ((data == nullptr && length != 0) || EVP_DigestUpdate(ctx_.get(), data, length) != 1) {
      ctx_.reset();
      return false;
    }
    return true;
  }

  bool fetch(unsigned char* out, unsigned long out_size) override {
    if (!ctx_ || out == nullptr || out_size < Length) return false;
    unsigned int written = 0;
    const bool ok = EVP_DigestFinal_ex(ctx_.get(), out, &written) == 1 && written == Length;
    ctx_.reset();
    return ok;
  }

  unsigned long get_buffer_length() const override { return Length; }

 private:
  openssl_ptr<EVP_MD_CTX> ctx_;
};

std::unique_ptr<openssl_sha_digest::sha_impl> make_impl(openssl_sha_digest::sha_type type) {
  switch (type) {
    case openssl_sha_digest::SHA_1: return std::make_unique<sha_impl_definition<EVP_sha1, 20>>();
    case openssl_sha_digest::SHA_224: return std::make_unique<sha_impl_definition<EVP_sha224, 28>>();
    case openssl_sha_digest::SHA_256: return std::make_unique<sha_impl_definition<EVP_sha256, 32>>();
    case openssl_sha_digest::SHA_384: return std::make_unique<sha_impl_definition<EVP_sha384, 48>>();
    case openssl_sha_digest::SHA_512: return std::make_unique<sha_impl_definition<EVP_sha512, 64>>();
  }
  return nullptr;
}

}  // namespace

openssl_sha_digest::openssl_sha_digest(sha_type type) : impl_(make_impl(type)) {}

openssl_sha_digest::~openssl_sha_digest() = default;

openssl_sha_digest& openssl_sha_digest::operator()(unsigned char const* data,
                                                   unsigned long length) {
  if (impl_ && !impl_->digest(data, length)) impl_.reset();
  return *this;
}

bool openssl_sha_digest::get_result(unsigned char* out, unsigned long out_size) {
  if (!impl_) return false;
  if (out_size < impl_->get_buffer_length()) return false;
  const bool ok = impl_->fetch(out, out_size);
  impl_.reset();
  return ok;
}
