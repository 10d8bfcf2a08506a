// kestrova-fake-client: a stand-in for the game client in tests and demos.
//
// Started like the client (working folder = the client's System folder, one
// argument), it appends one line
//   {"pid": <number>, "cwd": "<working folder>", "args": ["<argument>", ...]}
// to `fake-client-runs.jsonl` beside its own executable, then stays alive
// until a file `fake-client-exit` appears beside it (checked every 100 ms) or
// SIGTERM/SIGINT arrives; both end it with exit code 0. After one hour it
// ends by itself, so a forgotten copy never lingers. Linux only: it finds
// its own folder through /proc/self/exe.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace {

volatile sig_atomic_t g_stop_requested = 0;

void request_stop(int) { g_stop_requested = 1; }

// A JSON string literal; bytes from 0x80 up are passed through, so UTF-8
// names stay readable.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string own_folder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

std::string working_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

bool append_line(const std::string& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write with O_APPEND: lines of clients started together never mix.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Handlers first: whoever reads the record may signal at once.
  struct sigaction action {};
  action.sa_handler = request_stop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const std::string folder = own_folder();
  if (folder.empty()) {
    std::fprintf(stderr, "kestrova-fake-client: cannot read /proc/self/exe: %s\n", std::strerror(errno));
    return 1;
  }
  std::string line =
      "{\"pid\": " + std::to_string(::getpid()) + ", \"cwd\": " + json_string(working_folder()) + ", \"args\": [";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? ", " : "") + json_string(argv[i]);
  line += "]}\n";
  if (!append_line(folder + "/fake-client-runs.jsonl", line)) {
    std::fprintf(stderr, "kestrova-fake-client: cannot write %s/fake-client-runs.jsonl: %s\n", folder.c_str(),
                 std::strerror(errno));
    return 1;
  }

  const std::string exit_file = folder + "/fake-client-exit";
  constexpr int kPollsPerHour = 36000;  // 100 ms each
  for (int i = 0; i < kPollsPerHour && g_stop_requested == 0; ++i) {
    if (::access(exit_file.c_str(), F_OK) == 0) break;
    timespec pause{0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);  // a signal cuts it short
  }
  return 0;
}
