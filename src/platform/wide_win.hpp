#pragma once
// Windows only: the UTF-8 <-> UTF-16 crossing of the OS layer's Win32 calls,
// which are all the wide ("W") forms. Included by *_win.cpp files only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::win {

// UTF-16 of UTF-8 `text`; invalid bytes become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-8 of UTF-16 `text`; unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// True when the path holds a NUL character: Win32 would end the name there
// and name another file, so such a path names nothing.
bool has_nul(const std::filesystem::path& path);

// The path a Win32 call should get: the native text, with the "\\?\" prefix
// ("\\?\UNC\" for a share) added to an absolute drive or UNC path of 248
// characters or more, so that long paths work without the system's
// long-path setting. 248, not 260: a folder of 248 to 259 characters cannot
// be created without it.
std::wstring win32_path(const std::filesystem::path& path);

// A path the system gave back with "\\?\" (or "\\?\UNC\") in front, in the
// form a user writes: "C:\x" (or "\\server\share\x").
std::filesystem::path strip_verbatim_prefix(std::wstring text);

// 100 ns units since 1601-01-01 UTC to nanoseconds since 1970-01-01 UTC.
std::int64_t unix_ns_from_file_time(std::uint64_t file_time);

// One argument of a command line as the C runtime's parser reads it back:
// always in quotes, a quote inside escaped, and the backslashes before a
// quote (or before the closing quote) doubled.
std::wstring quoted_argument(std::wstring_view text);

}  // namespace platform::win
