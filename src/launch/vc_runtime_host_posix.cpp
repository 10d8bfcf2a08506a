// POSIX: TMPDIR and mkdir for the temporary folder; no Windows runtime, trust check or installer exists here.
#include "launch/vc_runtime.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/os_error.hpp"

namespace launch {
namespace {

// TRUST_E_NOSIGNATURE: what the trust verifier says of an unsigned file, the
// nearest truth for a system that has no Authenticode at all.
constexpr std::uint32_t kNoSignature = 0x800B0100;

// Collisions of six random characters are rare; this only bounds a folder
// that keeps failing with EEXIST for another reason.
constexpr int kFolderAttempts = 100;

std::filesystem::path temp_root() {
  // A relative TMPDIR would depend on the working folder; ignore it.
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] == '/') return value;
  return "/tmp";
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix(6, 'a');
  for (char& c : suffix) c = kAlphabet[pick(device)];
  return suffix;
}

class PosixVcRuntimeHost final : public VcRuntimeHost {
 public:
  // The client runs under a compatibility layer that brings its own
  // Visual C++ runtime, so there is never anything to install.
  bool runtime_present() override { return true; }

  std::optional<VcVersion> registry_version() override { return std::nullopt; }

  core::Result<std::filesystem::path> make_temp_folder() override {
    const std::filesystem::path root = temp_root();
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
      std::filesystem::path folder = root / ("kestrova-vc-x86-" + random_suffix());
      // mkdir fails on any existing entry, links included: the folder is ours
      // alone, as with mkdtemp.
      if (::mkdir(folder.c_str(), 0700) == 0) return folder;
      if (errno != EEXIST) return core::fail(platform::last_os_error_text());
    }
    return core::fail(platform::os_error_text(EEXIST));
  }

  SignerCheck check_signer(const std::filesystem::path&) override { return SignerCheck{kNoSignature, std::nullopt}; }

  core::Result<std::uint32_t> run_installer(const std::filesystem::path&, const std::string&) override {
    return core::fail(std::string(
        "Could not start the Visual C++ installer: Windows installers cannot be run on this operating system."));
  }
};

}  // namespace

VcRuntimeHost& platform_vc_runtime_host() {
  static PosixVcRuntimeHost host;
  return host;
}

}  // namespace launch
