#include "launch/launch_session.hpp"

#include <array>
#include <chrono>
#include <cstdio>

#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "core/utf8_path.hpp"
#include "install_folder/install_folder.hpp"
#include "platform/case_fold.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace launch {
namespace {

// A ticket is a few dozen bytes; a larger file is not one of ours.
constexpr std::uint64_t kMaxTicketBytes = 4096;
// These must stay the names track_started_client writes; otherwise tickets no longer parse and
// their slots become unknown.
constexpr std::array<std::string_view, 5> kTicketFields = {"pid", "created", "exe", "slot", "launchId"};

std::filesystem::path ticket_path(const std::filesystem::path& dir, std::uint32_t pid) {
  return dir / core::path_from_utf8("process-" + std::to_string(pid) + ".json");
}

// The slot a valid ticket gives this live process, or nullopt.
std::optional<std::uint8_t> ticket_slot(std::uint32_t pid, const platform::ProcessIdentity& identity) {
  auto dir = launches_dir();
  if (!dir) return std::nullopt;
  const auto path = ticket_path(*dir, pid);
  auto info = platform::file_info(path);
  if (!info || info->size > kMaxTicketBytes) return std::nullopt;
  // The limit is passed again because the file may have grown since its size was read.
  auto text = platform::read_file(path, kMaxTicketBytes);
  if (!text) return std::nullopt;
  auto json = core::parse_json(*text);
  if (!json) return std::nullopt;
  auto ticket = core::Record::read(*json, "ticket", kTicketFields);
  if (!ticket) return std::nullopt;
  auto t_pid = ticket->unsigned_integer("pid", 32);
  auto t_created = ticket->unsigned_integer("created", 64);
  auto t_exe = ticket->string("exe");
  auto t_slot = ticket->unsigned_integer("slot", 8);
  auto t_id = ticket->string("launchId");
  if (!t_pid || !t_created || !t_exe || !t_slot || !t_id) return std::nullopt;
  // A pid alone proves nothing, since the system reuses them. If client 4321 exits and another
  // process gets pid 4321, the old ticket's creation value no longer matches and the slot stays
  // unknown.
  if (*t_pid != pid || *t_created != identity.created || *t_exe != client_path_key(identity.image_path) ||
      *t_slot < 1 || *t_slot > kMaxClients) {
    return std::nullopt;
  }
  // The range test leaves only 1 to 3, so the narrowing loses nothing.
  return static_cast<std::uint8_t>(*t_slot);
}

// A path that goes into a quoted argument and a record line may hold no
// double quote and no control character.
bool is_usable_client_path(std::string_view path) {
  // A quote would end the quoted argument early, and a line break would add a line to the record.
  // Invalid UTF-8 is refused as well.
  for (std::size_t i = 0; i < path.size();) {
    auto d = core::decode_utf8(path, i);
    if (!d) return false;
    const char32_t cp = d->cp;
    if (cp == '"' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += d->length;
  }
  return true;
}

// Always 16 digits, padded with zeros, plus the terminator: 4321 gives 00000000000010e1. The fixed
// width keeps the two halves of a launch id apart.
std::string hex64(std::uint64_t value) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

}  // namespace

std::string client_path_key(std::string_view path) {
  std::string text = core::to_valid_utf8(path);
  constexpr std::string_view kVerbatim = "\\\\?\\";
  while (std::string_view(text).starts_with(kVerbatim)) text.erase(0, kVerbatim.size());
  // With the prefix already gone, \\?\C:/Games/System/L2.exe ends up as c:\games\system\l2.exe.
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return platform::unicode_lower(text);
}

core::Result<std::vector<RunningClient>> list_running_clients(const std::filesystem::path& install_dir) {
  const std::string target = client_path_key(core::utf8_from_path(install_folder::game_executable(install_dir)));
  auto snapshot = platform::process_snapshot();
  if (!snapshot) return core::fail("A futó kliensek nem kérdezhetők le.");
  std::vector<RunningClient> census;
  for (const auto& process : *snapshot) {
    if (!core::equal_ignoring_ascii_case(process.executable_name, install_folder::kGameExecutableName)) continue;
    auto identity = platform::query_process_identity(process.pid);
    if (!identity) return core::fail("Egy futó L2 kliens nem azonosítható; az 1+2 korlát nem ellenőrizhető.");
    const bool ours =
        client_path_key(identity->image_path) == target ||
        platform::is_regular_file(core::path_from_utf8(identity->image_path).parent_path() / "KestrovaLobbyTime.dll");
    if (!ours) continue;
    census.push_back({process.pid, *identity, ticket_slot(process.pid, *identity)});
  }
  return census;
}

core::Result<std::uint8_t> allocate_slot(const std::vector<RunningClient>& census) {
  if (census.size() >= kMaxClients) return core::fail("Az 1+2 limit elérve: már három Kestrova kliens fut.");
  // Indexed by the slot number itself; entry 0 is never a slot.
  std::array<bool, kMaxClients + 1> taken{};
  std::size_t unplaced = 0;
  for (const auto& client : census) {
    // A second client claiming a taken slot is treated like one without a ticket. Two clients with
    // slot 1 therefore occupy 1 and 2, and the new one gets 3.
    if (client.slot && *client.slot >= 1 && *client.slot <= kMaxClients && !taken[*client.slot]) {
      taken[*client.slot] = true;
    } else {
      ++unplaced;
    }
  }
  auto lowest_free = [&]() -> std::uint8_t {
    for (std::uint8_t s = 1; s <= kMaxClients; ++s) {
      if (!taken[s]) return s;
    }
    // Not reached from this function: at most two clients pass the limit test and each takes one
    // slot, so one of the three is free.
    return 0;
  };
  for (; unplaced > 0; --unplaced) taken[lowest_free()] = true;
  return lowest_free();
}

core::Result<std::filesystem::path> launches_dir() {
  auto data = platform::local_data_dir();
  if (!data) return core::fail("Az Sentrix helyi adatkönyvtára nem érhető el.");
  return *data / "Kestrova" / "Sentrix" / "launches";
}

// For pid 4321 the id begins with 00000000000010e1, followed by the 16 digits of the time. Two
// launches share an id only if both pid and nanosecond count agree.
std::string make_launch_id(std::uint64_t unix_ns, std::uint32_t pid) {
  // The nanosecond count fits 64 bits until 2554, so bits 64 to 95 hold only the pid.
  return hex64(static_cast<std::uint64_t>(pid)) + hex64(unix_ns);
}

std::string launch_record_text(const std::string& launch_id, std::uint8_t slot, const std::string& client_exe,
                               std::uint64_t created_unix_ms, const std::optional<std::string>& module_digest) {
  // Values are written without escaping, so client_exe must have passed is_usable_client_path.
  // MaxClients is a literal here and has to be changed together with kMaxClients. A missing digest
  // leaves the value after ModuleSha256= empty.
  const std::string lines[] = {
      "[SentrixLaunch]",
      "SchemaVersion=1",
      "LaunchId=" + launch_id,
      "Slot=" + std::to_string(slot),
      "MaxClients=3",
      "Profile=kestrova-h5-p166",
      "ClientExe=" + client_exe,
      "CreatedUnixMs=" + std::to_string(created_unix_ms),
      "ModuleSha256=" + module_digest.value_or(""),
  };
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

core::Result<LaunchPlan> prepare_launch(const std::filesystem::path& install_dir,
                                        const std::vector<RunningClient>& census,
                                        const std::optional<std::string>& module_digest) {
  ASSIGN_OR_RETURN(std::uint8_t slot, allocate_slot(census));
  ASSIGN_OR_RETURN(std::filesystem::path exe, platform::canonical_path(install_folder::game_executable(install_dir)));
  std::string client_exe = core::utf8_from_path(exe);
  while (client_exe.starts_with("\\\\?\\")) client_exe.erase(0, 4);
  if (!is_usable_client_path(client_exe)) return core::fail("Nem támogatott kliensútvonal.");
  ASSIGN_OR_RETURN(std::filesystem::path dir, launches_dir());
  RETURN_IF_ERROR(platform::create_directories(dir));

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return core::fail("The system clock is set before 1970.");
  const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  LaunchPlan plan;
  plan.slot = slot;
  plan.launch_id = make_launch_id(ns, platform::current_pid());
  plan.record_path = dir / core::path_from_utf8(plan.launch_id + ".ini");
  plan.has_module_digest = module_digest.has_value();

  const std::string text = launch_record_text(plan.launch_id, slot, client_exe, ns / 1000000, module_digest);
  const std::string bytes = "\xFF\xFE" + core::utf8_to_utf16le(text);
  RETURN_IF_ERROR(platform::write_new_file(plan.record_path, core::as_bytes(bytes)));
  return plan;
}

core::Status track_started_client(const LaunchPlan& plan, std::uint32_t pid) {
  // Asked of the system again, so that the ticket holds the same values a later census will read
  // for this process.
  auto identity = platform::query_process_identity(pid);
  if (!identity) return core::fail("Az elindult kliens azonosítása még nem érhető el.");
  core::OrderedJson ticket = core::OrderedJson::object();
  ticket["pid"] = pid;
  ticket["created"] = identity->created;
  // Stored as the key, not the raw path, because ticket_slot compares it with a key.
  ticket["exe"] = client_path_key(identity->image_path);
  ticket["slot"] = plan.slot;
  ticket["launchId"] = plan.launch_id;
  ASSIGN_OR_RETURN(std::string text, core::dump_compact(ticket));
  ASSIGN_OR_RETURN(std::filesystem::path dir, launches_dir());
  // The launch id keeps the temporary name distinct from other launches, and the shared folder
  // makes the final step a plain rename.
  const auto tmp = dir / core::path_from_utf8(plan.launch_id + ".ticket.tmp");
  RETURN_IF_ERROR(platform::write_file_flushed(tmp, core::as_bytes(text)));
  // A census sees no half-written ticket under the final name, and a stale one left for a reused
  // pid is replaced.
  return platform::rename_replace(tmp, ticket_path(dir, pid));
}

core::Result<core::Json> launch_status(const std::optional<std::filesystem::path>& install_dir, bool local_test) {
  std::vector<RunningClient> census;
  // Without an install folder no processes are looked at, so the answer is zero clients and
  // canLaunch true.
  if (install_dir) {
    ASSIGN_OR_RETURN(census, list_running_clients(*install_dir));
  }
  core::Json instances = core::Json::array();
  for (const auto& client : census) {
    instances.push_back(core::Json{{"pid", client.pid},
                                   {"slot", client.slot ? core::Json(*client.slot) : core::Json(nullptr)}});
  }
  // This is only a snapshot: canLaunch reserves nothing, and prepare_launch decides again from its
  // own census.
  return core::Json{{"runningClients", census.size()},
                    {"maxClients", kMaxClients},
                    {"canLaunch", census.size() < kMaxClients},
                    {"instances", std::move(instances)},
                    {"hudState", "prepared"},
                    {"localTest", local_test},
                    {"serverLimitEnforced", false}};
}

}  // namespace launch
