#pragma once
// One station window per user session. A second start (the launcher again, or
// a "zorvik-maelo:" link) must not run a second station: its exit would ask
// the daemon to stop every worker, the first window's jobs included.
//
// The claim is the application identifier's name on the session bus (a later
// start asks the first one to raise its window and ends); where there is no
// session bus, a lock file in the user's runtime directory (a later start can
// only end).
#include <functional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace maelo::app {

class SessionInstance {
 public:
  explicit SessionInstance(std::string_view identifier);
  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // True when this process is the session's station. False when another one
  // runs; it has then been asked to raise its window where that is possible,
  // and `why` says what happened, for the caller to print before it exits.
  bool claim(std::string& why);

  // In the claiming process: what a later start asks for. Runs on the main loop.
  void on_raise(std::function<void()> raise);

  // Gives the claim up at once, so the program started in this process's
  // place (a relaunch) can take it.
  void release();

 private:
  std::string identifier_;
  GApplication* app_ = nullptr;
  int lock_fd_ = -1;
  std::function<void()> raise_;
};

}  // namespace maelo::app
