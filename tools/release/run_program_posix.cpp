// POSIX: PATH split at ':', posix_spawn with the output file as descriptors 1
// and 2.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "run_program.hpp"

// Finds a helper program and runs it as a child process. The search gives an absolute path, and
// the run starts exactly that path with no search of its own. The child inherits this process's
// environment through the variable declared here.
extern char** environ;

namespace release_tool {

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH counts as an empty one: the loop is skipped and nothing is found.
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // "/usr/bin::/bin" gives "/usr/bin", then an empty entry, then "/bin"; with no colon left, the
    // rest becomes empty and ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry would mean the current folder: never taken, as a
    // signing tool planted in the release folder must not run.
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(std::string(folder)) / std::string(name);
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

core::Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output) {
  // O_EXCL makes an existing file an error. O_CLOEXEC closes this descriptor in the child, whose
  // duplicates 1 and 2 stay open.
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return core::fail("cannot create " + output.string() + ": " + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into `words`, which must not change or go away before the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out);
  // posix_spawn returns its error number, so errno is not consulted.
  if (spawned != 0) return core::fail(std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return core::fail(std::string("waitpid: ") + std::strerror(errno));
  }
  // Exit codes lie in 0 to 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace release_tool
