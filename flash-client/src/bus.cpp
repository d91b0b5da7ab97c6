/*
 * Runs one sd-bus connection on a thread of its own and lets other threads use it. An sd_bus
 * object is not thread-safe, so calls, signals and registrations are packed as functions, queued
 * under a mutex and run by the loop on the bus thread, which an eventfd wakes. Callers that need
 * an answer wait on a future. Replies, signals and incoming method calls reach their callbacks on
 * the bus thread, where waiting on such a future would never end. Closing the connection runs the
 * queued work, fails the calls still waiting and ends the thread.
 */
#include "flash_client/bus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "flash_client/text.hpp"

namespace maelo::bus {

namespace {

// The error name for calls that end without a reply from the peer, so callers can tell a dead
// connection from an error the peer sent.
constexpr const char* DISCONNECTED = "org.freedesktop.DBus.Error.Disconnected";

// sd-bus returns errors as negative errno values; the sign is turned here, so pass r as it came
// back.
std::string errno_text(int negative_errno) { return text::os_error_message(-negative_errno); }

// sd-bus getters give a null pointer for an absent header field, and building a std::string from
// null is undefined.
std::string text_or_empty(const char* p) { return p ? std::string(p) : std::string(); }

// NUL ends a C string: a string argument is cut there rather than refused.
// sd-bus refuses strings that are not valid UTF-8; outside text is mended with
// U+FFFD so one bad byte cannot make a reply or a signal disappear.
std::string bus_text(const std::string& s) { return text::utf8_lossy(std::string_view(s.c_str())); }

// No limit becomes UINT64_MAX, which sd-bus takes as endless. A limit of 0 or less becomes 1
// microsecond, since 0 would mean the library's default timeout. A limit of 25 seconds gives
// 25000000.
uint64_t timeout_usec(Timeout t) {
  if (!t.limit) return UINT64_MAX;
  auto us = t.limit->count();
  return us <= 0 ? 1 : static_cast<uint64_t>(us);
}

}  // namespace

// ---------------------------------------------------------------- Message

Message::Message(sd_bus_message* m) : m_(sd_bus_message_ref(m)) {}
// Copies share one sd_bus_message and hold a reference each, so they also share its read position.
Message::Message(const Message& o) : m_(o.m_ ? sd_bus_message_ref(o.m_) : nullptr) {}
Message& Message::operator=(const Message& o) {
  if (this != &o) {
    // Takes the new reference before dropping the old one: if both sides hold the same message,
    // the count cannot touch 0 in between.
    if (o.m_) sd_bus_message_ref(o.m_);
    if (m_) sd_bus_message_unref(m_);
    m_ = o.m_;
  }
  return *this;
}
Message::~Message() {
  if (m_) sd_bus_message_unref(m_);
}

// Empty when the message has no such header; the same holds for the getters below.
std::string Message::sender() const { return text_or_empty(sd_bus_message_get_sender(m_)); }
std::string Message::path() const { return text_or_empty(sd_bus_message_get_path(m_)); }
std::string Message::interface() const { return text_or_empty(sd_bus_message_get_interface(m_)); }
std::string Message::member() const { return text_or_empty(sd_bus_message_get_member(m_)); }
// The 1 asks for the signature of the whole body, not of the container the read position is in.
std::string Message::signature() const { return text_or_empty(sd_bus_message_get_signature(m_, 1)); }
// False for a method call sent with the no-reply flag; answer() uses this to stay silent then.
bool Message::expects_reply() const { return sd_bus_message_get_expect_reply(m_) > 0; }

// Reads the first count strings of the body and rewinds before and after, so repeated reads of a
// shared message start at the beginning. With a body of two strings and count 1, exact false gives
// the first string, while exact true is an error.
Result<std::vector<std::string>> Message::read_strings(std::size_t count, bool exact) const {
  int r = sd_bus_message_rewind(m_, 1);
  if (r < 0) return fail(fmt::format("Failed to read message: {}", errno_text(r)));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    const char* p = nullptr;
    r = sd_bus_message_read_basic(m_, 's', &p);
    // 0 means the body has ended and a negative value means another type comes next; both make the
    // body too short or wrong.
    if (r <= 0) {
      sd_bus_message_rewind(m_, 1);
      return fail(fmt::format("Message body does not start with {} string argument(s)", count));
    }
    // Copies the text, because p points into the message.
    out.emplace_back(p);
  }
  if (exact && sd_bus_message_at_end(m_, 1) <= 0) {
    sd_bus_message_rewind(m_, 1);
    return fail(fmt::format("Message body has more than {} argument(s)", count));
  }
  sd_bus_message_rewind(m_, 1);
  return out;
}

Result<std::string> Message::read_string() const {
  auto v = read_strings(1, true);
  if (!v) return std::unexpected(v.error());
  return std::move((*v)[0]);
}

// Asks the bus driver for the sender's user and groups with a blocking call. It uses the sd_bus
// directly without queueing, so call it on the bus thread; the loop stands still until the reply
// or the timeout.
Result<PeerCredentials> Message::sender_credentials(Timeout timeout) const {
  const char* sender = sd_bus_message_get_sender(m_);
  if (!sender) return fail("the message names no sender");
  sd_bus* bus = sd_bus_message_get_bus(m_);
  sd_bus_message* call = nullptr;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionCredentials");
  if (r >= 0) r = sd_bus_message_append_basic(call, 's', sender);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, call, timeout_usec(timeout), &error, &reply);
  // The call has its own references while it runs. Unref accepts null, which covers the case where
  // the message could not be created.
  sd_bus_message_unref(call);
  if (r < 0) {
    // Prefers the text the bus sent; the errno text serves when the failure arose before a reply
    // existed.
    std::string why = error.message ? error.message : errno_text(r);
    sd_bus_error_free(&error);
    return fail(fmt::format("Failed to read the credentials of {}: {}", sender, why));
  }
  std::optional<std::uint32_t> uid;
  std::vector<std::uint32_t> groups;
  auto read = [&]() -> int {
    int q = sd_bus_message_enter_container(reply, 'a', "{sv}");
    if (q < 0) return q;
    // Walks the dictionary entry by entry; entering returns 0 at the end of the array, and that 0
    // becomes the lambda's success value.
    while ((q = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
      const char* key = nullptr;
      if ((q = sd_bus_message_read_basic(reply, 's', &key)) < 0) return q;
      if (std::strcmp(key, "UnixUserID") == 0) {
        std::uint32_t v = 0;
        if ((q = sd_bus_message_read(reply, "v", "u", &v)) < 0) return q;
        uid = v;
      } else if (std::strcmp(key, "UnixGroupIDs") == 0) {
        // The value is a variant holding an array, so the variant has to be entered and left by
        // hand around the array read.
        if ((q = sd_bus_message_enter_container(reply, 'v', "au")) < 0) return q;
        const void* data = nullptr;
        std::size_t size = 0;
        if ((q = sd_bus_message_read_array(reply, 'u', &data, &size)) < 0) return q;
        const auto* ids = static_cast<const std::uint32_t*>(data);
        // The size is in bytes: 12 bytes are 3 group ids. assign copies them, as data points into
        // the reply freed below.
        groups.assign(ids, ids + size / sizeof(std::uint32_t));
        if ((q = sd_bus_message_exit_container(reply)) < 0) return q;
      } else if ((q = sd_bus_message_skip(reply, "v")) < 0) {
        return q;
      }
      if ((q = sd_bus_message_exit_container(reply)) < 0) return q;
    }
    return q;
  };
  r = read();
  sd_bus_message_unref(reply);
  if (r < 0) return fail(fmt::format("Failed to read the credentials of {}: {}", sender, errno_text(r)));
  // A missing user is an error and not 0, because uid 0 is root.
  if (!uid) return fail(fmt::format("The bus reported no user for {}", sender));
  if (groups.empty()) return fail(fmt::format("The bus reported no group for {}", sender));
  return PeerCredentials{*uid, std::move(groups)};
}

// ---------------------------------------------------------------- Impl

struct PendingCall {
  std::function<void(CallResult<std::string>)> done;
  bool fired = false;
  // False for a call such as Ping, whose successful reply is accepted without reading a body.
  bool want_string = true;
  struct Connection::Impl* impl = nullptr;
  // Delivers the result at most once, although the reply, a lost connection and the slot's
  // destruction may each try. The flag is set and the callback moved out before it runs, so a
  // nested attempt finds nothing to do.
  void fire(CallResult<std::string> r) {
    if (fired) return;
    fired = true;
    auto d = std::move(done);
    if (d) d(std::move(r));
  }
};

// Lives as long as its sd-bus slot. The weak pointer keeps the entry from holding the connection
// state alive by itself.
struct ObjectEntry {
  ObjectHandler handler;
  std::weak_ptr<Connection::Impl> impl;
};

struct MatchEntry {
  SignalHandler handler;
};

// The state shared by Connection, its bus thread and outstanding registrations. The thread holds a
// shared_ptr to it, so it outlives a Connection dropped inside a callback. mu guards posted,
// stopping, served and disconnect_handler; the bus pointer is used on the bus thread once that
// runs.
struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  sd_bus* bus = nullptr;
  int wake_fd = -1;
  std::string unique;

  mutable std::mutex mu;
  std::deque<std::function<void()>> posted;
  bool stopping = false;
  // Atomic because is_open() reads it from other threads without taking mu.
  std::atomic<bool> open{true};
  // A multiset, so two registrations of one path count twice and removing one leaves the other
  // listed.
  std::multiset<std::string> served;
  std::function<void()> disconnect_handler;

  std::thread thread;
  // Written by the bus thread itself before start_impl returns, so later readers need no lock.
  std::thread::id thread_id;
  std::unordered_set<PendingCall*> pending;  // bus thread only

  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool on_bus_thread() const { return std::this_thread::get_id() == thread_id; }

  // Queues fn for the bus thread, or returns false once closing has begun. The loop tests stopping
  // and the empty queue under the same mutex, so a function accepted here is still run before the
  // loop ends.
  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      posted.push_back(std::move(fn));
    }
    // The write comes after the push: the loop may be asleep in poll, and the readable eventfd
    // makes it look at the queue.
    uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wake_fd, &one, sizeof one);
    return true;
  }

  // Runs fn on the bus thread and waits for its result.
  template <class R>
  std::optional<R> run_sync(std::function<R()> fn) {
    // Waiting here on the bus thread would block the thread that has to run fn. The empty optional
    // covers this case and a connection that is closing.
    if (on_bus_thread()) return std::nullopt;
    // Shared because std::function needs a copyable target and a promise cannot be copied.
    auto prom = std::make_shared<std::promise<R>>();
    auto fut = prom->get_future();
    if (!post([prom, fn = std::move(fn)] { prom->set_value(fn()); })) return std::nullopt;
    return fut.get();
  }

  // Runs queued functions in order until the queue is empty. Each batch is swapped out so they run
  // without mu and may post again. Nothing here catches, so they must not throw: an exception
  // would leave the thread function and end the process.
  void run_posted() {
    for (;;) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard lock(mu);
        batch.swap(posted);
      }
      if (batch.empty()) return;
      for (auto& f : batch) f();
    }
  }

  void lost_connection() {
    // The exchange lets just the first report through. open is already false when the callbacks
    // below run, so a new call made from one fails at once.
    if (!open.exchange(false)) return;
    std::function<void()> h;
    {
      std::lock_guard lock(mu);
      // Copied under the lock and called outside it, so the handler may itself call on_disconnect.
      h = disconnect_handler;
    }
    fail_pending("Connection closed");
    if (h) h();
  }

  void fail_pending(const char* why) {
    // Works on a copy, as a callback may start or finish calls and so change the set. The entries
    // are not deleted here; that is left to on_call_slot_destroyed.
    auto copy = pending;
    pending.clear();
    for (auto* p : copy) p->fire(std::unexpected(MethodError{DISCONNECTED, why}));
  }

  // The bus thread's life: run queued work, let sd-bus process, and sleep only when neither has
  // anything left. After a lost connection it goes on serving the queue until the Connection is
  // destroyed, so waiting callers still get their answer.
  void loop() {
    for (;;) {
      run_posted();
      {
        std::lock_guard lock(mu);
        if (stopping && posted.empty()) break;
      }
      if (open) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0 || sd_bus_is_open(bus) <= 0) {
          lost_connection();
          continue;
        }
        // A positive result means something was processed and more may be buffered inside sd-bus,
        // where poll would not see it.
        if (r > 0) continue;
      }
      struct pollfd fds[2] = {};
      int nfds = 1;
      fds[0].fd = wake_fd;
      fds[0].events = POLLIN;
      int timeout_ms = -1;
      if (open) {
        fds[1].fd = sd_bus_get_fd(bus);
        int ev = sd_bus_get_events(bus);
        fds[1].events = static_cast<short>(ev < 0 ? POLLIN : ev);
        nfds = 2;
        uint64_t until = 0;
        // The deadline is an absolute CLOCK_MONOTONIC time in microseconds; UINT64_MAX means there
        // is none.
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
          struct timespec ts;
          clock_gettime(CLOCK_MONOTONIC, &ts);
          uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
          // Rounds up to milliseconds: 1500 microseconds left give (1500 + 999) / 1000 = 2.
          // Rounding down would wake too early and spin. The cap of 60000 keeps the value within
          // int; a longer wait just takes another turn.
          timeout_ms = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
        }
      }
      int pr = ::poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
      if (pr > 0 && (fds[0].revents & POLLIN)) {
        uint64_t v;
        // One read resets the counter however many posts raised it. The queue is drained after
        // this, so a post that arrives in between is not missed.
        [[maybe_unused]] auto rd = ::read(wake_fd, &v, sizeof v);
      }
    }
    // Deliberate close: fail what still waits, then let the queue reach the socket.
    fail_pending("Connection closed");
    open = false;
    sd_bus_flush(bus);
    sd_bus_close(bus);
    sd_bus_unref(bus);
    // Reply functions test the pointer before they use the bus.
    bus = nullptr;
  }
};

// ---------------------------------------------------------------- IncomingCall

struct IncomingCall::State {
  std::optional<Message> msg;
  // Weak, so a call kept by a handler does not prolong the life of the connection state.
  std::weak_ptr<Connection::Impl> impl;
  // Atomic because handlers may answer from different threads; the first one wins.
  std::atomic<bool> answered{false};

  ~State() {
    // The last reference may go on any thread; the message's refcount belongs
    // to the bus thread.
    // (When the bus thread is gone nothing else touches the message any more.)
    auto i = impl.lock();
    if (i && !i->on_bus_thread() && msg) {
      auto m = std::make_shared<Message>(std::move(*msg));
      msg.reset();
      i->post([m] {});
    }
  }

};

const Message& IncomingCall::message() const { return *state_->msg; }

namespace {
// Sends at most one answer, always from the bus thread.
template <class F>
void answer(const std::shared_ptr<IncomingCall::State>& state, F f) {
  // Marks the call as answered before anything is sent, so a second answer is dropped even while
  // the first is still queued.
  if (state->answered.exchange(true)) return;
  auto i = state->impl.lock();
  if (!i || !state->msg) return;
  if (i->on_bus_thread()) {
    // A caller that asked for no reply gets none, though the call still counts as answered.
    if (state->msg->expects_reply()) f(i->bus, state->msg->raw());
    return;
  }
  // Capturing state keeps the message alive until the bus thread has sent the answer. If the
  // connection is already closing, post refuses and the answer is dropped.
  i->post([state, i, f = std::move(f)] {
    if (state->msg->expects_reply()) f(i->bus, state->msg->raw());
  });
}
}  // namespace

void IncomingCall::reply_string(std::string value) const {
  // The text is converted and owned by the function, so it remains valid when the sending happens
  // later on the bus thread.
  answer(state_, [v = bus_text(value)](sd_bus* bus, sd_bus_message* m) {
    if (bus) sd_bus_reply_method_return(m, "s", v.c_str());
  });
}

void IncomingCall::reply_error(std::string name, std::string message) const {
  answer(state_, [n = bus_text(name), t = bus_text(message)](sd_bus* bus, sd_bus_message* m) {
    if (!bus) return;
    // The error just borrows n and t; they outlive it, since the reply is built within this call.
    sd_bus_error e = SD_BUS_ERROR_MAKE_CONST(n.c_str(), t.c_str());
    sd_bus_reply_method_error(m, &e);
  });
}

// Answers with an empty a{sv} dictionary. The container has to be opened and closed even without
// entries, because the reply's signature comes from it.
void IncomingCall::reply_empty_properties() const {
  answer(state_, [](sd_bus* bus, sd_bus_message* m) {
    if (!bus) return;
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return;
    if (sd_bus_message_open_container(reply, 'a', "{sv}") >= 0 && sd_bus_message_close_container(reply) >= 0)
      sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
  });
}

// ---------------------------------------------------------------- Registration

Registration::Registration(Registration&& o) noexcept : remove_(std::move(o.remove_)) { o.remove_ = nullptr; }
Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Ends the registration held so far before taking over the new one.
    reset();
    remove_ = std::move(o.remove_);
    o.remove_ = nullptr;
  }
  return *this;
}
Registration::~Registration() { reset(); }
void Registration::reset() {
  if (remove_) {
    // Moved out before the call, so a reset() reached from inside the removal finds nothing and
    // the removal runs once.
    auto r = std::move(remove_);
    remove_ = nullptr;
    r();
  }
}

// Builds the match rule from the fields that are set; interface "a.b" and member "Event" give
// type='signal',interface='a.b',member='Event'. An empty field leaves that property open. Values
// go in unescaped, so they must hold no single quote.
std::string SignalMatch::rule() const {
  std::string r = "type='signal'";
  auto add = [&](const char* key, const std::string& v) {
    if (!v.empty()) r += fmt::format(",{}='{}'", key, v);
  };
  add("sender", sender);
  add("path", path);
  add("interface", interface);
  add("member", member);
  add("arg0", arg0);
  return r;
}

// ---------------------------------------------------------------- Connection

namespace {

// Takes over the caller's reference to bus: a failure closes and frees it here, so the caller must
// not use it again. On success the loop thread owns its use.
Result<std::shared_ptr<Connection::Impl>> start_impl(sd_bus* bus) {
  // sd-bus connects lazily; asking for the unique name waits for Hello, so
  // refused authentication shows here instead of on the first call.
  const char* unique = nullptr;
  int r = sd_bus_get_unique_name(bus, &unique);
  if (r < 0) {
    sd_bus_flush_close_unref(bus);
    return fail(fmt::format("Failed to connect to the bus: {}", errno_text(r)));
  }
  // Never let a lost bus end the process.
  sd_bus_set_exit_on_disconnect(bus, 0);
  auto impl = std::make_shared<Connection::Impl>();
  impl->bus = bus;
  impl->unique = unique;
  // Non-blocking, so the read in the loop cannot stall the bus thread when the counter is 0.
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    // Saved first, as closing the bus may overwrite errno.
    int e = errno;
    sd_bus_flush_close_unref(bus);
    impl->bus = nullptr;
    return fail(fmt::format("Failed to create eventfd: {}", text::os_error_message(e)));
  }
  std::promise<void> started;
  auto fut = started.get_future();
  impl->thread = std::thread([impl, &started]() mutable {
    impl->thread_id = std::this_thread::get_id();
    started.set_value();
    impl->loop();
  });
  // Waits until thread_id is set; without this an early on_bus_thread() could read it while it is
  // being written.
  fut.wait();
  return impl;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open_system() {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) return fail(fmt::format("Failed to connect to the system bus: {}", errno_text(r)));
  auto impl = start_impl(bus);
  if (!impl) return std::unexpected(impl.error());
  return std::shared_ptr<Connection>(new Connection(std::move(*impl)));
}

Result<std::shared_ptr<Connection>> Connection::open_address(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Marks the peer as a message bus, so that sd-bus does the Hello exchange; without it no unique
  // name would be assigned.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    if (bus) sd_bus_flush_close_unref(bus);
    return fail(fmt::format("Failed to connect to the bus: {}", errno_text(r)));
  }
  auto impl = start_impl(bus);
  if (!impl) return std::unexpected(impl.error());
  return std::shared_ptr<Connection>(new Connection(std::move(*impl)));
}

Connection::~Connection() {
  {
    // Set under mu so that post and the loop agree on which functions were still accepted.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(impl_->wake_fd, &one, sizeof one);
  // The last reference may be dropped in a callback, and a thread cannot join itself. After
  // detaching, the loop ends once the callback returns, with its own shared_ptr keeping the state
  // alive.
  if (impl_->on_bus_thread()) {
    impl_->thread.detach();
  } else if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

std::string Connection::unique_name() const { return impl_->unique; }
bool Connection::is_open() const { return impl_->open.load(); }

namespace {

// Receives the reply to start_call, including the error message sd-bus makes up itself on a
// timeout. It does not free the PendingCall; the slot's destruction does that.
int on_call_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* p = static_cast<PendingCall*>(userdata);
  // Taken out of the set first, so a callback that leads to fail_pending does not meet this call
  // again.
  if (p->impl) p->impl->pending.erase(p);
  if (!p->want_string && !sd_bus_message_is_method_error(reply, nullptr)) {
    p->fire(std::string());
    return 0;
  }
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    p->fire(std::unexpected(MethodError{text_or_empty(e ? e->name : nullptr), text_or_empty(e ? e->message : nullptr)}));
    return 0;
  }
  Message m(reply);
  // The body must be exactly one string; an empty reply or a second argument ends as InvalidArgs.
  auto s = m.read_string();
  if (!s) {
    p->fire(std::unexpected(MethodError{"org.freedesktop.DBus.Error.InvalidArgs",
                                        fmt::format("Reply has signature '{}', expected 's'", m.signature())}));
  } else {
    p->fire(std::move(*s));
  }
  return 0;
}

// Runs when sd-bus lets go of the call's slot and is the one place that frees a submitted call.
// fire() does nothing if a result was already delivered, otherwise the caller learns that the
// connection closed.
void on_call_slot_destroyed(void* userdata) {
  auto* p = static_cast<PendingCall*>(userdata);
  if (p->impl) p->impl->pending.erase(p);
  p->fire(std::unexpected(MethodError{DISCONNECTED, "Connection closed"}));
  delete p;
}

}  // namespace

namespace {
// Sends a method call and passes its result to done. Without an argument the call has an empty
// body and no string is expected back; an empty string is still an argument. On the bus thread the
// work runs in place, so done may be called before this returns if sending fails.
void start_call(const std::shared_ptr<Connection::Impl>& impl, const std::string& destination, const std::string& path,
                const std::string& interface, const std::string& member, std::optional<std::string> argument,
                Timeout timeout, std::function<void(CallResult<std::string>)> done) {
  bool want_string = argument.has_value();
  auto work = [impl, destination, path, interface, member, arg = argument ? bus_text(*argument) : std::string(),
               want_string, timeout, done]() mutable {
    auto failed = [&](int r) { done(std::unexpected(MethodError{DISCONNECTED, errno_text(r)})); };
    if (!impl->open) return failed(-ENOTCONN);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(impl->bus, &m, destination.c_str(), path.c_str(),
                                           interface.empty() ? nullptr : interface.c_str(), member.c_str());
    if (r < 0) return done(std::unexpected(MethodError{"org.freedesktop.DBus.Error.InvalidArgs", errno_text(r)}));
    if (want_string) r = sd_bus_message_append_basic(m, 's', arg.c_str());
    if (r < 0) {
      sd_bus_message_unref(m);
      return done(std::unexpected(MethodError{"org.freedesktop.DBus.Error.InvalidArgs", errno_text(r)}));
    }
    auto* p = new PendingCall{std::move(done), false, want_string, impl.get()};
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(impl->bus, &slot, m, on_call_reply, p, timeout_usec(timeout));
    sd_bus_message_unref(m);
    if (r < 0) {
      auto d = std::move(p->done);
      // No slot exists after a failure, so no destroy callback will come and p has to be freed
      // here.
      delete p;
      d(std::unexpected(MethodError{DISCONNECTED, errno_text(r)}));
      return;
    }
    impl->pending.insert(p);
    // From here the slot owns p. Floating hands the slot's lifetime to the bus and must come
    // before the unref, which would otherwise free the slot and cancel the call.
    sd_bus_slot_set_destroy_callback(slot, on_call_slot_destroyed);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
  };
  // post receives a copy of work, which has its own copy of done, so done can still be called when
  // post refuses.
  if (impl->on_bus_thread()) {
    work();
  } else if (!impl->post(work)) {
    done(std::unexpected(MethodError{DISCONNECTED, "Connection closed"}));
  }
}
}  // namespace

void Connection::call_method_async(const std::string& destination, const std::string& path,
                                   const std::string& interface, const std::string& member,
                                   const std::string& argument, Timeout timeout,
                                   std::function<void(CallResult<std::string>)> done) const {
  start_call(impl_, destination, path, interface, member, argument, timeout, std::move(done));
}

// Tests whether the destination answers at all, through the standard Peer interface. Blocks until
// the reply or the timeout, hence the refusal on the bus thread.
CallResult<void> Connection::ping(const std::string& destination, Timeout timeout) const {
  if (impl_->on_bus_thread())
    return std::unexpected(MethodError{"org.freedesktop.DBus.Error.Failed", "blocking call on the bus thread"});
  auto prom = std::make_shared<std::promise<CallResult<std::string>>>();
  auto fut = prom->get_future();
  start_call(impl_, destination, "/", "org.freedesktop.DBus.Peer", "Ping", std::nullopt, timeout,
             [prom](CallResult<std::string> r) { prom->set_value(std::move(r)); });
  auto r = fut.get();
  if (!r) return std::unexpected(r.error());
  return {};
}

// The waiting form of call_method_async. The promise is shared with the callback, which runs on
// the bus thread or, if the connection is closing, on this one.
CallResult<std::string> Connection::call_method(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& member,
                                                const std::string& argument, Timeout timeout) const {
  if (impl_->on_bus_thread())
    return std::unexpected(MethodError{"org.freedesktop.DBus.Error.Failed", "blocking call on the bus thread"});
  auto prom = std::make_shared<std::promise<CallResult<std::string>>>();
  auto fut = prom->get_future();
  call_method_async(destination, path, interface, member, argument, timeout,
                    [prom](CallResult<std::string> r) { prom->set_value(std::move(r)); });
  return fut.get();
}

// A name without an owner is reported as the bus's error reply, not as an empty string.
CallResult<std::string> Connection::get_name_owner(const std::string& name) const {
  return call_method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", name,
                     Timeout::after(std::chrono::seconds(25)));
}

namespace {
int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* e = static_cast<MatchEntry*>(userdata);
  try {
    e->handler(Message(m));
  } catch (...) {
    // A handler's failure must not unwind through sd-bus.
  }
  // 0 lets sd-bus go on to other matches, so several subscriptions can see the same signal.
  return 0;
}
void delete_match(void* userdata) { delete static_cast<MatchEntry*>(userdata); }
}  // namespace

// Installs the match on the bus thread and waits until the bus has accepted it. Dropping the
// Registration on another thread merely queues the removal, so the handler can still run for a
// moment afterwards.
Result<Registration> Connection::add_signal_match(const SignalMatch& match, SignalHandler handler) {
  auto impl = impl_;
  auto rule = match.rule();
  auto r = impl->run_sync<std::pair<int, sd_bus_slot*>>([impl, rule, handler = std::move(handler)]() mutable {
    if (!impl->open) return std::pair<int, sd_bus_slot*>{-ENOTCONN, nullptr};
    auto* entry = new MatchEntry{std::move(handler)};
    sd_bus_slot* slot = nullptr;
    int rc = sd_bus_add_match(impl->bus, &slot, rule.c_str(), on_signal, entry);
    if (rc < 0) {
      // Without a slot there is no destroy callback, so the entry is freed here; after success
      // delete_match does it.
      delete entry;
      return std::pair<int, sd_bus_slot*>{rc, nullptr};
    }
    sd_bus_slot_set_destroy_callback(slot, delete_match);
    return std::pair<int, sd_bus_slot*>{rc, slot};
  });
  if (!r) return fail("Failed to add match: called on the bus thread or after close");
  if (r->first < 0) return fail(fmt::format("Failed to add match: {}", errno_text(r->first)));
  sd_bus_slot* slot = r->second;
  return Registration([impl, slot] {
    if (impl->on_bus_thread() || !impl->post([slot] { sd_bus_slot_unref(slot); })) sd_bus_slot_unref(slot);
  });
}

// Replaces an earlier handler. One set after the connection was lost is just stored, since
// lost_connection acts once.
void Connection::on_disconnect(std::function<void()> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->disconnect_handler = std::move(handler);
}

// Asks the bus for a well-known name. A name held by someone else is not a failure here: the bus
// answers it with a code that is returned as a NameReply for the caller to judge.
Result<NameReply> Connection::request_name(const std::string& name, std::uint32_t flags) {
  auto impl = impl_;
  struct Out {
    int rc = 0;
    std::uint32_t reply = 0;
    std::string error;
  };
  auto r = impl->run_sync<Out>([impl, name, flags] {
    Out out;
    if (!impl->open) {
      out.rc = -ENOTCONN;
      return out;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    out.rc = sd_bus_call_method(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", &err, &reply, "su", name.c_str(), flags);
    if (out.rc < 0) {
      // Copied before the error is freed below.
      out.error = err.message ? err.message : errno_text(out.rc);
    } else {
      out.rc = sd_bus_message_read_basic(reply, 'u', &out.reply);
      if (out.rc < 0) out.error = errno_text(out.rc);
    }
    sd_bus_error_free(&err);
    if (reply) sd_bus_message_unref(reply);
    return out;
  });
  if (!r) return fail("Failed to request name: called on the bus thread or after close");
  if (r->rc < 0) return fail(fmt::format("Failed to request name: {}", r->error.empty() ? errno_text(r->rc) : r->error));
  // The bus defines the codes 1 to 4; the check comes before the cast so no undefined enumerator
  // gets out.
  if (r->reply < 1 || r->reply > 4) return fail(fmt::format("Failed to request name: unexpected reply {}", r->reply));
  return static_cast<NameReply>(r->reply);
}

namespace {
// Gives an incoming method call to its handler. True claims the call, and the answer may follow
// later through a kept IncomingCall; false lets sd-bus look further and reply with its own error.
// An exception becomes an error reply instead of unwinding through the C library.
int on_object_call(sd_bus_message* m, void* userdata, sd_bus_error* ret_error) {
  auto* e = static_cast<ObjectEntry*>(userdata);
  auto impl = e->impl.lock();
  if (!impl) return 0;
  auto state = std::make_shared<IncomingCall::State>();
  state->msg.emplace(m);
  state->impl = impl;
  IncomingCall call(state);
  try {
    return e->handler(call) ? 1 : 0;
  } catch (const std::exception& ex) {
    return sd_bus_error_set(ret_error, SD_BUS_ERROR_FAILED, ex.what());
  } catch (...) {
    return sd_bus_error_set(ret_error, SD_BUS_ERROR_FAILED, "handler failed");
  }
}
void delete_object(void* userdata) { delete static_cast<ObjectEntry*>(userdata); }
}  // namespace

// Follows add_signal_match, and also lists the path in served after sd-bus has accepted it.
Result<Registration> Connection::add_object(const std::string& path, ObjectHandler handler) {
  auto impl = impl_;
  auto r = impl->run_sync<std::pair<int, sd_bus_slot*>>([impl, path, handler = std::move(handler)]() mutable {
    if (!impl->open) return std::pair<int, sd_bus_slot*>{-ENOTCONN, nullptr};
    auto* entry = new ObjectEntry{std::move(handler), impl};
    sd_bus_slot* slot = nullptr;
    int rc = sd_bus_add_object(impl->bus, &slot, path.c_str(), on_object_call, entry);
    if (rc < 0) {
      delete entry;
      return std::pair<int, sd_bus_slot*>{rc, nullptr};
    }
    sd_bus_slot_set_destroy_callback(slot, delete_object);
    return std::pair<int, sd_bus_slot*>{rc, slot};
  });
  if (!r) return fail("Failed to serve object: called on the bus thread or after close");
  if (r->first < 0) return fail(fmt::format("Failed to serve object: {}", errno_text(r->first)));
  {
    std::lock_guard lock(impl->mu);
    impl->served.insert(path);
  }
  sd_bus_slot* slot = r->second;
  return Registration([impl, slot, path] {
    {
      std::lock_guard lock(impl->mu);
      // Erases one entry through the iterator; erasing by value would drop the path for other
      // registrations too. serves_object() therefore changes at once, while the slot's removal may
      // still be queued.
      auto it = impl->served.find(path);
      if (it != impl->served.end()) impl->served.erase(it);
    }
    if (impl->on_bus_thread() || !impl->post([slot] { sd_bus_slot_unref(slot); })) sd_bus_slot_unref(slot);
  });
}

bool Connection::serves_object(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return impl_->served.contains(path);
}

// Sends a signal with one string argument and reports through done, which must hold a function as
// it is called unchecked. Success means that sd-bus took the message, not that a receiver got it;
// flush() waits for the socket.
void Connection::emit_signal_async(const std::string& path, const std::string& interface, const std::string& member,
                                   std::string argument, std::function<void(Result<void>)> done) const {
  auto impl = impl_;
  auto work = [impl, path, interface, member, arg = bus_text(argument), done]() {
    if (!impl->open) return done(fail(fmt::format("Failed to send signal: {}", errno_text(-ENOTCONN))));
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(impl->bus, &m, path.c_str(), interface.c_str(), member.c_str());
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', arg.c_str());
    if (r >= 0) r = sd_bus_send(impl->bus, m, nullptr);
    if (m) sd_bus_message_unref(m);
    if (r < 0) return done(fail(fmt::format("Failed to send signal: {}", errno_text(r))));
    done({});
  };
  if (impl->on_bus_thread()) {
    work();
  } else if (!impl->post(work)) {
    done(fail("Failed to send signal: connection closed"));
  }
}

Result<void> Connection::emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                                     const std::string& argument) const {
  if (impl_->on_bus_thread()) {
    Result<void> out;
    // The work runs in place on the bus thread, so out is filled before the return and may be
    // captured by reference.
    emit_signal_async(path, interface, member, argument, [&](Result<void> r) { out = std::move(r); });
    return out;
  }
  auto prom = std::make_shared<std::promise<Result<void>>>();
  auto fut = prom->get_future();
  emit_signal_async(path, interface, member, argument, [prom](Result<void> r) { prom->set_value(std::move(r)); });
  return fut.get();
}

// Blocks until the messages queued so far are written out, and holds up the bus thread meanwhile.
Result<void> Connection::flush() const {
  auto impl = impl_;
  auto r = impl->run_sync<int>([impl] { return impl->open ? sd_bus_flush(impl->bus) : -ENOTCONN; });
  if (!r) return fail("Failed to flush: called on the bus thread or after close");
  if (*r < 0) return fail(fmt::format("Failed to flush: {}", errno_text(*r)));
  return {};
}

}  // namespace maelo::bus
