#pragma once
// The optional Authenticode signature of a Windows launcher, made by
// osslsigncode with the publisher's code-signing certificate before the
// release record is made: the record's digest is then that of the signed
// bytes, the very file players download and launchers check.

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace release_tool {

struct SigningOptions {
  std::filesystem::path certificate;  // PEM or DER, the signer first, its chain may follow
  std::filesystem::path key;          // PEM or DER private key of the certificate
  // A file whose content (one trailing line break aside) is the key's password.
  std::optional<std::filesystem::path> password_file;
  std::optional<std::string> timestamp_url;  // an RFC 3161 time-stamp authority, http:// or https://
};

// A signed copy of a launcher in a folder of its own below the system's
// temporary folder; the folder goes with the object. Nothing is ever written
// beside the executable or into the release folder.
class SignedLauncher {
 public:
  // Checks that osslsigncode is on PATH and that the certificate and key load
  // and belong together, then signs a copy of `executable` (which the caller
  // has checked to be a Windows launcher) with the certificate, SHA-256 and
  // the timestamp when asked for. The key's password reaches osslsigncode
  // through a file that only this user can read, never on its command line,
  // and is never part of a message.
  static core::Result<SignedLauncher> sign(const std::filesystem::path& executable, const SigningOptions& options);

  SignedLauncher(SignedLauncher&& other) noexcept : folder_(std::move(other.folder_)) { other.folder_.clear(); }
  SignedLauncher& operator=(SignedLauncher&&) = delete;
  SignedLauncher(const SignedLauncher&) = delete;
  SignedLauncher& operator=(const SignedLauncher&) = delete;
  ~SignedLauncher();

  std::filesystem::path path() const { return folder_ / "kestrova-launcher.exe"; }

 private:
  explicit SignedLauncher(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace release_tool
