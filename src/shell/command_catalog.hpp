#pragma once
// The embedded catalogue of every command name the page may use.

#include <string_view>

#include "core/result.hpp"

namespace shell {

// The catalogue text as embedded in the executable: a JSON array of entries
// whose "name" is a command name.
std::string_view command_catalog_text();

// Parses `catalog` (at every call; nothing is cached) and tells whether an
// entry's "name" is the string `command`. Fails with "Parancstár hiba." when
// the text is not a JSON array.
core::Result<bool> catalog_lists(std::string_view catalog, std::string_view command);

}  // namespace shell
