// GTK 3 + WebKitGTK 4.1: the window, the embedded page behind the custom
// scheme "kestrova", the launcher_command bridge, dialogs and message boxes.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <memory>

#include "core/json.hpp"
#include "shell/command_runner.hpp"
#include "shell/embedded_ui.hpp"
#include "shell/window_host.hpp"

namespace shell {
namespace {

constexpr const char* kScheme = "kestrova";
constexpr const char* kStartUrl = "kestrova://app/index.html";

// Runs `work` on the GTK main thread and returns at once.
void on_main_thread(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_ui_file(path != nullptr ? path : "");
  if (file == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(file->data, static_cast<gssize>(file->size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->size));
  webkit_uri_scheme_response_set_content_type(response, file->content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (std::strcmp(file->content_type, "text/html") == 0) {
    static const std::string policy = content_security_policy("kestrova:");
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Only the embedded page may be shown: any other navigation or new window is refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // responses of allowed loads
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && g_str_has_prefix(uri, "kestrova://")) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page may show desktop notifications (the end of a long download while
// the window is in the background); every other permission stays refused.
gboolean decide_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

class GtkHost;

// The folder dialog, shown on the GTK thread for a command's worker thread.
class GtkFolderDialog : public settings::FolderDialog {
 public:
  explicit GtkFolderDialog(GtkWindow* parent) : parent_(parent) {}
  core::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::string& title, const std::optional<std::filesystem::path>& start) override {
    auto done = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    auto result = done->get_future();
    on_main_thread([this, title, start, done] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                      "_Mégse", GTK_RESPONSE_CANCEL, "_Kiválasztás",
                                                      GTK_RESPONSE_ACCEPT, nullptr);
      if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start->c_str());
      std::optional<std::filesystem::path> chosen;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
          chosen = std::filesystem::path(name);
          g_free(name);
        }
      }
      gtk_widget_destroy(dialog);
      done->set_value(chosen);
    });
    return result.get();
  }

 private:
  GtkWindow* parent_;
};

class GtkHost : public WindowHost {
 public:
  void show_message(const std::string& title, const std::string& text) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      std::cerr << title << ": " << text << '\n';
      return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), title.c_str());
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
  }

  core::Result<int> run(AppState& app) override {
    if (!gtk_init_check(nullptr, nullptr)) return core::fail("no display to open the window on");

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::launcher_command", G_CALLBACK(on_command), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "launcher_command", nullptr);
    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             content, nullptr));
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(web_view_, "permission-request", G_CALLBACK(decide_permission), nullptr);
    // A page that cannot load leaves the window blank: say why on standard error.
    g_signal_connect(web_view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                       std::cerr << "The page " << uri << " could not be loaded: " << error->message << '\n';
                       return FALSE;
                     }),
                     nullptr);
    g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_page_process_ended), this);
    WebKitSettings* view_settings = webkit_web_view_get_settings(web_view_);
    // The page runs no plugins, needs no developer tools and paints in
    // software where there is no GPU.
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, core::kProductName);
    gtk_window_set_default_size(window_, 1320, 900);
    GdkGeometry minimum{};
    minimum.min_width = 900;
    minimum.min_height = 740;
    gtk_window_set_geometry_hints(window_, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A session that ends asks with SIGTERM: close the window the normal way.
    g_unix_signal_add(SIGTERM, +[](gpointer window) -> gboolean {
      gtk_window_close(GTK_WINDOW(window));
      return G_SOURCE_REMOVE;
    }, window_);

    folder_dialog_ = std::make_unique<GtkFolderDialog>(window_);
    app.folder_dialog = folder_dialog_.get();
    page_ = std::make_shared<PageView>(PageView{web_view_});
    // Job threads send events at any time, also after the window closed:
    // the sink reaches the view only through `page_`, on the GTK thread.
    runner_ =
        std::make_unique<CommandRunner>(app, [page = page_](std::string_view name, const core::OrderedJson& payload) {
          auto text = core::dump_compact(payload);
          if (!text) return;
          std::string script = "window.__kestrovaEvent && window.__kestrovaEvent(" +
                               core::Json(std::string(name)).dump() + ", " + *text + ");";
          on_main_thread([page, script] {
            if (page->view != nullptr) {
              webkit_web_view_evaluate_javascript(page->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
            }
          });
        });

    webkit_web_view_load_uri(web_view_, kStartUrl);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    gtk_main();
    // Commands still running may call back; from now on they find no view.
    page_->view = nullptr;
    web_view_ = nullptr;
    // The process ends without waiting for commands still running (a
    // download goes on until then): the runner and its threads are never
    // destroyed, and stay reachable from this static (a leak checker sees
    // them as kept, not lost).
    [[maybe_unused]] static CommandRunner* volatile kept_until_exit = nullptr;
    kept_until_exit = runner_.release();
    return 0;
  }

 private:
  // A call from the page: {command, args} in; the runner answers it on a
  // pool thread, and the reply goes back to the page on this thread.
  static gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    char* json_text = jsc_value_to_json(value, 0);
    std::string text = json_text != nullptr ? json_text : "null";
    g_free(json_text);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    self->runner_->submit(text, [reply, js](Answer answer) {
      std::string payload;
      std::string error;
      if (answer.reply) {
        auto dumped = core::dump_compact(*answer.reply);
        if (dumped)
          payload = std::move(*dumped);
        else
          error = dumped.error();
      } else {
        error = answer.reply.error();
      }
      on_main_thread([reply, js, payload = std::move(payload), error = std::move(error)] {
        if (!error.empty() || payload.empty()) {
          webkit_script_message_reply_return_error_message(reply, error.c_str());
        } else {
          JSCValue* result = jsc_value_new_from_json(js, payload.c_str());
          webkit_script_message_reply_return_value(reply, result);
          g_object_unref(result);
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    });
    return TRUE;
  }

  // The page's process can end under the window (a fault of the web engine,
  // its memory limit): the window would stay blank for good while jobs go
  // on. The page is loaded again; it asks for the state afresh and follows
  // the running job's events. Only when it ends again and again within a
  // short time does the window give up and say so.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkHost*>(self_ptr);
    std::cerr << "The page's process ended (reason " << static_cast<int>(reason) << ").\n";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - self->first_reload_ > kReloadSpan) {
      self->first_reload_ = now;
      self->reloads_ = 0;
    }
    if (++self->reloads_ > kMaxReloads) {
      self->show_message(core::kProductName,
                         "Az oldal újra és újra leállt; indítsd újra a launchert.\n"
                         "The page stopped again and again; please restart the launcher.");
      return;
    }
    std::cerr << "Loading the page again.\n";
    webkit_web_view_load_uri(view, kStartUrl);
  }
  static constexpr int kMaxReloads = 3;
  static constexpr std::chrono::minutes kReloadSpan{5};
  std::chrono::steady_clock::time_point first_reload_{};
  int reloads_ = 0;

  // The web view as the event sink sees it: null once the window has closed.
  // Read and written on the GTK thread only.
  struct PageView {
    WebKitWebView* view = nullptr;
  };

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  std::unique_ptr<GtkFolderDialog> folder_dialog_;
  std::shared_ptr<PageView> page_;
  std::unique_ptr<CommandRunner> runner_;
};

}  // namespace

std::unique_ptr<WindowHost> make_window_host() { return std::make_unique<GtkHost>(); }

}  // namespace shell
