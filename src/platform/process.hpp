#pragma once
// Processes: who runs, who a pid is, and starting programs that outlive us.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/native_handle.hpp"

namespace platform {

// What the launcher knows of a process id. Process ids are reused, so two
// observations are the same process only when `created` is equal too.
struct ProcessIdentity {
  std::string image_path;  // full path of the executable, lossily as text
  // Creation time in 100 ns units since 1601-01-01 UTC (a Windows file time),
  // so that records written on either system compare alike.
  std::uint64_t created = 0;

  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of `pid`, or nullopt when it cannot be queried (gone, another
// user's, a zombie).
std::optional<ProcessIdentity> query_process_identity(std::uint32_t pid);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string executable_name;  // file name of the executable ("L2.exe")
};

// Every process of the system with its executable's file name. A process
// whose executable cannot be read is listed by the name it runs under.
core::Result<std::vector<ProcessEntry>> process_snapshot();

// Starts `executable` with `arguments` in `working_dir` as a process of its
// own: a new session and process group, standard streams on /dev/null, no
// inherited descriptors, and not our child (it is never waited on and never
// lingers as a zombie). Gives its pid, or the system's text when it could not
// be started (for example a missing or non-executable file).
core::Result<std::uint32_t> start_detached(const std::filesystem::path& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_dir);

// Makes a downloaded program startable: on POSIX adds the execute bits where
// read bits are set (client files are written 0644). A no-op where files
// carry no such bit.
core::Status ensure_executable(const std::filesystem::path& path);

// True while `pid` exists (zombies included).
bool process_exists(std::uint32_t pid);

// The processors this process may run on: fewer than the machine has when
// its affinity is limited (a container, `taskset`, a job object's mask).
// At least 1.
unsigned usable_processors();

// A process we started and keep watching. Only its parent can wait for it,
// so a reused pid can never be mistaken for it.
class ChildProcess {
 public:
  // Starts `executable` with `arguments` in its own session, standard streams
  // on /dev/null unless `inherit_output`, no inherited descriptors.
  static core::Result<ChildProcess> start(const std::filesystem::path& executable,
                                          const std::vector<std::string>& arguments, bool inherit_output = false);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Lets it run on; it is adopted by the system when we end.
  ~ChildProcess();

  std::uint32_t pid() const { return pid_; }
  // Without blocking: its exit code once it has ended, nullopt while it runs.
  core::Result<std::optional<int>> try_wait();
  // Blocks until it ends and gives its exit code.
  core::Result<int> wait();
  // Ends it at once and waits for it.
  core::Status kill_and_wait();

 private:
  ChildProcess(std::uint32_t pid, NativeHandle handle) : pid_(pid), handle_(handle) {}
  std::uint32_t pid_ = 0;
  // What the system gave for the started process, kept so that waiting and
  // ending it can never reach another process under a reused id. On POSIX
  // only the parent can wait for its child, so the pid serves and this
  // stays kNoHandle.
  NativeHandle handle_ = kNoHandle;
  std::optional<int> exit_code_;
};

// The command-line arguments of this process after the program name, as
// UTF-8. `argc` and `argv` are main's; on Windows they are in the ANSI code
// page, so the wide command line is read instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes standard input, output and error pass bytes unchanged: on Windows
// the C runtime would otherwise write "\r\n" for every "\n" (a line printed
// for another program must end in a bare newline) and stop reading at a
// Ctrl-Z byte. Call once at the start of main.
void use_binary_standard_streams();

// Whether a line written to standard error reaches anyone: on Windows a pipe
// or a file (a program with the GUI subsystem started from Explorer or the
// shell has no standard error, or the null device), on POSIX any open
// descriptor 2. Where it does not, start failures go to a message box.
bool standard_error_is_connected();

// Ends this process at once with `code`, without running destructors that
// other threads may still need; standard output is flushed first.
[[noreturn]] void exit_process(int code);

}  // namespace platform
