#include "install_folder/install_folder.hpp"

#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "platform/files.hpp"

namespace install_folder {

core::Status refuse_redirecting(platform::LinkStatus status) {
  if (status == platform::LinkStatus::symbolic_link) return core::fail("Linkelt telepítési útvonal nem használható.");
  if (status == platform::LinkStatus::other_reparse) {
    return core::fail("Junction/reparse telepítési útvonal nem használható.");
  }
  return {};
}

core::Status check_install_path(const std::filesystem::path& path, CheckedFolders* checked,
                                std::optional<platform::FileInfo>* leaf, std::filesystem::path* refused) {
  std::vector<std::filesystem::path> clean_folders;
  std::optional<platform::FileInfo> info;
  if (leaf != nullptr) leaf->reset();
  auto refuse = [&](const std::filesystem::path& part, std::string text) -> core::Status {
    if (refused != nullptr) *refused = part;
    return core::fail(std::move(text));
  };
  for (std::filesystem::path part = path; !part.empty(); part = part.parent_path()) {
    if (checked != nullptr && part != path && checked->contains(part)) break;  // it and its ancestors are clean
    auto status = platform::link_status(part, info);
    if (!status) return refuse(part, status.error());
    if (part == path && leaf != nullptr) *leaf = info;
    if (auto plain = refuse_redirecting(*status); !plain) return refuse(part, plain.error());
    // Only folders that exist are remembered: a missing one may appear later.
    if (part != path && *status == platform::LinkStatus::plain) clean_folders.push_back(part);
    if (part == part.parent_path()) break;  // the root
  }
  if (checked != nullptr) {
    for (const auto& folder : clean_folders) checked->add(folder);
  }
  return {};
}

bool has_parent_component(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

core::Status validate_install_root(const std::filesystem::path& path) {
  // A Linux path has no prefix: "root and at least one name" is the rule that
  // refuses "/" the way a drive root is refused.
  std::size_t names = 0;
  for (const auto& part : path) {
    // "." names no folder: "/." is still the root.
    if (!part.empty() && part != "." && part != path.root_directory() && part != path.root_name()) ++names;
  }
  if (!path.is_absolute() || !path.has_parent_path() || names == 0 || has_parent_component(path)) {
    return core::fail("Válassz külön kliensmappát, ne a meghajtó gyökerét.");
  }
  RETURN_IF_ERROR(check_install_path(path));
  return platform::create_directories(path);
}

std::filesystem::path game_executable(const std::filesystem::path& install_dir) {
  return install_dir / core::path_from_utf8(std::string(kGameExecutable));
}

bool holds_client(const std::filesystem::path& folder) { return platform::is_regular_file(game_executable(folder)); }

}  // namespace install_folder
