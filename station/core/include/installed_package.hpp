#pragma once
// The version of the station application's package that the package manager
// has installed: what an update is checked against after the daemon's restart.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "flash_client/result.hpp"

namespace station {

inline constexpr std::string_view STATION_PACKAGE = "zorvik-maelo-table";
// The query reads the package database only; it never waits for a lock.
inline constexpr std::chrono::seconds INSTALLED_VERSION_LIMIT{10};

// Runs `program` (found on the search path) as
//   dpkg-query -W -f '${Version}' zorvik-maelo-table
// and answers the version text. A package that is not installed, a query that
// fails or does not end within `limit`, answers an error that says which,
// with the tool's own words.
boost::asio::awaitable<maelo::Result<std::string>> async_installed_package_version(
    std::string program, std::chrono::steady_clock::duration limit);

}  // namespace station
