// The launcher executable: a head-less mode when the first argument names
// one, otherwise the window.
#include <string>
#include <vector>

#include "shell/run_modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = shell::run_headless_mode(args)) return *code;
  return shell::run_window_mode(args);
}
