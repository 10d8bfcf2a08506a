#pragma once
// The run-mode table: the first command-line argument picks a head-less mode.

#include <optional>
#include <string>
#include <vector>

namespace shell {

// Runs the head-less mode named by the first of `args` (the command line
// without the program name), compared byte for byte, and gives its exit code;
// nullopt when the first argument names no mode and the window mode starts.
std::optional<int> run_headless_mode(const std::vector<std::string>& args);

// The window mode: the setup step, then the window. Gives the exit code.
int run_window_mode(const std::vector<std::string>& args);

}  // namespace shell
