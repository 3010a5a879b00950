// AES-128-CTR on 1316-byte packets (seven TS packets) through
// openssl_aes_encryption, compared with a raw EVP loop doing the same work
// (a fresh vector per packet, then one in-place update) in this binary; and
// Diffie-Hellman key generation and agreement per group.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "core/common/openssl_aes_encryption.h"
#include "core/common/openssl_dh_key_pair.h"

namespace {

constexpr int kPacket = 1316;
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

// Fills both 8-byte halves of the IV with `n` in little-endian order, so each iteration gets a
// distinct IV; for n = 1, iv[0] and iv[8] are 1 and every other byte is 0.
void next_iv(unsigned char (&iv)[16], uint64_t n) {
  for (int i = 0; i < 8; ++i) iv[i] = iv[8 + i] = static_cast<unsigned char>(n >> (8 * i));
}

void BM_AesCtr_Ours(benchmark::State& state) {
  openssl_aes_encryption cipher(openssl_aes_encryption::AES_128);
  cipher.set_key(kKey, 16);
  std::vector<unsigned char> packet(kPacket, 0x47);
  unsigned char iv[16];
  uint64_t n = 0;
  for (auto _ : state) {
    next_iv(iv, n++);
    cipher.set_iv(iv, 16);
    if (!cipher.encrypt(packet.data(), kPacket)) state.SkipWithError("encrypt failed");
    // Keeps the in-place ciphertext observable so the encryption is not dropped as dead work.
    benchmark::DoNotOptimize(packet.data());
  }
  // Reports throughput as iterations × 1316 bytes, so both AES runs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AesCtr_Ours);

// The comparison: libcrypto's EVP driven directly, one context keyed once.
void BM_AesCtr_RawEvp(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set once here with no IV; the key schedule stays in the context for the whole run.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, nullptr);
  std::vector<unsigned char> packet(kPacket, 0x47);
  unsigned char iv[16];
  uint64_t n = 0;
  int out = 0;
  for (auto _ : state) {
    next_iv(iv, n++);
    // Null cipher and key keep the ones already in the context; only the IV, and so the counter,
    // is reset per packet.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    // Encrypts in place; CTR output length equals input length, so `out` is not checked.
    EVP_EncryptUpdate(ctx, packet.data(), &out, packet.data(), kPacket);
    benchmark::DoNotOptimize(packet.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}
BENCHMARK(BM_AesCtr_RawEvp);

void BM_DhKeyGeneration(benchmark::State& state) {
  const auto group = static_cast<DH_Keys_interface::key_len>(state.range(0));
  for (auto _ : state) {
    // Constructing the pair is what is timed, once per iteration.
    openssl_dh_key_pair pair(group);
    benchmark::DoNotOptimize(pair.get_public_key().data());
  }
}
// DenseRange(0, 3) runs four instances, with state.range(0) = 0, 1, 2, 3 each cast to a group.
BENCHMARK(BM_DhKeyGeneration)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_DhAgreement(benchmark::State& state) {
  const auto group = static_cast<DH_Keys_interface::key_len>(state.range(0));
  // Both pairs are made before the loop, so only the agreement is timed.
  openssl_dh_key_pair a(group), b(group);
  const auto& peer = b.get_public_key();
  for (auto _ : state) {
    if (!a.calculate_shared_key(peer.data(), static_cast<int>(peer.size())))
      state.SkipWithError("agreement failed");
  }
}
BENCHMARK(BM_DhAgreement)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
