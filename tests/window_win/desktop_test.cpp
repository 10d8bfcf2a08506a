// The Win32 window host's desktop pieces under Wine, on a virtual display:
// the message box and the folder dialog (each closed by a second thread the
// way a user would, with its buttons), and the WebView2 loader the program
// carries (Wine has no WebView2 runtime, so the loader reports none).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/encoding.hpp"
#include "core/sha256.hpp"
#include "core/utf8_path.hpp"
#include "platform/folders.hpp"
#include "platform/wide_win.hpp"
#include "shell/desktop_win.hpp"
#include "support/result_matchers.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The file dialog's name box (the same control id on Windows and in Wine).
constexpr int kNameBox = 1152;

// Finds the top-level window of this process titled `title`, types `typed`
// into its name box when given, and presses the dialog button `button`, as a
// user would. Runs on its own thread; gives up after 30 s.
class Presser {
 public:
  Presser(std::wstring title, int button, std::wstring typed = {})
      : thread_([this, title = std::move(title), button, typed = std::move(typed)] {
          const auto until = std::chrono::steady_clock::now() + 30s;
          while (std::chrono::steady_clock::now() < until) {
            if (HWND window = find(title)) {
              if (!typed.empty()) {
                ::SendDlgItemMessageW(window, kNameBox, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
              }
              pressed_ = ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0) != 0;
              return;
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Presser() {
    if (thread_.joinable()) thread_.join();
  }
  bool pressed() {
    if (thread_.joinable()) thread_.join();
    return pressed_;
  }

 private:
  struct Search {
    const std::wstring* title;
    HWND found = nullptr;
  };
  static HWND find(const std::wstring& title) {
    Search search{&title};
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
          auto* s = reinterpret_cast<Search*>(data);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(window, &pid);
          // The window's own text: asking its thread for it could wait on a
          // modal loop.
          wchar_t text[256] = {};
          ::InternalGetWindowText(window, text, 256);
          if (pid == ::GetCurrentProcessId() && *s->title == text && ::IsWindowVisible(window)) {
            s->found = window;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
  }

  std::atomic<bool> pressed_{false};
  std::thread thread_;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
  void TearDown() override { ::CoUninitialize(); }
  kestrova_test::TempFolder tmp_;
};

TEST_F(Desktop, TheMessageBoxShowsItsTextAndReturnsWhenOkIsPressed) {
  Presser ok(L"Kestrova Launcher", IDOK);
  shell::win::show_message_box(nullptr, "Kestrova Launcher", "Bootstrap másolási hiba");
  EXPECT_TRUE(ok.pressed());
}

TEST_F(Desktop, TheFolderDialogGivesNothingWhenCancelledAndItsFolderWhenChosen) {
  const std::string title = "Válaszd ki a kliens telepítési helyét";
  const std::wstring wide_title = platform::win::wide_from_utf8(title);
  const fs::path start = tmp_ / core::path_from_utf8("Játékok");
  fs::create_directories(start);
  {
    Presser cancel(wide_title, IDCANCEL);
    auto chosen = shell::win::show_folder_dialog(nullptr, title, start);
    ASSERT_THAT(chosen, kestrova_test::IsOk());
    EXPECT_EQ(*chosen, std::nullopt);
    EXPECT_TRUE(cancel.pressed());
  }
  {
    // A folder of the one it opened in, named in the name box, is chosen.
    fs::create_directories(start / "Kestrova");
    Presser choose(wide_title, IDOK, L"Kestrova");
    auto chosen = shell::win::show_folder_dialog(nullptr, title, start);
    ASSERT_THAT(chosen, kestrova_test::IsOk());
    ASSERT_TRUE(chosen->has_value());
    EXPECT_TRUE(fs::equivalent(**chosen, start / "Kestrova")) << core::utf8_from_path(**chosen);
    EXPECT_TRUE(choose.pressed());
  }
}

// The loader travels inside the executable: it is written out under the
// user's data folder by the digest the build recorded (a changed copy there
// is replaced) and loaded from there. Wine has no WebView2 runtime, so the
// written loader, once loaded, reports none.
TEST_F(Desktop, TheCarriedLoaderIsWrittenOutByItsDigestAndLoadedFromThere) {
  kestrova_test::ScopedEnv env;
  env.set("LOCALAPPDATA", core::utf8_from_path(tmp_.path()).c_str());
  const std::string shipped = kestrova_test::read_text(core::path_from_utf8(KESTROVA_WEBVIEW2_LOADER_FILE));
  auto digest = core::sha256_hex(core::as_bytes(shipped));
  ASSERT_THAT(digest, kestrova_test::IsOk());
  const fs::path written = tmp_ / "Kestrova" / "WebView2Loader" / *digest / "WebView2Loader.dll";
  for (const char* before : {"", "MZ a changed copy"}) {
    SCOPED_TRACE(*before == '\0' ? "nothing there" : before);
    if (*before != '\0') {
      fs::create_directories(written.parent_path());
      kestrova_test::write_text(written, before);
    }
    auto loaded = shell::win::load_webview2();
    EXPECT_EQ(kestrova_test::read_text(written), shipped);
    if (!kestrova_test::running_under_wine()) {
      if (loaded) {
        EXPECT_TRUE(fs::equivalent(loaded->file, written));
      }
      continue;  // a Windows machine may have the runtime
    }
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error(), StartsWith("nincs telepítve a Microsoft Edge WebView2 futtatókörnyezet"));
    EXPECT_THAT(loaded.error(), HasSubstr("majd indítsd újra a launchert."));
  }

  // A loader file that cannot be loaded is named, with what to do.
  const fs::path missing = tmp_ / "nowhere" / "WebView2Loader.dll";
  auto failed = shell::win::load_webview2_file(missing);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("a WebView2 betöltője (" + core::utf8_from_path(missing) + ") nem tölthető be: "));
  EXPECT_THAT(failed.error(), HasSubstr("Telepítsd újra a launchert."));
}

}  // namespace
