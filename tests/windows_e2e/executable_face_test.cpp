// What Windows, Explorer and SmartScreen read from the launcher executables
// (the shipped build and both self-update test builds) without running them,
// read here through the same system calls: the application manifest (and
// that the system accepts it as an activation context), the version block
// and the icon group that the window class loads as icon 1.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "shell/default_config.hpp"

namespace {

std::wstring wide(const std::string& utf8) { return core::path_from_utf8(utf8).native(); }

struct Build {
  const char* exe;
  std::string version;
  std::uint64_t sequence;
};

std::vector<Build> builds() {
  return {
      {KESTROVA_LAUNCHER_EXE, shell::default_config().launcher_version, shell::default_config().build_sequence},
      {KESTROVA_LAUNCHER_SELFTEST_EXE, "0.4.5", 2026111701},
      {KESTROVA_LAUNCHER_SELFTEST_NEXT_EXE, "0.4.6", 2026111702},
  };
}

// The executable's resources, without running any of its code.
class Resources {
 public:
  explicit Resources(const std::string& exe)
      : module_(::LoadLibraryExW(wide(exe).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Resources() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  HMODULE module() const { return module_; }
  // The bytes of resource `id` of `type`, empty when there is none.
  std::string bytes(LPCWSTR type, WORD id) const {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const void* data = loaded == nullptr ? nullptr : ::LockResource(loaded);
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), ::SizeofResource(module_, found));
  }

 private:
  HMODULE module_;
};

// The leading numbers of a version text as a version block holds them
// ("0.4.5" -> 0, 4, 5, 0).
std::vector<unsigned> version_numbers(const std::string& version) {
  std::vector<unsigned> numbers;
  std::size_t at = 0;
  while (numbers.size() < 3 && at < version.size() && std::isdigit(static_cast<unsigned char>(version[at]))) {
    std::size_t end = at;
    while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end]))) ++end;
    numbers.push_back(static_cast<unsigned>(std::min(65535ul, std::stoul(version.substr(at, end - at)))));
    if (end >= version.size() || version[end] != '.') break;
    at = end + 1;
  }
  numbers.resize(4, 0);
  return numbers;
}

TEST(ExecutableFace, TheManifestAsksForWhatAPlayersWindowsShouldGive) {
  for (const Build& build : builds()) {
    SCOPED_TRACE(build.exe);
    Resources resources(build.exe);
    ASSERT_NE(resources.module(), nullptr) << ::GetLastError();
    const std::string manifest = resources.bytes(MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST, the process manifest
    ASSERT_FALSE(manifest.empty()) << "no manifest";
    struct Item {
      const char* what;
      const char* pattern;
    };
    const Item items[] = {
        {"Windows 10 and 11", R"(<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>)"},
        {"common controls 6",
         R"(<assemblyIdentity type="win32" name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"[^>]*publicKeyToken="6595b64144ccf1df")"},
        {"no elevation", R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)"},
        {"per-monitor v2", R"(<dpiAwareness [^>]*>PerMonitorV2, PerMonitor</dpiAwareness>)"},
        {"per-monitor before 1607", R"(<dpiAware [^>]*>true/pm</dpiAware>)"},
        {"long paths", R"(<longPathAware [^>]*>true</longPathAware>)"},
    };
    for (const Item& item : items) {
      EXPECT_TRUE(std::regex_search(manifest, std::regex(item.pattern))) << item.what << " in\n" << manifest;
    }

    // The system reads it as the process's activation context: a manifest
    // with an error would stop the program before its first instruction.
    const std::wstring file = wide(build.exe);
    ACTCTXW context{};
    context.cbSize = sizeof context;
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = file.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE made = ::CreateActCtxW(&context);
    EXPECT_NE(made, INVALID_HANDLE_VALUE) << "the manifest was refused: " << ::GetLastError();
    if (made != INVALID_HANDLE_VALUE) ::ReleaseActCtx(made);
  }
}

TEST(ExecutableFace, TheVersionBlockNamesTheProductAndTheBuild) {
  for (const Build& build : builds()) {
    SCOPED_TRACE(build.exe);
    const std::wstring file = wide(build.exe);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block";
    std::vector<char> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
    const auto text = [&](const wchar_t* name) -> std::string {
      void* value = nullptr;
      UINT length = 0;
      const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
      if (!::VerQueryValueW(block.data(), key.c_str(), &value, &length) || length == 0) return "<none>";
      return core::utf8_from_path(std::wstring(static_cast<const wchar_t*>(value), length - 1));
    };
    EXPECT_EQ(text(L"ProductName"), "Kestrova Launcher");
    EXPECT_EQ(text(L"FileDescription"), "Kestrova Launcher");
    EXPECT_EQ(text(L"CompanyName"), "Kestrova");
    EXPECT_EQ(text(L"ProductVersion"), build.version);
    EXPECT_EQ(text(L"FileVersion"), build.version + " (" + std::to_string(build.sequence) + ")");
    EXPECT_EQ(text(L"OriginalFilename"), "kestrova-launcher.exe");

    // The numbers Explorer's Details tab shows.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const auto numbers = version_numbers(build.version);
    EXPECT_EQ(fixed->dwFileVersionMS, (numbers[0] << 16) | numbers[1]);
    EXPECT_EQ(fixed->dwFileVersionLS, (numbers[2] << 16) | numbers[3]);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  }
}

TEST(ExecutableFace, IconOneHoldsEverySizeTheShellAsksFor) {
  for (const Build& build : builds()) {
    SCOPED_TRACE(build.exe);
    Resources resources(build.exe);
    ASSERT_NE(resources.module(), nullptr) << ::GetLastError();
    // The icon group: a 6-byte header (reserved, type 1, count), then 14 bytes
    // per image starting with its width (0 for 256).
    const std::string group = resources.bytes(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
    ASSERT_GE(group.size(), 6u) << "no icon group 1";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(group[i])); };
    const unsigned count = byte(4) | (byte(5) << 8);
    ASSERT_EQ(group.size(), 6u + 14u * count);
    std::vector<unsigned> widths;
    for (unsigned i = 0; i < count; ++i) widths.push_back(byte(6 + 14 * i) == 0 ? 256 : byte(6 + 14 * i));
    for (unsigned size : {16u, 20u, 24u, 32u, 40u, 48u, 64u, 256u}) {
      EXPECT_THAT(widths, ::testing::Contains(size));
      // As the window class, the taskbar and Explorer load it.
      HANDLE icon = ::LoadImageW(resources.module(), MAKEINTRESOURCEW(1), IMAGE_ICON, static_cast<int>(size),
                                 static_cast<int>(size), 0);
      EXPECT_NE(icon, nullptr) << size << " px";
      if (icon != nullptr) ::DestroyIcon(static_cast<HICON>(icon));
    }
  }
}

}  // namespace
