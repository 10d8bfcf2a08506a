// Windows: WinHTTP reads the current user's Internet settings
// (WinHttpGetIEProxyConfigForCurrentUser) and runs automatic detection and
// auto-config scripts (WinHttpGetProxyForUrl); winhttp.dll is loaded from
// System32 only.
#include "platform/proxy.hpp"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/wide_win.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Detection or a script that failed is not tried again for this long with
// the same settings: automatic detection is on by default, and on a network
// without a script every request would wait for the search again.
constexpr auto kRetryFailedDiscoveryAfter = std::chrono::minutes(1);

// winhttp.dll is no known DLL: imported, it would be looked for beside the
// executable first (a Downloads folder). It is loaded from System32 by
// name instead, on first use.
struct WinHttp {
  decltype(&::WinHttpGetIEProxyConfigForCurrentUser) get_user_config = nullptr;
  decltype(&::WinHttpOpen) open = nullptr;
  decltype(&::WinHttpGetProxyForUrl) get_proxy_for_url = nullptr;
};

template <class Function>
Function entry_point(HMODULE module, const char* name) {
  // FARPROC to the entry's own type goes through a plain function pointer.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Null members when the library or an entry point is missing.
const WinHttp& winhttp() {
  static const WinHttp api = [] {
    WinHttp loaded;
    const HMODULE module = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return loaded;
    loaded.get_user_config = entry_point<decltype(loaded.get_user_config)>(module, "WinHttpGetIEProxyConfigForCurrentUser");
    loaded.open = entry_point<decltype(loaded.open)>(module, "WinHttpOpen");
    loaded.get_proxy_for_url = entry_point<decltype(loaded.get_proxy_for_url)>(module, "WinHttpGetProxyForUrl");
    return loaded;
  }();
  return api;
}

// The strings WinHTTP hands over belong to the caller (GlobalFree).
struct GlobalText {
  wchar_t* text = nullptr;
  GlobalText() = default;
  GlobalText(const GlobalText&) = delete;
  GlobalText& operator=(const GlobalText&) = delete;
  ~GlobalText() {
    if (text != nullptr) ::GlobalFree(text);
  }
  std::string utf8() const { return text != nullptr ? win::utf8_from_wide(text) : std::string(); }
};

// One WinHTTP session for the process, never closed: WinHTTP keeps the
// scripts it fetched, and their answers, per session.
HINTERNET discovery_session() {
  static const HINTERNET session =
      winhttp().open != nullptr
          ? winhttp().open(L"Kestrova-Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0)
          : nullptr;
  return session;
}

struct FailedDiscovery {
  std::mutex mutex;
  std::wstring settings;  // guarded by `mutex`: what failed ...
  std::optional<Clock::time_point> at;  // ... and when
};

FailedDiscovery& failed_discovery() {
  static FailedDiscovery failed;
  return failed;
}

// The proxies detection or the script names for `url`; nullopt when neither
// gives an answer.
std::optional<SystemProxy> discovered_proxy(const std::wstring& url, bool detect, const wchar_t* script_url) {
  const std::wstring settings = (detect ? L"detect " : L"") + std::wstring(script_url != nullptr ? script_url : L"");
  FailedDiscovery& failed = failed_discovery();
  {
    std::lock_guard lock(failed.mutex);
    if (failed.at && failed.settings == settings && Clock::now() - *failed.at < kRetryFailedDiscoveryAfter) {
      return std::nullopt;
    }
  }
  const HINTERNET session = discovery_session();
  if (session == nullptr || winhttp().get_proxy_for_url == nullptr) return std::nullopt;

  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (detect) {
    // With both set, WinHTTP detects first and falls back to the script URL.
    options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  if (script_url != nullptr) {
    options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = script_url;
  }
  WINHTTP_PROXY_INFO info{};
  BOOL found = winhttp().get_proxy_for_url(session, url.c_str(), &options, &info);
  // A script server that asks who we are gets the user's logon only when it
  // asks (Microsoft's advice for this call).
  if (!found && ::GetLastError() == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.fAutoLogonIfChallenged = TRUE;
    found = winhttp().get_proxy_for_url(session, url.c_str(), &options, &info);
  }
  GlobalText proxies, bypass;
  proxies.text = info.lpszProxy;
  bypass.text = info.lpszProxyBypass;
  if (!found) {
    std::lock_guard lock(failed.mutex);
    failed.settings = settings;
    failed.at = Clock::now();
    return std::nullopt;
  }
  SystemProxy answer;
  answer.decides = true;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    answer.proxies = proxies.utf8();
    answer.bypass = bypass.utf8();
  }
  return answer;
}

}  // namespace

SystemProxy system_proxy_for_url(std::string_view url) {
  SystemProxy direct;
  direct.decides = true;

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  const BOOL read = winhttp().get_user_config != nullptr && winhttp().get_user_config(&config);
  GlobalText script, proxies, bypass;
  script.text = config.lpszAutoConfigUrl;
  proxies.text = config.lpszProxy;
  bypass.text = config.lpszProxyBypass;
  // No settings to read: a direct connection, as for a user who never set any.
  if (!read) return direct;

  if (config.fAutoDetect || config.lpszAutoConfigUrl != nullptr) {
    if (auto discovered = discovered_proxy(win::wide_from_utf8(url), config.fAutoDetect, config.lpszAutoConfigUrl)) {
      return *discovered;
    }
  }
  SystemProxy fixed = direct;
  fixed.proxies = proxies.utf8();
  fixed.bypass = bypass.utf8();
  return fixed;
}

}  // namespace platform
