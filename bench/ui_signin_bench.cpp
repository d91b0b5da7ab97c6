// Sign-in in the real window: from the moment the stand-in browser received
// the loopback receiver's page (the receiver emits "auth-callback" right after
// it) to the pages shown after the reload, over several fresh starts of the
// window. Prints each round and the median; asserts nothing.
//   cmake --build DIR --target station_ui_signin_bench && DIR/station/station_ui_signin_bench
// ROUNDS in the environment sets the number of rounds (default 5).
#include "station_flow.hpp"

#include <cstdlib>

#include "private_bus.hpp"

namespace {

using namespace maelo::window_test;
using namespace std::chrono_literals;

TEST_F(StationFlow, CallbackToPages) {
  maelo::test::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.start_error();
  const int rounds = std::getenv("ROUNDS") ? std::atoi(std::getenv("ROUNDS")) : 5;
  std::vector<long long> pages, reloads;
  for (int i = 0; i < rounds; ++i) {
    std::error_code ec;
    fs::remove_all(dir / "data/ai.zorvik.maelo", ec);  // signed out at every start
    Child app = launch(HARNESS_PROGRAM, app_env(bus.address()));
    const std::string id = window_id();
    ASSERT_TRUE(wait_text("Sign in to manage and authorize devices", 60s));
    std::this_thread::sleep_for(1s);
    auto times = sign_in_with_keyboard(id);
    ASSERT_TRUE(times);
    pages.push_back(times->callback_to_pages_ms);
    reloads.push_back(times->callback_to_reload_ms);
    std::printf("round %d: callback to pages %lld ms (reload started at %lld ms, its document parsed %lld ms later)\n",
                i + 1, times->callback_to_pages_ms, times->callback_to_reload_ms, times->reload_to_scripts_ms);
    close_window(id);
    app.wait_for(20s);
  }
  std::sort(pages.begin(), pages.end());
  std::sort(reloads.begin(), reloads.end());
  std::printf("median callback to pages: %lld ms (reload started at %lld ms); best %lld ms, worst %lld ms\n",
              pages[pages.size() / 2], reloads[reloads.size() / 2], pages.front(), pages.back());
}

}  // namespace
