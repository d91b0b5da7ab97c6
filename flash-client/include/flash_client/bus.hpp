#pragma once
// A thin RAII layer over sd-bus, shared by the daemon and the station.
//
// sd-bus connections are not thread-safe, so every connection runs its own
// bus thread: it owns the sd_bus object, reads and writes the socket and runs
// every callback (object handlers, signal handlers, async call completions).
// All public member functions may be called from any thread; the blocking ones
// (call_method, emit_signal, get_name_owner, request_name, ...) must not be
// called from the bus thread itself (they fail with an error instead of
// deadlocking). Callbacks must return quickly: hand longer work to another
// executor and answer later through the IncomingCall.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flash_client/result.hpp"

typedef struct sd_bus_message sd_bus_message;

namespace maelo::bus {

// An error reply of a method call: the D-Bus error name and its message (may be
// empty). Transport failures (closed connection, timeout) carry sd-bus's own
// name and text, for example "org.freedesktop.DBus.Error.NoReply".
struct MethodError {
  std::string name;
  std::string message;
  bool operator==(const MethodError&) const = default;
};

template <class T>
using CallResult = std::expected<T, MethodError>;

// How long a method call waits for its reply. The default of sd-bus (25 s) is
// not "no limit": callers that wait without a limit pass infinite().
struct Timeout {
  std::optional<std::chrono::microseconds> limit;  // nullopt: wait forever
  static Timeout infinite() { return Timeout{std::nullopt}; }
  static Timeout after(std::chrono::microseconds d) { return Timeout{d}; }
};

// Bus wire values of RequestName's flags (org.freedesktop.DBus.RequestName).
inline constexpr std::uint32_t NAME_ALLOW_REPLACEMENT = 1;
inline constexpr std::uint32_t NAME_REPLACE_EXISTING = 2;
inline constexpr std::uint32_t NAME_DO_NOT_QUEUE = 4;

// Wire replies of RequestName.
enum class NameReply : std::uint32_t { primary_owner = 1, in_queue = 2, exists = 3, already_owner = 4 };

// What the bus daemon knows of a connection (GetConnectionCredentials): the
// user and every group, primary and supplementary, that the kernel gave the
// bus when the connection was made. They never change for the connection.
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::vector<std::uint32_t> groups;  // in the bus daemon's order; the primary one is not told apart
  bool operator==(const PeerCredentials&) const = default;
};

// A received message (signal or method call), read on the bus thread inside a
// callback. Copies share the same underlying message; sd-bus reference counts
// are not atomic, so never keep a Message beyond the callback that got it.
class Message {
 public:
  explicit Message(sd_bus_message* m);  // takes a new reference
  Message(const Message&);
  Message(Message&& other) noexcept : m_(other.m_) { other.m_ = nullptr; }
  Message& operator=(const Message&);
  ~Message();

  std::string sender() const;     // unique name of the sending connection, "" if none
  std::string path() const;
  std::string interface() const;
  std::string member() const;
  std::string signature() const;  // body signature, "" when empty
  bool expects_reply() const;

  // The body's leading `count` arguments as strings; fails when the body does
  // not start with that many "s" arguments. `exact` also requires nothing after them.
  Result<std::vector<std::string>> read_strings(std::size_t count, bool exact) const;
  // The body when it is exactly one string.
  Result<std::string> read_string() const;
  // The sending connection's credentials, asked of the bus daemon and awaited
  // (bounded by `timeout`); the only blocking member, made for the bus thread
  // inside a callback, where sd-bus queues what arrives meanwhile. Fails when
  // the sender has gone or the bus daemon reports no user or no group.
  Result<PeerCredentials> sender_credentials(Timeout timeout = Timeout::after(std::chrono::seconds(10))) const;

  sd_bus_message* raw() const { return m_; }

 private:
  sd_bus_message* m_;
};

class Connection;

// A method call handed to an object handler. The handler may answer at once or
// keep the IncomingCall and answer later from any thread; exactly one answer
// counts, later ones are ignored. A call that wants no reply is answered with
// nothing (the answer functions then do nothing). An IncomingCall dropped
// without an answer leaves the caller waiting until its own timeout.
class IncomingCall {
 public:
  // Valid on the bus thread inside the handler only.
  const Message& message() const;

  void reply_string(std::string value) const;
  void reply_error(std::string name, std::string message) const;
  // An empty "a{sv}" (Properties.GetAll of an object without properties).
  void reply_empty_properties() const;

  // Internal to the bus layer: calls are made by the connection.
  struct State;
  explicit IncomingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Object handler: sees every method call addressed to the object's path,
// before sd-bus's built-in interfaces. Return true when the call is taken
// (answered now or later), false to let sd-bus answer it itself (for example
// org.freedesktop.DBus.Peer).
using ObjectHandler = std::function<bool(const IncomingCall& call)>;

// Signal handler, run on the bus thread.
using SignalHandler = std::function<void(const Message& signal)>;

// Keeps a match rule or an object registration alive; destroying it (or
// reset()) removes it. Safe to destroy from any thread, also from the bus thread.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  ~Registration();
  void reset();
  explicit operator bool() const { return static_cast<bool>(remove_); }

 private:
  friend class Connection;
  explicit Registration(std::function<void()> remove) : remove_(std::move(remove)) {}
  std::function<void()> remove_;
};

struct SignalMatch {
  std::string sender;     // "" = any
  std::string path;       // "" = any
  std::string interface;  // "" = any
  std::string member;     // "" = any
  std::string arg0;       // "" = any
  std::string rule() const;  // the bus match rule text, type='signal' included
};

class Connection {
 public:
  // Opens the system bus (DBUS_SYSTEM_BUS_ADDRESS when set) and starts the bus
  // thread. Exit-on-disconnect stays off: a lost bus never ends the process.
  static Result<std::shared_ptr<Connection>> open_system();
  // Same on an explicit address ("unix:path=...").
  static Result<std::shared_ptr<Connection>> open_address(const std::string& address);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Stops the bus thread, flushes and closes. Pending calls fail.
  ~Connection();

  std::string unique_name() const;
  bool is_open() const;

  // --- client side ---

  // One method call with a single string argument and a single string result.
  // A reply whose body is not one string fails with
  // {"org.freedesktop.DBus.Error.InvalidArgs", ...}.
  CallResult<std::string> call_method(const std::string& destination, const std::string& path,
                                      const std::string& interface, const std::string& member,
                                      const std::string& argument, Timeout timeout) const;
  // Non-blocking form; `done` runs on the bus thread (also on transport failure).
  void call_method_async(const std::string& destination, const std::string& path, const std::string& interface,
                         const std::string& member, const std::string& argument, Timeout timeout,
                         std::function<void(CallResult<std::string>)> done) const;

  // org.freedesktop.DBus.Peer.Ping of `destination`: one round trip through the bus.
  CallResult<void> ping(const std::string& destination, Timeout timeout) const;

  // org.freedesktop.DBus.GetNameOwner: the unique name owning `name`, or the
  // bus's error (org.freedesktop.DBus.Error.NameHasNoOwner when nobody does).
  CallResult<std::string> get_name_owner(const std::string& name) const;

  // Adds the match rule on the bus and runs `handler` for every matching signal.
  // Completes once the bus has accepted the rule.
  Result<Registration> add_signal_match(const SignalMatch& match, SignalHandler handler);

  // Runs once when the connection is lost (on the bus thread), never after a
  // deliberate close. Set it before relying on it; a later call replaces it.
  void on_disconnect(std::function<void()> handler);

  // --- server side ---

  // RequestName with wire flags (NAME_*). Returns the bus's reply code.
  Result<NameReply> request_name(const std::string& name, std::uint32_t flags);

  // Serves an object at `path` through a node callback that sees every call for it.
  Result<Registration> add_object(const std::string& path, ObjectHandler handler);
  // True while an object registered through add_object is served at `path`.
  bool serves_object(const std::string& path) const;

  // Sends a signal with no destination and one string argument; returns once
  // the message has been queued on the connection.
  Result<void> emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                           const std::string& argument) const;
  // Non-blocking form; `done` runs on the bus thread.
  void emit_signal_async(const std::string& path, const std::string& interface, const std::string& member,
                         std::string argument, std::function<void(Result<void>)> done) const;

  // Blocks until everything queued has been written to the socket.
  Result<void> flush() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace maelo::bus
