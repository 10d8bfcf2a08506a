#pragma once
// Runs a real program as a child process: feeds it standard input, collects
// standard output and standard error, and reports how it ended.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrova_test {

struct ChildResult {
  // The exit code, or -1 when the child did not exit normally.
  int exit_code = -1;
  // The terminating signal, or 0.
  int signal = 0;
  std::string out;
  std::string err;
  // Empty when the child ran; otherwise why it could not be started.
  std::string spawn_error;
};

struct ChildOptions {
  std::vector<std::string> args;  // without the program name
  // Variables to set (a value) or remove (nullopt) in the child's copy of
  // this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to standard input, which is then closed
};

// Starts `program`, writes the input, reads both outputs to their end and
// waits for the child. Never leaves the child running. (child_process_posix.cpp
// and child_process_win.cpp, chosen by the build.)
ChildResult run_child(const std::string& program, const ChildOptions& options);

// Splits output into its lines; a last line without a newline is kept and
// marked by `complete` being false.
struct Lines {
  std::vector<std::string> lines;
  bool complete = true;
};

inline Lines split_lines(const std::string& text) {
  Lines result;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      result.lines.push_back(text.substr(start));
      result.complete = false;
      break;
    }
    result.lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

}  // namespace kestrova_test
