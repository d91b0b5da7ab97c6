// The bridge under load: commands that wait on a silent server or on a daemon
// that does not answer hold no thread, so the others keep answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/bridge.hpp"
#include "app/core_binding.hpp"
#include "config.hpp"
#include "dbus_handler.hpp"
#include "flash_client/records.hpp"
#include "private_bus.hpp"
#include "temp_dir.hpp"

namespace maelo::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Owns the daemon's name and keeps every ExecuteCommand unanswered until told.
class SilentDaemon {
 public:
  explicit SilentDaemon(const test::PrivateBus& bus) {
    auto conn = bus.connect();
    if (!conn) return;
    conn_ = *conn;
    auto obj = conn_->add_object(kDaemonObjectPath, [this](const bus::IncomingCall& call) {
      if (call.message().member() != "ExecuteCommand") return false;
      std::lock_guard hold(mu_);
      held_.push_back(call);
      cv_.notify_all();
      return true;
    });
    if (obj) object_ = std::move(*obj);
    auto name = conn_->request_name(kDaemonBusName, bus::NAME_DO_NOT_QUEUE);
    ready_ = obj && name && *name == bus::NameReply::primary_owner;
  }
  ~SilentDaemon() { answer_all(); }
  bool ready() const { return ready_; }
  bool wait_held(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return held_.size() >= n; });
  }
  void answer_all() {
    std::lock_guard hold(mu_);
    for (const auto& call : held_) call.reply_string("Command forwarded");
    held_.clear();
  }

 private:
  std::shared_ptr<bus::Connection> conn_;
  bus::Registration object_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bus::IncomingCall> held_;
  bool ready_ = false;
};

// A loopback HTTP server that answers every request and then goes silent,
// holding the connection until released: "/head" sends part of a response
// head, "/body" a whole head announcing a large body and its first bytes.
class StallingServer {
 public:
  StallingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~StallingServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    release();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  bool wait_stalled(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, limit, [&] { return stalled_.size() >= n; });
  }
  // Resets every held connection, and closes every later one at once. A
  // reset, not a close: a head cut short by a plain close reads as a whole
  // answer without a body.
  void release() {
    std::lock_guard hold(mu_);
    released_ = true;
    for (int fd : stalled_) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(fd);
    }
    stalled_.clear();
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard hold(mu_);
        if (released_) {
          ::close(fd);
          continue;
        }
      }
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
      if (request.starts_with("GET /body")) answer += "Content-Length: 100000000\r\n\r\n" + std::string(100, 'k');
      (void)::write(fd, answer.data(), answer.size());
      std::lock_guard hold(mu_);
      stalled_.push_back(fd);
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> stalled_;
  bool released_ = false;
};

// The answers of the bridge, by the label of the call.
class Answers {
 public:
  Reply reply_for(std::string label) {
    return [this, label](Result<std::string> r) {
      std::lock_guard hold(mu_);
      got_.emplace(label, std::move(r));
      cv_.notify_all();
    };
  }
  std::optional<Result<std::string>> wait_for(const std::string& label, std::chrono::seconds limit) {
    std::unique_lock hold(mu_);
    if (!cv_.wait_for(hold, limit, [&] { return got_.contains(label); })) return std::nullopt;
    return got_.at(label);
  }
  std::map<std::string, Result<std::string>> wait_count(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock hold(mu_);
    cv_.wait_for(hold, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  std::size_t count() {
    std::lock_guard hold(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Result<std::string>> got_;
};

std::string command(std::string_view name, const nlohmann::json& args) {
  return nlohmann::json{{"cmd", name}, {"args", args}}.dump();
}

TEST(BridgeUnderLoad, StalledDownloadsAndUnansweredRelaysLeaveGetConfigAnswering) {
  Answers answers;  // outlives everything that may still answer
  test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  SilentDaemon daemon(bus);
  ASSERT_TRUE(daemon.ready());
  StallingServer server;
  test::TempDir home("bridge-load");
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);  // the image cache lies under it

  AppServices services{.dev_mode = false, .emit = {}, .core = std::make_shared<CoreState>()};
  services.core->paths = station::StationPaths::under(home.path());
  services.core->register_config(
      std::make_shared<station::ConfigState>(station::Config::defaults(), services.core->paths));
  auto link = station::connect_daemon({});  // the private bus is the system bus here
  ASSERT_TRUE(link);
  services.core->register_link(link);
  boost::asio::thread_pool pool(4);  // as many as the window runs
  Bridge bridge(services, pool, ShellHooks{.exit = [](int) {}, .relaunch = [] {}, .open_uri = {}});

  constexpr int kEach = 8;
  constexpr int kImages = 4;
  for (int i = 0; i < kEach; ++i) {
    bridge.call(command("send_dbus_command", {{"commandType", "nvme_farm_scan"}, {"payload", R"({"refresh":false})"}}),
                answers.reply_for(fmt::format("relay {}", i)));
    bridge.call(command("download_and_install_update", {{"url", server.url("/head")}, {"headers", nlohmann::json::object()}}),
                answers.reply_for(fmt::format("update {}", i)));
  }
  for (int i = 0; i < kImages; ++i)
    bridge.call(command("download_kelvo_iso", {{"url", server.url("/body")},
                                               {"expectedChecksum", std::string(64, 'a')},
                                               {"fileName", fmt::format("k{}.iso", i)}}),
                answers.reply_for(fmt::format("image {}", i)));
  // Every one of them now waits: the daemon holds the relays, the server the downloads.
  ASSERT_TRUE(daemon.wait_held(kEach, 30s));
  ASSERT_TRUE(server.wait_stalled(kEach + kImages, 30s));
  EXPECT_EQ(answers.count(), 0u);

  const auto asked = Clock::now();
  bridge.call(command("send_dbus_command", {{"commandType", "get_config"}, {"payload", ""}}),
              answers.reply_for("get_config"));
  auto config = answers.wait_for("get_config", 60s);
  const auto waited = Clock::now() - asked;
  ASSERT_TRUE(config) << "get_config got no answer while the others wait";
  EXPECT_EQ(*config, json_string(station::to_pretty_json(station::Config::defaults())));
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(answers.count(), 1u);

  // Released, each waiting command answers with its own text.
  daemon.answer_all();
  server.release();
  auto all = answers.wait_count(2 * kEach + kImages + 1, 60s);
  std::string answered;
  for (const auto& [label, answer] : all) answered += label + "; ";
  ASSERT_EQ(all.size(), std::size_t{2 * kEach + kImages + 1}) << "answered: " << answered;
  for (const auto& [label, answer] : all) {
    if (label.starts_with("relay")) {
      EXPECT_EQ(answer, "\"Command forwarded\"") << label;
    } else if (label.starts_with("update")) {
      ASSERT_FALSE(answer) << label;
      EXPECT_TRUE(answer.error().message.starts_with("Request failed: ")) << label << ": " << answer.error().message;
    } else if (label.starts_with("image")) {
      ASSERT_FALSE(answer) << label;
      EXPECT_TRUE(answer.error().message.starts_with("Image download was interrupted: "))
          << label << ": " << answer.error().message;
    }
  }
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace maelo::app
