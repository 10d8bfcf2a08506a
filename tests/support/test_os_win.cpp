// Windows: the temporary folder, the read-only attribute, the process
// environment in UTF-16, TerminateProcess, Winsock, the user's root
// certificates and Internet settings in the registry.
#include "support/test_os.hpp"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <random>

#include "core/utf8_path.hpp"
#include "platform/os_error.hpp"

namespace kestrova_test {

namespace fs = std::filesystem;

namespace {

// On Windows a path's native form is UTF-16, so the path conversion also serves for text that is
// no path, such as variable names and registry data.
std::wstring wide(const std::string& text) { return core::path_from_utf8(text).native(); }

// Call this straight after the failing call, because any other system call in between may replace
// the thread's last error.
std::string last_error_text() { return platform::os_error_text(static_cast<int>(::GetLastError())); }

}  // namespace

// Draws random names until CreateDirectoryW makes a new folder. Creation is itself the test for a
// free name, so two processes can't both get the same folder.
core::Result<fs::path> make_temp_folder(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return core::fail("no temporary folder: " + ec.message());
  std::random_device seed;
  // random_device gives 32 bits, so the process id goes into the upper half, and two processes
  // that draw the same seed still get different sequences.
  std::mt19937_64 random(seed() ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32));
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    // sizeof counts the closing zero of the array, so the divisor is 37 - 1 = 36 and the zero is
    // never picked.
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const fs::path candidate = base / core::path_from_utf8(name);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    // Only a name already in use is worth another try; an error such as a denied or missing base
    // folder would come back on each attempt.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return core::fail("CreateDirectoryW: " + last_error_text());
  }
  return core::fail(std::string("no free temporary folder name"));
}

// The read-only attribute takes the place of the Linux flag. The other attributes are kept, and
// nothing is written when the attribute is already as wanted. An empty string means success.
std::string set_immutable(const fs::path& path, bool on) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return last_error_text();
  const DWORD wanted = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~FILE_ATTRIBUTE_READONLY);
  if (wanted != attributes && !::SetFileAttributesW(path.c_str(), wanted)) return last_error_text();
  return {};
}

// Both functions act on the same attribute, so switching one off also undoes the other.
std::string set_read_only(const fs::path& path, bool on) { return set_immutable(path, on); }

// Sharing for reading only means that, while this handle is open, others can read the file but
// can't open it for writing or deletion. The handle itself is the token, and `error` is written
// only on failure.
std::intptr_t hold_file(const fs::path& path, std::string& error) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) error = last_error_text();
  return reinterpret_cast<std::intptr_t>(h);
}

void release_held_file(const fs::path&, std::intptr_t token) {
  HANDLE h = reinterpret_cast<HANDLE>(token);
  // A failed hold_file returns INVALID_HANDLE_VALUE as its token, so releasing it does nothing.
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// Windows refuses to delete a file that has the read-only attribute.
void make_removable(const fs::path& path, bool) { set_immutable(path, false); }

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // _wputenv_s keeps the C runtime's copy and the process's block in step;
  // an empty value removes the variable.
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // A return of 0 can mean a missing variable or an empty value. Only the last error tells them
    // apart, which is why it is cleared before each call.
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // When the value fits, n leaves out the closing zero; when it doesn't, n is the needed size
    // with the zero. A value of 300 characters first gives 301, the buffer grows to 301, and the
    // next call gives 300, which is below 301. The loop also covers a value that grows between two
    // calls.
    if (n < value.size()) {
      value.resize(n);
      return core::utf8_from_path(fs::path(value));
    }
    value.resize(n);
  }
}

// The attributes are those of a link itself, not of its target, so a dangling link counts as
// existing.
bool exists_no_follow(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

core::Status create_link(const fs::path& target, const fs::path& link, bool folder) {
  // A Windows link is made as a file link or a folder link, so `folder` has to match the target.
  // The second flag lets a user without the link privilege create one when developer mode is on.
  const DWORD flags = (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return core::fail("CreateSymbolicLinkW: " + last_error_text());
  return {};
}

// A process that is gone or can't be opened is passed over silently. TerminateProcess only starts
// the end and doesn't wait for it, so the process may exist for a moment after the return.
void kill_process(std::uint32_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::CloseHandle(process);
}

void shut_down_socket(std::intptr_t socket) { ::shutdown(static_cast<SOCKET>(socket), SD_BOTH); }

core::Status set_modified_ns(const fs::path& path, std::int64_t ns) {
  // FILETIME counts 100 ns steps since 1601-01-01.
  constexpr std::int64_t kSteps1601To1970 = 116444736000000000LL;
  std::int64_t steps = ns / 100;
  // Division truncates towards zero, so times before 1970 are rounded down by hand: -150 ns gives
  // -1 and then -2 steps.
  if (ns % 100 < 0) --steps;
  const auto value = static_cast<std::uint64_t>(steps + kSteps1601To1970);
  const FILETIME written{static_cast<DWORD>(value & 0xffffffffu), static_cast<DWORD>(value >> 32)};
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. Asking for attribute access
  // alone and sharing everything lets this work while others have the file open.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::fail("CreateFileW: " + last_error_text());
  const BOOL set = ::SetFileTime(file, nullptr, nullptr, &written);
  // The text is taken before CloseHandle, which may change the last error.
  const std::string error = set ? std::string() : last_error_text();
  ::CloseHandle(file);
  if (!set) return core::fail("SetFileTime: " + error);
  return {};
}

// Opens for attributes only, so that folders and files in use can be asked as well. The index is
// unique only within one volume, so compare only files on the same one.
core::Result<std::uint64_t> file_identity(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::fail("CreateFileW: " + last_error_text());
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL got = ::GetFileInformationByHandle(file, &info);
  const std::string error = got ? std::string() : last_error_text();
  ::CloseHandle(file);
  if (!got) return core::fail("GetFileInformationByHandle: " + error);
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

std::string mount_small_file_system(const fs::path&, std::uint64_t, bool) {
  return "Windows mounts no small volume for a test";
}

void unmount_small_file_system(const fs::path&) {}

namespace {

// The DER bytes of the first certificate of a PEM file.
core::Result<std::string> der_of_pem(const fs::path& cert) {
  std::ifstream in(cert, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that can't be opened reads as empty, so both cases end here.
  if (pem.empty()) return core::fail("cannot read " + core::utf8_from_path(cert));
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed; the second one decodes.
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
    return core::fail("CryptStringToBinaryA: " + last_error_text());
  }
  std::string der(size, '\0');
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
    return core::fail("CryptStringToBinaryA: " + last_error_text());
  }
  der.resize(size);
  return der;
}

}  // namespace

// Builds a chain with the current user's default engine and the present time. A certificate that
// can't be read or parsed counts as not trusted.
bool system_trusts_root(const fs::path& cert) {
  auto der = der_of_pem(cert);
  if (!der) return false;
  PCCERT_CONTEXT root = ::CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der->data()),
                                                       static_cast<DWORD>(der->size()));
  if (root == nullptr) return false;
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  bool trusted = false;
  if (::CertGetCertificateChain(nullptr, root, nullptr, nullptr, &para, 0, nullptr, &chain)) {
    // Only an untrusted root or an incomplete chain counts against it; other chain errors, such as
    // an expired certificate, are left out of the answer.
    trusted = (chain->TrustStatus.dwErrorStatus & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) == 0;
    ::CertFreeCertificateChain(chain);
  }
  ::CertFreeCertificateContext(root);
  return trusted;
}

// Adds the certificate to the current user's Root store or removes it, and returns an empty string
// on success. Windows may ask the user to confirm a change to this store.
std::string trust_root_for_user(const fs::path& cert, bool on) {
  auto der_bytes = der_of_pem(cert);
  if (!der_bytes) return der_bytes.error();
  const std::string& der = *der_bytes;
  const auto size = static_cast<DWORD>(der.size());
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return "CertOpenStore: " + last_error_text();
  std::string error;
  PCCERT_CONTEXT added = nullptr;
  // Removal goes through this call too: replacing an existing entry yields the stored context,
  // which is what CertDeleteCertificateFromStore needs. Removing a certificate that wasn't there
  // therefore succeeds as well.
  if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    error = "CertAddEncodedCertificateToStore: " + last_error_text();
  } else if (!on && !::CertDeleteCertificateFromStore(added)) {  // frees `added` either way
    error = "CertDeleteCertificateFromStore: " + last_error_text();
  } else if (on) {
    ::CertFreeCertificateContext(added);
  }
  ::CertCloseStore(store, 0);
  return error;
}

namespace {

constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kConnections = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// Keeps the raw bytes together with their registry type, so that write_value can put back exactly
// what was there. `existed` is set only after the data was really read.
SavedProxySettings::Value read_value(const std::string& key, const std::string& name) {
  SavedProxySettings::Value value{key, name};
  HKEY handle = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) {
    return value;
  }
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(handle, wide(name).c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    value.bytes.resize(size);
    if (::RegQueryValueExW(handle, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.bytes.data()),
                           &size) == ERROR_SUCCESS) {
      value.existed = true;
      value.type = type;
      // The second query reports how much it wrote, which can be less than the first one announced
      // if the value changed in between.
      value.bytes.resize(size);
    }
  }
  ::RegCloseKey(handle);
  return value;
}

// The counterpart of read_value: `existed` decides whether the value is set or deleted.
// RegCreateKeyExW opens the key or creates it, so a missing key is no error.
core::Status write_value(const SavedProxySettings::Value& value) {
  HKEY handle = nullptr;
  LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide(value.key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &handle, nullptr);
  // Registry functions return their error code and don't promise to set the last error, so the
  // text is made from rc.
  if (rc != ERROR_SUCCESS) return core::fail("RegCreateKeyExW: " + platform::os_error_text(static_cast<int>(rc)));
  if (value.existed) {
    rc = ::RegSetValueExW(handle, wide(value.name).c_str(), 0, value.type,
                          reinterpret_cast<const BYTE*>(value.bytes.data()), static_cast<DWORD>(value.bytes.size()));
  } else {
    rc = ::RegDeleteValueW(handle, wide(value.name).c_str());
    // A value that is already absent is the state asked for.
    if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  }
  ::RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) return core::fail("registry value " + value.name + ": " + platform::os_error_text(static_cast<int>(rc)));
  return {};
}

// The closing zero is included, as REG_SZ data should have it: "ab" gives (2 + 1) * 2 = 6 bytes.
std::string utf16_bytes(const std::string& text) {
  const std::wstring w = wide(text);
  return std::string(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * sizeof(wchar_t));
}

// Takes the number as it lies in memory, low byte first on Windows: 3 becomes 03 00 00 00.
std::string dword_bytes(std::uint32_t number) { return std::string(reinterpret_cast<const char*>(&number), 4); }

// The connection settings record of the Internet settings (what WinHTTP's
// reading of the user's settings takes): a version, a change counter, the
// flags (1 direct, 2 fixed proxy, 4 script, 8 detection), then the proxy,
// the bypass list and the script URL, each as a length and ASCII bytes.
std::string connection_settings(const std::string& proxy, const std::string& bypass, const std::string& script_url) {
  // A proxy without a script gives 1 | 2 = 3, a script alone 1 | 4 = 5, and neither leaves 1, a
  // direct connection.
  const std::uint32_t flags = 1 | (proxy.empty() ? 0 : 2) | (script_url.empty() ? 0 : 4);
  std::string record = dword_bytes(0x46) + dword_bytes(1) + dword_bytes(flags);
  for (const std::string& text : {proxy, bypass, script_url}) {
    // An empty text still writes its length of 0, so the fields after it keep their place.
    record += dword_bytes(static_cast<std::uint32_t>(text.size())) + text;
  }
  return record + std::string(32, '\0');
}

}  // namespace

core::Result<SavedProxySettings> set_user_proxy(const std::string& proxy, const std::string& bypass,
                                                const std::string& script_url) {
  // All five values are read before the first write, so `saved` holds the user's own settings and
  // can undo a change that stops halfway.
  SavedProxySettings saved;
  for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    saved.values.push_back(read_value(kInternetSettings, name));
  }
  saved.values.push_back(read_value(kConnections, "DefaultConnectionSettings"));
  // The separate values and the binary record describe the same settings and have to agree. With
  // an empty proxy ProxyEnable becomes 0, and with an empty script URL `existed` is false, so
  // write_value deletes AutoConfigURL.
  const SavedProxySettings::Value wanted[] = {
      {kInternetSettings, "ProxyEnable", true, REG_DWORD, dword_bytes(proxy.empty() ? 0 : 1)},
      {kInternetSettings, "ProxyServer", true, REG_SZ, utf16_bytes(proxy)},
      {kInternetSettings, "ProxyOverride", true, REG_SZ, utf16_bytes(bypass)},
      {kInternetSettings, "AutoConfigURL", !script_url.empty(), REG_SZ, utf16_bytes(script_url)},
      {kConnections, "DefaultConnectionSettings", true, REG_BINARY, connection_settings(proxy, bypass, script_url)},
  };
  for (const auto& value : wanted) {
    if (auto written = write_value(value); !written) {
      // Puts back all the values, those not yet changed included, so that a failure leaves no
      // mixture of old and new settings.
      restore_user_proxy(saved);
      return core::fail(written.error());
    }
  }
  return saved;
}

void restore_user_proxy(const SavedProxySettings& saved) {
  // A failed write is ignored so that the remaining values still get their turn. Values that did
  // not exist before are deleted again.
  for (const auto& value : saved.values) (void)write_value(value);
}

// Wine's own ntdll exports this function and the one of Windows does not.
bool running_under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrova_test
