#pragma once
// The demo client: a small synthetic game client, the same on every run, for
// tests, the demo and the local test mode; and its local test bundle list.
// Below the shell and the tools: the launcher's build makes its bundle list
// with this library's own small program.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace demo_client {

// Writes the demo client into `folder` (made when missing), with
// `fake_client` (the bytes of the stand-in game program) as the game
// executable, and removes what a run of that program left there. Gives the
// bytes written, or the first failure naming its file.
core::Result<std::uint64_t> write_demo_client(const std::filesystem::path& folder, std::string_view fake_client);

// The local test bundle list of the demo client in `client`: a JSON array of
// {"path", "size", "sha256"} for the game executable, the two integration
// libraries and ten further files, as the files there are now; written
// with two spaces per level and a closing line break.
core::Result<std::string> bundle_list(const std::filesystem::path& client);

// How many files write_demo_client writes.
std::size_t demo_file_count();

}  // namespace demo_client
