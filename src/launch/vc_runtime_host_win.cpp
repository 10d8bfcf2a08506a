// Windows: the registry's 32-bit view, file version resources, WinVerifyTrust
// with the leaf signer's name, and the installer started elevated ("runas").
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>
#include <vector>

#include "core/utf8_path.hpp"
#include "launch/vc_runtime.hpp"
#include "platform/dialog_owner.hpp"
#include "platform/folders.hpp"
#include "platform/os_error.hpp"

namespace launch {
namespace {

// The path leaves out the WOW6432Node part, because registry_dword selects the 32-bit view with a
// flag instead.
constexpr wchar_t kRuntimeKey[] = L"SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86";

// A missing key, a missing value, a wrong type and a failed read all end as nullopt, so callers
// cannot tell them apart.
std::optional<std::uint32_t> registry_dword(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // RRF_RT_REG_DWORD makes the call fail for a value of another type, and RRF_SUBKEY_WOW6432KEY
  // keeps a 64-bit process from reading the 64-bit view.
  const LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, kRuntimeKey, name,
                                        RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr, &value, &size);
  if (status != ERROR_SUCCESS || size != 4) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The file version of `file` from its version resource, or nullopt.
std::optional<VcVersion> file_version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
  // A size of 0 means that no version resource could be found or read. The upper bound of 1 MiB
  // limits the allocation, since the size comes from the file.
  if (size < 1 || size > 1048576) return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return std::nullopt;
  // VerQueryValueW points this into `data`, so it is valid only while that buffer lives. The
  // numbers are copied out before the return.
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length)) return std::nullopt;
  // 52 is the size of VS_FIXEDFILEINFO, 13 fields of 4 bytes, and 0xFEEF04BD is the signature that
  // marks it. Both must hold before the version fields are read.
  if (info == nullptr || length < 52 || info->dwSignature != 0xFEEF04BD) return std::nullopt;
  // Each 32-bit field packs two 16-bit numbers, the more significant one in the high word: a
  // dwFileVersionMS of 0x000E002A gives 14 and 42.
  return VcVersion{HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS), HIWORD(info->dwFileVersionLS),
                   LOWORD(info->dwFileVersionLS)};
}

// The folder of 32-bit system files: SysWOW64 on 64-bit Windows.
std::optional<std::wstring> system_folder_32() {
  wchar_t buffer[260] = {};
  UINT n = ::GetSystemWow64DirectoryW(buffer, 260);
  // 32-bit Windows has no SysWOW64, so the first call returns 0 there and the ordinary system
  // folder is the right one.
  if (n == 0) n = ::GetSystemDirectoryW(buffer, 260);
  // A result of 260 or more is the buffer size the call would have needed, not a length, and the
  // buffer then holds no path.
  if (n == 0 || n >= 260) return std::nullopt;
  return std::wstring(buffer, n);
}

// The leaf signer's simple display name from a verified trust state, or nullopt.
std::optional<std::string> signer_name(HANDLE state) {
  // The provider, signer and certificate pointers all belong to the trust state. They end with
  // WTD_STATEACTION_CLOSE, so check_signer has to call this before it closes the state.
  CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(state);
  if (provider == nullptr) return std::nullopt;
  CRYPT_PROVIDER_SGNR* signer = ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (signer == nullptr) return std::nullopt;
  CRYPT_PROVIDER_CERT* cert = ::WTHelperGetProvCertFromChain(signer, 0);
  if (cert == nullptr || cert->pCert == nullptr) return std::nullopt;
  wchar_t name[256] = {};
  const DWORD count = ::CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  // A count of 1 is just the closing NUL, which is how the call reports that there is no name.
  if (count < 2 || count > 256) return std::nullopt;
  const std::wstring text(name, count - 1);  // the count includes the closing NUL
  // Valid UTF-16 only: an unpaired surrogate is no name.
  const int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  // The first conversion only measured. An explicit length was passed, so `bytes` counts no
  // closing NUL and the string gets exactly the name's bytes.
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), bytes,
                        nullptr, nullptr);
  return out;
}

class WindowsVcRuntimeHost final : public VcRuntimeHost {
 public:
  // The registry entry alone is not enough: both DLLs must exist in the 32-bit system folder and
  // meet the same threshold, so an entry left behind without its files counts as absent. Whatever
  // cannot be read also counts as absent.
  bool runtime_present() override {
    auto registry = registry_version();
    if (!registry || !meets_vc_threshold(*registry)) return false;
    auto folder = system_folder_32();
    if (!folder) return false;
    for (const wchar_t* name : {L"msvcp140.dll", L"vcruntime140.dll"}) {
      auto version = file_version(*folder + L"\\" + name);
      if (!version || !meets_vc_threshold(*version)) return false;
    }
    return true;
  }

  // Gives a version only when Installed is 1 and all four numbers can be read. A partial entry is
  // nullopt, never a version with zeros filled in.
  std::optional<VcVersion> registry_version() override {
    auto installed = registry_dword(L"Installed");
    if (!installed || *installed != 1) return std::nullopt;
    auto major = registry_dword(L"Major");
    if (!major) return std::nullopt;
    auto minor = registry_dword(L"Minor");
    if (!minor) return std::nullopt;
    auto build = registry_dword(L"Bld");
    if (!build) return std::nullopt;
    auto revision = registry_dword(L"Rbld");
    if (!revision) return std::nullopt;
    return VcVersion{*major, *minor, *build, *revision};
  }

  core::Result<std::filesystem::path> make_temp_folder() override {
    return platform::make_private_temp_folder("kestrova-vc-x86-");
  }


  // The verifier's status is returned bit for bit as an unsigned number, 0 meaning verified. A
  // signer name is looked up only for 0, and it may still be nullopt then if the certificate
  // yields no usable name.
  SignerCheck check_signer(const std::filesystem::path& installer) override {
    const std::wstring path = installer.native();
    // Readers only besides us: the caller holds its own handle the same way
    // until the installer has run.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();
    // With no handle the verifier opens the file by its path itself, so a file that cannot be
    // opened is reported through the verifier's own status.
    file_info.hFile = file == INVALID_HANDLE_VALUE ? nullptr : file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    // VERIFY leaves its state open in hWVTStateData for signer_name to read, and it must be paired
    // with the CLOSE call below.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells the verifier that there is no interactive user.
    const LONG result = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    SignerCheck check{static_cast<std::uint32_t>(result), std::nullopt};
    if (result == 0) check.signer = signer_name(data.hWVTStateData);
    // The state is closed after a failed verification too. The result and the name are already
    // copied into `check`, so nothing reads the state later.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return check;
  }

  // Blocks until the installer exits and returns its exit code unjudged: a nonzero code is still a
  // successful result here. Errors mean that the installer could not be started, waited for or
  // read.
  core::Result<std::uint32_t> run_installer(const std::filesystem::path& installer,
                                            const std::string& arguments) override {
    const std::filesystem::path folder = installer.parent_path();
    // A bare file name such as setup.exe has an empty parent, and a root folder is its own parent.
    // Neither gives a folder to start in.
    if (folder.empty() || folder == installer) return core::fail("Invalid Visual C++ installer directory.");
    // SHELLEXECUTEINFOW holds bare pointers, so these three strings need to be named variables
    // that outlive the call.
    const std::wstring file = installer.native();
    const std::wstring parameters = core::path_from_utf8(arguments).native();
    const std::wstring directory = folder.native();
    // The shell may hand the start to its extensions, which need COM on this
    // thread; the main window owns the approval prompt, so that it opens in
    // front of it instead of flashing in the taskbar.
    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Balances CoInitializeEx on every return path. When it failed, for instance because the
    // thread already uses another COM mode, there is nothing to undo and `owned` is false.
    struct ComScope {
      bool owned;
      ~ComScope() {
        if (owned) ::CoUninitialize();
      }
    } com_scope{SUCCEEDED(com)};
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS provides the process handle that is waited on below, NOASYNC makes the call
    // complete the start before it returns, and FLAG_NO_UI leaves error messages to the caller.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = static_cast<HWND>(platform::dialog_owner());
    info.lpVerb = L"runas";  // always elevated: Windows shows its approval prompt
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
      // Read at once, before another call can replace the thread's last error.
      const DWORD error = ::GetLastError();
      if (error == ERROR_CANCELLED) return core::fail("Visual C++ setup was cancelled at the Windows approval prompt.");
      return core::fail("Could not start the Visual C++ installer: " +
                        platform::os_error_text(static_cast<int>(error)));
    }
    // The shell can report success without having created a process, and then there is nothing to
    // wait for.
    if (info.hProcess == nullptr) return core::fail("Windows returned no Visual C++ installer process.");
    DWORD code = 0;
    const bool waited = ::WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(info.hProcess, &code);
    // The error text is taken before CloseHandle, which could change the last error.
    const std::string error = waited ? std::string() : platform::last_os_error_text();
    ::CloseHandle(info.hProcess);
    if (!waited) return core::fail("Could not read the Visual C++ installer result: " + error);
    // Codes pass through unchanged, so 3010, the Windows Installer's success that needs a restart,
    // reaches the caller as 3010.
    return static_cast<std::uint32_t>(code);
  }
};

}  // namespace

VcRuntimeHost& platform_vc_runtime_host() {
  // Created on the first call and shared by all callers until the program ends. It has no data
  // members, so calls leave nothing behind in it.
  static WindowsVcRuntimeHost host;
  return host;
}

}  // namespace launch
