// POSIX: no Windows runtime, trust check or installer exists here.
#include "launch/vc_runtime.hpp"

#include <string>

#include "platform/folders.hpp"

namespace launch {
namespace {

// TRUST_E_NOSIGNATURE: what the trust verifier says of an unsigned file, the
// nearest truth for a system that has no Authenticode at all.
constexpr std::uint32_t kNoSignature = 0x800B0100;

class PosixVcRuntimeHost final : public VcRuntimeHost {
 public:
  // The client runs under a compatibility layer that brings its own
  // Visual C++ runtime, so there is never anything to install.
  bool runtime_present() override { return true; }

  std::optional<VcVersion> registry_version() override { return std::nullopt; }

  core::Result<std::filesystem::path> make_temp_folder() override {
    return platform::make_private_temp_folder("kestrova-vc-x86-");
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
