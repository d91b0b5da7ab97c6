// zorvik-maelo-table: the operator's window over the station core.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app_context.hpp"
#include "app/bridge.hpp"
#include "app/core_binding.hpp"
#include "app/sign_in_page.hpp"
#include "app/single_instance.hpp"
#include "app/window.hpp"
#include "dev_mode.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace {

using namespace maelo::app;

// The UI is loaded once the daemon link has been made or has failed,
// but never later than this after start.
constexpr guint LOAD_DEADLINE_MS = 2000;

[[noreturn]] void setup_failed(const std::string& error) {
  std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", error.c_str());
  std::exit(101);
}

// After an upgrade /proc/self/exe names the deleted old binary; the path it
// was installed at holds the new one.
std::string installed_program_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);

  // One station per session: a later start hands over to the first and ends
  // here, before setup, the daemon link or the stop at exit could run.
  SessionInstance instance(IDENTIFIER);
  if (std::string why; !instance.claim(why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 0;
  }

  AppServices services;
  services.dev_mode = station::dev_mode();
  AppContext context = build_app_context_on_thread(embedded_table());

  auto paths = station::StationPaths::from_environment();
  if (!paths) setup_failed(paths.error().message);
  if (auto usable = check_station_dirs(*paths); !usable) setup_failed(usable.error().message);
  services.core = std::make_shared<CoreState>();
  services.core->paths = *paths;
  services.sign_in_page = std::make_shared<SignInPage>(sign_in_page_folder(g_get_user_runtime_dir()));

  boost::asio::thread_pool pool(4);
  int exit_code = 0;
  bool relaunch = false;
  ShellHooks hooks{
      .exit =
          [&](int code) {
            exit_code = code;
            gtk_main_quit();
          },
      .relaunch =
          [&] {
            relaunch = true;
            gtk_main_quit();
          },
      .open_uri = [&services](const std::string& uri) -> maelo::Result<void> {
        // The system handler opens web and mail links only, never a program or a local file.
        const bool web = uri.starts_with("https://") || uri.starts_with("http://");
        if (!(web || uri.starts_with("mailto:") || uri.starts_with("tel:")))
          return maelo::fail("only web and mail links can be opened");
        // The handler's command line is every local user's to read: a web
        // link (the UI opens one for a sign-in only) reaches it through a
        // page of the operator's own instead.
        std::string opened = uri;
        if (web) {
          auto page = services.sign_in_page->write(uri);
          if (!page) return std::unexpected(page.error());
          opened = std::move(*page);
        }
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(opened.c_str(), nullptr, &error)) {
          std::string text = error ? error->message : "failed to open";
          g_clear_error(&error);
          if (web) services.sign_in_page->remove();
          return maelo::fail(text);
        }
        return {};
      },
  };
  Bridge bridge(services, pool, hooks);
  StationWindow window(context, bridge, services.core->paths.webview().string(), services.core->paths.cache.string());
  services.emit = [&window](std::string event, std::string payload) { window.emit(std::move(event), std::move(payload)); };
  window.show();
  instance.on_raise([&window] {
    station::log::info(LOG_TARGET, "Started again in this session: raising the window");
    window.present();
  });

  if (auto ok = setup_hook(services); !ok) setup_failed(ok.error().message);

  struct Loader {
    StationWindow* window;
  };
  static Loader loader{&window};
  boost::asio::post(pool, [&services] {
    connect_daemon(services, [] {
      // Ahead of the window's first drawing, which would otherwise hold the
      // load back by a frame or more.
      g_idle_add_full(
          G_PRIORITY_HIGH,
          +[](gpointer) -> gboolean {
            loader.window->load_ui();
            return G_SOURCE_REMOVE;
          },
          nullptr, nullptr);
    });
  });
  g_timeout_add(
      LOAD_DEADLINE_MS,
      +[](gpointer) -> gboolean {
        loader.window->load_ui();
        return G_SOURCE_REMOVE;
      },
      nullptr);

  gtk_main();
  // A sign-in still waiting ends with the window.
  services.sign_in_page->remove();

  // The main thread waits, without a limit of its own, until the daemon has
  // been asked to stop its workers; also before a relaunch.
  std::promise<void> stopped;
  boost::asio::post(pool, [&] {
    send_shutdown_command(services);
    stopped.set_value();
  });
  stopped.get_future().wait();

  if (relaunch) {
    std::string program = installed_program_path();
    if (!program.empty()) {
      instance.release();
      std::fflush(nullptr);
      execv(program.c_str(), argv);
      station::log::error(LOG_TARGET, "Failed to relaunch {}: {}", program, std::strerror(errno));
    }
  }
  std::fflush(nullptr);
  // Pending asynchronous commands are not waited for; their answers are lost.
  std::_Exit(exit_code);
}
