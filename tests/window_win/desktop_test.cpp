// The Win32 window host's desktop pieces under Wine, on a virtual display:
// the message box and the folder dialog (each closed by a second thread the
// way a user would, with its buttons), and the WebView2 loader check (Wine has
// no WebView2 runtime, so the loader beside this test reports none).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

TEST_F(Desktop, TheLoaderIsTakenFromBesideTheExecutableOnlyAndWithoutARuntimeSaysWhatToInstall) {
  auto missing = shell::win::load_webview2(tmp_.path());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("a WebView2 betöltője ("));
  EXPECT_THAT(missing.error(), HasSubstr("Telepítsd újra a launchert."));

  auto executable = platform::executable_path();
  ASSERT_THAT(executable, kestrova_test::IsOk());
  auto beside = shell::win::load_webview2(executable->parent_path());
  if (!platform::win::running_under_wine()) GTEST_SKIP() << "a Windows machine may have the runtime";
  ASSERT_FALSE(beside);
  EXPECT_THAT(beside.error(), StartsWith("nincs telepítve a Microsoft Edge WebView2 futtatókörnyezet"));
  EXPECT_THAT(beside.error(), HasSubstr("majd indítsd újra a launchert."));
}

}  // namespace
