// Win32 + WebView2: the window, the embedded page served from the executable
// on the page's own origin, the launcher_command bridge over WebView2's
// message channel, the folder dialog and message boxes.
#include <windows.h>
// After windows.h:
#include <objbase.h>
#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "WebView2.h"
#include "core/command_line.hpp"
#include "core/config.hpp"
#include "core/json.hpp"
#include "platform/folders.hpp"
#include "platform/wide_win.hpp"
#include "self_update/launcher_files.hpp"
#include "platform/dialog_owner.hpp"
#include "shell/com_ref_win.hpp"
#include "shell/command_runner.hpp"
#include "shell/desktop_win.hpp"
#include "shell/embedded_ui.hpp"
#include "shell/window_fit.hpp"
#include "shell/window_host.hpp"
#include "shell/window_win.hpp"

namespace shell {
namespace {

using platform::win::utf8_from_wide;
using platform::win::wide_from_utf8;

// The page's origin. The host name is reserved (".invalid" never resolves):
// every request to it is answered from the executable, and nothing else is
// ever fetched under it.
constexpr const wchar_t* kOrigin = L"https://app.kestrova.invalid";
constexpr const wchar_t* kStartUrl = L"https://app.kestrova.invalid/index.html";
constexpr const wchar_t* kWindowClass = L"Kestrova.main";  // the window's label is "main"
constexpr UINT kRunQueued = WM_APP + 1;

// Logical pixels of the window's inner size.
constexpr int kWidth = 1320;
constexpr int kHeight = 900;
constexpr int kMinWidth = 900;
constexpr int kMinHeight = 740;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = 0;

// --- COM helpers -------------------------------------------------------------

using win::ComRef;

// A WebView2 handler interface (one Invoke method) served by a function.
template <typename Interface, const IID& kIid, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, const IID& kIid, typename... Args>
class Handler<Interface, kIid, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public win::ComObject<Interface, kIid> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> run) : run_(std::move(run)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return run_(args...); }

 private:
  std::function<HRESULT(Args...)> run_;
};

// A new handler for `Interface`, owned by the returned reference.
template <typename Interface, const IID& kIid, typename Function>
ComRef<Interface> handler(Function run) {
  ComRef<Interface> ref;
  *ref.out() = new Handler<Interface, kIid>(std::move(run));
  return ref;
}

// Text that WebView2 allocated (CoTaskMemAlloc), as UTF-8; frees it.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string utf8 = utf8_from_wide(text);
  ::CoTaskMemFree(text);
  return utf8;
}

// --- DPI ---------------------------------------------------------------------

// Per-monitor DPI awareness (v2 where the system has it): set before any
// window of the process exists. Looked up at run time, so that the program
// also starts on systems that lack the newer calls.
void become_dpi_aware() {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  if (auto set_context = reinterpret_cast<SetContext>(
          reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))) {
    if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return;  // per monitor, v2
    if (set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3)))) return;  // per monitor
  }
  ::SetProcessDPIAware();
}

UINT window_dpi(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto get_dpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get_dpi != nullptr && window != nullptr ? get_dpi(window) : 0;
  if (dpi != 0) return dpi;
  HDC screen = ::GetDC(nullptr);
  const int system_dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return system_dpi > 0 ? static_cast<UINT>(system_dpi) : 96;
}

// The outer size of a window whose inner size is `width` x `height` logical pixels.
SIZE outer_size(int width, int height, UINT dpi) {
  RECT rect{0, 0, ::MulDiv(width, static_cast<int>(dpi), 96), ::MulDiv(height, static_cast<int>(dpi), 96)};
  using Adjust = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = reinterpret_cast<Adjust>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  if (adjust == nullptr || !adjust(&rect, kStyle, FALSE, kExStyle, dpi)) {
    ::AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// The work area (the monitor less the taskbar) of the monitor `window` is on.
RECT work_area(HWND window, DWORD fallback) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(window, fallback), &monitor)) return RECT{};
  return monitor.rcWork;
}

// The window's first and minimum outer size at its DPI, fitted to `area`.
WindowFit fit_on_monitor(HWND window, const RECT& area) {
  const UINT dpi = window_dpi(window);
  const SIZE wanted = outer_size(kWidth, kHeight, dpi);
  const SIZE minimum = outer_size(kMinWidth, kMinHeight, dpi);
  return fit_window({wanted.cx, wanted.cy}, {minimum.cx, minimum.cy},
                    {area.right - area.left, area.bottom - area.top});
}

// --- Work for the window's thread ----------------------------------------------

// Work that other threads hand to the window's thread. Once the window is
// gone, queued and later work is dropped (a waiting caller then sees a broken
// promise).
class MainThreadQueue {
 public:
  explicit MainThreadQueue(HWND window) : window_(window) {}

  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (window_ == nullptr) return;
    const bool was_empty = work_.empty();
    work_.push_back(std::move(work));
    if (was_empty) ::PostMessageW(window_, kRunQueued, 0, 0);
  }

  // On the window's thread.
  void run_queued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(work_);
    }
    for (auto& work : batch) work();
  }

  // On the window's thread, when the window is destroyed.
  void close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    dropped.swap(work_);
  }

 private:
  std::mutex mutex_;
  HWND window_;
  std::deque<std::function<void()>> work_;
};

// The folder dialog, shown on the window's thread for a command's thread.
class WinFolderDialog : public settings::FolderDialog {
 public:
  WinFolderDialog(HWND owner, std::shared_ptr<MainThreadQueue> queue) : owner_(owner), queue_(std::move(queue)) {}

  core::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override {
    using Chosen = core::Result<std::optional<std::filesystem::path>>;
    auto done = std::make_shared<std::promise<Chosen>>();
    auto result = done->get_future();
    queue_->post(
        [owner = owner_, title, start, done] { done->set_value(win::show_folder_dialog(owner, title, start)); });
    try {
      return result.get();
    } catch (const std::future_error&) {
      return core::fail("the window closed before the folder dialog could open");
    }
  }

 private:
  HWND owner_;
  std::shared_ptr<MainThreadQueue> queue_;
};

// --- Keeping the web view alive -------------------------------------------------

// How often the window creates its web view again after the browser process
// ended; the next end shows kWebViewLost and closes the window.
constexpr int kBrowserRestarts = 2;
// A failed creation of the environment or its web view is tried once more
// after this wait (milliseconds): the runtime may be updating itself, or the
// browser process of a launcher that just ended (a self-update's restart)
// may still hold the user data folder.
constexpr UINT kCreationRetryWait = 2000;
constexpr UINT_PTR kCreationRetryTimer = 1;
// Posted by the ProcessFailed handler so that the web view is made again
// after that handler has returned; WPARAM: the web view's generation.
constexpr UINT kBrowserEnded = WM_APP + 2;
// Posted when the web view cannot be made again: the player is told outside
// of the web view's own callbacks.
constexpr UINT kWebViewGone = WM_APP + 3;

// Shown when the web view is gone for good. The page that would speak the
// player's language is gone with it, so the text is in both languages.
constexpr const char* kWebViewLost =
    "Az ablakot megjelenítő Microsoft Edge WebView2 leállt, és nem sikerült újraindítani, ezért a launcher most "
    "bezárul. Indítsd újra a launchert. Ha ez ismét előfordul, telepítsd újra a WebView2 futtatókörnyezetet a "
    "Microsofttól (https://developer.microsoft.com/microsoft-edge/webview2/).\n\n"
    "Microsoft Edge WebView2, which shows this window, stopped and could not be started again, so the launcher "
    "will close now. Start the launcher again. If this happens again, reinstall the WebView2 Runtime from "
    "Microsoft (https://developer.microsoft.com/microsoft-edge/webview2/).";

const char* failure_name(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return "browser process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return "page process exited";
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return "page process unresponsive";
    default:
      return "helper process exited";  // the runtime starts those again itself
  }
}

// --- The host ------------------------------------------------------------------

class Win32Host : public WindowHost {
 public:
  explicit Win32Host(win::LoaderSource load_loader) : load_loader_(std::move(load_loader)) {}

  void show_message(const std::string& title, const std::string& text) override {
    win::show_message_box(window_, title, text);
  }

  // Without the loader or a runtime there is no window to open.
  core::Status prepare() override {
    if (loader_) return {};
    ASSIGN_OR_RETURN(loader_, load_loader_());
    return {};
  }

  core::Result<int> run(AppState& app) override {
    RETURN_IF_ERROR(prepare());
    ASSIGN_OR_RETURN(const std::filesystem::path data, self_update::launcher_data_dir());
    user_data_ = data / "WebView2";
    log_ = app.log;

    const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) return core::fail("COM: " + win::hresult_text(com));
    RETURN_IF_ERROR(create_window());

    queue_ = std::make_shared<MainThreadQueue>(window_);
    folder_dialog_ = std::make_unique<WinFolderDialog>(window_, queue_);
    app.folder_dialog = folder_dialog_.get();
    // Job threads send events at any time, also after the window closed: the
    // sink reaches the page only through the queue, on the window's thread.
    runner_ = std::make_unique<CommandRunner>(
        app, [queue = queue_, page = page_](std::string_view name, const core::OrderedJson& payload) {
          if (auto message = event_message(name, payload)) {
            queue->post([page, message = std::move(*message)] { page->post(message); });
          }
        });

    create_web_view();
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::SetForegroundWindow(window_);
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Commands still running may call back; from now on they reach no page.
    page_->view.reset();
    controller_.reset();
    environment_.reset();
    // The process ends without waiting for commands still running (a
    // download goes on until then): the runner and its threads are never
    // destroyed, and stay reachable from this static.
    [[maybe_unused]] static CommandRunner* volatile kept_until_exit = nullptr;
    kept_until_exit = runner_.release();
    if (!start_error_.empty()) return core::fail(start_error_);
    // The player has been told (kWebViewLost); the start did not hold.
    if (web_view_lost_) return core::command_line::kExitStartFailed;
    return 0;
  }

 private:
  // The web view as the event sink and the replies see it: empty before the
  // page opens, while the web view is made again and after the window
  // closed. Used on the window's thread only.
  struct PageView {
    ComRef<ICoreWebView2> view;
    // Counts the documents the web view has shown. The page numbers its
    // calls from 1 in every document, so an answer is only for the document
    // that asked: after a reload the same id means another call.
    unsigned document = 0;
    void post(const std::string& json) const {
      if (view) view->PostWebMessageAsJson(wide_from_utf8(json).c_str());
    }
  };

  void note(const std::string& line) const {
    if (log_) {
      log_->write(line);
    } else {
      std::cerr << line << '\n';
    }
  }

  core::Status create_window() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &Win32Host::window_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW, wide
    window_class.hIcon = ::LoadIconW(window_class.hInstance, MAKEINTRESOURCEW(1));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return core::fail("the window class cannot be registered: " +
                        win::hresult_text(HRESULT_FROM_WIN32(::GetLastError())));
    }
    const std::wstring title = wide_from_utf8(core::kProductName);
    window_ = ::CreateWindowExW(kExStyle, kWindowClass, title.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, window_class.hInstance, this);
    if (window_ == nullptr) {
      return core::fail("the window cannot be created: " + win::hresult_text(HRESULT_FROM_WIN32(::GetLastError())));
    }
    platform::set_dialog_owner(window_);
    // The inner size in the monitor's pixels where it fits its work area,
    // centred on it.
    const RECT area = work_area(window_, MONITOR_DEFAULTTOPRIMARY);
    const PixelSize size = fit_on_monitor(window_, area).size;
    const int x = area.left + std::max<LONG>(0, (area.right - area.left - size.width) / 2);
    const int y = area.top + std::max<LONG>(0, (area.bottom - area.top - size.height) / 2);
    ::SetWindowPos(window_, nullptr, x, y, size.width, size.height, SWP_NOZORDER | SWP_NOACTIVATE);
    return {};
  }

  // Asks for an environment and, when it is there, a web view in the window.
  // Every round has a generation: the answers of an earlier round (a web view
  // of a browser process that has ended since) are turned away.
  void create_web_view() {
    const unsigned generation = ++generation_;
    const HRESULT started = loader_->create_environment(
        nullptr, user_data_.c_str(), nullptr,
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
            [this, generation](HRESULT result, ICoreWebView2Environment* environment) -> HRESULT {
              if (generation != generation_ || window_ == nullptr) return S_OK;
              if (FAILED(result) || environment == nullptr) {
                creation_failed(generation, "the WebView2 environment could not be created", result);
                return S_OK;
              }
              environment_ = ComRef<ICoreWebView2Environment>::share(environment);
              const HRESULT asked = environment->CreateCoreWebView2Controller(
                  window_, handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                               [this, generation](HRESULT made, ICoreWebView2Controller* controller) -> HRESULT {
                                 if (generation != generation_ || window_ == nullptr) {
                                   if (controller != nullptr) controller->Close();
                                 } else if (FAILED(made) || controller == nullptr) {
                                   creation_failed(generation, "the web view could not be created", made);
                                 } else {
                                   open_page(controller, generation);
                                 }
                                 return S_OK;
                               })
                               .get());
              if (FAILED(asked)) creation_failed(generation, "the web view could not be created", asked);
              return S_OK;
            })
            .get());
    if (FAILED(started)) creation_failed(generation, "the WebView2 environment could not be created", started);
  }

  // A round failed: once it is tried again after a short wait; then the start
  // fails, or, once the page had been shown, the player is told.
  void creation_failed(unsigned generation, const std::string& what, HRESULT result) {
    if (generation != generation_ || failed_generation_ == generation) return;
    failed_generation_ = generation;
    environment_.reset();
    note(what + ": " + win::hresult_text(result));
    if (window_ == nullptr) return;
    if (retry_left_) {
      retry_left_ = false;
      ::SetTimer(window_, kCreationRetryTimer, kCreationRetryWait, nullptr);
      return;
    }
    if (opened_once_) {
      ::PostMessageW(window_, kWebViewGone, 0, 0);
    } else {
      fail_start(what, result);
    }
  }

  // The browser process of generation `generation` ended: the environment and
  // its web view are closed for good. Make both again, up to kBrowserRestarts
  // times in the life of the window.
  void browser_ended(unsigned generation) {
    if (generation != generation_ || window_ == nullptr) return;
    drop_web_view();
    if (browser_restarts_ == kBrowserRestarts) {
      lose_web_view();
      return;
    }
    ++browser_restarts_;
    note("The web view is made again (" + std::to_string(browser_restarts_) + " of " +
         std::to_string(kBrowserRestarts) + ").");
    retry_left_ = true;
    create_web_view();
  }

  void drop_web_view() {
    page_->view.reset();
    if (controller_) controller_->Close();
    controller_.reset();
    environment_.reset();
  }

  // Shows the page again in the same web view. The page's process is new
  // (after it ended) or stuck; the page starts over as at the window's start
  // and calls launcher_ready again, so that a launcher on trial after a
  // self-update still confirms its start.
  void reload_page() {
    if (!page_->view) return;
    reload_pending_ = true;
    page_->view->Navigate(kStartUrl);
  }

  // The web view cannot be kept: tell the player, then close the window.
  void lose_web_view() {
    drop_web_view();
    if (window_ == nullptr) return;
    web_view_lost_ = true;
    note("The web view could not be kept; the window closes.");
    win::show_message_box(window_, core::kProductName, kWebViewLost);
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  void on_process_failed(unsigned generation, ICoreWebView2ProcessFailedEventArgs* args) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
    args->get_ProcessFailedKind(&kind);
    if (generation != generation_) return;
    switch (kind) {
      case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
        note(std::string("The page's ") + failure_name(kind) + ".");
        // Made again once this handler has returned to the web view.
        ::PostMessageW(window_, kBrowserEnded, generation, 0);
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        note(std::string("The page's ") + failure_name(kind) + "; it is loaded again.");
        reload_page();
        break;
      case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
        // Reported every few seconds while the page hangs: one reload at a
        // time; the next report after it has loaded may ask again.
        if (!reload_pending_) {
          note(std::string("The page's ") + failure_name(kind) + "; it is loaded again.");
          reload_page();
        }
        break;
      default:
        note(std::string("The page's ") + failure_name(kind) + ".");
        break;
    }
  }

  // The web view is there: set it up, hook its events and open the page.
  void open_page(ICoreWebView2Controller* controller, unsigned generation) {
    controller_ = ComRef<ICoreWebView2Controller>::share(controller);
    ComRef<ICoreWebView2> view;
    if (FAILED(controller->get_CoreWebView2(view.out())) || !view) {
      creation_failed(generation, "the web view has no page", E_FAIL);
      return;
    }
    opened_once_ = true;
    reload_pending_ = false;
    apply_settings(view.get());
    serve_only_the_own_page(view.get());
    follow_documents(view.get());
    take_messages(view.get(), generation);
    page_->view = view;
    resize_view();
    controller->put_IsVisible(TRUE);
    controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    view->Navigate(kStartUrl);
  }

  static void apply_settings(ICoreWebView2* view) {
    ComRef<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.out())) && settings) {
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_AreHostObjectsAllowed(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
#ifdef NDEBUG
      // A release build shows the page and nothing of the browser around it.
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      if (auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
        keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      }
#endif
    }
  }

  // The page comes from the executable, nothing else is shown, no window
  // opens, and only notifications are permitted.
  void serve_only_the_own_page(ICoreWebView2* view) {
    EventRegistrationToken token;
    // Every request under the origin is answered from the executable.
    const std::wstring filter = std::wstring(kOrigin) + L"/*";
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler, IID_ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
              serve_asset(args);
              return S_OK;
            })
            .get(),
        &token);
    // Only the embedded page may be shown: any other navigation is cancelled
    // and no new window opens.
    view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
              LPWSTR uri = nullptr;
              args->get_Uri(&uri);
              if (!is_own_page(take_text(uri))) args->put_Cancel(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler, IID_ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
              args->put_Handled(TRUE);
              return S_OK;
            })
            .get(),
        &token);
    // The page may show desktop notifications (the end of a long download
    // while the window is in the background); every other permission is refused.
    view->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler, IID_ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
              COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
              args->get_PermissionKind(&kind);
              args->put_State(kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS ? COREWEBVIEW2_PERMISSION_STATE_ALLOW
                                                                                 : COREWEBVIEW2_PERMISSION_STATE_DENY);
              return S_OK;
            })
            .get(),
        &token);
  }

  // The document shown now, and whether a reload has finished.
  void follow_documents(ICoreWebView2* view) {
    EventRegistrationToken token;
    // A new document: answers to the calls of the one before are dropped.
    view->add_ContentLoading(
        handler<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler>(
            [page = page_](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) -> HRESULT {
              ++page->document;
              return S_OK;
            })
            .get(),
        &token);
    view->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
              reload_pending_ = false;
              return S_OK;
            })
            .get(),
        &token);
  }

  // The page's commands, and the end of the page's processes.
  void take_messages(ICoreWebView2* view, unsigned generation) {
    EventRegistrationToken token;
    view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
              LPWSTR source = nullptr;
              args->get_Source(&source);
              // Messages of any other document (there is none) are not commands.
              if (!is_own_page(take_text(source))) return S_OK;
              LPWSTR json = nullptr;
              if (SUCCEEDED(args->get_WebMessageAsJson(&json))) on_command(take_text(json));
              return S_OK;
            })
            .get(),
        &token);
    view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
            [this, generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
              on_process_failed(generation, args);
              return S_OK;
            })
            .get(),
        &token);
  }

  static bool is_own_page(const std::string& uri) {
    static const std::string origin = utf8_from_wide(kOrigin) + "/";
    return uri.starts_with(origin);
  }

  void serve_asset(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (!environment_ || FAILED(args->get_Request(request.out())) || !request) return;
    LPWSTR raw_uri = nullptr;
    request->get_Uri(&raw_uri);
    const std::string uri = take_text(raw_uri);
    if (!is_own_page(uri)) return;
    // The path after the origin, without query or fragment.
    std::string path = uri.substr(utf8_from_wide(kOrigin).size());
    path = path.substr(0, path.find_first_of("?#"));
    const EmbeddedFile* file = find_ui_file(path);
    ComRef<ICoreWebView2WebResourceResponse> response;
    if (file == nullptr) {
      environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Cache-Control: no-store", response.out());
    } else {
      std::string headers = std::string("Content-Type: ") + file->content_type + "\r\nCache-Control: no-store";
      if (std::string_view(file->content_type) == "text/html") {
        headers += "\r\nContent-Security-Policy: " + content_security_policy(utf8_from_wide(kOrigin));
      }
      ComRef<IStream> body;
      *body.out() = ::SHCreateMemStream(file->data, static_cast<UINT>(file->size));
      environment_->CreateWebResourceResponse(body.get(), 200, L"OK", wide_from_utf8(headers).c_str(), response.out());
    }
    if (response) args->put_Response(response.get());
  }

  // A call from the page: {id, command, args}. The runner answers it on a
  // pool thread; the reply goes back to the page on this thread, with the id,
  // if the document that asked is still shown.
  void on_command(std::string request) {
    runner_->submit(request, [queue = queue_, page = page_, document = page_->document](Answer answer) {
      auto message = reply_message(answer);
      if (!message) {
        // A message the page's channel did not send: nobody waits for it.
        std::cerr << "A page message without an id was not answered.\n";
        return;
      }
      queue->post([page, document, message = std::move(*message)] {
        if (page->document == document) page->post(message);
      });
    });
  }

  void resize_view() {
    if (!controller_) return;
    RECT bounds{};
    ::GetClientRect(window_, &bounds);
    controller_->put_Bounds(bounds);
  }

  // The page cannot be shown: close the window; run() then reports `what`.
  void fail_start(const std::string& what, HRESULT result) {
    if (start_error_.empty()) start_error_ = what + ": " + win::hresult_text(result);
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Host*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
      case kRunQueued:
        if (self->queue_) self->queue_->run_queued();
        return 0;
      case kBrowserEnded:
        self->browser_ended(static_cast<unsigned>(wparam));
        return 0;
      case kWebViewGone:
        self->lose_web_view();
        return 0;
      case WM_TIMER:
        if (wparam != kCreationRetryTimer) break;
        ::KillTimer(window, kCreationRetryTimer);
        self->create_web_view();
        return 0;
      case WM_SIZE:
        self->resize_view();
        return 0;
      case WM_GETMINMAXINFO: {
        const PixelSize minimum = fit_on_monitor(window, work_area(window, MONITOR_DEFAULTTONEAREST)).minimum;
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        info->ptMinTrackSize = POINT{minimum.width, minimum.height};
        return 0;
      }
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_DESTROY:
        platform::set_dialog_owner(nullptr);
        if (self->queue_) self->queue_->close();
        if (self->controller_) self->controller_->Close();
        self->window_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
      default:
        break;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  win::LoaderSource load_loader_;
  HWND window_ = nullptr;
  std::optional<win::WebView2Loader> loader_;
  std::filesystem::path user_data_;
  std::shared_ptr<LauncherLog> log_;
  std::string start_error_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::shared_ptr<PageView> page_ = std::make_shared<PageView>();
  ComRef<ICoreWebView2Environment> environment_;
  ComRef<ICoreWebView2Controller> controller_;
  std::unique_ptr<WinFolderDialog> folder_dialog_;
  std::unique_ptr<CommandRunner> runner_;
  // The web view's rounds of creation (see create_web_view) and their state.
  unsigned generation_ = 0;
  unsigned failed_generation_ = 0;
  bool retry_left_ = true;
  bool opened_once_ = false;
  int browser_restarts_ = 0;
  bool reload_pending_ = false;
  bool web_view_lost_ = false;
};

// The WebView2 loader the launcher uses: the one place that says which file
// that is.
core::Result<win::WebView2Loader> launcher_webview2_loader() { return win::load_webview2(); }

}  // namespace

namespace win {

std::unique_ptr<WindowHost> make_win32_window_host(LoaderSource source) {
  become_dpi_aware();
  return std::make_unique<Win32Host>(std::move(source));
}

}  // namespace win

std::unique_ptr<WindowHost> make_window_host() { return win::make_win32_window_host(launcher_webview2_loader); }

}  // namespace shell
