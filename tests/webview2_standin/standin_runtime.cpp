// A stand-in WebView2 runtime for the window's tests under Wine, where no
// runtime exists: a DLL with the two exports of WebView2Loader.dll that the
// window uses, built from the SDK's header, and the interfaces the window
// calls (environment, controller, web view, settings, web resource requests
// and responses, the events it registers). It draws nothing and runs no page
// script. A script file (KESTROVA_WEBVIEW2_STANDIN_SCRIPT) plays the page:
// one step a line, run in order on the window's thread, each a posted task as
// the runtime's own events are; a step that waits is checked again each time
// the thread is idle. Everything the window does is written to a log file
// (KESTROVA_WEBVIEW2_STANDIN_LOG), one JSON object a line. Test builds only:
// never shipped.
//
// Steps:
//   environment-fails <count> sync|async  the next <count> environment
//                                          creations fail, at once or in
//                                          their completion
//   wait-page                    until the window has loaded its page once more
//   request <uri>                the page asks for a file
//   navigate <uri>               the page tries to navigate the window
//   new-window <uri>             the page tries to open a window
//   permission <kind>            the page asks for a permission (notifications,
//                                camera, microphone, geolocation, clipboard-read, ...)
//   message <json>               the page posts a message
//   message-from <uri> <json>    a document at <uri> posts a message
//   wait-reply <id>              until a reply with that id has come
//   fail <kind> [count]          the runtime reports a process failure
//                                (browser-exited, render-exited,
//                                render-unresponsive), <count> times at once
//   wait-dialog                  until a dialog owned by the window is up; logs
//                                its title and texts
//   press-dialog ok|cancel       the same, then presses the button
//   window                       logs the window's geometry
//   close                        closes the window

#include <windows.h>
// After windows.h:
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/com_ref_win.hpp"
#include "WebView2.h"

namespace {

using Json = nlohmann::json;

// Found in this DLL only; the shipped launcher is checked for its absence.
constexpr const char kMarker[] = "kestrova-webview2-standin-runtime";

// Null gives an empty string. The length -1 makes the API count the terminator too: L"ok" yields n
// = 3, so the string gets 2 characters and the second call writes its third byte onto the string's
// own terminator. Empty text (n = 1) and a failed conversion (n = 0) both skip the second call.
std::string utf8(const wchar_t* text) {
  if (text == nullptr) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse of utf8, with the same counting. It reads through c_str(), so text after an embedded
// null character is dropped.
std::wstring wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), n);
  return out;
}

// A copy the caller frees with CoTaskMemFree, as WebView2 hands out text.
LPWSTR task_text(const std::wstring& text) {
  // One extra element holds the terminator, which the copy below includes. When the allocation
  // fails the caller gets null, and the getters that use this still return S_OK.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out != nullptr) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

// An unset variable and an empty one both give nullopt, because the API returns 0 for each. On
// success n leaves out the terminator, so it stays below the buffer size; n at or above the size
// means the value did not fit.
std::optional<std::wstring> environment_variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return std::nullopt;
  value.resize(n);
  return value;
}

// Appends one JSON line to the log. The variable is read once, at the first call, so changing it
// later has no effect; without it nothing is logged.
void log(Json line) {
  static const std::optional<std::wstring> file = environment_variable(L"KESTROVA_WEBVIEW2_STANDIN_LOG");
  if (!file) return;
  const std::string text = line.dump() + "\n";
  // The file is opened and closed for each line, so a test can read what has been written so far
  // while the window still runs. Append access puts each write at the end of whatever is already
  // there, including lines from an earlier run.
  HANDLE out = ::CreateFileW(file->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(out);
}

// Leaves a trace in the log before refusing, so a window that starts to use a method this runtime
// lacks shows up by that method's name.
HRESULT not_implemented(const char* method) {
  log({{"event", "not-implemented"}, {"method", method}});
  return E_NOTIMPL;
}

// The one answer for anything used after its end: the web view and controller give it once closed,
// and an environment gives it once its browser process has gone.
constexpr HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// --- COM plumbing ----------------------------------------------------------------

template <typename T>
using Ref = shell::win::ComRef<T>;

// Builds one of the objects below and hands its first reference to the Ref. Fresh objects go
// through adopt, while pointers that came from the window or from another Ref go through share;
// mixing the two would upset the reference count.
template <typename T, typename... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// Interface is the base class whose methods the object implements; kIid and Also are the interface
// ids passed on to ComObject. Settings needs several, because its interface extends two older
// ones.
template <typename Interface, const IID& kIid, const IID&... Also>
using Unknown = shell::win::ComObject<Interface, kIid, Also...>;

// Overrides a method so that it logs its own name and returns E_NOTIMPL. The arguments after the
// name are the bare parameter types, and none at all for a method without parameters, as in
// NOT_IMPLEMENTED(GoBack).
#define NOT_IMPLEMENTED(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return not_implemented(#name); }

// The handlers of one event.
template <typename Handler>
class Handlers {
 public:
  // Holds a reference to the handler until it is removed and hands out a token to remove it by.
  // Tokens count up from 1 and are not used again, so a stale token cannot remove a handler added
  // later.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    token->value = ++next_;
    list_.emplace_back(token->value, Ref<Handler>::share(handler));
    return S_OK;
  }
  // An unknown token, or one removed before, is not an error: nothing matches and the answer is
  // still S_OK.
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <typename... Args>
  void raise(Args... args) {
    // The copy also holds its own references, so a handler that removes itself stays alive until
    // its call returns. One removed during the event may still be called this time; one added
    // waits for the next event.
    const auto copy = list_;  // a handler may add or remove handlers
    for (const auto& entry : copy) entry.second->Invoke(args...);
  }
  bool empty() const { return list_.empty(); }

 private:
  std::int64_t next_ = 0;
  std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

// --- Headers, requests, responses ----------------------------------------------

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

// Walks over its own copy of the headers, so a header appended after the iterator was made does
// not appear in it. It starts on the first header, without a MoveNext before it.
class HeaderIterator final : public Unknown<ICoreWebView2HttpHeadersCollectionIterator, IID_ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit HeaderIterator(HeaderList headers) : headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    // Past the last header, or with an empty list, there is nothing to return, and the two outputs
    // are left untouched.
    if (at_ >= headers_.size()) return E_INVALIDARG;
    *name = task_text(headers_[at_].first);
    *value = task_text(headers_[at_].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
    // The position stops one past the end. With two headers the first call moves to 1 and reports
    // TRUE, the second moves to 2 and reports FALSE, and further calls change nothing.
    if (at_ < headers_.size()) ++at_;
    *has = at_ < headers_.size();
    return S_OK;
  }

 private:
  HeaderList headers_;
  std::size_t at_ = 0;
};

// Compares without regard to case, as HTTP header names require: "content-type" finds
// "Content-Type".
bool same_name(const std::wstring& a, const std::wstring& b) { return ::lstrcmpiW(a.c_str(), b.c_str()) == 0; }

// Keeps the headers in the order they were given, duplicates included. The list is public because
// Response fills it directly from its header text and reads it again to describe itself.
class ResponseHeaders final : public Unknown<ICoreWebView2HttpResponseHeaders, IID_ICoreWebView2HttpResponseHeaders> {
 public:
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    // Adds without looking for the same name, so a repeated header stays as two entries; GetHeader
    // then returns the earlier one.
    list.emplace_back(name, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
    *value = FALSE;
    for (const auto& [n, v] : list) *value |= same_name(n, name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    for (const auto& [n, v] : list) {
      if (same_name(n, name)) {
        *value = task_text(v);
        return S_OK;
      }
    }
    // When no name matches, the output is not written, so a caller has to check the result before
    // using the text.
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  NOT_IMPLEMENTED(GetHeaders, LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**)
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) override {
    return make<HeaderIterator>(list).copy_to(value);
  }
  HeaderList list;
};

// The requests this runtime raises carry no headers: Contains answers FALSE for any name and the
// iterator is empty from the start. Reading a header by name is refused and logged.
class RequestHeaders final : public Unknown<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
 public:
  NOT_IMPLEMENTED(GetHeader, LPCWSTR, LPWSTR*)
  NOT_IMPLEMENTED(GetHeaders, LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**)
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  NOT_IMPLEMENTED(SetHeader, LPCWSTR, LPCWSTR)
  NOT_IMPLEMENTED(RemoveHeader, LPCWSTR)
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** value) override {
    return make<HeaderIterator>(HeaderList{}).copy_to(value);
  }
};

// A request is always a GET without a body, so get_Content succeeds with a null stream. The
// address is handed out as the script or the window wrote it, with no normalising.
class Request final : public Unknown<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_text(uri_);
    return S_OK;
  }
  NOT_IMPLEMENTED(put_Uri, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    *method = task_text(L"GET");
    return S_OK;
  }
  NOT_IMPLEMENTED(put_Method, LPCWSTR)
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = nullptr;
    return S_OK;
  }
  NOT_IMPLEMENTED(put_Content, IStream*)
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return make<RequestHeaders>().copy_to(headers);
  }

 private:
  std::wstring uri_;
};

// The response the window builds through Environment::CreateWebResourceResponse. It keeps a
// reference to the body stream and splits the header text at once, so that View::request can later
// log exactly what the page would have got.
class Response final : public Unknown<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, LPCWSTR reason, LPCWSTR headers)
      : content_(Ref<IStream>::share(content)), status_(status), reason_(reason != nullptr ? reason : L"") {
    headers_ = make<ResponseHeaders>();
    // "Name: value" lines separated by CR LF, as the window writes them.
    std::wstring all = headers != nullptr ? headers : L"";
    // For "Content-Type: text/html" followed by CR LF, end is 23, the colon is at 12 and the value
    // begins at 14, after the space; the next line then starts at 25. A last line without CR LF
    // ends at the end of the text, and start then lies beyond it, which ends the loop.
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find(L"\r\n", start);
      if (end == std::wstring::npos) end = all.size();
      const std::wstring line = all.substr(start, end - start);
      const std::size_t colon = line.find(L':');
      if (colon != std::wstring::npos) {
        std::size_t value = colon + 1;
        while (value < line.size() && line[value] == L' ') ++value;
        headers_->list.emplace_back(line.substr(0, colon), line.substr(value));
      } else if (!line.empty()) {
        // A line without a colon is kept under a marker value, so a badly formed header shows in
        // the log instead of vanishing. Blank lines, such as one from a trailing CR LF pair, are
        // skipped.
        headers_->list.emplace_back(line, L"<no colon>");
      }
      start = end + 2;
    }
  }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return content_.copy_to(content); }
  NOT_IMPLEMENTED(put_Content, IStream*)
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    // Hands out the same header object each time, so a header the window appends after creating
    // the response also reaches the log.
    return Ref<ICoreWebView2HttpResponseHeaders>::share(headers_.get()).copy_to(headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    *status = status_;
    return S_OK;
  }
  NOT_IMPLEMENTED(put_StatusCode, int)
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    *reason = task_text(reason_);
    return S_OK;
  }
  NOT_IMPLEMENTED(put_ReasonPhrase, LPCWSTR)

  // What the page would receive.
  Json describe() const {
    // The headers become a JSON object, so a name repeated in the same spelling shows its last
    // value only.
    Json headers = Json::object();
    for (const auto& [name, value] : headers_->list) headers[utf8(name.c_str())] = utf8(value.c_str());
    std::uint64_t bytes = 0;
    if (content_) {
      char buffer[4096];
      ULONG n = 0;
      LARGE_INTEGER zero{};
      // Rewinds first, since the window may hand over the stream at any position and an earlier
      // describe leaves it at the end. The body is then counted in pieces: 5000 bytes come as 4096
      // and 904, and a read of 0 bytes or a failure ends the count. Without a stream bodyBytes is
      // 0.
      content_->Seek(zero, STREAM_SEEK_SET, nullptr);
      while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &n)) && n > 0) bytes += n;
    }
    return {{"status", status_}, {"reason", utf8(reason_.c_str())}, {"headers", headers}, {"bodyBytes", bytes}};
  }

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  Ref<ResponseHeaders> headers_;
};

// --- Event arguments -------------------------------------------------------------

class ResourceRequestedArgs final : public Unknown<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  // Carries one request to the window's handlers and their answer back. View::request raises the
  // event with it and reads response() once the handlers have returned, so an answer has to be put
  // before then; deferrals are refused.
  ResourceRequestedArgs(std::wstring uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(make<Request>(std::move(uri))), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return Ref<ICoreWebView2WebResourceRequest>::share(request_.get()).copy_to(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return response_.copy_to(response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // A later call replaces the earlier response, so with several handlers the last one to answer
    // decides.
    response_ = Ref<ICoreWebView2WebResourceResponse>::share(response);
    return S_OK;
  }
  NOT_IMPLEMENTED(GetDeferral, ICoreWebView2Deferral**)
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = context_;
    return S_OK;
  }
  const Ref<ICoreWebView2WebResourceResponse>& response() const { return response_; }

 private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
  Ref<ICoreWebView2WebResourceResponse> response_;
};

// Tells the window where a navigation wants to go and takes its veto. View::navigate looks at
// cancelled() right after the handlers return, so a veto has to be given inside the handler.
class NavigationStartingArgs final : public Unknown<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool by_page, UINT64 id) : uri_(std::move(uri)), by_page_(by_page), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_text(uri_);
    return S_OK;
  }
  // A navigation from the page counts as started by the user; one from Navigate or Reload does
  // not.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = by_page_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    return make<RequestHeaders>().copy_to(headers);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_ != FALSE; }

 private:
  std::wstring uri_;
  BOOL by_page_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

// Sent between the start and the completion of a navigation that was not cancelled, with the same
// id, so that a handler can match the three events. It never reports an error page, even when the
// document was not served.
class ContentLoadingArgs final : public Unknown<ICoreWebView2ContentLoadingEventArgs, IID_ICoreWebView2ContentLoadingEventArgs> {
 public:
  explicit ContentLoadingArgs(UINT64 id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  UINT64 id_;
};

// The result of a navigation. Success and the error status are stored as given, and one is not
// derived from the other.
class NavigationCompletedArgs final : public Unknown<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = success_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  BOOL success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

// The page's attempt to open a window. The handlers' answers are kept for the log; no second
// window comes of it.
class NewWindowArgs final : public Unknown<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
    // Notes only that a web view was offered and keeps no reference to it; get_NewWindow therefore
    // goes on returning null.
    new_window_ = window != nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
    *window = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  NOT_IMPLEMENTED(GetDeferral, ICoreWebView2Deferral**)
  NOT_IMPLEMENTED(get_WindowFeatures, ICoreWebView2WindowFeatures**)
  bool handled() const { return handled_ != FALSE; }
  bool new_window() const { return new_window_; }

 private:
  std::wstring uri_;
  BOOL handled_ = FALSE;
  bool new_window_ = false;
};

// A permission request whose state begins as the default, so a handler that never calls put_State
// can be told apart in the log from one that allows or denies.
class PermissionArgs final : public Unknown<ICoreWebView2PermissionRequestedEventArgs, IID_ICoreWebView2PermissionRequestedEventArgs> {
 public:
  PermissionArgs(std::wstring uri, COREWEBVIEW2_PERMISSION_KIND kind) : uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = task_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state) override {
    *state = state_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE state) override {
    state_ = state;
    return S_OK;
  }
  NOT_IMPLEMENTED(GetDeferral, ICoreWebView2Deferral**)
  COREWEBVIEW2_PERMISSION_STATE state() const { return state_; }

 private:
  std::wstring uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
  COREWEBVIEW2_PERMISSION_STATE state_ = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

// Delivers the message text exactly as the script step gave it. It is not checked for being JSON,
// so a script can also send the window malformed messages.
class MessageArgs final : public Unknown<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring json) : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = task_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = task_text(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    // Parsed with exceptions off, so bad JSON becomes a discarded value, which is not a string
    // either. The message "hi", written with its quotes, comes out as hi without them; a message
    // such as {"a":1} gives null and E_INVALIDARG.
    const Json parsed = Json::parse(utf8(json_.c_str()), nullptr, false);
    if (!parsed.is_string()) {
      *text = nullptr;
      return E_INVALIDARG;
    }
    *text = task_text(wide(parsed.get<std::string>()));
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring json_;
};

// Reports the kind of failure and nothing more. What else a failure does, such as closing the web
// view, is done by the "fail" step before the event is raised.
class ProcessFailedArgs final : public Unknown<ICoreWebView2ProcessFailedEventArgs, IID_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// --- Settings ----------------------------------------------------------------------

#define SETTING(name)                                             \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override {    \
    *value = values[#name];                                       \
    return S_OK;                                                  \
  }                                                               \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {     \
    values[#name] = value != FALSE;                               \
    return S_OK;                                                  \
  }

// One map holds the switches, which lets View::settings_values log them all by name at each
// Navigate; a test can see there what the window had turned off before loading its page. The
// newest of the three interfaces extends the other two, so one object serves for all their ids.
class Settings final : public Unknown<ICoreWebView2Settings3, IID_ICoreWebView2Settings3, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings> {
 public:
  // The runtime's defaults: everything on.
  std::map<std::string, bool> values{
      {"IsScriptEnabled", true},          {"IsWebMessageEnabled", true},
      {"AreDefaultScriptDialogsEnabled", true}, {"IsStatusBarEnabled", true},
      {"AreDevToolsEnabled", true},       {"AreDefaultContextMenusEnabled", true},
      {"AreHostObjectsAllowed", true},    {"IsZoomControlEnabled", true},
      {"IsBuiltInErrorPageEnabled", true}, {"AreBrowserAcceleratorKeysEnabled", true}};
  // Each name used here needs its entry in the map above. The getter reads through operator[],
  // which would add a missing name as false and so report the setting as off from the start.
  SETTING(IsScriptEnabled)
  SETTING(IsWebMessageEnabled)
  SETTING(AreDefaultScriptDialogsEnabled)
  SETTING(IsStatusBarEnabled)
  SETTING(AreDevToolsEnabled)
  SETTING(AreDefaultContextMenusEnabled)
  SETTING(AreHostObjectsAllowed)
  SETTING(IsZoomControlEnabled)
  SETTING(IsBuiltInErrorPageEnabled)
  NOT_IMPLEMENTED(get_UserAgent, LPWSTR*)
  NOT_IMPLEMENTED(put_UserAgent, LPCWSTR)
  SETTING(AreBrowserAcceleratorKeysEnabled)
};

// --- The runtime's objects -----------------------------------------------------------

class View;
class Controller;
class Environment;

// The runtime's state in this process: one per process, used on the window's
// thread only.
class Runtime {
 public:
  // On the thread that first asks for an environment (the window's).
  void start();
  // Runs `work` later on this thread, after what was posted before.
  void post(std::function<void()> work);

  // Counts attempts, failed ones included, and gives the numbers in the log: if the first creation
  // fails and the second works, the environment that results is number 2.
  int environments = 0;
  // Runs on across all environments. A controller and its web view share the number.
  int controllers = 0;
  // Creations still due to fail. Each attempt takes one off, and the "environment-fails" step sets
  // it anew.
  int fail_next_environments = 0;
  // Whether those failures come from the call itself or through the completion handler.
  bool fail_synchronously = false;
  // The window given for the newest controller, null until there is one. The steps that deal with
  // the window itself go from here up to its top-level window.
  HWND parent = nullptr;
  Ref<View> view;  // the newest web view
  // Belongs to the view above: both are replaced together when a controller is created, and later
  // steps act on the new pair.
  Ref<Controller> controller;
  // Holds every environment successfully made until the process ends, so that a browser exit can
  // mark them all as gone.
  std::vector<Ref<Environment>> made_environments;

  // Counted for the waiting steps.
  int pages_loaded = 0;
  // Loads already used up by "wait-page". Counting them apart from the loads lets a page that
  // finished before the script reached its wait still satisfy it.
  int pages_waited = 0;
  // Never cleared, so waiting for an id that has already been answered passes at once. JSON text
  // keeps the number 7 (7) apart from the string "7", which a script has to write with its quotes.
  std::set<std::string> replies;  // ids (as JSON text) of the replies posted

 private:
  static LRESULT CALLBACK pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void run_next_task();
  void advance();
  // Runs one step; false when it waits.
  bool run_step(const std::string& line);
  bool find_dialog(int button);
  void log_window();

  // Null until start() has run, which is also how start() knows not to run again.
  HWND pump_ = nullptr;
  // The work itself waits here; the message posted to the pump window is only the signal to run
  // the next piece.
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> steps_;
  // The step to run next, or the one being waited on. It moves on only once that step is done.
  std::size_t next_step_ = 0;
  // Set while a step is on the stack. A handler called by the step may run its own message loop,
  // and an advance() reached from there must not run the same step a second time.
  bool stepping_ = false;
};

Runtime& runtime() {
  static Runtime* one = new Runtime;  // never destroyed: the window may call it until the process ends
  return *one;
}

// WM_APP and above is the range Windows leaves to applications, so this cannot collide with a
// system message.
constexpr UINT kTask = WM_APP + 1;
constexpr UINT_PTR kRecheckTimer = 1;

// Creates controllers and responses. Its number labels the log lines of the web views made from
// it, so a test can tell which environment a view belongs to after the window has made a new one.
class Environment final : public Unknown<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  explicit Environment(int number) : number(number) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    if (response == nullptr) return E_POINTER;
    // The object is always this DLL's own Response, which View::request relies on when it casts
    // the interface pointer back.
    return Ref<ICoreWebView2WebResourceResponse>::adopt(new Response(content, status, reason, headers))
        .copy_to(response);
  }
  // Gives the same version as GetAvailableCoreWebView2BrowserVersionString at the end, so the two
  // answers agree; change them together.
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    *version = task_text(L"100.0.0.0");
    return S_OK;
  }
  NOT_IMPLEMENTED(add_NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                  EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_NewBrowserVersionAvailable, EventRegistrationToken)

  const int number;
  // Set by the step "fail browser-exited" and never reset. From then on this environment refuses
  // new controllers, and the window has to create another environment.
  bool browser_gone = false;
};

// Tells whether the pattern covers the whole text, not just a part of it. Other characters have to
// be equal, case included. It needs no recursion, since going back to the latest star is enough.
bool matches(const std::wstring& pattern, const std::wstring& text) {
  // '*' stands for any run of characters, as in WebView2's filters.
  std::size_t p = 0, t = 0, star = std::wstring::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      // Remembers the star and first lets it stand for nothing. A later star overwrites an earlier
      // one, whose part has been matched by then.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring::npos) {
      // A mismatch lets the star take one more character and tries again from there. For "a*c" on
      // "acbc" the star first takes nothing and c matches at 1, but text is left over; it then
      // takes "c" and "cb", and the last c completes the match.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  // The text is used up here and trailing stars are skipped, so anything left in the pattern means
  // it asked for more: "ab" does not match "a".
  return p == pattern.size();
}

// The steps raise requests either for the document or, with "request", for a script, so two names
// are enough to tell them apart in the log.
const char* context_name(COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  return context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT ? "document" : "other";
}

// The web view and the page in it. The window's calls arrive through the interface methods, which
// log them and post the work; the script's steps call the methods above those, which raise the
// events at once and log how the window answered. Both sides share the address, the filters, the
// settings and the closed flag.
class View final : public Unknown<ICoreWebView2, IID_ICoreWebView2> {
 public:
  View(int environment, int number) : environment_(environment), number_(number) {}

  // Set by Controller::Close or by a browser exit, and never taken back. Calls from the window
  // then fail with kClosed.
  bool closed = false;

  // A page or the window navigates; what the window decided is logged.
  void navigate(const std::wstring& uri, bool by_page) {
    // The navigation was posted by Navigate or Reload, and the view may have been closed before
    // its turn came; nothing is raised or logged then.
    if (closed) return;
    const UINT64 id = ++navigations_;
    auto starting = make<NavigationStartingArgs>(uri, by_page, id);
    // The handlers answer through the arguments object, so it is read only after raise has
    // returned.
    navigation_starting_.raise(this, starting.get());
    log({{"event", "navigation"}, {"uri", utf8(uri.c_str())}, {"byPage", by_page},
         {"cancelled", starting->cancelled()}, {"environment", environment_}, {"view", number_}});
    // A cancelled navigation still completes, without success, but the address stays as it was,
    // nothing is requested, and the load is not counted for "wait-page".
    if (starting->cancelled()) {
      auto done = make<NavigationCompletedArgs>(false, COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED, id);
      navigation_completed_.raise(this, done.get());
      return;
    }
    // Set before the request, so a handler that asks for the source while answering sees the new
    // address. Later messages and permission requests come from it too, and Reload goes back to
    // it.
    source_ = uri;
    // The document counts as served only when a handler answered with status 200. With no matching
    // filter, no answer or another status, the completion reports failure.
    const bool served = request(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
    auto loading = make<ContentLoadingArgs>(id);
    content_loading_.raise(this, loading.get());
    // The error status is the unknown one for success and failure alike; a handler has to go by
    // get_IsSuccess.
    auto done = make<NavigationCompletedArgs>(served, COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, id);
    navigation_completed_.raise(this, done.get());
    // Counts loads the window asked for, served or not, after the completion handlers have run. A
    // navigation by the page is left out, so that it cannot satisfy a "wait-page" meant for the
    // window.
    if (!by_page) ++runtime().pages_loaded;
  }

  // The page asks for `uri`; true when the window answered 200.
  bool request(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    // The line is built up along the way and written at the end, after the handlers' own lines.
    // Without "response" no filter matched and the window was not asked; a null "response" means
    // it was asked and gave none.
    Json line{{"event", "resource"}, {"uri", utf8(uri.c_str())}, {"context", context_name(context)}};
    bool filtered = false;
    for (const auto& [pattern, filter_context] : filters_) {
      // A filter has to fit both address and context, and one match among them is enough. The
      // event is raised once, however many filters match.
      filtered |= matches(pattern, uri) &&
                  (filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context);
    }
    line["filtered"] = filtered;
    bool ok = false;
    if (filtered) {
      auto args = make<ResourceRequestedArgs>(uri, context);
      resource_requested_.raise(this, args.get());
      if (args->response()) {
        // Only the stand-in's own responses can be put there.
        auto* response = static_cast<Response*>(args->response().get());
        // Describing the response reads its body through, as a page would, so the logged size is
        // what the stream really delivers.
        line["response"] = response->describe();
        ok = line["response"]["status"] == 200;
      } else {
        line["response"] = nullptr;
      }
    }
    log(line);
    return ok;
  }

  void new_window(const std::wstring& uri) {
    auto args = make<NewWindowArgs>(uri);
    new_window_requested_.raise(this, args.get());
    log({{"event", "new-window"}, {"uri", utf8(uri.c_str())}, {"handled", args->handled()},
         {"newWindow", args->new_window()}});
  }

  // The request comes from the address last loaded. The name is the step's own word and is used
  // for the log only.
  void permission(const std::string& name, COREWEBVIEW2_PERMISSION_KIND kind) {
    auto args = make<PermissionArgs>(source_, kind);
    permission_requested_.raise(this, args.get());
    const char* state = args->state() == COREWEBVIEW2_PERMISSION_STATE_ALLOW  ? "allow"
                        : args->state() == COREWEBVIEW2_PERMISSION_STATE_DENY ? "deny"
                                                                              : "default";
    log({{"event", "permission"}, {"kind", name}, {"state", state}});
  }

  // Without a source the message comes from the current page. With one it seems to come from
  // another document, which lets a script test how the window treats senders other than its own
  // page.
  void message(const std::optional<std::wstring>& source, const std::string& json) {
    auto args = make<MessageArgs>(source.value_or(source_), wide(json));
    message_received_.raise(this, args.get());
  }

  void process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto args = make<ProcessFailedArgs>(kind);
    process_failed_.raise(this, args.get());
  }

  Json settings_values() const {
    Json out = Json::object();
    for (const auto& [name, value] : settings_->values) out[name] = value;
    return out;
  }

  // --- ICoreWebView2 ---
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    // Every call returns the same object, so changes made through one pointer are seen through the
    // others and in the log.
    return Ref<ICoreWebView2Settings>::share(settings_.get()).copy_to(settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    *uri = task_text(source_);
    return S_OK;
  }
  // The call is logged before the closed check, so a test can also see the window using a view it
  // has closed.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    log({{"event", "navigate"}, {"uri", utf8(uri)}, {"closed", closed}, {"environment", environment_},
         {"view", number_}, {"settings", settings_values()}});
    if (closed) return kClosed;
    // The task holds the view alive until it runs, and copies the address because the caller's
    // text need not outlive this call. Posting means the events come after Navigate has returned.
    Ref<View> self = Ref<View>::share(this);
    runtime().post([self, target = std::wstring(uri)] { self->navigate(target, false); });
    return S_OK;
  }
  NOT_IMPLEMENTED(NavigateToString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return navigation_starting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    return navigation_starting_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return content_loading_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override {
    return content_loading_.remove(token);
  }
  NOT_IMPLEMENTED(add_SourceChanged, ICoreWebView2SourceChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_SourceChanged, EventRegistrationToken)
  NOT_IMPLEMENTED(add_HistoryChanged, ICoreWebView2HistoryChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_HistoryChanged, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return navigation_completed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return navigation_completed_.remove(token);
  }
  NOT_IMPLEMENTED(add_FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_FrameNavigationStarting, EventRegistrationToken)
  NOT_IMPLEMENTED(add_FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_FrameNavigationCompleted, EventRegistrationToken)
  NOT_IMPLEMENTED(add_ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_ScriptDialogOpening, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return permission_requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return permission_requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return process_failed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return process_failed_.remove(token);
  }
  NOT_IMPLEMENTED(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
                  ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  NOT_IMPLEMENTED(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  NOT_IMPLEMENTED(ExecuteScript, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*)
  NOT_IMPLEMENTED(CapturePreview, COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                  ICoreWebView2CapturePreviewCompletedHandler*)
  HRESULT STDMETHODCALLTYPE Reload() override {
    log({{"event", "reload"}, {"closed", closed}, {"environment", environment_}, {"view", number_}});
    if (closed) return kClosed;
    Ref<View> self = Ref<View>::share(this);
    // The address is taken now, so another navigation that runs before this task does not change
    // what is reloaded.
    runtime().post([self, target = source_] { self->navigate(target, false); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    const std::string text = utf8(json);
    const Json parsed = Json::parse(text, nullptr, false);
    // Text that does not parse is logged as a plain string with "valid" false, so a bad message
    // from the window shows in the log as it was sent.
    log({{"event", "posted"}, {"json", parsed.is_discarded() ? Json(text) : parsed}, {"valid", !parsed.is_discarded()},
         {"closed", closed}, {"environment", environment_}, {"view", number_}});
    if (closed) return kClosed;
    // Releases a "wait-reply" step: {"kind":"reply","id":7} stores 7, which "wait-reply 7" then
    // finds. On a closed view the code above has already returned, so a reply sent too late does
    // not count.
    if (parsed.is_object() && parsed.value("kind", "") == "reply" && parsed.contains("id")) {
      runtime().replies.insert(parsed["id"].dump());
    }
    return S_OK;
  }
  NOT_IMPLEMENTED(PostWebMessageAsString, LPCWSTR)
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return message_received_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return message_received_.remove(token);
  }
  NOT_IMPLEMENTED(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*)
  NOT_IMPLEMENTED(get_BrowserProcessId, UINT32*)
  NOT_IMPLEMENTED(get_CanGoBack, BOOL*)
  NOT_IMPLEMENTED(get_CanGoForward, BOOL*)
  NOT_IMPLEMENTED(GoBack)
  NOT_IMPLEMENTED(GoForward)
  NOT_IMPLEMENTED(GetDevToolsProtocolEventReceiver, LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**)
  NOT_IMPLEMENTED(Stop)
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return new_window_requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return new_window_requested_.remove(token);
  }
  NOT_IMPLEMENTED(add_DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_DocumentTitleChanged, EventRegistrationToken)
  NOT_IMPLEMENTED(get_DocumentTitle, LPWSTR*)
  NOT_IMPLEMENTED(AddHostObjectToScript, LPCWSTR, VARIANT*)
  NOT_IMPLEMENTED(RemoveHostObjectFromScript, LPCWSTR)
  NOT_IMPLEMENTED(OpenDevToolsWindow)
  NOT_IMPLEMENTED(add_ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler*,
                  EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_ContainsFullScreenElementChanged, EventRegistrationToken)
  NOT_IMPLEMENTED(get_ContainsFullScreenElement, BOOL*)
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return resource_requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return resource_requested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    log({{"event", "resource-filter"}, {"uri", utf8(uri)}, {"all", context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL}});
    // Filters add up and stay for the life of the view, as removing one is refused. A new view
    // starts without any, so the window has to add them again.
    filters_.emplace_back(uri, context);
    return S_OK;
  }
  NOT_IMPLEMENTED(RemoveWebResourceRequestedFilter, const LPCWSTR, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT)
  NOT_IMPLEMENTED(add_WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_WindowCloseRequested, EventRegistrationToken)

 private:
  int environment_;
  int number_;
  // Belongs to this view alone, so a view made after a failure starts from the defaults again.
  Ref<Settings> settings_ = make<Settings>();
  std::wstring source_ = L"about:blank";
  // Numbers the navigations of this view from 1. A cancelled one uses up a number as well.
  UINT64 navigations_ = 0;
  std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> message_received_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
};

// Holds the view's place and visibility, which the step "window" logs, and ends the view's life.
// Nothing is drawn, so the values are just kept as the window set them.
class Controller final : public Unknown<ICoreWebView2Controller, IID_ICoreWebView2Controller> {
 public:
  Controller(int number, HWND parent, Ref<View> view) : number(number), parent_(parent), view_(std::move(view)) {}

  const int number;
  bool closed = false;
  RECT bounds{};
  bool visible = false;

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    *value = visible;
    return S_OK;
  }
  // The value is stored even after closing, and the result then tells the window that it was too
  // late; put_Bounds does the same.
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value != FALSE;
    return closed ? kClosed : S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
    *value = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    return closed ? kClosed : S_OK;
  }
  NOT_IMPLEMENTED(get_ZoomFactor, double*)
  NOT_IMPLEMENTED(put_ZoomFactor, double)
  NOT_IMPLEMENTED(add_ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_ZoomFactorChanged, EventRegistrationToken)
  NOT_IMPLEMENTED(SetBoundsAndZoomFactor, RECT, double)
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return closed ? kClosed : S_OK; }
  NOT_IMPLEMENTED(add_MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_MoveFocusRequested, EventRegistrationToken)
  NOT_IMPLEMENTED(add_GotFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_GotFocus, EventRegistrationToken)
  NOT_IMPLEMENTED(add_LostFocus, ICoreWebView2FocusChangedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_LostFocus, EventRegistrationToken)
  NOT_IMPLEMENTED(add_AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler*, EventRegistrationToken*)
  NOT_IMPLEMENTED(remove_AcceleratorKeyPressed, EventRegistrationToken)
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    *parent = parent_;
    return S_OK;
  }
  NOT_IMPLEMENTED(put_ParentWindow, HWND)
  NOT_IMPLEMENTED(NotifyParentWindowPositionChanged)
  HRESULT STDMETHODCALLTYPE Close() override {
    // Logged before the check, so a second Close shows with "wasClosed" true.
    log({{"event", "controller-close"}, {"controller", number}, {"wasClosed", closed}});
    if (closed) return kClosed;
    closed = true;
    // Closing has to reach the view too: the window may still hold a pointer to it, and
    // navigations may still be queued for it.
    view_->closed = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    if (closed) return kClosed;
    return Ref<ICoreWebView2>::share(view_.get()).copy_to(view);
  }

 private:
  HWND parent_;
  Ref<View> view_;
};

HRESULT STDMETHODCALLTYPE Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  log({{"event", "create-controller"}, {"environment", number}, {"browserGone", browser_gone}});
  // Refused in the call itself, so the handler is never called. A missing environment process is
  // thus seen at once, not in a completion.
  if (browser_gone) return kClosed;
  // These two references keep the environment and the handler alive until the task runs, even if
  // the window lets go of both meanwhile.
  Ref<Environment> self = Ref<Environment>::share(this);
  auto done = Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>::share(handler);
  runtime().post([self, done, parent] {
    Runtime& rt = runtime();
    const int number = ++rt.controllers;
    auto view = make<View>(self->number, number);
    auto controller = make<Controller>(number, parent, view);
    // The new pair is in place before the handler runs, so whatever follows from the handler
    // already finds it. Later steps then act on this view, even if the window still holds an older
    // one.
    rt.view = view;
    rt.controller = controller;
    rt.parent = parent;
    log({{"event", "controller"}, {"environment", self->number}, {"controller", number}});
    done->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

// --- The script ------------------------------------------------------------------------

std::vector<std::string> words(const std::string& line, std::size_t count) {
  // The first `count` - 1 words, then the rest of the line as one.
  std::vector<std::string> out;
  // With a count of 2, "fail render-exited 3" splits into "fail" and "render-exited 3", and
  // splitting that rest again gives the kind and the number. JSON with spaces in it stays whole as
  // the last piece.
  std::size_t at = 0;
  while (out.size() + 1 < count) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t end = line.find(' ', at);
    out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    // Fewer words than asked for give a shorter list. For a count of 2 it still holds at least one
    // entry, empty for empty text, so callers may read the first without a check but must test the
    // size before the second.
    if (end == std::string::npos) return out;
    at = end + 1;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  if (at < line.size()) out.push_back(line.substr(at));
  return out;
}

// The names a script may use. An unlisted one gives nullopt, which the step reports as a script
// error instead of asking for some other permission.
std::optional<COREWEBVIEW2_PERMISSION_KIND> permission_kind(const std::string& name) {
  static const std::map<std::string, COREWEBVIEW2_PERMISSION_KIND> kinds{
      {"microphone", COREWEBVIEW2_PERMISSION_KIND_MICROPHONE},
      {"camera", COREWEBVIEW2_PERMISSION_KIND_CAMERA},
      {"geolocation", COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION},
      {"notifications", COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS},
      {"other-sensors", COREWEBVIEW2_PERMISSION_KIND_OTHER_SENSORS},
      {"clipboard-read", COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ},
      {"multiple-automatic-downloads", COREWEBVIEW2_PERMISSION_KIND_MULTIPLE_AUTOMATIC_DOWNLOADS},
      {"file-read-write", COREWEBVIEW2_PERMISSION_KIND_FILE_READ_WRITE},
      {"autoplay", COREWEBVIEW2_PERMISSION_KIND_AUTOPLAY},
      {"local-fonts", COREWEBVIEW2_PERMISSION_KIND_LOCAL_FONTS},
      {"window-management", COREWEBVIEW2_PERMISSION_KIND_WINDOW_MANAGEMENT},
      {"unknown", COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION}};
  auto it = kinds.find(name);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Nullopt for an unknown name. Of these kinds only the browser's exit also closes the view; the
// others just raise the event.
std::optional<COREWEBVIEW2_PROCESS_FAILED_KIND> failure_kind(const std::string& name) {
  if (name == "browser-exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
  if (name == "render-exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
  if (name == "render-unresponsive") return COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
  if (name == "gpu-exited") return COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED;
  return std::nullopt;
}

// The four edges in the order left, top, right, bottom, not a width and height.
Json rect_json(const RECT& r) { return Json::array({r.left, r.top, r.right, r.bottom}); }

void Runtime::start() {
  // Called for every environment the window asks for; the work below is done for the first one, on
  // the thread that asks.
  if (pump_ != nullptr) return;
  WNDCLASSEXW pump_class{};
  pump_class.cbSize = sizeof pump_class;
  pump_class.lpfnWndProc = &Runtime::pump_procedure;
  pump_class.hInstance = ::GetModuleHandleW(nullptr);
  pump_class.lpszClassName = L"Kestrova.WebView2StandIn";
  ::RegisterClassExW(&pump_class);
  // A message-only window: it is never shown and gets its messages from the thread's ordinary
  // message loop, including the loop of an open message box. That lets steps go on while a dialog
  // is up.
  pump_ = ::CreateWindowExW(0, pump_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            pump_class.hInstance, nullptr);
  log({{"event", "runtime"}, {"marker", kMarker}, {"pump", pump_ != nullptr}});
  const auto file = environment_variable(L"KESTROVA_WEBVIEW2_STANDIN_SCRIPT");
  if (!file) {
    log({{"event", "script-error"}, {"text", "KESTROVA_WEBVIEW2_STANDIN_SCRIPT is not set"}});
    // Without a script the runtime still works, since the pump window exists and posted tasks run;
    // there are just no steps. An unreadable file ends up the same way, with an empty list.
    return;
  }
  HANDLE in = ::CreateFileW(file->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::string text;
  if (in != INVALID_HANDLE_VALUE) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
    ::CloseHandle(in);
  } else {
    log({{"event", "script-error"}, {"text", "the script cannot be read"}});
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // getline cuts at the line feed, so a file with CR LF endings leaves a CR that would otherwise
    // become part of the step's last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    steps_.push_back(line);
  }
  // Leading settings of the runtime itself apply to the first environment.
  while (next_step_ < steps_.size() && steps_[next_step_].starts_with("environment-fails ")) {
    // Run here and not posted, because the caller decides whether its creation fails right after
    // start() returns; a posted step would come too late for the first environment.
    run_step(steps_[next_step_++]);
  }
  // Queued ahead of the first environment's completion, so the first step can run before there is
  // a web view. A script that acts on the page therefore has to begin with "wait-page".
  post([this] { advance(); });
}

void Runtime::post(std::function<void()> work) {
  // One message goes out for each task, and each message runs one task, so the two stay in step
  // and the tasks run in the order they were posted.
  tasks_.push_back(std::move(work));
  ::PostMessageW(pump_, kTask, 0, 0);
}

void Runtime::run_next_task() {
  if (tasks_.empty()) return;
  // Taken off the queue before it runs, because the work may post more tasks or run a message loop
  // that takes the next one.
  auto work = std::move(tasks_.front());
  tasks_.pop_front();
  work();
}

LRESULT CALLBACK Runtime::pump_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTask) {
    runtime().run_next_task();
    return 0;
  }
  // The timer is stopped first and so fires once; advance() sets it again if the step still has to
  // wait. Windows delivers timer messages when nothing else is queued, so posted tasks go first.
  if (message == WM_TIMER && wparam == kRecheckTimer) {
    ::KillTimer(window, kRecheckTimer);
    runtime().advance();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// One step per task, so that what the window posts in answer to a step runs
// before the next step.
void Runtime::advance() {
  if (stepping_ || next_step_ >= steps_.size()) return;
  stepping_ = true;
  // A waiting step is run again from its beginning at each check, so until it succeeds it must not
  // log or change anything.
  const bool done = run_step(steps_[next_step_]);
  stepping_ = false;
  if (!done) {
    ::SetTimer(pump_, kRecheckTimer, 20, nullptr);  // checked again when the thread is idle
    return;
  }
  ++next_step_;
  post([this] { advance(); });
}

bool Runtime::run_step(const std::string& line) {
  const auto w = words(line, 2);
  const std::string& verb = w[0];
  const std::string rest = w.size() > 1 ? w[1] : "";
  // Returns true, so a faulty step is logged and passed over; returning false would have it tried
  // again for ever.
  auto script_error = [&](const std::string& text) {
    log({{"event", "script-error"}, {"text", text + ": " + line}});
    return true;
  };
  // The waiting steps are left out because they run again every 20 milliseconds and would fill the
  // log. Each writes its own line once, when what it waits for has come.
  if (verb != "wait-page" && verb != "wait-reply" && verb != "press-dialog" && verb != "wait-dialog") log({{"event", "step"}, {"step", line}});
  if (verb == "environment-fails") {
    const auto a = words(rest, 2);
    if (a.size() != 2 || (a[1] != "sync" && a[1] != "async")) return script_error("environment-fails <count> sync|async");
    // Sets the count instead of adding to it, so "environment-fails 0 sync" calls off failures
    // that are still due.
    fail_next_environments = std::stoi(a[0]);
    fail_synchronously = a[1] == "sync";
    return true;
  }
  if (verb == "wait-page") {
    // With one page loaded and none waited for, 1 <= 0 is false and the step passes, using that
    // load up. The next "wait-page" sees 1 <= 1 and waits for a second load.
    if (pages_loaded <= pages_waited) return false;
    ++pages_waited;
    log({{"event", "page-loaded"}, {"count", pages_waited}});
    return true;
  }
  if (verb == "wait-reply") {
    if (!replies.contains(rest)) return false;
    log({{"event", "reply-seen"}, {"id", rest}});
    return true;
  }
  if (verb == "press-dialog") {
    if (rest != "ok" && rest != "cancel") return script_error("press-dialog ok|cancel");
    return find_dialog(rest == "ok" ? IDOK : IDCANCEL);
  }
  if (verb == "wait-dialog") return find_dialog(0);
  if (verb == "window") {
    log_window();
    return true;
  }
  if (verb == "close") {
    // Posted to the top-level window as a click on its close button would be, so closing starts
    // after this step has returned.
    if (parent != nullptr) ::PostMessageW(::GetAncestor(parent, GA_ROOT), WM_CLOSE, 0, 0);
    return true;
  }
  // The steps below act on the page. Before the first controller exists they are logged as errors
  // and skipped, not held back.
  if (!view) return script_error("no web view yet");
  if (verb == "request") {
    view->request(wide(rest), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT);
  } else if (verb == "navigate") {
    view->navigate(wide(rest), true);
  } else if (verb == "new-window") {
    view->new_window(wide(rest));
  } else if (verb == "permission") {
    const auto kind = permission_kind(rest);
    if (!kind) return script_error("unknown permission");
    view->permission(rest, *kind);
  } else if (verb == "message") {
    view->message(std::nullopt, rest);
  } else if (verb == "message-from") {
    const auto a = words(rest, 2);
    if (a.size() != 2) return script_error("message-from <uri> <json>");
    // The JSON is the rest of the line, so it may contain spaces; the address may not.
    view->message(wide(a[0]), a[1]);
  } else if (verb == "fail") {
    const auto a = words(rest, 2);
    const auto kind = failure_kind(a[0]);
    if (!kind) return script_error("unknown process failure");
    const int count = a.size() > 1 ? std::stoi(a[1]) : 1;
    // Held for the whole step, so all the reports go to the same view even if a handler brings
    // about a new one in between.
    Ref<View> failing = view;
    if (*kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      // The web view and its environment are closed for good.
      failing->closed = true;
      // Done before the event is raised, so a handler that tries to use the old objects already
      // gets kClosed.
      if (controller) controller->closed = true;
      for (const auto& environment : made_environments) environment->browser_gone = true;
    }
    // The reports follow each other without a return to the message loop, so the window gets the
    // second before anything it posted in answer to the first has run.
    for (int i = 0; i < count; ++i) failing->process_failed(*kind);
  } else {
    return script_error("unknown step");
  }
  return true;
}

// A dialog of the window's thread (a message box, the folder dialog): a
// visible window owned by the main window. Logs its title and texts, and
// presses `button` (0: none).
bool Runtime::find_dialog(int button) {
  // With no window yet there can be no dialog of it, so the step goes on waiting.
  if (parent == nullptr) return false;
  struct Search {
    HWND owner;
    HWND dialog = nullptr;
  } search{::GetAncestor(parent, GA_ROOT)};
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        // The owner tells the window's dialogs apart from the thread's other top-level windows,
        // and visibility leaves out one still being set up. The first match ends the search.
        if (::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == s->owner) {
          s->dialog = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  if (search.dialog == nullptr) return false;
  wchar_t title[512] = {};
  ::GetWindowTextW(search.dialog, title, 512);
  Json texts = Json::array();
  ::EnumChildWindows(
      search.dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(child, name, 64);
        // Message texts are shown in Static controls, so buttons and edit fields are left out. An
        // icon is a Static control as well, usually without text, and the check for empty text
        // drops it.
        if (::lstrcmpiW(name, L"Static") == 0) {
          wchar_t text[4096] = {};
          ::GetWindowTextW(child, text, 4096);
          if (text[0] != L'\0') reinterpret_cast<Json*>(data)->push_back(utf8(text));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  log({{"event", "dialog"}, {"title", utf8(title)}, {"texts", texts},
       {"pressed", button == IDOK ? "ok" : button == IDCANCEL ? "cancel" : "none"}});
  // Sends what a click on the button would send. It is posted, so the dialog handles it in its own
  // message loop after this step has returned; with 0 the dialog is left open for a later step.
  if (button != 0) ::PostMessageW(search.dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  return true;
}

void Runtime::log_window() {
  if (parent == nullptr) {
    log({{"event", "script-error"}, {"text", "no window yet"}});
    return;
  }
  // The parent may itself be a child window, so size, limits and visibility are taken from the
  // top-level window.
  HWND root = ::GetAncestor(parent, GA_ROOT);
  RECT outer{}, client{};
  ::GetWindowRect(root, &outer);
  ::GetClientRect(root, &client);
  MONITORINFO monitor{};
  // The call fails unless the size is filled in first.
  monitor.cbSize = sizeof monitor;
  ::GetMonitorInfoW(::MonitorFromWindow(root, MONITOR_DEFAULTTONEAREST), &monitor);
  // Sent zeroed, so "minTrack" shows what the window's own procedure fills in: the smallest size
  // it allows the user to drag it to.
  MINMAXINFO limits{};
  ::SendMessageW(root, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // "outer" and "work" are in screen coordinates, while "client" starts at 0,0. "bounds" is the
  // place the window last gave its web view, or null before there is a controller.
  log({{"event", "window"},
       {"outer", rect_json(outer)},
       {"client", rect_json(client)},
       {"work", rect_json(monitor.rcWork)},
       {"minTrack", Json::array({limits.ptMinTrackSize.x, limits.ptMinTrackSize.y})},
       {"bounds", controller ? rect_json(controller->bounds) : Json(nullptr)},
       {"viewVisible", controller && controller->visible},
       {"windowVisible", ::IsWindowVisible(root) != FALSE}});
}

}  // namespace

// --- The loader's exports ------------------------------------------------------------------

extern "C" HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime& rt = runtime();
  // Comes before the failure count is read, because it may run the script's leading
  // "environment-fails" steps.
  rt.start();
  if (handler == nullptr) return E_POINTER;
  const int number = ++rt.environments;
  const bool fails = rt.fail_next_environments > 0;
  // With "environment-fails 2 async", the first two calls take the count from 2 to 0 and fail in
  // their completion; the third makes environment number 3.
  if (fails) --rt.fail_next_environments;
  log({{"event", "environment"},
       {"environment", number},
       {"browserFolder", browser_folder != nullptr ? Json(utf8(browser_folder)) : Json(nullptr)},
       {"userDataFolder", user_data_folder != nullptr ? Json(utf8(user_data_folder)) : Json(nullptr)},
       {"options", options != nullptr},
       {"fails", fails ? (rt.fail_synchronously ? "sync" : "async") : "no"}});
  // The error is the call's own result here, and the handler is never called; the asynchronous
  // kind returns S_OK and reports through the handler instead.
  if (fails && rt.fail_synchronously) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  auto done = Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::share(handler);
  // The completion runs from the message loop, after this call has returned, so the window must
  // not count on an environment as soon as it sees S_OK. The task's reference keeps the handler
  // alive until then.
  rt.post([done, number, fails] {
    if (fails) {
      done->Invoke(E_FAIL, nullptr);
      return;
    }
    auto environment = make<Environment>(number);
    runtime().made_environments.push_back(environment);
    done->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = task_text(L"100.0.0.0");
  return S_OK;
}
