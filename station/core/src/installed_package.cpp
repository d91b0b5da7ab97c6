#include "installed_package.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "flash_client/text.hpp"
#include "platform/process.hpp"
#include "runtime/stop_channel.hpp"

namespace station {
namespace {

namespace platform = maelo::platform;

// The tool's own words after `what`, when it said any.
std::string with_words(std::string what, const platform::ProcessOutput& output) {
  std::string said = maelo::text::utf8_lossy(maelo::text::trim(output.stderr_data));
  return said.empty() ? what : fmt::format("{} ({})", what, said);
}

}  // namespace

boost::asio::awaitable<maelo::Result<std::string>> async_installed_package_version(
    std::string program, std::chrono::steady_clock::duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  platform::ProcessOptions options;
  options.argv = {program, "-W", "-f", "${Version}", std::string(STATION_PACKAGE)};
  options.search_path = program.find('/') == std::string::npos;
  options.capture_limit = 64 * 1024;
  // Nothing stops the query but its limit.
  auto [never_sent, stop] = maelo::make_stop_channel(ex);
  auto ran = co_await platform::run_until_stopped(ex, std::move(options), stop, limit);
  if (!ran) co_return maelo::fail(fmt::format("Failed to run dpkg-query: {}", ran.error().message));
  if (ran->end != platform::RunEnd::exited)
    co_return maelo::fail(fmt::format(
        "dpkg-query did not answer within {} s",
        std::chrono::duration_cast<std::chrono::duration<double>>(limit).count()));
  const auto& output = ran->output;
  // Exit status 1 is the query finding no such package; 2 and signals are the tool failing.
  if (output.status.code == 1)
    co_return maelo::fail(with_words(fmt::format("{} is not installed", STATION_PACKAGE), output));
  if (!output.status.success())
    co_return maelo::fail(with_words(fmt::format("dpkg-query failed, {}", platform::describe(output.status)), output));
  std::string version = maelo::text::utf8_lossy(maelo::text::trim(output.stdout_data));
  // A package the database knows of but that is not installed has no version.
  if (version.empty()) co_return maelo::fail(fmt::format("{} is not installed", STATION_PACKAGE));
  co_return version;
}

}  // namespace station
