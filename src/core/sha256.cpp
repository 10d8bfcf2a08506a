/*
 * Hashes bytes through OpenSSL's EVP digest calls and turns a failed call into an error text. A
 * hash is created, fed by update in as many pieces as needed and ended once by finish; sha256_hex
 * runs that sequence for one buffer. The object owns its context, and a move hands it over.
 */
#include "core/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/encoding.hpp"

namespace core {
namespace {

std::string openssl_text(const char* what) {
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means it was empty, and the
  // text is then `what` alone.
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

}  // namespace

Result<Sha256> Sha256::create() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return fail(openssl_text("SHA-256 context"));
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    // No Sha256 owns the context yet, so no destructor would free it.
    EVP_MD_CTX_free(ctx);
    return fail(openssl_text("SHA-256 init"));
  }
  return Sha256(ctx);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Status Sha256::update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) return fail(openssl_text("SHA-256 update"));
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, digest.data(), &len) != 1 || len != digest.size()) {
    return fail(openssl_text("SHA-256 final"));
  }
  return digest;
}

Result<std::string> sha256_hex(std::span<const std::uint8_t> bytes) {
  ASSIGN_OR_RETURN(Sha256 hash, Sha256::create());
  RETURN_IF_ERROR(hash.update(bytes));
  ASSIGN_OR_RETURN(Sha256Digest digest, hash.finish());
  return hex_encode(digest);
}

}  // namespace core
