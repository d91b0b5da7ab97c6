#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstring>

namespace maelo::app {

SessionInstance::SessionInstance(std::string_view identifier) : identifier_(identifier) {}

SessionInstance::~SessionInstance() { release(); }

bool SessionInstance::claim(std::string& why) {
  app_ = g_application_new(identifier_.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* self = static_cast<SessionInstance*>(data);
                     if (self->raise_) self->raise_();
                   }),
                   this);
  GError* error = nullptr;
  // Without a session bus this still succeeds, as an instance that is not unique.
  if (!g_application_register(app_, nullptr, &error)) {
    g_printerr("Could not claim the session for the station (%s); a lock file guards it instead\n",
               error ? error->message : "unknown error");
    g_clear_error(&error);
    g_clear_object(&app_);
  } else if (g_application_get_is_remote(app_)) {
    g_application_activate(app_);
    // The call goes out asynchronously: make sure it has left before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    why = "the station already runs in this session; its window was asked to come forward";
    return false;
  } else if (g_application_get_dbus_connection(app_) != nullptr) {
    return true;
  }

  // No session bus: the lock is held as long as this process (not a program
  // it starts: close-on-exec) lives.
  const std::string dir = g_get_user_runtime_dir();
  g_mkdir_with_parents(dir.c_str(), 0700);
  const std::string path = dir + "/" + identifier_ + ".lock";
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (lock_fd_ < 0) {
    // Refusing to start would stop the line over a lock file; start unguarded.
    g_printerr("Could not open the station's lock file %s: %s; starting without it\n", path.c_str(),
               std::strerror(errno));
    return true;
  }
  int rc;
  do rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  const int err = errno;
  ::close(lock_fd_);
  lock_fd_ = -1;
  if (err != EWOULDBLOCK) {
    g_printerr("Could not lock %s: %s; starting without it\n", path.c_str(), std::strerror(err));
    return true;
  }
  why = "the station already runs in this session (no session bus to raise its window)";
  return false;
}

void SessionInstance::on_raise(std::function<void()> raise) { raise_ = std::move(raise); }

void SessionInstance::release() {
  if (app_ != nullptr) {
    GDBusConnection* bus = g_application_get_dbus_connection(app_);
    if (bus != nullptr && !g_application_get_is_remote(app_)) {
      // Synchronous, so the name is free once this returns, not when the bus
      // notices that this connection has gone.
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ReleaseName",
                                                    g_variant_new("(s)", identifier_.c_str()), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply != nullptr) g_variant_unref(reply);
    }
    g_clear_object(&app_);
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace maelo::app
