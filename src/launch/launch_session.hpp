#pragma once
// Client slots and the 1+2 limit: which running processes are clients of
// this server, which slot each has, the launch record a starting client
// reads and the ticket that lets later censuses recognise it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace launch {

inline constexpr std::uint8_t kMaxClients = 3;

// The comparison key of a client executable path: no leading "\\?\", every
// '/' as '\', no trailing '\', fully lower-cased. Equal keys, same client.
std::string client_path_key(std::string_view path);

struct RunningClient {
  std::uint32_t pid = 0;
  platform::ProcessIdentity identity;
  std::optional<std::uint8_t> slot;  // from a matching ticket, 1 to 3
};

// The clients of this server that run now: processes named L2.exe (ASCII
// case ignored) whose executable is this installation's or lies beside a
// KestrovaLobbyTime.dll. Ticket problems only leave a slot unknown.
core::Result<std::vector<RunningClient>> list_running_clients(const std::filesystem::path& install_dir);

// The 1+2 rule: the lowest slot left after placing every known slot and then
// every unknown one in the lowest free slot; refused with three clients.
core::Result<std::uint8_t> allocate_slot(const std::vector<RunningClient>& census);

// The per-user folder of launch records and tickets (not created here).
core::Result<std::filesystem::path> launches_dir();

struct LaunchPlan {
  std::filesystem::path record_path;
  std::string launch_id;  // 32 lower-case hex digits
  std::uint8_t slot = 0;
  bool has_module_digest = false;
};

// Takes the slot again, writes the launch record (UTF-16LE with a byte-order
// mark, CR LF lines) exclusively and flushed, and gives the plan.
core::Result<LaunchPlan> prepare_launch(const std::filesystem::path& install_dir,
                                        const std::vector<RunningClient>& census,
                                        const std::optional<std::string>& module_digest);

// Writes the ticket process-<pid>.json that ties the started process's
// identity to its slot (tmp file, then rename).
core::Status track_started_client(const LaunchPlan& plan, std::uint32_t pid);

// get_launch_status's answer for an install folder, or for none.
core::Result<core::Json> launch_status(const std::optional<std::filesystem::path>& install_dir, bool local_test);

// The launch id for a time and a process id: the nanoseconds since 1970 with
// the pid in bits 64 to 95, as 32 lower-case hex digits.
std::string make_launch_id(std::uint64_t unix_ns, std::uint32_t pid);

// The launch record's text before encoding, lines ending in CR LF.
std::string launch_record_text(const std::string& launch_id, std::uint8_t slot, const std::string& client_exe,
                               std::uint64_t created_unix_ms, const std::optional<std::string>& module_digest);

}  // namespace launch
