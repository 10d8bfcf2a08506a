#include "settings/settings_commands.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>

#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "settings/profiles.hpp"

namespace settings {
namespace {

// Turns the nullopt of string_arg into an error that names the key, so a missing key and a wrong
// type read the same. An empty string passes.
core::Result<std::string> required_string(const core::Json& args, std::string_view key) {
  auto value = string_arg(args, key);
  if (!value) return core::fail("Hiányzó vagy hibás paraméter: " + std::string(key));
  return *value;
}

// A non-negative JSON integer; fractions, negatives, strings and absence are not.
std::optional<std::uint64_t> unsigned_arg(const core::Json& args, std::string_view key) {
  const core::Json* value = arg(args, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Parsed text holds non-negative integers as unsigned, but a value built in C++ from an int is
  // held as signed. The sign is tested before the cast, because -1 would become
  // 18446744073709551615.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  // A floating-point number ends here even when it is whole: 4 is accepted, 4.0 is not.
  return std::nullopt;
}

core::Result<std::string> profile_id_arg(const core::Json& args) {
  ASSIGN_OR_RETURN(std::string id, required_string(args, "id"));
  if (find_profile(id) == nullptr) return core::fail("Érvénytelen kliensprofil.");
  return id;
}

// set_install_dir files its folder under the project chosen here, so the order of the two commands
// matters.
core::Result<core::Json> set_project(Settings& s, const core::Json& args) {
  ASSIGN_OR_RETURN(s.project, profile_id_arg(args));
  return true;
}


core::Result<core::Json> set_install_dir(Settings& s, const core::Json& args) {
  ASSIGN_OR_RETURN(std::string path, required_string(args, "path"));
  const std::filesystem::path folder = core::path_from_utf8(path);
  // A relative path would change its meaning with the working directory. The folder must already
  // exist; this command does not create it.
  if (!folder.is_absolute() || install_folder::has_parent_component(folder) || !platform::is_directory(folder)) {
    return core::fail("Létező, abszolút telepítési könyvtár szükséges.");
  }
  auto canonical = platform::canonical_path(folder);
  if (!canonical) return core::fail("A könyvtár nem érhető el.");
  // The probe runs on the canonical path, the same one that is stored below.
  RETURN_IF_ERROR(check_writable(*canonical));
  std::string stored = core::utf8_from_path(*canonical);
  // The key is the currently selected project, not an argument; an earlier folder of that project
  // is replaced.
  s.install_dirs[s.project] = stored;
  return stored;
}

// Takes the profile id from the arguments, unlike set_install_dir. Erasing an id without an entry
// does nothing, so a repeated clear also replies true.
core::Result<core::Json> clear_install_dir(Settings& s, const core::Json& args) {
  ASSIGN_OR_RETURN(std::string id, profile_id_arg(args));
  s.install_dirs.erase(id);
  return true;
}

// Changes only the options named in the patch; an empty object changes nothing and replies with
// the current options. Each member is stored as soon as it passes, so {"language":"hu","zoom":1}
// sets the language and then fails on "zoom".
core::Result<core::Json> set_game_options(Settings& s, const core::Json& args) {
  const core::Json* patches = arg(args, "patches");
  if (patches == nullptr || !patches->is_object()) return core::fail("Hiányzó patches objektum.");
  // core::Json keeps members in ascending byte order of their names, so the
  // patches are handled in that order whatever order the caller wrote them in.
  for (auto it = patches->begin(); it != patches->end(); ++it) {
    const std::string& name = it.key();
    const core::Json& value = it.value();
    if (name == "language") {
      if (!value.is_string() || (value != "hu" && value != "en")) return core::fail("Érvénytelen nyelv.");
      s.options.language = value.get<std::string>();
    } else if (name == "windowed") {
      if (!value.is_boolean()) return core::fail("Érvénytelen ablakmód.");
      s.options.windowed = value.get<bool>();
    } else if (name == "lowDetail") {
      if (!value.is_boolean()) return core::fail("Érvénytelen részletesség.");
      s.options.low_detail = value.get<bool>();
    } else {
      return core::fail("Nem engedélyezett opció.");
    }
  }
  return options_json(s.options);
}

core::Result<core::Json> set_client_language(Settings& s, const core::Json& args) {
  auto lang = string_arg(args, "lang");
  if (!lang) return core::fail("Hiányzó vagy hibás paraméter: lang");
  if (*lang != "hu" && *lang != "en") return core::fail("Nem támogatott nyelv.");
  // The same field as the "language" patch of set_game_options, but the reply is true instead of
  // the options.
  s.options.language = std::move(*lang);
  return true;
}

core::Result<core::Json> set_concurrency(Settings& s, const core::Json& args) {
  auto value = unsigned_arg(args, "value");
  // The range is checked on the 64-bit value, before the narrowing: 257 cast to eight bits would
  // be 1 and look valid.
  if (!value || *value < kMinConcurrency || *value > kMaxConcurrency) {
    return core::fail("A párhuzamosság 1–16 lehet.");
  }
  s.concurrency = static_cast<std::uint8_t>(*value);
  return true;
}

core::Result<core::Json> set_rate_limit(Settings& s, const core::Json& args) {
  auto value = unsigned_arg(args, "bytesPerSec");
  // Zero passes and means no limit; kMaxRateLimit itself is still accepted.
  if (!value || *value > kMaxRateLimit) return core::fail("Érvénytelen sebességkorlát.");
  s.rate_limit = *value;
  return true;
}

using Handler = core::Result<core::Json> (*)(Settings&, const core::Json&);

// The settings commands: the only list of their names.
constexpr std::pair<std::string_view, Handler> kCommands[] = {
    {"set_project", set_project},
    {"set_install_dir", set_install_dir},
    {"clear_install_dir", clear_install_dir},
    {"set_game_options", set_game_options},
    {"set_client_language", set_client_language},
    {"set_concurrency", set_concurrency},
    {"set_rate_limit", set_rate_limit},
};

}  // namespace

// Creates and removes a small file in `folder`, so that a folder the launcher
// cannot write is refused when it is chosen, not half-way through a download.
core::Status check_writable(const std::filesystem::path& folder) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps two launchers apart and the counter keeps two probes of one process
  // apart, so probes running at once do not share a file name.
  const auto probe = folder / core::path_from_utf8(".kestrova-write-test-" + std::to_string(platform::current_pid()) +
                                                   "-" + std::to_string(counter.fetch_add(1)));
  auto file = platform::File::create_new(probe);
  if (!file) return core::fail("A telepítési mappa nem írható: " + file.error());
  // The file is closed before it is removed, since Windows can refuse to delete an open file. Both
  // results are checked only after the removal, so a failed close does not leave the probe behind.
  auto closed = file->close();
  auto removed = platform::remove_file(probe);
  if (!closed) return core::fail("A telepítési mappa nem írható: " + closed.error());
  if (!removed) return core::fail("A telepítési mappa nem írható: " + removed.error());
  return {};
}

// The pointer leads into `args` and is good only while that object lives unchanged. A member
// holding JSON null gives a valid pointer, not nullptr.
const core::Json* arg(const core::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Gives a copy, so a caller may move from it without touching `args`.
std::optional<std::string> string_arg(const core::Json& args, std::string_view key) {
  const core::Json* value = arg(args, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An absent key, 1 and "true" all read as false, so a caller cannot tell a malformed flag from an
// unset one.
bool flag_arg(const core::Json& args, std::string_view key) {
  const core::Json* value = arg(args, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

core::Result<core::Json> apply_settings_command(Settings& settings, std::string_view command, const core::Json& args) {
  for (const auto& [name, handler] : kCommands) {
    if (name == command) return handler(settings, args);
  }
  return core::fail("Nem konfigurációs parancs.");
}

// Searches the table that apply_settings_command uses, so a new entry there is known to both.
bool is_settings_command(std::string_view command) {
  return std::ranges::any_of(kCommands, [&](const auto& entry) { return entry.first == command; });
}

}  // namespace settings
