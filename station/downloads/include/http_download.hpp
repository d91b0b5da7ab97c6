#pragma once
// One streamed HTTP(S) GET with libcurl, shared by the image and the update downloads.
// The caller sees the final response (after redirects) before any body byte, so it can
// refuse a status before it creates a file, and then every body chunk in arrival order.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flash_client/result.hpp"

namespace station::http {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Extra trust anchors in PEM form; empty means the system's store. Verification is never off.
  std::string ca_file;
  // Give up when less than one byte arrives for this many seconds; 0 waits for ever.
  long idle_timeout_s = 0;
};

struct ResponseHead {
  long status = 0;
  std::uint64_t content_length = 0;  // 0 when the response announced none
};

enum class FailureKind {
  request,  // no final response: bad link, connect, TLS, redirect or header failure
  body,     // the final response began and then broke off
  sink,     // one of the caller's callbacks refused; `message` is its own text
};

struct Failure {
  FailureKind kind;
  std::string message;
  bool idle = false;  // given up by the request's idle limit
};

// Sets up libcurl; call once at start-up before other threads exist. `get` calls it too,
// for callers that did not.
void init();

using OnResponse = std::function<maelo::Result<void>(const ResponseHead&)>;
using OnChunk = std::function<maelo::Result<void>(std::span<const char>)>;
// Called during the body whenever every byte received so far has gone to `on_chunk` and the
// connection holds nothing more to read: the stream has paused, if only for a moment. A
// caller that gathers chunks writes them out here. A refusal ends the transfer like one of
// `on_chunk`'s.
using OnPause = std::function<maelo::Result<void>()>;

// Follows at most 10 redirects, http and https only (https only once the first link is https),
// and never sends a header whose name is not a token or whose value holds CR, LF or another
// control character. The transfer runs to its end on the calling thread, which the callbacks
// share: a download's own thread, whose writes may block (a stalled disk) and must hold up
// nothing else.
std::expected<void, Failure> get(const Request& request, const OnResponse& on_response, const OnChunk& on_chunk,
                                 const OnPause& on_pause = {});

// "404 Not Found": the code and its standard reason phrase (the code alone when it has none).
std::string status_text(long status);

// The link as it may be logged: everything from the query (or fragment) on is cut.
std::string_view url_without_query(std::string_view url);

}  // namespace station::http
