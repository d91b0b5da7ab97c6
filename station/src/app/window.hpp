#pragma once
// The one GTK window with its web view: serves the UI scheme, locks
// navigation to the application's origin, carries bridge messages to the
// Bridge and delivers application events in emission order.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_context.hpp"
#include "app/bridge.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace maelo::app {

// True for URIs of the application's own origin.
bool is_app_origin(std::string_view uri);

class StationWindow {
 public:
  StationWindow(const AppContext& context, Bridge& bridge, const std::string& webview_data_dir,
                const std::string& cache_dir);
  ~StationWindow();
  StationWindow(const StationWindow&) = delete;
  StationWindow& operator=(const StationWindow&) = delete;

  void show();
  // Brings the window to the front (as far as the window manager allows).
  void present();
  // Loads the UI's start page; later calls do nothing.
  void load_ui();
  // Any thread: queues the event; the main loop hands it to the page.
  void emit(std::string event, std::string payload_json);

 private:
  static void drain_events(StationWindow* self);

  const AppContext& context_;
  Bridge& bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;

  // Main thread only. Counts the page processes that have ended: a reply is
  // delivered only to the process that asked for it.
  unsigned page_generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_crash_;
  bool showing_crash_page_ = false;

  std::mutex events_mutex_;
  std::deque<std::pair<std::string, std::string>> events_;
  bool drain_scheduled_ = false;

  friend struct WindowCallbacks;
};

}  // namespace maelo::app
