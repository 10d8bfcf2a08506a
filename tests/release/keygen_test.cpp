// keygen: a fresh Ed25519 pair whose secret half only its owner can read and
// which is never written over.

#include "core/utf8_path.hpp"
#include "release_fixture.hpp"

namespace release_test {
namespace {

bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(Keygen, WritesAnOwnerOnlySecretWhosePublicHalfIsPrinted) {
  TempFolder tmp;
  const fs::path folder = tmp / "publisher" / "keys";
  ChildResult result;
  {
    // With no umask the mode can only come from the tool itself.
    ScopedUmask no_mask(0);
    result = run_tool({"keygen", "--out", core::utf8_from_path(folder)});
  }
  ASSERT_EQ(result.exit_code, 0) << result.err;

  ASSERT_EQ(result.out.size(), 65u);
  EXPECT_EQ(result.out.back(), '\n');
  const std::string public_hex = result.out.substr(0, 64);
  EXPECT_TRUE(is_lower_hex(public_hex)) << public_hex;
  EXPECT_EQ(read_text(folder / "release-public.key"), public_hex + "\n");

  struct stat st {};
  ASSERT_EQ(::stat((folder / "release-secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // 64-byte libsodium secret key as hex: seed, then the public key.
  const std::string secret_text = read_text(folder / "release-secret.key");
  ASSERT_EQ(secret_text.size(), 129u);
  EXPECT_EQ(secret_text.back(), '\n');
  auto secret = core::hex_decode(secret_text.substr(0, 128));
  ASSERT_TRUE(secret) << secret.error();
  ASSERT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> derived_public{};
  std::array<std::uint8_t, 64> derived_secret{};
  crypto_sign_seed_keypair(derived_public.data(), derived_secret.data(), secret->data());
  EXPECT_EQ(core::hex_encode(derived_public), public_hex);

  const std::string seed_hex = secret_text.substr(0, 64);
  EXPECT_EQ(result.out.find(seed_hex), std::string::npos);
  EXPECT_EQ(result.err.find(seed_hex), std::string::npos);
}

TEST(Keygen, TwoRunsMakeDifferentPairs) {
  TempFolder tmp;
  ChildResult first = run_tool({"keygen", "--out", core::utf8_from_path(tmp / "a")});
  ChildResult second = run_tool({"keygen", "--out", core::utf8_from_path(tmp / "b")});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(first.out, second.out);
}

TEST(Keygen, NeverReplacesAKeyFile) {
  struct Case {
    const char* label;
    const char* existing;  // a key file that is already there
    bool as_link;          // ... as a link to a file that does not exist yet
  };
  const Case cases[] = {
      {"secret key present", "release-secret.key", false},
      {"public key present", "release-public.key", false},
      {"secret key is a dangling link", "release-secret.key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder tmp;
    const fs::path folder = tmp / "keys";
    fs::create_directories(folder);
    if (c.as_link) {
      fs::create_symlink(tmp / "elsewhere", folder / c.existing);
    } else {
      write_text(folder / c.existing, "kept\n");
    }
    const auto before = kestrova_test::list_tree(tmp.path());

    ChildResult result = run_tool({"keygen", "--out", core::utf8_from_path(folder)});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("already exists"), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(kestrova_test::list_tree(tmp.path()), before);
    if (!c.as_link) {
      EXPECT_EQ(read_text(folder / c.existing), "kept\n");
    }
  }
}

}  // namespace
}  // namespace release_test
