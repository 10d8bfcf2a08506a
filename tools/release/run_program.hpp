#pragma once
// Running a helper program of the publisher's machine (osslsigncode) to its
// end, its output kept in a file for the error text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace release_tool {

// The program `name` as the shell would find it on PATH (on Windows with
// ".exe" added), or nullopt when no folder of PATH holds it.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// Runs `program` with `arguments` (each one word, never through a shell),
// standard input on the null device and standard output and error into the
// new file `output`, and waits for its end. Gives its exit code (-1 when a
// signal ended it), or the system's text when it could not be started.
core::Result<int> run_to_end(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& output);

}  // namespace release_tool
