#include "self_update/startup.hpp"

#include <chrono>

#include "core/command_line.hpp"
#include "core/json.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/executable.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "self_update/launcher_files.hpp"

namespace self_update {

core::Result<BootstrapOutcome> bootstrap_managed_launcher() {
  ASSIGN_OR_RETURN(std::filesystem::path folder, launcher_dir());
  RETURN_IF_ERROR(check_launcher_path(folder));
  RETURN_IF_ERROR(platform::create_directories(folder));
  const auto target = folder / kManagedLauncherName;
  RETURN_IF_ERROR(check_launcher_path(target));
  ASSIGN_OR_RETURN(std::filesystem::path running, platform::executable_path());
  if (same_path(running, target)) return BootstrapOutcome::proceed;

  ASSIGN_OR_RETURN(platform::NamedLock lock, acquire_launcher_lock("bootstrap", std::chrono::milliseconds(10000)));
  if (!platform::file_info(target)) {
    const auto temp = folder / ("bootstrap-" + std::to_string(platform::current_pid()) + ".exe");
    if (platform::file_info(temp)) return core::fail("Bootstrap már előkészítve");
    RETURN_IF_ERROR(platform::copy_file_replace(running, temp));
    RETURN_IF_ERROR(platform::ensure_executable(temp));
    ASSIGN_OR_RETURN(std::string copied, sha256_file(temp));
    ASSIGN_OR_RETURN(std::string original, sha256_file(running));
    if (copied != original) return core::fail("Bootstrap másolási hiba");
    RETURN_IF_ERROR(platform::rename_replace(temp, target));
    if (!running.has_parent_path()) return core::fail("Hiányzó eredeti könyvtár");
    const auto origin = folder / "origin.json";
    if (!platform::file_info(origin)) {
      RETURN_IF_ERROR(write_json_new(origin, core::Json{{"directory", core::utf8_from_path(running.parent_path())}}));
    }
  }
  RETURN_IF_ERROR(platform::start_detached(target, {core::command_line::kManagedStart}, folder));
  return BootstrapOutcome::stop;
}

std::optional<std::filesystem::path> find_origin_game_folder() {
  auto folder = launcher_dir();
  if (!folder) return std::nullopt;
  auto text = platform::read_file(*folder / "origin.json", 1 << 16);
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json || !json->is_object() || !json->contains("directory") || !(*json)["directory"].is_string()) {
    return std::nullopt;
  }
  const std::filesystem::path origin = core::path_from_utf8((*json)["directory"].get<std::string>());
  for (const auto& candidate : {origin, origin / "HighFive", origin / "Kestrova-HighFive"}) {
    if (install_folder::holds_client(candidate) && check_launcher_path(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace self_update
