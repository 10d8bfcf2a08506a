/*
 * Locates the launcher's folders and does the guarded file work that the other self-update steps
 * build on. New records and unpacked files pass the link check before anything is written, so they
 * are not created through a redirected folder. Failures come back as results carrying a text. The
 * data folder serves two ends: it is the parent of the launcher folder, and its digest ties a lock
 * name to that folder.
 */
#include "self_update/launcher_files.hpp"

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/unicode.hpp"
#include "core/utf8_path.hpp"
#include "platform/case_fold.hpp"
#include "platform/file_digest.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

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
  // Climbs until a root, whose parent is itself, or until a relative path runs empty: C:\a\b is
  // checked as C:\a\b, C:\a and C:\. A status that cannot be read is passed on as an error, so the
  // path is refused then too.
  for (std::filesystem::path part = path; !part.empty(); part = part.parent_path()) {
    ASSIGN_OR_RETURN(platform::LinkStatus status, platform::link_status(part));
    if (status == platform::LinkStatus::symbolic_link) return core::fail("Linkelt launcherútvonal nem használható.");
    if (status == platform::LinkStatus::other_reparse) return core::fail("Reparse launcherútvonal nem használható.");
    if (part == part.parent_path()) break;
  }
  return {};
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto normal = [](const std::filesystem::path& p) {
    std::string text = core::to_valid_utf8(core::utf8_from_path(p));
    // The prefix goes before the slashes are turned, so only its backslash spelling is stripped.
    // \\?\C:\Apps/K.exe becomes C:\Apps\K.exe and then c:\apps\k.exe. The disk is not consulted,
    // so ".." parts stay as text.
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    for (char& c : text) {
      if (c == '/') c = '\\';
    }
    return platform::unicode_lower(text);
  };
  return normal(a) == normal(b);
}

core::Result<std::string> sha256_file(const std::filesystem::path& path) { return platform::hash_file(path); }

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

core::Result<std::filesystem::path> place_by_digest(const std::filesystem::path& folder, std::string_view name,
                                                    std::span<const std::uint8_t> bytes, std::string_view sha256) {
  ASSIGN_OR_RETURN(std::string actual, core::sha256_hex(bytes));
  if (actual != sha256) return core::fail("Sérült beépített fájl: " + std::string(name));
  const std::filesystem::path place = folder / core::path_from_utf8(actual);
  const std::filesystem::path target = place / core::path_from_utf8(std::string(name));
  RETURN_IF_ERROR(check_launcher_path(target));
  RETURN_IF_ERROR(platform::create_directories(place));
  // A file that cannot be hashed counts as not in place, which leads to a replacement instead of
  // an error.
  const auto in_place = [&] {
    auto have = sha256_file(target);
    return have && *have == actual;
  };
  if (platform::file_info(target) && in_place()) return target;
  // The temporary file lies beside the target so that the rename stays on one volume. The process
  // id keeps two running launchers apart: for "a.dll", process 1234 writes "a.dll.1234.new".
  const std::filesystem::path temp =
      place / core::path_from_utf8(std::string(name) + "." + std::to_string(platform::current_pid()) + ".new");
  (void)platform::remove_file(temp);  // left by a start of an earlier process with this id
  RETURN_IF_ERROR(platform::write_new_file(temp, bytes));
  auto renamed = platform::rename_replace(temp, target);
  if (!renamed) {
    (void)platform::remove_file(temp);
    // Another launcher put the same file there first and may have it loaded,
    // which Windows does not let anyone rename over.
    if (in_place()) return target;
    return core::fail(renamed.error());
  }
  return target;
}

core::Result<platform::NamedLock> acquire_launcher_lock(std::string_view purpose, std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(std::filesystem::path data, launcher_data_dir());
  const std::string folder = core::to_valid_utf8(core::utf8_from_path(data));
  ASSIGN_OR_RETURN(std::string digest, core::sha256_hex(core::as_bytes(folder)));
  // Hashing the folder gives a name of fixed length without the folder's backslashes, which
  // Windows treats as namespace separators in object names.
  const std::string name = "Local\\Kestrova.Launcher." + std::string(purpose) + "." + digest;
  auto lock = platform::NamedLock::acquire(name, wait);
  // An outer error means the lock could not be made; an empty value inside means another holder
  // kept it for the whole wait.
  if (!lock) return core::fail("Launcherzárolás nem hozható létre");
  if (!*lock) return core::fail("Egy másik launcherfrissítés már fut");
  return std::move(**lock);
}

}  // namespace self_update
