// Windows: MultiByteToWideChar / WideCharToMultiByte and the verbatim prefix.
#include "platform/wide_win.hpp"

#include <windows.h>

namespace platform::win {

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // The first call has no buffer and only returns the length needed; the second fills a string of
  // that size. Because the size is passed explicitly, no terminating NUL is counted. Empty text
  // has returned earlier, since the API rejects a zero length.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

bool has_nul(const std::filesystem::path& path) { return path.native().find(L'\0') != std::wstring::npos; }

std::wstring win32_path(const std::filesystem::path& path) {
  // CreateDirectoryW keeps 12 characters of MAX_PATH free for an 8.3 name,
  // so a folder path is already too long from MAX_PATH - 12 = 248 on.
  constexpr std::size_t kLongPathFrom = MAX_PATH - 12;
  const std::wstring& text = path.native();
  if (text.size() < kLongPathFrom || text.starts_with(L"\\\\?\\")) return text;
  // Only a complete path may take the prefix: it switches off the system's
  // parsing of "." and "..", and of "/" as a separator.
  std::wstring preferred = std::filesystem::path(text).make_preferred().native();
  if (preferred.starts_with(L"\\\\")) {
    if (preferred.starts_with(L"\\\\.\\")) return text;  // a device name, not a share
    // "\\server\share\...": the normal form of what follows the two
    // separators (the library's normal form keeps only one of them).
    std::filesystem::path rest = std::filesystem::path(preferred.substr(2)).lexically_normal();
    return L"\\\\?\\UNC\\" + rest.make_preferred().native();
  }
  std::wstring normal = path.lexically_normal().make_preferred().native();
  if (normal.size() >= 3 && normal[1] == L':' && normal[2] == L'\\') return L"\\\\?\\" + normal;
  return text;
}

std::filesystem::path strip_verbatim_prefix(std::wstring text) {
  // Tested first because this prefix also begins with "\\?\"; the other branch would leave
  // "UNC\server\share". Dropping 8 characters and adding two backslashes gives "\\server\share".
  if (text.starts_with(L"\\\\?\\UNC\\")) return std::filesystem::path(L"\\\\" + text.substr(8));
  if (text.starts_with(L"\\\\?\\")) return std::filesystem::path(text.substr(4));
  return std::filesystem::path(std::move(text));
}

std::int64_t unix_ns_from_file_time(std::uint64_t file_time) {
  constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000LL;
  // Subtracting before multiplying keeps the product small. A time 10,000,000 units after the
  // epoch constant gives 1,000,000,000 ns, one second; earlier times come out negative.
  return (static_cast<std::int64_t>(file_time) - kUnixEpochInFileTime) * 100;
}

std::wstring quoted_argument(std::wstring_view text) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : text) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace platform::win
