// SHA-256 known answers, whole and streamed in chunks that straddle the
// 64-byte block boundary.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "core/sha256.hpp"

namespace {

// The digest is compared as text, so it has to be written in lower-case hex, the way the encoder
// gives it.
struct KnownAnswer {
  const char* label;
  std::string message;
  const char* digest;
};

// The table is built on the first call and then shared by reference, so the million-byte message
// is made once. Other tests take entry 1 as the digest of "abc"; keep it in that place.
const std::vector<KnownAnswer>& known_answers() {
  static const std::vector<KnownAnswer> answers = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"1,000,000 x a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return answers;
}

// Hashes the message in pieces of `chunk` bytes, which must not be 0 or the loop would never
// advance. An empty message goes to finish() without any update.
std::string streamed_hex(const std::string& message, std::size_t chunk) {
  auto hash = core::Sha256::create();
  EXPECT_TRUE(hash) << hash.error();
  // ASSERT macros work only in functions returning void, so the failure is recorded above and an
  // empty string returned, which equals no digest.
  if (!hash) return {};
  for (std::size_t at = 0; at < message.size(); at += chunk) {
    // The last piece is cut to what is left: 56 bytes in chunks of 55 give 55, then 1.
    auto part = core::as_bytes(message).subspan(at, std::min(chunk, message.size() - at));
    auto ok = hash->update(part);
    EXPECT_TRUE(ok) << ok.error();
  }
  auto digest = hash->finish();
  EXPECT_TRUE(digest) << digest.error();
  return digest ? core::hex_encode(*digest) : std::string();
}

TEST(Sha256, KnownAnswersInOneUpdate) {
  for (const auto& k : known_answers()) {
    SCOPED_TRACE(k.label);
    auto hex = core::sha256_hex(core::as_bytes(k.message));
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, k.digest);
    // One chunk covers the whole message; the lower bound of 1 keeps the step nonzero for the
    // empty one.
    EXPECT_EQ(streamed_hex(k.message, std::max<std::size_t>(k.message.size(), 1)), k.digest);
  }
}

TEST(Sha256, KnownAnswersStreamedInOddChunks) {
  for (const auto& k : known_answers()) {
    // The sizes sit around the 64-byte block: 63 and 65 move the boundary through the chunks, 55
    // is the most that fits one block together with the padding, and 4099 is 64 whole blocks plus
    // 3 bytes.
    for (std::size_t chunk : {1u, 3u, 55u, 63u, 64u, 65u, 4099u}) {
      if (chunk == 1 && k.message.size() > 100000) continue;  // a million calls adds nothing
      SCOPED_TRACE(std::string(k.label) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(streamed_hex(k.message, chunk), k.digest);
    }
  }
}

// Empty updates come both before the first byte and between "ab" and "c", so the result must still
// be the digest of "abc".
TEST(Sha256, EmptyUpdatesChangeNothing) {
  auto hash = core::Sha256::create();
  ASSERT_TRUE(hash) << hash.error();
  ASSERT_TRUE(hash->update({}));
  ASSERT_TRUE(hash->update(core::as_bytes("ab")));
  ASSERT_TRUE(hash->update({}));
  ASSERT_TRUE(hash->update(core::as_bytes("c")));
  auto digest = hash->finish();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(core::hex_encode(*digest), known_answers()[1].digest);
}

// The move happens with one byte already taken in. If that pending byte were lost, the digest
// would be that of "bc".
TEST(Sha256, MovedHashContinuesTheSameState) {
  auto first = core::Sha256::create();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->update(core::as_bytes("a")));
  core::Sha256 moved = std::move(*first);
  ASSERT_TRUE(moved.update(core::as_bytes("bc")));
  auto digest = moved.finish();
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(core::hex_encode(*digest), known_answers()[1].digest);
}

}  // namespace
