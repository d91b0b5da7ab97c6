#include "auth_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// The browser resolves `localhost` to either loopback address, so the receiver
// holds the port on both: a listener of someone else on the other family would
// be handed the redirect.
struct Listeners {
  maelo::UniqueFd v4;
  maelo::UniqueFd v6;  // empty on a host without IPv6
};

// A listening, non-blocking socket on the loopback address of `family`, or the
// errno of the step that failed. A host without IPv6 gives an empty descriptor.
std::expected<maelo::UniqueFd, int> open_listener(int family, std::uint16_t port) {
  maelo::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) {
    if (family == AF_INET6 && errno == EAFNOSUPPORT) return maelo::UniqueFd();
    return std::unexpected(errno);
  }
  int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound;
  if (family == AF_INET6) {
    if (::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return std::unexpected(errno);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    bound = ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (bound != 0 && errno == EADDRNOTAVAIL) return maelo::UniqueFd();
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bound = ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (bound != 0 || ::listen(s.get(), 128) != 0) return std::unexpected(errno);
  return s;
}

std::expected<Listeners, int> open_listeners(std::uint16_t port) {
  auto v4 = open_listener(AF_INET, port);
  if (!v4) return std::unexpected(v4.error());
  auto v6 = open_listener(AF_INET6, port);
  if (!v6) return std::unexpected(v6.error());
  return Listeners{std::move(*v4), std::move(*v6)};
}

// The replies are a few hundred bytes, far below a loopback socket's buffer;
// a peer that still does not take them is given up after a short wait.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      pollfd p{fd, POLLOUT, 0};
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && ::poll(&p, 1, 100) > 0) continue;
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

// One name or value of a query as the sign-in's own redirect handling reads it
// (a browser's URLSearchParams): "+" is a blank and "%XX" the byte XX; a "%" that
// does not start two hex digits stands for itself.
std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// What of the callback's query decides whether it is the sign-in's answer.
struct CallbackQuery {
  bool code_or_error = false;       // a non-empty `code` or `error`
  std::vector<std::string> states;  // every `state` given, decoded
};

CallbackQuery read_query(std::string_view target) {
  CallbackQuery out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = param.find('=');
    std::string name = form_decode(param.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(param.substr(eq + 1));
    if (name == "state") out.states.push_back(std::move(value));
    else if ((name == "code" || name == "error") && !value.empty()) out.code_or_error = true;
  }
  return out;
}

// Compares in time that depends on the length only, so a peer cannot find the
// state one character at a time.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The state the UI draws for a sign-in: long enough to be unguessable, and in
// characters a query carries unchanged, so the decoded value compares as sent.
bool usable_state(std::string_view state) {
  if (state.size() < 16 || state.size() > 512) return false;
  return std::all_of(state.begin(), state.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
}

constexpr std::size_t MAX_REQUEST_BYTES = 4096;

std::string bad_request(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// `stray`: a callback without a `code` or an `error`; `foreign`: one that is not
// this sign-in's (its `state` missing, repeated or another); `too_long`: a
// request line that does not end within the request limit.
enum class Verdict { waiting, dropped, stray, foreign, too_long, callback };

struct Connection {
  maelo::UniqueFd fd;
  std::chrono::steady_clock::time_point deadline;
  std::string bytes;
};

// What the request read so far is; `closed` when the peer has sent all it will.
Verdict judge(const std::string& bytes, bool closed, std::string_view state, std::string& target_out) {
  if (bytes.empty()) return closed ? Verdict::dropped : Verdict::waiting;
  const bool line_ended = bytes.find('\n') != std::string::npos;
  if (!line_ended && bytes.size() >= MAX_REQUEST_BYTES)
    // Cut at the limit, the line would lose the end of its query: the state among it.
    return bytes.find("/callback") == std::string::npos ? Verdict::dropped : Verdict::too_long;
  if (!closed && !line_ended) return Verdict::waiting;
  std::string line = first_line(maelo::text::utf8_lossy(bytes));
  if (line.find("/callback") == std::string::npos) return Verdict::dropped;
  auto target = request_target(line);
  if (!target) return Verdict::dropped;
  CallbackQuery query = read_query(*target);
  if (!query.code_or_error) return Verdict::stray;
  if (query.states.size() != 1 || !same_secret(query.states.front(), state)) return Verdict::foreign;
  target_out = std::move(*target);
  return Verdict::callback;
}

// Reads what the peer has sent so far, up to the request limit.
Verdict read_more(Connection& c, std::string_view state, std::string& target_out) {
  char buffer[MAX_REQUEST_BYTES];
  while (c.bytes.size() < MAX_REQUEST_BYTES) {
    ssize_t n = ::recv(c.fd.get(), buffer, MAX_REQUEST_BYTES - c.bytes.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return judge(c.bytes, false, state, target_out);
      return Verdict::dropped;
    }
    if (n == 0) return judge(c.bytes, true, state, target_out);
    c.bytes.append(buffer, static_cast<std::size_t>(n));
    Verdict v = judge(c.bytes, false, state, target_out);
    if (v != Verdict::waiting) return v;
  }
  return judge(c.bytes, false, state, target_out);
}

void answer_callback(int conn, std::uint16_t port, std::string_view target, const EmitFn& emit) {
  std::string url = fmt::format("http://localhost:{}{}", port, target);

  std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      SUCCESS_PAGE.size(), SUCCESS_PAGE);
  send_all(conn, reply);

  // The query carries the authorization code: only what precedes it is logged.
  log::info(LOG_TARGET, "Emitting auth-callback event with URL: {}", url.substr(0, url.find('?')));
  std::string payload = "{\"url\":";
  maelo::json::append_string(payload, url);
  payload += '}';
  auto emitted = emit ? emit(AUTH_CALLBACK_EVENT, std::move(payload))
                      : maelo::Result<void>(maelo::fail("no event sink"));
  if (!emitted)
    log::error(LOG_TARGET, "Failed to emit event: {}", emitted.error().message);
  else
    log::info(LOG_TARGET, "Event emitted successfully");
}

// Accept failures that say the process or the system is short of something for
// a moment: the receiver waits one pass instead of ending the sign-in.
bool accept_can_recover(int err) {
  return err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM ||
         err == EPROTO || err == EPERM;
}

// Every connection is read on its own, so a silent or slow peer holds up no
// other; each has one deadline from its accept, so dripping bytes does not
// extend it. At the bound of open connections the oldest one makes room.
void serve_callback(Listeners listeners, std::shared_ptr<StopFlag> flag, std::uint16_t port, EmitFn emit,
                    std::string state, AuthServerOptions options) {
  using Clock = std::chrono::steady_clock;
  constexpr auto FLAG_POLL = std::chrono::milliseconds(100);
  const std::size_t max_connections = std::max<std::size_t>(1, options.max_connections);
  std::vector<int> listening;
  if (listeners.v4) listening.push_back(listeners.v4.get());
  if (listeners.v6) listening.push_back(listeners.v6.get());
  std::vector<Connection> conns;  // oldest first
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  bool told_foreign = false;

  // Handles what `v` says of `c`; true when the sign-in's answer came.
  auto settle = [&](Connection& c, Verdict v, const std::string& target) {
    switch (v) {
      case Verdict::waiting:
        return false;
      case Verdict::callback:
        answer_callback(c.fd.get(), port, target, emit);
        return true;
      case Verdict::stray:
        send_all(c.fd.get(), bad_request("Missing code or error.\n"));
        break;
      case Verdict::foreign:
        // Told once: any local program can send these, and the log is not theirs to fill.
        if (!std::exchange(told_foreign, true))
          log::warn(LOG_TARGET, "Refused a callback that does not carry this sign-in's state; still waiting");
        send_all(c.fd.get(), bad_request("Not the callback of this sign-in.\n"));
        break;
      case Verdict::too_long:
        send_all(c.fd.get(), bad_request("Request line too long.\n"));
        break;
      case Verdict::dropped:
        break;
    }
    c.fd.reset();
    return false;
  };

  while (!flag->get()) {
    auto now = Clock::now();
    bool accepting = now >= accept_paused_until;
    fds.clear();
    if (accepting)
      for (int l : listening) fds.push_back({l, POLLIN, 0});
    std::size_t first_conn = fds.size();
    auto wake = now + FLAG_POLL;
    if (!accepting) wake = std::min(wake, accept_paused_until);
    for (const auto& c : conns) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) break;

    std::string target;
    for (std::size_t i = first_conn; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection& c = conns[i - first_conn];
      if (settle(c, read_more(c, state, target), target)) {
        flag->set();
        return;
      }
    }
    now = Clock::now();
    std::erase_if(conns, [&](const Connection& c) { return !c.fd || c.deadline <= now; });

    for (std::size_t i = 0; ready > 0 && i < first_conn; ++i) {
      if (fds[i].revents == 0) continue;
      for (;;) {
        maelo::UniqueFd fd(::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd.get() < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (!accept_can_recover(errno)) return;  // leaving closes the listeners, which frees the port
          accept_paused_until = Clock::now() + FLAG_POLL;
          break;
        }
        if (conns.size() >= max_connections) conns.erase(conns.begin());
        conns.push_back(Connection{std::move(fd), Clock::now() + options.read_timeout, {}});
        // A browser sends its request with the connection: read it before
        // later connections could push this one out.
        Connection& c = conns.back();
        if (settle(c, read_more(c, state, target), target)) {
          flag->set();
          return;
        }
        if (!c.fd) conns.pop_back();
      }
    }
  }
  // Leaving closes the listeners and every open connection, which frees the port.
}

// Binds both loopback families at `port` and starts the receiver's thread.
// EADDRINUSE comes back as such, so the caller moves on to another port.
std::expected<AuthServer, int> start_server(std::uint16_t port, EmitFn& emit, const std::string& state,
                                            const AuthServerOptions& options, std::string& error) {
  auto listeners = open_listeners(port);
  if (!listeners) {
    error = maelo::text::os_error_message(listeners.error());
    return std::unexpected(listeners.error());
  }
  auto flag = std::make_shared<StopFlag>();
  try {
    std::thread(serve_callback, std::move(*listeners), flag, port, emit, state, options).detach();
  } catch (const std::system_error& e) {
    error = fmt::format("failed to start the sign-in receiver: {}", e.what());
    return std::unexpected(0);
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

maelo::Result<std::string> start_auth_server(EmitFn emit, std::string_view state, const AuthServerOptions& options) {
  Slot& slot = auth_server_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.server) slot.server->stop();
  // Without the state any local program could end the sign-in with a request of its own.
  if (!usable_state(state)) return maelo::fail("the sign-in's state is missing or unusable");
  const std::string expected(state);

  // The probe looks at the wildcard addresses; the binds themselves decide,
  // since another program may take one family of a port between the two.
  std::string error;
  auto try_port = [&](std::uint16_t p) -> std::optional<bool> {
    auto server = start_server(p, emit, expected, options, error);
    if (server) {
      slot.server = std::move(*server);
      return true;
    }
    if (server.error() == EADDRINUSE) return false;
    return std::nullopt;
  };
  std::optional<std::uint16_t> port;
  for (std::uint16_t p : options.preferred_ports) {
    if (!port_is_free(p)) continue;
    auto started = try_port(p);
    if (!started) return maelo::fail(error);
    if (*started) {
      port = p;
      break;
    }
  }
  for (int attempt = 0; !port && attempt < 10; ++attempt) {
    auto p = find_free_port();
    if (!p) break;
    auto started = try_port(*p);
    if (!started) return maelo::fail(error);
    if (*started) port = p;
  }
  if (!port) return maelo::fail("No available port found");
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
