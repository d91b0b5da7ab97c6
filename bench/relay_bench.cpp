// Relay round trip: the "send_dbus_command" body against a direct
// ExecuteCommand call over the same connection, both answered by an
// in-process responder that owns the daemon's name on a private bus.
// Prints the median of each, interleaved, and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "dbus_handler.hpp"
#include "flash_client/records.hpp"
#include "private_bus.hpp"

namespace {

double median(std::vector<double> t) {
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

template <class F>
double time_us(F&& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  auto b = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  maelo::test::PrivateBus bus;
  if (!bus.ok()) {
    std::fprintf(stderr, "private bus: %s\n", bus.start_error().c_str());
    return 1;
  }
  auto responder = bus.connect();
  auto client = bus.connect();
  if (!responder || !client) return 1;
  if (!(*responder)->request_name(maelo::kDaemonBusName, maelo::bus::NAME_DO_NOT_QUEUE)) return 1;
  auto object = (*responder)->add_object(maelo::kDaemonObjectPath, [](const maelo::bus::IncomingCall& call) {
    call.reply_string("Command forwarded");
    return true;
  });
  if (!object) return 1;

  auto proxy = std::make_shared<maelo::FlashInterfaceProxy>(*client);
  auto config = std::make_shared<station::ConfigState>(station::Config::defaults(), station::StationPaths::under("/nonexistent"));
  const std::string command = maelo::to_json(maelo::DaemonCommand{"kelvo_flasher_stop", "{}"});

  auto direct = [&] {
    (void)(*client)->call_method(maelo::kDaemonBusName, maelo::kDaemonObjectPath, maelo::kDaemonInterface,
                                 "ExecuteCommand", command, maelo::bus::Timeout::infinite());
  };
  auto relay = [&] { (void)station::send_dbus_command(proxy, config, "kelvo_flasher_stop", "{}"); };
  auto restart = [&] { (void)station::send_dbus_command(proxy, config, "usb_worker_restart", "{}"); };
  for (int i = 0; i < 200; ++i) direct(), relay();  // warm up

  // Interleaved, so load on the machine hits all three alike.
  std::vector<double> td, tr, tu;
  for (int i = 0; i < rounds; ++i) {
    td.push_back(time_us(direct));
    tr.push_back(time_us(relay));
    tu.push_back(time_us(restart));
  }
  double d = median(td), r = median(tr), u = median(tu);
  std::printf("direct ExecuteCommand   median %.1f us\n", d);
  std::printf("relay pass-through      median %.1f us  ratio %.3f\n", r, r / d);
  std::printf("relay usb_worker_restart median %.1f us  ratio %.3f\n", u, u / d);
  return 0;
}
