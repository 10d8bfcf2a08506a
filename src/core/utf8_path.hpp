#pragma once
// Text and file-system paths meet here only. Every text of this program is
// UTF-8: settings, manifests, commands and the page. A path built from a
// narrow string, or turned back with string(), goes through the system's
// narrow encoding instead, which on Windows is the ANSI code page and mangles
// every name outside it ("C:\Játékok" would not survive). These two go
// through UTF-8 on every system; on Linux they copy the bytes as they are.

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// The path named by UTF-8 `text`.
std::filesystem::path path_from_utf8(std::string_view text);

// The UTF-8 text of `path` (its native form: '\' stays '\' on Windows).
std::string utf8_from_path(const std::filesystem::path& path);

// The UTF-8 text of `path` with '/' between its parts on every system, as
// manifest paths and other relative names in files are written.
std::string generic_utf8_from_path(const std::filesystem::path& path);

}  // namespace core
