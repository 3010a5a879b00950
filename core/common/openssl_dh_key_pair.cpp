#include "core/common/openssl_dh_key_pair.h"

#include <openssl/err.h>

#include <string>

#include "core/common/logging.h"

namespace {

// The system's four Diffie-Hellman groups. These are this implementation's
// own choice of constants; every peer must use the same ones. Each prime p is
// a safe prime (q = (p - 1) / 2 is prime) and each generator is a quadratic
// residue modulo its p, so it generates the subgroup of order q.
//   0: the 2048-bit MODP prime of RFC 3526 (group 14), with g = 3.
//   1: the 1024-bit prime of RFC 2409 (second Oakley group), with g = 2.
//   2, 3: safe primes of 512 and 256 bits made for this system with
//      `openssl prime -generate -safe -bits N -hex`, taken with p = 7 mod 8
//      so that 2 is a quadratic residue; g = 2.
struct dh_group {
  const char* p_hex;
  unsigned g;
};

const dh_group kGroups[4] = {
    {"FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
     "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
     "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF05"
     "98DA48361C55D39A69163FA8FD24CF5F83655D23DCA3AD961C62F356208552BB"
     "9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
     "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF695581718"
     "3995497CEA956AE515D2261898FA051015728E5A8AACAA68FFFFFFFFFFFFFFFF",
     3},
    {"FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74"
     "020BBEA63B139B22514A08798E3404DDEF9519B3CD3A431B302B0A6DF25F1437"
     "4FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF",
     2},
    {"DD4FC9630B5B04AF2A83DDED2BCCA8882A750AB0DDC51762D8F246EFF305E0A0"
     "687B182E00062586A4EB368CCC113D54574BF784490290696FF16A1937FEC90F",
     2},
    {"FAD75D65373C17CDFCAFF9F8A7D3E3DD6028A51A10EBBDBC7973DDF0F0B3810F", 2},
};

std::string last_openssl_error() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

}  // namespace

openssl_dh_key_pair::openssl_dh_key_pair(DH_Keys_interface::key_len key_len)
    : key_len_(key_len) {
  PELK_LOG(1, 0) << "openssl_dh_key_pair::openssl_dh_key_pair";
  if (key_len_ < 0 || key_len_ > 3) return;
  if (!load_group()) {
    PELK_LOG(4, 0) << "openssl_dh_key_pair::openssl_dh_key_pair - group set-up failed. ERROR="
                   << last_openssl_error();
    return;
  }
  PELK_LOG(1, 0) << "openssl_dh_key_pair::openssl_dh_key_pair generating keys...";
  if (!generate()) {
    // No private value and no public key: the exchange that needed them fails.
    x_.reset();
    public_key_.clear();
    PELK_LOG(4, 0) << "openssl_dh_key_pair::openssl_dh_key_pair - key generation failed. ERROR="
                   << last_openssl_error();
  }
  PELK_LOG(1, 0) << "openssl_dh_key_pair::openssl_dh_key_pair done generating keys";
  PELK_LOG(1, 0) << "openssl_dh_key_pair::openssl_dh_key_pair done";
}

openssl_dh_key_pair::~openssl_dh_key_pair() {
  PELK_LOG(1, 0) << "openssl_dh_key_pair::~openssl_dh_key_pair";
  x_.reset();
  PELK_LOG(1, 0) << "openssl_dh_key_pair::~openssl_dh_key_pair done";
}

bool openssl_dh_key_pair::load_group() {
  const dh_group& group = kGroups[key_len_];
  BIGNUM* p = nullptr;
  if (BN_hex2bn(&p, group.p_hex) == 0) return false;
  p_.reset(p);
  q_.reset(BN_new());
  if (!q_ || BN_rshift1(q_.get(), p_.get()) != 1) return false;  // (p - 1) / 2, p odd
  g_ = group.g;
  return true;
}

bool openssl_dh_key_pair::generate() {
  openssl_ptr<BN_CTX> ctx(BN_CTX_new());
  openssl_ptr<BIGNUM> range(BN_new());
  openssl_ptr<BIGNUM> g(BN_new());
  openssl_ptr<BIGNUM> y(BN_new());
  x_.reset(BN_secure_new());
  if (!ctx || !range || !g || !y || !x_) return false;
  BN_set_flags(x_.get(), BN_FLG_CONSTTIME);
  // x uniform in [2, q - 1]: a draw in [0, q - 3] moved up by 2.
  if (BN_copy(range.get(), q_.get()) == nullptr || BN_sub_word(range.get(), 2) != 1 ||
      BN_priv_rand_range(x_.get(), range.get()) != 1 || BN_add_word(x_.get(), 2) != 1) {
    return false;
  }
  if (BN_set_word(g.get(), g_) != 1 ||
      BN_mod_exp_mont_consttime(y.get(), g.get(), x_.get(), p_.get(), ctx.get(), nullptr) != 1) {
    return false;
  }
  public_key_.assign(static_cast<size_t>(BN_num_bytes(y.get())), 0);
  return BN_bn2bin(y.get(), public_key_.data()) == static_cast<int>(public_key_.size()) &&
         !public_key_.empty();
}

std::vector<unsigned char> openssl_dh_key_pair::prime() const {
  std::vector<unsigned char> out;
  if (!p_) return out;
  out.assign(static_cast<size_t>(BN_num_bytes(p_.get())), 0);
  BN_bn2bin(p_.get(), out.data());
  return out;
}

bool openssl_dh_key_pair::calculate_shared_key(unsigned char const* peer_public_key,
                                               int length) {
  if (!p_) return false;
  shared_key_.assign(static_cast<size_t>(BN_num_bytes(p_.get())), 0);
  if (!x_ || length < 0 || (peer_public_key == nullptr && length > 0)) return false;

  openssl_ptr<BN_CTX> ctx(BN_CTX_new());
  openssl_ptr<BIGNUM> y(BN_bin2bn(peer_public_key, length, nullptr));
  openssl_ptr<BIGNUM> p_minus_1(BN_dup(p_.get()));
  openssl_ptr<BIGNUM> check(BN_new());
  openssl_ptr<BIGNUM> secret(BN_secure_new());
  if (!ctx || !y || !p_minus_1 || !check || !secret || BN_sub_word(p_minus_1.get(), 1) != 1) {
    PELK_LOG(1, 0) << "openssl_dh_key_pair::calculate_shared_key - ERROR=" << last_openssl_error();
    return false;
  }
  // A peer key outside (1, p - 1) or outside the subgroup of order q would
  // confine the secret to a few values.
  const bool in_range = BN_cmp(y.get(), BN_value_one()) > 0 && BN_cmp(y.get(), p_minus_1.get()) < 0;
  const bool in_subgroup = in_range &&
                           BN_mod_exp(check.get(), y.get(), q_.get(), p_.get(), ctx.get()) == 1 &&
                           BN_is_one(check.get());
  if (!in_subgroup ||
      BN_mod_exp_mont_consttime(secret.get(), y.get(), x_.get(), p_.get(), ctx.get(), nullptr) !=
          1) {
    PELK_LOG(1, 0) << "openssl_dh_key_pair::calculate_shared_key - ERROR=" << last_openssl_error();
    return false;
  }
  // Left-aligned: a secret shorter than p leaves zero bytes at the end. The
  // derived keys depend on this layout.
  const int n = BN_num_bytes(secret.get());
  if (n <= 0 || static_cast<size_t>(n) > shared_key_.size() ||
      BN_bn2bin(secret.get(), shared_key_.data()) != n) {
    shared_key_.assign(shared_key_.size(), 0);
    return false;
  }
  return true;
}
