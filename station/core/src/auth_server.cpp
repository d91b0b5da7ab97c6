#include "auth_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "flash_client/files.hpp"
#include "flash_client/json.hpp"
#include "log.hpp"
#include "flash_client/text.hpp"

namespace station {
namespace {

constexpr std::string_view LOG_TARGET = "zorvik_maelo_table_lib::auth_server";

constexpr std::string_view SUCCESS_PAGE =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "<meta charset=\"UTF-8\">\n"
    "<title>Authentication Successful</title>\n"
    "<style>\n"
    "body { font-family: system-ui; display: flex; align-items: center; justify-content: center; "
    "height: 100vh; margin: 0; background: #f5f5f5; }\n"
    ".card { background: white; padding: 40px; border-radius: 12px; "
    "box-shadow: 0 2px 10px rgba(0,0,0,0.1); text-align: center; }\n"
    "h1 { color: #22c55e; margin-bottom: 16px; }\n"
    "p { color: #666; }\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<div class=\"card\">\n"
    "<h1>Authentication Successful</h1>\n"
    "<p>You can close this window and return to the application.</p>\n"
    "</div>\n"
    "<script>setTimeout(() => window.close(), 2000);</script>\n"
    "</body>\n"
    "</html>\n";

struct StopFlag {
  std::mutex mutex;
  bool stop = false;

  void set() {
    std::lock_guard lock(mutex);
    stop = true;
  }
  bool get() {
    std::lock_guard lock(mutex);
    return stop;
  }
};

struct AuthServer {
  std::shared_ptr<StopFlag> flag;
  std::uint16_t port = 0;

  void stop() const { flag->set(); }
};

struct Slot {
  std::mutex mutex;
  std::optional<AuthServer> server;
};

Slot& auth_server_slot() {
  static Slot slot;
  return slot;
}

// True when a socket of this family and type can be bound to the wildcard
// address at `port`. A family the host does not support takes nothing.
bool can_bind(int family, int type, std::uint16_t port) {
  maelo::UniqueFd s(::socket(family, type | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return errno == EAFNOSUPPORT;
  if (type == SOCK_STREAM) {
    // Like the receiver's own listener: connections of an earlier receiver
    // lingering in TIME_WAIT do not make the port taken.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
    return errno == EADDRNOTAVAIL;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the browser went away; the callback still counts
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// The second word of the request line, split at runs of Unicode white space: the line
// is decoded text, and a no-break or other wide space separates words as a blank does.
std::optional<std::string> request_target(std::string_view line) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size()) {
      std::size_t n = maelo::text::unicode_space_length(line.substr(i));
      if (n == 0) break;
      i += n;
    }
  };
  for (int word = 0; word < 2; ++word) {
    skip_space();
    std::size_t start = i;
    while (i < line.size() && maelo::text::unicode_space_length(line.substr(i)) == 0) ++i;
    if (start == i) return std::nullopt;
    if (word == 1) return std::string(line.substr(start, i - start));
  }
  return std::nullopt;
}

// True when the connection carried the callback (answered and emitted).
bool handle_connection(int conn, std::uint16_t port, const EmitFn& emit) {
  char buffer[4096] = {};
  ssize_t n;
  do {
    n = ::recv(conn, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string text = maelo::text::utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n)));
  std::string line = first_line(text);
  if (line.find("/callback") == std::string::npos) return false;
  auto target = request_target(line);
  if (!target) return false;
  std::string url = fmt::format("http://localhost:{}{}", port, *target);

  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      SUCCESS_PAGE.size(), SUCCESS_PAGE);
  send_all(conn, reply);

  // The query carries the authorization code: only what precedes it is logged.
  log::info(LOG_TARGET, "Emitting auth-callback event with URL: {}", url.substr(0, url.find('?')));
  std::string payload = "{\"url\":";
  maelo::json::append_string(payload, url);
  payload += '}';
  auto emitted = emit ? emit("auth-callback", std::move(payload))
                      : maelo::Result<void>(maelo::fail("no event sink"));
  if (!emitted)
    log::error(LOG_TARGET, "Failed to emit event: {}", emitted.error().message);
  else
    log::info(LOG_TARGET, "Event emitted successfully");
  return true;
}

void serve_callback(maelo::UniqueFd listener, std::shared_ptr<StopFlag> flag, std::uint16_t port, EmitFn emit,
                    std::chrono::milliseconds read_timeout) {
  while (!flag->get()) {
    maelo::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (errno == EINTR) continue;
      break;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (handle_connection(conn.get(), port, emit)) {
      flag->set();
      break;
    }
  }
  // Leaving closes the listener, which frees the port.
}

maelo::Result<AuthServer> start_server(std::uint16_t port, EmitFn emit, std::chrono::milliseconds read_timeout) {
  auto flag = std::make_shared<StopFlag>();
  maelo::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return maelo::fail(maelo::text::os_error_message(errno));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener.get(), 128) != 0)
    return maelo::fail(maelo::text::os_error_message(errno));
  int fl = ::fcntl(listener.get(), F_GETFL);
  if (fl < 0 || ::fcntl(listener.get(), F_SETFL, fl | O_NONBLOCK) < 0) return maelo::fail(maelo::text::os_error_message(errno));
  try {
    std::thread(serve_callback, std::move(listener), flag, port, std::move(emit), read_timeout).detach();
  } catch (const std::system_error& e) {
    return maelo::fail(fmt::format("failed to start the sign-in receiver: {}", e.what()));
  }
  return AuthServer{std::move(flag), port};
}

}  // namespace

std::string_view auth_success_page() { return SUCCESS_PAGE; }

bool port_is_free(std::uint16_t port) {
  return can_bind(AF_INET6, SOCK_STREAM, port) && can_bind(AF_INET, SOCK_STREAM, port) &&
         can_bind(AF_INET6, SOCK_DGRAM, port) && can_bind(AF_INET, SOCK_DGRAM, port);
}

std::optional<std::uint16_t> find_free_port() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    maelo::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    socklen_t len = sizeof a;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
    std::uint16_t port = ntohs(a.sin_port);
    s.reset();
    if (port != 0 && port_is_free(port)) return port;
  }
  return std::nullopt;
}

maelo::Result<std::string> start_auth_server(EmitFn emit, const AuthServerOptions& options) {
  Slot& slot = auth_server_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.server) slot.server->stop();

  std::optional<std::uint16_t> port;
  for (std::uint16_t p : options.preferred_ports) {
    if (port_is_free(p)) {
      port = p;
      break;
    }
  }
  if (!port) port = find_free_port();
  if (!port) return maelo::fail("No available port found");

  auto server = start_server(*port, std::move(emit), options.read_timeout);
  if (!server) return std::unexpected(server.error());
  slot.server = std::move(*server);
  return fmt::format("http://localhost:{}/callback", *port);
}

maelo::Result<void> stop_auth_server() {
  Slot& slot = auth_server_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.server) {
    slot.server->stop();
    slot.server.reset();
  }
  return {};
}

}  // namespace station
