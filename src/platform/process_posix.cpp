// POSIX: /proc for identities and the process list, fork/exec for starts.
#include "platform/process.hpp"

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace platform {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochInFileTime = 11644473600ULL;

// A child's argument vector: the executable, then the arguments, then a null
// pointer. Built before fork, since after it a threaded program may not
// allocate; it neither copies nor moves, so the pointers stay valid.
class ArgumentVector {
 public:
  ArgumentVector(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    text_.push_back(executable.string());
    text_.insert(text_.end(), arguments.begin(), arguments.end());
    for (auto& a : text_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::optional<std::uint64_t> boot_time_seconds() {
  static const std::optional<std::uint64_t> btime = [] () -> std::optional<std::uint64_t> {
    auto text = read_file("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    auto pos = text->find("\nbtime ");
    if (pos == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* begin = text->data() + pos + 7;
    auto [end, ec] = std::from_chars(begin, text->data() + text->size(), value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }();
  return btime;
}

// The start time of `pid` in clock ticks since boot: field 22 of its stat
// line, counted after the parenthesised command name (which may hold spaces).
std::optional<std::uint64_t> start_ticks(std::uint32_t pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat", 1 << 16);
  if (!text) return std::nullopt;
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < text->size() && (*text)[pos] == ' ') ++pos;
    std::size_t end = text->find(' ', pos);
    if (end == std::string::npos) end = text->size();
    if (field == 22) {
      std::uint64_t ticks = 0;
      auto [p, ec] = std::from_chars(text->data() + pos, text->data() + end, ticks);
      if (ec != std::errc()) return std::nullopt;
      return ticks;
    }
    pos = end;
  }
  return std::nullopt;
}

// Messages from the intermediate and the new process on the status pipe.
struct StartMessage {
  int kind;   // 0: the new pid; 1: errno of a failed step
  int value;
};

void send(int fd, int kind, int value) {
  StartMessage m{kind, value};
  ssize_t ignored = ::write(fd, &m, sizeof m);
  (void)ignored;
}

}  // namespace

std::optional<ProcessIdentity> query_process_identity(std::uint32_t pid) {
  auto image = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!image) return std::nullopt;
  auto ticks = start_ticks(pid);
  auto btime = boot_time_seconds();
  if (!ticks || !btime) return std::nullopt;
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  if (hz == 0) return std::nullopt;
  // 100 ns units: whole seconds, then the tick remainder.
  const std::uint64_t created = (*btime + kUnixEpochInFileTime + *ticks / hz) * 10000000ULL +
                                (*ticks % hz) * (10000000ULL / hz);
  return ProcessIdentity{*image, created};
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

core::Result<std::vector<ProcessEntry>> process_snapshot() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return core::fail(last_os_error_text());
  std::vector<ProcessEntry> entries;
  while (dirent* d = ::readdir(proc)) {
    std::uint32_t pid = 0;
    const char* name = d->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *end != '\0' || pid == 0) continue;
    const std::string base = "/proc/" + std::string(name);
    // A process that has ended but was not reaped yet (a zombie) is not
    // running any more: Windows drops such processes from its list too.
    auto stat = read_file(base + "/stat", 1 << 16);
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) continue;
    const char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') continue;
    std::string executable;
    if (auto image = read_link(base + "/exe")) {
      // A replaced executable reads "path (deleted)"; its name is still the file's.
      constexpr std::string_view kDeleted = " (deleted)";
      if (image->ends_with(kDeleted)) image->resize(image->size() - kDeleted.size());
      executable = std::filesystem::path(*image).filename().string();
    } else if (auto comm = read_file(base + "/comm", 4096)) {
      executable = *comm;
      if (!executable.empty() && executable.back() == '\n') executable.pop_back();
    } else {
      continue;  // gone meanwhile
    }
    entries.push_back({pid, std::move(executable)});
  }
  ::closedir(proc);
  return entries;
}

core::Result<std::uint32_t> start_detached(const std::filesystem::path& executable,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& working_dir) {
  // Everything the children need is prepared here: after fork only
  // async-signal-safe calls are allowed in a threaded program.
  ArgumentVector argv(executable, arguments);
  const std::string exe = executable.string();
  const std::string cwd = working_dir.string();

  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return core::fail(last_os_error_text());
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return core::fail(os_error_text(error));
  }
  if (middle == 0) {
    // The intermediate: a new session, then the real process, then gone, so
    // the new process is adopted by init and never becomes our zombie.
    ::close(status_pipe[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) {
      send(status_pipe[1], 1, errno);
      ::_exit(1);
    }
    if (child == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      if (::chdir(cwd.c_str()) != 0) {
        send(status_pipe[1], 1, errno);
        ::_exit(127);
      }
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
      // No descriptor of ours (locks, sockets, files) may live on in it.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(exe.c_str(), argv.get(), environ);
      send(status_pipe[1], 1, errno);
      ::_exit(127);
    }
    send(status_pipe[1], 0, child);
    ::_exit(0);
  }
  ::close(status_pipe[1]);
  int ignored = 0;
  while (::waitpid(middle, &ignored, 0) < 0 && errno == EINTR) {
  }
  // Read until every writer is gone: the new process's copy closes on exec.
  std::optional<std::uint32_t> pid;
  std::optional<int> error;
  StartMessage m{};
  for (;;) {
    ssize_t n = ::read(status_pipe[0], &m, sizeof m);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;
    if (m.kind == 0) pid = static_cast<std::uint32_t>(m.value);
    if (m.kind == 1) error = m.value;
  }
  ::close(status_pipe[0]);
  if (error) return core::fail(os_error_text(*error));
  if (!pid) return core::fail("The new process did not report its id.");
  return *pid;
}

core::Status ensure_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(last_os_error_text());
  const mode_t wanted = st.st_mode | ((st.st_mode & 0444) >> 2);
  if (wanted != st.st_mode && ::chmod(path.c_str(), wanted & 07777) != 0) return core::fail(last_os_error_text());
  return {};
}

bool process_exists(std::uint32_t pid) {
  return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

core::Result<ChildProcess> ChildProcess::start(const std::filesystem::path& executable,
                                               const std::vector<std::string>& arguments, bool inherit_output) {
  ArgumentVector argv(executable, arguments);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!inherit_output) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv.get()[0], &actions, &attributes, argv.get(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return core::fail(os_error_text(rc));
  return ChildProcess(static_cast<std::uint32_t>(pid), kNoHandle);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      handle_(std::exchange(other.handle_, kNoHandle)),
      exit_code_(other.exit_code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, 0);
  handle_ = std::exchange(other.handle_, kNoHandle);
  exit_code_ = other.exit_code_;
  return *this;
}

ChildProcess::~ChildProcess() = default;

namespace {
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

core::Result<std::optional<int>> ChildProcess::try_wait() {
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return core::fail(last_os_error_text());
    if (done == 0) return std::optional<int>();
    exit_code_ = exit_code_of(status);
    return exit_code_;
  }
}

core::Result<int> ChildProcess::wait() {
  if (exit_code_) return *exit_code_;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return core::fail(last_os_error_text());
    exit_code_ = exit_code_of(status);
    return *exit_code_;
  }
}

core::Status ChildProcess::kill_and_wait() {
  ASSIGN_OR_RETURN(std::optional<int> ended, try_wait());
  if (ended) return {};
  if (::kill(static_cast<pid_t>(pid_), SIGKILL) != 0 && errno != ESRCH) return core::fail(last_os_error_text());
  return wait().has_value() ? core::Status{} : core::fail(last_os_error_text());
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  // Arguments are bytes here; the launcher treats them as UTF-8.
  return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

void use_binary_standard_streams() {}  // POSIX streams never translate

bool standard_error_is_connected() { return ::fcntl(STDERR_FILENO, F_GETFD) != -1; }

}  // namespace platform
