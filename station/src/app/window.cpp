#include "app/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef MAELO_TEST_UI_SETTINGS
#include <nlohmann/json.hpp>
#endif

#include <fmt/format.h>

#include "app_config.hpp"
#include "log.hpp"

namespace maelo::app {

bool is_app_origin(std::string_view uri) {
  const std::string origin(UI_ORIGIN);
  return uri == origin || (uri.starts_with(origin) && uri.size() > origin.size() &&
                           (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
}

namespace {

// The window icon: a brown tile with light corners, a 3 x 3 pattern of light
// squares and a small red dot near the upper right corner.
GdkPixbuf* make_icon() {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  auto put = [&](int x, int y, guchar r, guchar g, guchar b) {
    guchar* p = px + y * stride + x * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      bool corner = (x < 2 || x > 29) && (y < 2 || y > 29);
      bool cell = x >= 5 && x < 27 && y >= 5 && y < 27 && (x - 5) % 8 < 6 && (y - 5) % 8 < 6;
      bool dot = (x - 27) * (x - 27) + (y - 4) * (y - 4) <= 4;
      if (dot) put(x, y, 0xd3, 0x2f, 0x2f);
      else if (corner || cell) put(x, y, 0xf1, 0xe4, 0xd3);
      else put(x, y, 0x7a, 0x4a, 0x2a);
    }
  return pb;
}

constexpr std::string_view kLogTarget = "zorvik_maelo_table_lib::window";

// Shown instead of the UI when its page process has ended twice in a short
// time: reloading it at once would only repeat the crash. It is one of the
// application's own pages, served under its policy; its button is a plain
// form that loads the UI again, so it needs no script.
constexpr std::string_view kCrashPagePath = "/page-crashed";
constexpr std::chrono::seconds kCrashRepeat{60};
constexpr std::string_view kCrashPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Zorvik Maelo Table</title>
<style>
body { margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center;
       font-family: sans-serif; background: #f6f1ea; color: #2b1d12; }
main { max-width: 32rem; padding: 2rem; text-align: center; }
h1 { font-size: 1.4rem; margin: 0 0 0.75rem; }
p { margin: 0 0 1.5rem; line-height: 1.4; }
button { font: inherit; padding: 0.6rem 1.6rem; border: 0; border-radius: 6px; background: #7a4a2a; color: #fff; cursor: pointer; }
button:focus-visible { outline: 3px solid #d32f2f; outline-offset: 2px; }
</style></head>
<body><main>
<div role="alert">
<h1>The page stopped working</h1>
<p>The station's page ended unexpectedly twice in a short time. Jobs already started on the station go on.
Reload the page to continue.</p>
</div>
<form action="/" method="get"><button type="submit" autofocus>Reload</button></form>
</main></body></html>
)";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended by the program";
  }
  return "of an unknown reason";
}

std::string request_path(const char* uri) {
  std::string_view u = uri ? uri : "";
  const std::string origin(UI_ORIGIN);
  if (u.starts_with(origin)) u.remove_prefix(origin.size());
  return std::string(u);
}

}  // namespace

struct WindowCallbacks {
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<StationWindow*>(data);
    const EmbeddedTable& table = *self->context_.files;
    const std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
    ServedFile file;
    if (path == kCrashPagePath) {
      file.status = 200;
      file.content_type = "text/html; charset=utf-8";
      file.body = std::string(kCrashPage);
      file.policy = csp_text();
    } else {
      file = serve(path, table, [&table](const std::string& key) { return read_embedded(table, key); });
    }
    GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(file.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(UI_ORIGIN).c_str());
    soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
    if (file.policy) soup_message_headers_append(headers, "Content-Security-Policy", file.policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the application's own pages may be shown: a link, a script, a
  // dropped file or a new-window request to anywhere else is refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_app_origin(uri ? uri : "")) {
      // Queries may carry codes or tokens: the log gets the URL without them.
      std::string shown = uri ? uri : "(none)";
      shown = shown.substr(0, shown.find_first_of("?#"));
      g_printerr("Refused navigation to %s\n", shown.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The page's process is gone, and with it the page's promises and
  // listeners: what it was still waiting for is dropped, and a new page takes
  // its place (signed in again from its stored session). A second end soon
  // after shows the crash page instead, which the operator reloads by hand.
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<StationWindow*>(data);
    ++self->page_generation_;
    {
      std::lock_guard lock(self->events_mutex_);
      self->events_.clear();
    }
    const auto now = std::chrono::steady_clock::now();
    const bool again = self->last_crash_ && now - *self->last_crash_ < kCrashRepeat;
    self->last_crash_ = now;
    if (!self->loaded_) {
      station::log::warn(kLogTarget, "The page process ended because {}; the UI loads when the station is ready",
                         termination_reason(reason));
      return;
    }
    if (again) {
      station::log::error(kLogTarget, "The page process ended because {}, again within {} seconds: showing the crash page",
                          termination_reason(reason), kCrashRepeat.count());
      const std::string page = std::string(UI_ORIGIN) + std::string(kCrashPagePath);
      webkit_web_view_load_uri(view, page.c_str());
      return;
    }
    station::log::error(kLogTarget, "The page process ended because {}: reloading the UI", termination_reason(reason));
    const std::string start = std::string(UI_ORIGIN) + "/";
    webkit_web_view_load_uri(view, start.c_str());
  }

  // Leaving the crash page is the operator's own reload: the next crash is
  // met with a reload again.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* self = static_cast<StationWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const bool crash_page = request_path(uri) == kCrashPagePath;
    if (self->showing_crash_page_ && !crash_page) self->last_crash_.reset();
    self->showing_crash_page_ = crash_page;
  }

  // The page's alert, confirm and prompt come up as dialogs of the
  // application, modal to its window, instead of the boxes WebKit draws inside
  // the view. The page waits for the answer; the main loop keeps running.
  struct ScriptDialog {
    WebKitScriptDialog* request;
    GtkWidget* entry;  // prompts only
    bool answered = false;
  };

  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
    auto* self = static_cast<StationWindow*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(self->window_),
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                               asks ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               webkit_script_dialog_get_message(request));
    const std::string title(self->context_.product_name);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    auto* pending = new ScriptDialog{webkit_script_dialog_ref(request), nullptr};
    GtkWidget* focus = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
      pending->entry = gtk_entry_new();
      const char* initial = webkit_script_dialog_prompt_get_default_text(request);
      gtk_entry_set_text(GTK_ENTRY(pending->entry), initial ? initial : "");
      gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
      gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), pending->entry, FALSE,
                       FALSE, 0);
      focus = pending->entry;
    }
    // Escape, the close button and the window going away all answer as
    // "Cancel" would: confirm false, prompt null.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
          auto* pending = static_cast<ScriptDialog*>(p);
          if (response == GTK_RESPONSE_OK) {
            const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(pending->request);
            if (type == WEBKIT_SCRIPT_DIALOG_PROMPT)
              webkit_script_dialog_prompt_set_text(pending->request, gtk_entry_get_text(GTK_ENTRY(pending->entry)));
            else if (type != WEBKIT_SCRIPT_DIALOG_ALERT)
              webkit_script_dialog_confirm_set_confirmed(pending->request, TRUE);
          }
          pending->answered = true;
          webkit_script_dialog_close(pending->request);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending,
        +[](gpointer p, GClosure*) {
          auto* pending = static_cast<ScriptDialog*>(p);
          if (!pending->answered) webkit_script_dialog_close(pending->request);
          webkit_script_dialog_unref(pending->request);
          delete pending;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
    // The default button (or the prompt's entry) takes the keys, so Return
    // answers "OK" rather than whichever button GTK would focus first.
    if (focus) gtk_widget_grab_focus(focus);
    gtk_window_present(GTK_WINDOW(dialog));
    return TRUE;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<StationWindow*>(data);
    const char* page = webkit_web_view_get_uri(self->view_);
    if (!is_app_origin(page ? page : "")) {
      webkit_script_message_reply_return_error_message(reply, "the bridge serves the application's own pages only");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "invalid bridge message: expected JSON text");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    std::string message(text ? text : "");
    g_free(text);

    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      StationWindow* window;
      unsigned generation;  // of the page process that asked
    };
    auto pending = std::make_shared<Pending>(Pending{webkit_script_message_reply_ref(reply),
                                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), self,
                                                     self->page_generation_});
    self->bridge_.call(message, [pending](Result<std::string> answer) {
      struct Answer {
        std::shared_ptr<Pending> pending;
        Result<std::string> answer;
      };
      // Replies go back on the main thread only: at once when answered there,
      // else queued to its loop. A worker must never run the reply itself,
      // which g_main_context_invoke would do while the loop is not running
      // (during the exit wait).
      auto* a = new Answer{pending, std::move(answer)};
      auto deliver = [](gpointer p) -> gboolean {
        auto* a = static_cast<Answer*>(p);
        if (a->pending->generation != a->pending->window->page_generation_) {
          // The page that asked is gone: its reply and its script context
          // belong to the ended process and are only let go, never answered.
        } else if (a->answer) {
          JSCValue* v = jsc_value_new_string(a->pending->js, a->answer->c_str());
          webkit_script_message_reply_return_value(a->pending->reply, v);
          g_object_unref(v);
        } else {
          gchar* valid = g_utf8_make_valid(a->answer.error().message.c_str(), -1);
          webkit_script_message_reply_return_error_message(a->pending->reply, valid);
          g_free(valid);
        }
        webkit_script_message_reply_unref(a->pending->reply);
        g_object_unref(a->pending->js);
        return G_SOURCE_REMOVE;
      };
      auto drop = [](gpointer p) { delete static_cast<Answer*>(p); };
      if (g_main_context_is_owner(g_main_context_default())) {
        deliver(a);
        drop(a);
      } else {
        g_idle_add_full(G_PRIORITY_DEFAULT, deliver, a, drop);
      }
    });
    return TRUE;
  }
};

StationWindow::StationWindow(const AppContext& context, Bridge& bridge, const std::string& webview_data_dir,
                             const std::string& cache_dir)
    : context_(context), bridge_(bridge) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", webview_data_dir.c_str(),
                                                                    "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(UI_SCHEME);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), WindowCallbacks::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
#ifdef MAELO_TEST_UI_SETTINGS
  // Test builds only: the harness build of the UI takes its stand-ins'
  // addresses from the window, before any of its scripts runs.
  if (const char* given = std::getenv("MAELO_TEST_UI_SETTINGS")) {
    auto settings = nlohmann::json::parse(given, nullptr, false);
    if (settings.is_object()) {
      const std::string source =
          "window.__maeloTestSettings = " + settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ";";
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
  }
#endif
  g_signal_connect(content, "script-message-with-reply-received::maelo", G_CALLBACK(WindowCallbacks::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "maelo", nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                       nullptr));
  g_object_unref(web);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, context.window.devtools);
  // The pages are forms, lists and small animations (spinners, pulsing
  // badges). Composited, every frame of one of them recomposes the whole
  // view, which without a GPU driver means Mesa's software renderer burning a
  // core beside the downloads and image writes this window runs; painted
  // directly, a frame costs only the few pixels that changed.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef MAELO_APP_CONSOLE_TO_STDOUT
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  g_signal_connect(view_, "decide-policy", G_CALLBACK(WindowCallbacks::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(WindowCallbacks::on_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(WindowCallbacks::on_script_dialog), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(WindowCallbacks::on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(WindowCallbacks::on_load_changed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(context.window.title);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), context.window.width, context.window.height);
  GdkGeometry hints{};
  hints.min_width = context.window.min_width;
  hints.min_height = context.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), context.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), context.window.decorations);
  if (context.window.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = make_icon();
  gtk_window_set_icon(GTK_WINDOW(window_), icon);
  g_object_unref(icon);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Closing the window ends the main loop; the exit path runs after it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     gtk_main_quit();
                     return TRUE;
                   }),
                   nullptr);
}

StationWindow::~StationWindow() {
  if (window_) gtk_widget_destroy(window_);
}

void StationWindow::show() {
  gtk_widget_show_all(window_);
  // The web process starts with the first load: an empty page at the UI's
  // own address starts it now, while the daemon link is being made, instead
  // of after. The UI's load later goes to the same address, which replaces
  // this page rather than adding an entry to go back to.
  if (!loaded_) {
    const std::string start = std::string(UI_ORIGIN) + "/";
    webkit_web_view_load_html(view_, "", start.c_str());
  }
}

void StationWindow::present() { gtk_window_present(GTK_WINDOW(window_)); }

void StationWindow::load_ui() {
  if (loaded_) return;
  loaded_ = true;
  const std::string start = std::string(UI_ORIGIN) + "/";
  webkit_web_view_load_uri(view_, start.c_str());
}

void StationWindow::emit(std::string event, std::string payload_json) {
  std::lock_guard lock(events_mutex_);
  events_.emplace_back(std::move(event), std::move(payload_json));
  if (drain_scheduled_) return;
  drain_scheduled_ = true;
  // Always through the main loop, never run here: this thread holds the
  // queue's lock, may not touch the view, and while the loop is not running
  // (the exit wait) the events are simply never delivered.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        drain_events(static_cast<StationWindow*>(p));
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void StationWindow::drain_events(StationWindow* self) {
  std::deque<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(self->events_mutex_);
    batch.swap(self->events_);
    self->drain_scheduled_ = false;
  }
  const char* page = webkit_web_view_get_uri(self->view_);
  if (!is_app_origin(page ? page : "")) return;
  // The payload is handed over as an argument, never pasted into script text;
  // the page's bundle parses it.
  static constexpr char body[] =
      "const r = window.__maeloIpc; if (r && typeof r.emit === 'function') r.emit(name, payload);";
  for (auto& [event, payload] : batch) {
    gchar* valid_event = g_utf8_make_valid(event.data(), static_cast<gssize>(event.size()));
    gchar* valid_payload = g_utf8_make_valid(payload.data(), static_cast<gssize>(payload.size()));
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(valid_event));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_payload));
    g_free(valid_event);
    g_free(valid_payload);
    // The view only reads the arguments and never takes the floating reference, so an
    // unsunk dictionary would be left behind once per event.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(self->view_, body, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
  }
}

}  // namespace maelo::app
