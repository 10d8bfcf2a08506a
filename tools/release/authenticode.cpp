#include "authenticode.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "core/encoding.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "run_program.hpp"
#include "secret_file.hpp"

namespace release_tool {
namespace {

namespace fs = std::filesystem;

// What the signature names as the signed program (Windows shows it in the
// elevation prompt and the signature's details).
constexpr const char* kDescription = "Kestrova Launcher";
// osslsigncode reads its password file up to this size; a longer one is no
// password.
constexpr std::size_t kMaxPasswordBytes = 4096;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The reason of OpenSSL's first queued error (the queue is emptied): the
// later ones only repeat it for each format tried. Never holds the password:
// OpenSSL's texts name reasons, not inputs.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "not a certificate or key OpenSSL can read";
}

// Hands OpenSSL the password; with none, an encrypted key fails to load
// instead of OpenSSL asking on the terminal.
int give_password(char* buffer, int size, int /*writing*/, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  if (password == nullptr || password->size() > static_cast<std::size_t>(size)) return -1;
  std::memcpy(buffer, password->data(), password->size());
  return static_cast<int>(password->size());
}

std::unique_ptr<BIO, BioFree> open_bio(const fs::path& path) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_file(core::utf8_from_path(path).c_str(), "rb"));
}

core::Result<std::unique_ptr<X509, X509Free>> load_certificate(const fs::path& path) {
  const std::string name = core::utf8_from_path(path);
  ERR_clear_error();
  auto bio = open_bio(path);
  if (!bio) return core::fail("cannot read the signing certificate " + name + ": " + openssl_error());
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, give_password, nullptr));
  const std::string pem_reason = cert ? std::string() : openssl_error();
  if (!cert) {
    (void)BIO_reset(bio.get());
    cert.reset(d2i_X509_bio(bio.get(), nullptr));
  }
  if (!cert) {
    ERR_clear_error();
    return core::fail("the signing certificate " + name +
                      " does not load (a PEM or DER X.509 certificate): " + pem_reason);
  }
  ERR_clear_error();
  return cert;
}

core::Result<std::unique_ptr<EVP_PKEY, KeyFree>> load_key(const fs::path& path, const std::string& password,
                                                          bool has_password) {
  const std::string name = core::utf8_from_path(path);
  ERR_clear_error();
  auto bio = open_bio(path);
  if (!bio) return core::fail("cannot read the signing key " + name + ": " + openssl_error());
  void* user = const_cast<std::string*>(&password);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, give_password, user));
  const std::string pem_reason = key ? std::string() : openssl_error();
  if (!key) {
    (void)BIO_reset(bio.get());
    key.reset(d2i_PKCS8PrivateKey_bio(bio.get(), nullptr, give_password, user));
  }
  if (!key) {
    (void)BIO_reset(bio.get());
    key.reset(d2i_PrivateKey_bio(bio.get(), nullptr));
  }
  if (!key) {
    const std::string why = pem_reason;
    return core::fail("the signing key " + name + " does not load (" +
                      (has_password ? "a PEM or DER private key, and the password in "
                                      "--sign-pass-file must be its own"
                                    : "a PEM or DER private key; an encrypted key needs "
                                      "--sign-pass-file") +
                      "): " + why);
  }
  ERR_clear_error();
  return key;
}

// The password file's content with the line break an editor or `echo` adds.
core::Result<std::string> read_password(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail("cannot read the password file " + core::utf8_from_path(path));
  std::string password;
  char c;
  while (in.get(c)) {
    if (password.size() == kMaxPasswordBytes) {
      return core::fail("the password file " + core::utf8_from_path(path) + " holds more than " +
                        std::to_string(kMaxPasswordBytes) + " bytes; it must hold only the key's password");
    }
    password += c;
  }
  if (in.bad()) return core::fail("cannot read the password file " + core::utf8_from_path(path));
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

core::Status check_timestamp_url(const std::string& url) {
  const bool scheme = url.starts_with("http://") || url.starts_with("https://");
  const bool printable = std::all_of(url.begin(), url.end(), [](char c) { return c > ' ' && c != 0x7F; });
  if (!scheme || !printable || url.size() <= std::string_view("https://").size()) {
    return core::fail(
        "--timestamp-url must be the http:// or https:// address "
        "of an RFC 3161 time-stamp authority, "
        "got \"" +
        url + "\"");
  }
  return {};
}

// The end of osslsigncode's output, for the error text, the password masked
// (osslsigncode does not print it; masked all the same).
std::string output_tail(const fs::path& file, const std::string& password) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!password.empty()) {
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at)) {
      text.replace(at, password.size(), "(password)");
    }
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  constexpr std::size_t kKeep = 600;
  if (text.size() > kKeep) text = "..." + text.substr(text.size() - kKeep);
  return text.empty() ? "no output" : text;
}

}  // namespace

SignedLauncher::~SignedLauncher() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

core::Result<SignedLauncher> SignedLauncher::sign(const fs::path& executable, const SigningOptions& options) {
  if (options.timestamp_url) RETURN_IF_ERROR(check_timestamp_url(*options.timestamp_url));
  const std::optional<fs::path> signer = find_on_path("osslsigncode");
  if (!signer) {
    return core::fail(
        "signing needs osslsigncode, which is not on PATH: "
        "install it (the Debian package osslsigncode) "
        "or publish without --sign-cert and --sign-key");
  }

  std::string password;
  if (options.password_file) {
    ASSIGN_OR_RETURN(password, read_password(*options.password_file));
  }
  ASSIGN_OR_RETURN(auto cert, load_certificate(options.certificate));
  ASSIGN_OR_RETURN(auto key, load_key(options.key, password, options.password_file.has_value()));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::fail("the signing key " + core::utf8_from_path(options.key) + " does not belong to the certificate " +
                      core::utf8_from_path(options.certificate));
  }

  // A folder only this user can enter, under a name nobody can guess in
  // advance.
  auto made = platform::make_private_temp_folder("kestrova-sign-");
  if (!made) return core::fail("no folder for signing in the temporary folder: " + made.error());
  const fs::path folder = *made;
  SignedLauncher signed_launcher(folder);
  std::vector<std::string> arguments = {"sign",
                                        "-certs",
                                        core::utf8_from_path(options.certificate),
                                        "-key",
                                        core::utf8_from_path(options.key),
                                        "-n",
                                        kDescription,
                                        "-h",
                                        "sha256"};
  if (options.password_file) {
    const fs::path password_copy = folder / "password";
    RETURN_IF_ERROR(write_new_private_file(password_copy, core::as_bytes(password)));
    arguments.insert(arguments.end(), {"-readpass", core::utf8_from_path(password_copy)});
  }
  if (options.timestamp_url) arguments.insert(arguments.end(), {"-ts", *options.timestamp_url});
  arguments.insert(arguments.end(),
                   {"-in", core::utf8_from_path(executable), "-out", core::utf8_from_path(signed_launcher.path())});
  const fs::path output = folder / "osslsigncode-output.txt";
  auto ran = run_to_end(*signer, arguments, output);
  // The password copy goes as soon as osslsigncode is done with it.
  std::error_code ec;
  fs::remove(folder / "password", ec);
  if (!ran) return core::fail("cannot start " + core::utf8_from_path(*signer) + ": " + ran.error());
  if (*ran != 0 || !fs::is_regular_file(signed_launcher.path(), ec)) {
    return core::fail("osslsigncode could not sign " + core::utf8_from_path(executable) + " (exit code " +
                      std::to_string(*ran) + "): " + output_tail(output, password));
  }
  return signed_launcher;
}

}  // namespace release_tool
