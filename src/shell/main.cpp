// The launcher executable: a head-less mode when the first argument names
// one, otherwise the window.
#include <string>
#include <vector>

#include "platform/dll_search.hpp"
#include "platform/process.hpp"
#include "shell/run_modes.hpp"

int main(int argc, char** argv) {
  platform::restrict_dll_search();  // before anything can load a library by name
  platform::use_binary_standard_streams();
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  if (auto code = shell::run_headless_mode(args)) return *code;
  return shell::run_window_mode(args);
}
