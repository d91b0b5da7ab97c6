#pragma once
// Loopback sign-in receiver: takes the identity provider's one redirect on a
// loopback port and hands the full URL to the UI as "auth-callback".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emit.hpp"
#include "flash_client/result.hpp"

namespace station {

// The event that hands the UI the sign-in's redirect.
inline constexpr std::string_view AUTH_CALLBACK_EVENT = "auth-callback";

struct AuthServerOptions {
  // Tried in order; the first one the free-port probe reports free wins.
  std::vector<std::uint16_t> preferred_ports{18765, 18766, 18767, 18768, 18769};
  // How long one accepted connection may take to send its request line before
  // it is dropped like any request that is not the callback. Connections are
  // read side by side, so a silent peer holds up no other.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
  // Connections open at once; one more pushes out the oldest.
  std::size_t max_connections = 32;
};

// Stops the receiver the process holds (without waiting for it), picks a port,
// binds 127.0.0.1 and ::1 on it (a port taken on either family is passed over)
// and starts a new receiver for the sign-in whose `state` is given. Only that
// sign-in's own redirect ends it: the first request for "/callback" with a `code`
// or an `error` and exactly that `state` in its query is answered with the
// success page, sent as "auth-callback" and ends it. Any other request for
// "/callback" (no `code` or `error`, a `state` missing, repeated or another, a
// request line longer than the request limit) is answered 400 and changes
// nothing. Returns the redirect URI "http://localhost:{port}/callback", or the
// error text for the UI. A `state` shorter than 16 characters, or with a
// character a query would not carry unchanged, is refused.
maelo::Result<std::string> start_auth_server(EmitFn emit, std::string_view state,
                                             const AuthServerOptions& options = {});

// Stops and forgets the held receiver; no receiver is no error.
maelo::Result<void> stop_auth_server();

// The free-port probe: TCP and UDP can each be bound on the IPv6 and the IPv4
// wildcard address.
bool port_is_free(std::uint16_t port);
// Some other free port chosen by the system, checked with the probe.
std::optional<std::uint16_t> find_free_port();

// The page the browser gets after a successful callback.
std::string_view auth_success_page();

}  // namespace station
