#include "launch/vc_runtime.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <tuple>
#include <utility>

#include "platform/files.hpp"

namespace launch {
namespace {

constexpr VcVersion kThreshold{14, 44, 35211, 0};

// Well above any real redistributable; a larger body is not one.
constexpr std::uint64_t kMaxInstallerBytes = 33554432;  // 32 MiB
// Redirects are followed while fewer URLs than this have been requested, so
// at most four redirects.
constexpr int kMaxVisitedBeforeRedirect = 5;

constexpr const char* kInstallerName = "vc_redist.x86.exe";
constexpr const char* kInstallArguments = "/install /passive /norestart";
constexpr const char* kRepairArguments = "/repair /passive /norestart";

constexpr const char* kPrepareFailed = "Could not prepare the Visual C++ installer: ";
constexpr const char* kDownloadFailed = "Could not download the Microsoft x86 Visual C++ installer: ";
constexpr const char* kInvalidSize = "The Microsoft Visual C++ installer download has an invalid size.";
constexpr const char* kReopenFailed = "Could not open the Visual C++ installer: ";
constexpr const char* kRedirectRefused = "Unexpected Microsoft installer redirect";
constexpr const char* kNotVerifiedAfterSetup = "The required x86 Visual C++ runtime could not be verified after setup.";
constexpr const char* kRestartRequired =
    "Visual C++ setup requires a Windows restart. Restart Windows, then launch the game again.";

constexpr const char* kRequiredSigner = "Microsoft Corporation";

// Installer exit codes.
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kAnotherVersionInstalled = 1638;               // ERROR_PRODUCT_VERSION
constexpr std::uint32_t kAnotherVersionInstalledHresult = 0x80070666;  // the same as an HRESULT
constexpr std::uint32_t kRestartInitiated = 1641;                      // ERROR_SUCCESS_REBOOT_INITIATED
constexpr std::uint32_t kRestartRequiredCode = 3010;                   // ERROR_SUCCESS_REBOOT_REQUIRED

// "0x" is written by the caller; always eight digits, upper case.
std::string hex8(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
    value >>= 4;
  }
  return text;
}

core::Status with_prefix(core::Status status, const char* prefix) {
  if (!status) return core::fail(prefix + std::move(status).error());
  return {};
}

// Every exit code that means "the runtime should be there now".
bool installed_code(std::uint32_t code) {
  return code == kSuccess || code == kAnotherVersionInstalled || code == kAnotherVersionInstalledHresult;
}

// Streams the body into the installer file and counts it.
class InstallerSink final : public net::BodySink {
 public:
  explicit InstallerSink(std::filesystem::path path) : path_(std::move(path)) {}

  // The file is created only once a response has been accepted, so a request
  // that fails earlier (a refused redirect, an error status) leaves nothing
  // on disk.
  core::Status on_head(const net::ResponseHead&) override {
    ASSIGN_OR_RETURN(platform::File file, platform::File::create_new(path_));
    file_.emplace(std::move(file));
    return {};
  }

  core::Status on_data(std::span<const std::uint8_t> bytes) override {
    // Stops at the first byte beyond the limit instead of fetching a body
    // that can only be refused.
    if (bytes.size() > kMaxInstallerBytes - received_) {
      oversized_ = true;
      return core::fail(std::string(kInvalidSize));
    }
    RETURN_IF_ERROR(file_->write_all(bytes));
    received_ += bytes.size();
    return {};
  }

  bool oversized() const { return oversized_; }
  std::uint64_t received() const { return received_; }

  // Flushes the file to the disk and closes it.
  core::Status finish() {
    if (!file_) return {};
    RETURN_IF_ERROR(file_->sync());
    return file_->close();
  }

 private:
  std::filesystem::path path_;
  std::optional<platform::File> file_;
  std::uint64_t received_ = 0;
  bool oversized_ = false;
};

core::Result<net::HttpClient> vc_download_client(const VcDownloadSource& source) {
  net::ClientConfig config;
  config.user_agent.clear();
  config.connect_timeout = std::chrono::seconds(15);
  config.request_timeout = std::chrono::seconds(120);
  config.timeout_scope = net::TimeoutScope::whole_request;
  config.redirects = vc_redirect_policy(source.redirect_hosts);
  config.extra_ca_file = source.extra_ca_file;
  return net::HttpClient::create(std::move(config));
}

// Downloads the installer into `installer`, which must not exist yet.
core::Status download_installer(const VcDownloadSource& source, const std::filesystem::path& installer) {
  auto client = vc_download_client(source);
  if (!client) return core::fail(kDownloadFailed + std::move(client).error());
  InstallerSink sink(installer);
  auto fetched = client->get(source.url, std::nullopt, sink);
  if (sink.oversized()) return core::fail(std::string(kInvalidSize));
  if (!fetched) return core::fail(kDownloadFailed + std::move(fetched).error());
  if (sink.received() == 0) return core::fail(std::string(kInvalidSize));
  return with_prefix(sink.finish(), kDownloadFailed);
}

// Download, trust check and installer, inside the temporary folder. Every file handle opened here is
// closed when this returns, before the caller deletes the folder.
core::Status install_from(updater::Updater& updater, VcRuntimeHost& host, const VcDownloadSource& source,
                          const std::filesystem::path& folder) {
  const std::filesystem::path installer = folder / kInstallerName;
  RETURN_IF_ERROR(download_installer(source, installer));

  // Held open until the installer has run, shared with readers only: on
  // Windows the verified bytes cannot be written, replaced or removed
  // underneath (the folder is ours alone on every system).
  auto held = platform::File::open_read(installer, platform::Sharing::readers_only);
  if (!held) return core::fail(kReopenFailed + std::move(held).error());

  const SignerCheck check = host.check_signer(installer);
  if (check.result != 0 || check.signer != kRequiredSigner) {
    return core::fail("The Visual C++ installer signature could not be verified as Microsoft (0x" + hex8(check.result) +
                      ").");
  }

  // Someone else may have installed it while we downloaded.
  if (host.runtime_present()) return {};

  updater.set_stage("vc_runtime_installing");
  ASSIGN_OR_RETURN(std::uint32_t code, host.run_installer(installer, kInstallArguments));

  // The installer reports success (or "already installed") and the registry
  // agrees, yet the runtime files fail the check: the installation is damaged.
  if (installed_code(code) && !host.runtime_present()) {
    const std::optional<VcVersion> registered = host.registry_version();
    if (registered && meets_vc_threshold(*registered)) {
      ASSIGN_OR_RETURN(code, host.run_installer(installer, kRepairArguments));
    }
  }

  if (installed_code(code)) {
    if (host.runtime_present()) return {};
    return core::fail(std::string(kNotVerifiedAfterSetup));
  }
  if (code == kRestartInitiated || code == kRestartRequiredCode) return core::fail(std::string(kRestartRequired));
  return core::fail("The x86 Visual C++ installer exited with code " + std::to_string(code) + " (0x" + hex8(code) +
                    ").");
}

}  // namespace

bool meets_vc_threshold(const VcVersion& version) {
  return std::tie(version.major, version.minor, version.build) >=
         std::tie(kThreshold.major, kThreshold.minor, kThreshold.build);
}

net::RedirectPolicy vc_redirect_policy(const std::vector<std::string>& hosts) {
  return [hosts](const net::Url& target, int visited) -> core::Result<bool> {
    const bool known_host = std::find(hosts.begin(), hosts.end(), target.host) != hosts.end();
    // Url::port is empty for the scheme's default, so a written ":443" passes.
    const bool standard_port = !target.port || *target.port == 443;
    if (visited < kMaxVisitedBeforeRedirect && target.scheme == "https" && known_host && standard_port) return true;
    return core::fail(std::string(kRedirectRefused));
  };
}

core::Status ensure_vc_runtime(updater::Updater& updater, VcRuntimeHost& host, const VcDownloadSource& source) {
  if (host.runtime_present()) return {};
  updater.set_stage("vc_runtime_downloading");

  auto folder = host.make_temp_folder();
  if (!folder) return core::fail(kPrepareFailed + std::move(folder).error());
  core::Status status = install_from(updater, host, source, *folder);
  // Whatever the outcome; a folder that cannot be removed must not hide it.
  (void)platform::remove_tree(*folder);
  return status;
}

}  // namespace launch
