#include "core/ed25519.hpp"

#include <memory>
#include <string>

#include <openssl/bn.h>
#include <sodium.h>

namespace core {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// RFC 8032 section 5.1.3: does the encoding name a point of the curve?
// libsodium has no public call that only decodes (its point check also
// demands the prime-order subgroup, which would refuse valid mixed-order keys).
bool decodes_to_point(const std::array<std::uint8_t, 32>& encoded) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = encoded[31 - i];
  const bool x_sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;

  Bn p = bn(), y = bn(), one = bn(), d = bn(), tmp = bn(), u = bn(), v = bn(), w = bn(), e = bn();
  if (!p || !y || !one || !d || !tmp || !u || !v || !w || !e) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be, 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_one(one.get());
  // d = -121665 / 121666 mod p
  BN_set_word(tmp.get(), 121666);
  if (!BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get())) return false;
  BN_set_word(tmp.get(), 121665);
  BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get());
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d*y^2 + 1, w = u / v
  BN_mod_sqr(tmp.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), tmp.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), tmp.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (BN_is_zero(w.get())) return !x_sign;  // x = 0 has no negative form
  // Euler's criterion: w is a square mod p iff w^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(tmp.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(tmp.get());
}

}  // namespace

Result<Ed25519PublicKey> ed25519_public_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return fail("signature error: an Ed25519 public key has 32 bytes, got " + std::to_string(bytes.size()));
  }
  Ed25519PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  if (!decodes_to_point(key.bytes)) {
    return fail("signature error: the Ed25519 public key is not a point on the curve");
  }
  return key;
}

Result<Ed25519Signature> ed25519_signature(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 64) {
    return fail("signature error: an Ed25519 signature has 64 bytes, got " + std::to_string(bytes.size()));
  }
  Ed25519Signature sig;
  std::copy(bytes.begin(), bytes.end(), sig.bytes.begin());
  return sig;
}

bool ed25519_verify_strict(const Ed25519PublicKey& key, const Ed25519Signature& signature,
                           std::span<const std::uint8_t> message) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return false;
  // libsodium 1.0.18 (not built with ED25519_COMPAT) refuses small-order A and
  // R, non-canonical A and R, and S >= L: the strict form.
  return crypto_sign_verify_detached(signature.bytes.data(), message.data(), message.size(),
                                     key.bytes.data()) == 0;
}

}  // namespace core
