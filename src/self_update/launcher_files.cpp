/*
 * Locates the launcher's folders under the local data folder and gives the other self-update steps
 * shared helpers for path checks, path comparison, hashing, new JSON files and locking. Both JSON
 * writers render the whole text first and then pass through one function that checks the path and
 * creates the file. The lock takes its name from the same data folder, so callers with the same
 * folder and purpose contend for one lock.
 */
#include "self_update/launcher_files.hpp"

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/utf8_path.hpp"
#include "platform/case_fold.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "updater/file_cache.hpp"

namespace self_update {

core::Result<std::filesystem::path> launcher_data_dir() {
  auto data = platform::local_data_dir();
  if (!data) return core::fail("Hiányzó LOCALAPPDATA");
  return *data / "Kestrova";
}

core::Result<std::filesystem::path> launcher_dir() {
  ASSIGN_OR_RETURN(std::filesystem::path data, launcher_data_dir());
  return data / "Launcher";
}

core::Status check_launcher_path(const std::filesystem::path& path) {
  for (std::filesystem::path part = path; !part.empty(); part = part.parent_path()) {
    ASSIGN_OR_RETURN(platform::LinkStatus status, platform::link_status(part));
    if (status == platform::LinkStatus::symbolic_link) return core::fail("Linkelt launcherútvonal nem használható.");
    if (status == platform::LinkStatus::other_reparse) return core::fail("Reparse launcherútvonal nem használható.");
    // A root such as "C:\" is its own parent, so without this stop an absolute path would loop
    // forever; a relative path ends at the empty part instead.
    if (part == part.parent_path()) break;
  }
  return {};
}

// For example, "\\?\C:/Apps/A.exe" and "c:\apps\a.exe" both become "c:\apps\a.exe" and compare
// equal. The disk is not consulted.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::string text = core::to_valid_utf8(core::utf8_from_path(p));
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return platform::unicode_lower(text);
  };
  return normal(a) == normal(b);
}

core::Result<std::string> sha256_file(const std::filesystem::path& path) { return updater::hash_file(path); }

namespace {

core::Status write_text_new(const std::filesystem::path& path, const std::string& text) {
  RETURN_IF_ERROR(check_launcher_path(path));
  return platform::write_new_file(path, core::as_bytes(text));
}

}  // namespace

core::Status write_json_new(const std::filesystem::path& path, const core::Json& object) {
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(object));
  return write_text_new(path, text);
}

core::Status write_json_new(const std::filesystem::path& path, const core::OrderedJson& object) {
  ASSIGN_OR_RETURN(std::string text, core::dump_pretty(object));
  return write_text_new(path, text);
}

core::Result<platform::NamedLock> acquire_launcher_lock(std::string_view purpose, std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(std::filesystem::path data, launcher_data_dir());
  const std::string folder = core::to_valid_utf8(core::utf8_from_path(data));
  ASSIGN_OR_RETURN(std::string digest, core::sha256_hex(core::as_bytes(folder)));
  // Hashing the folder keeps its backslashes out of the name, where Windows accepts one only after
  // the "Local" prefix.
  const std::string name = "Local\\Kestrova.Launcher." + std::string(purpose) + "." + digest;
  auto lock = platform::NamedLock::acquire(name, wait);
  if (!lock) return core::fail("Launcherzárolás nem hozható létre");
  // The outer result reports a failed lock call; an empty inner value means the wait ended with
  // the lock still held elsewhere.
  if (!*lock) return core::fail("Egy másik launcherfrissítés már fut");
  return std::move(**lock);
}

}  // namespace self_update
