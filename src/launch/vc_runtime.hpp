#pragma once
// The x86 Visual C++ runtime step of a launch: when the runtime is missing,
// download Microsoft's redistributable, prove it is signed by Microsoft, run
// it elevated and judge its exit code. The algorithm is portable; the facts
// only Windows has (registry, file versions, Authenticode, the elevated
// start) come through VcRuntimeHost.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "net/http_client.hpp"
#include "updater/updater_state.hpp"

namespace launch {

struct VcVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;
};

// 14.44.35211: (major, minor, build) compared in order; the revision is ignored.
bool meets_vc_threshold(const VcVersion& version);

// The outcome of the signature check of the downloaded installer.
struct SignerCheck {
  std::uint32_t result = 0;           // the trust verifier's result; 0 = trusted
  std::optional<std::string> signer;  // the leaf signer's simple display name, when trusted
};

// What the runtime step needs from the operating system.
class VcRuntimeHost {
 public:
  virtual ~VcRuntimeHost() = default;
  // The registry entry and both runtime files meet the threshold.
  virtual bool runtime_present() = 0;
  // The registry's runtime version, or nullopt when it is missing or broken.
  virtual std::optional<VcVersion> registry_version() = 0;
  // A new, uniquely named folder "kestrova-vc-x86-XXXXXX" in the user's
  // temporary folder, or the system's text.
  virtual core::Result<std::filesystem::path> make_temp_folder() = 0;
  // Checks the Authenticode signature of `installer`.
  virtual SignerCheck check_signer(const std::filesystem::path& installer) = 0;
  // Runs the installer elevated with `arguments` and waits for its exit code,
  // or gives the step's own failure text.
  virtual core::Result<std::uint32_t> run_installer(const std::filesystem::path& installer,
                                                    const std::string& arguments) = 0;
};

// Where the redistributable comes from: its https address and the hosts a
// redirect may lead to (exact names, https only, port 443 when written).
struct VcDownloadSource {
  std::string url;
  std::vector<std::string> redirect_hosts;
  std::string extra_ca_file;  // development builds and tests only
};

// The redirect rule of the download: follows only while fewer than five URLs
// have been requested (at most four redirects), to an https URL whose host is
// exactly one of `hosts` and whose port, when written, is 443. Any other
// redirect fails the request with "Unexpected Microsoft installer redirect".
net::RedirectPolicy vc_redirect_policy(const std::vector<std::string>& hosts);

// The whole step. Publishes "vc_runtime_downloading" and
// "vc_runtime_installing" through `updater`; gives success or one English
// message. Blocks (download, installer); call it on the launch worker's thread.
core::Status ensure_vc_runtime(updater::Updater& updater, VcRuntimeHost& host, const VcDownloadSource& source);

// The host of this platform. On Linux the client runs under a compatibility
// layer that owns its runtime, so the runtime is always present.
VcRuntimeHost& platform_vc_runtime_host();

}  // namespace launch
