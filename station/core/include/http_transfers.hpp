#pragma once
// The station's small HTTP requests (the QA agent's) share one thread that
// drives libcurl's multi interface: any number of them can wait on the network
// at once, none holding a thread of its own, and the commands that started them
// keep answering. The downloads, which write files, run on threads of their own.
#include <curl/curl.h>

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace station::transfers {

// Runs `easy` (fully set up) on the transfer thread. Its callbacks run on that
// thread and must not block for long; `done` runs there once with the
// transfer's result. `easy` must stay alive, untouched, until `done` has run.
void start(CURL* easy, std::function<void(CURLcode)> done);

// The same for a coroutine: it is suspended while the transfer runs and
// resumed on its own executor with the result.
boost::asio::awaitable<CURLcode> perform(CURL* easy);

}  // namespace station::transfers
