#include "http_download.hpp"

#include <curl/curl.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "flash_client/text.hpp"

namespace station::http {
namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return "empty header name";
  for (unsigned char c : name)
    if (!is_token_char(c)) return "invalid header name";
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return "invalid header value for " + std::string(name);
  return std::nullopt;
}

bool iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if ((line[i] | 0x20) != (prefix[i] | 0x20)) return false;
  return true;
}

struct Transfer {
  CURL* easy = nullptr;
  const OnResponse* on_response = nullptr;
  const OnChunk* on_chunk = nullptr;
  const OnPause* on_pause = nullptr;
  std::uint64_t content_length = 0;
  bool has_location = false;
  std::string location;  // of the latest redirect, for the text of a refused one
  bool final_seen = false;
  long idle_timeout_s = 0;
  bool idle_expired = false;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  std::optional<std::string> sink_error;

  // Called once the final response is known; false stops the transfer.
  bool deliver_head() {
    final_seen = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return settle([&] { return (*on_response)(ResponseHead{code, content_length}); });
  }

  // Runs a caller's callback; nothing may unwind through libcurl's C frames.
  template <class F>
  bool settle(F&& f) {
    try {
      auto r = f();
      if (r) return true;
      sink_error = std::move(r.error().message);
    } catch (const std::exception& e) {
      sink_error = std::string("unexpected failure while receiving: ") + e.what();
    } catch (...) {
      sink_error = "unexpected failure while receiving";
    }
    return false;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->content_length = 0;
    t->has_location = false;
    t->location.clear();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return n;  // interim answer; the real one follows
    // libcurl follows (or refuses) a redirect itself; should it not, the body or the end of
    // the transfer still delivers this answer as the final one.
    if (code >= 300 && code < 400 && code != 304 && t->has_location) return n;
    const bool taken = t->deliver_head();
    t->last_activity = std::chrono::steady_clock::now();
    return taken ? n : 0;
  }
  if (iequals_prefix(line, "location:")) {
    t->has_location = true;
    std::string_view v = line.substr(std::string_view("location:").size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    t->location = maelo::text::utf8_lossy(std::string(url_without_query(v)));
  }
  constexpr std::string_view kLength = "content-length:";
  if (iequals_prefix(line, kLength)) {
    std::string_view v = line.substr(kLength.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc{} && end != v.data()) t->content_length = value;
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = std::chrono::steady_clock::now();
  const bool taken = (t->final_seen || t->deliver_head()) &&
                     t->settle([&] { return (*t->on_chunk)(std::span<const char>(data, n)); });
  // The idle limit is the network's: time the caller spent with the chunk (a slow or
  // stalled disk) is not the peer's silence.
  t->last_activity = std::chrono::steady_clock::now();
  return taken ? n : 0;
}

// True when the connection's socket holds no bytes that libcurl has yet to read.
bool nothing_waiting(CURL* easy) {
  curl_socket_t s = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) return true;
  int waiting = 0;
  return ::ioctl(s, FIONREAD, &waiting) != 0 || waiting == 0;
}

// libcurl calls this after each round of reading from the connection, before it waits for
// more, and about once a second while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->on_pause && *t->on_pause && t->final_seen && nothing_waiting(t->easy)) {
    const auto before = std::chrono::steady_clock::now();
    if (!t->settle([&] { return (*t->on_pause)(); })) return 1;
    // As for a chunk: the time the caller took is not the peer's silence, but the silence
    // before it still counts.
    t->last_activity += std::chrono::steady_clock::now() - before;
  }
  // libcurl's own low-speed check averages over several seconds; a plain "nothing arrived
  // for so long" is what an operator can reason about.
  if (t->idle_timeout_s <= 0) return 0;
  if (std::chrono::steady_clock::now() - t->last_activity < std::chrono::seconds(t->idle_timeout_s))
    return 0;
  t->idle_expired = true;
  return 1;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

namespace {

// One transfer, set up and ready to run; it stays where it was made, since libcurl keeps
// pointers to it.
class Prepared {
 public:
  Prepared(const Request& request, const OnResponse& on_response, const OnChunk& on_chunk, const OnPause& on_pause)
      : request_(request) {
    t_.on_response = &on_response;
    t_.on_chunk = &on_chunk;
    t_.on_pause = &on_pause;
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // The easy handle to run, or why there is none.
  std::expected<CURL*, Failure> set_up() {
    init();
    auto request_failure = [](std::string m) {
      return std::unexpected(Failure{FailureKind::request, std::move(m)});
    };
    for (const auto& [name, value] : request_.headers) {
      if (auto problem = header_problem(name, value)) return request_failure(*problem);
      // "Name:" with nothing after it would make libcurl drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(header_list_.get(), line.c_str());
      if (grown == nullptr) return request_failure("out of memory");
      (void)header_list_.release();
      header_list_.reset(grown);
    }

    easy_.reset(curl_easy_init());
    if (!easy_) return request_failure("failed to initialise the HTTP client");
    CURL* c = easy_.get();
    t_.easy = c;

    curl_easy_setopt(c, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // What arrived over TLS must not be exchanged for a plain-text copy on the way: a
    // download that starts on https stays on https.
    starts_on_tls_ = iequals_prefix(request_.url, "https:");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, starts_on_tls_ ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // Every download has a connection of its own: none is taken over in an unknown state.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    if (!request_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request_.ca_file.c_str());
    t_.idle_timeout_s = request_.idle_timeout_s;
    if (request_.idle_timeout_s > 0 || (t_.on_pause && *t_.on_pause)) {
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t_);
    }
    if (header_list_) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list_.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t_);
    return c;
  }

  // What the finished transfer comes to.
  std::expected<void, Failure> outcome(CURLcode rc) {
    if (t_.sink_error) return std::unexpected(Failure{FailureKind::sink, std::move(*t_.sink_error)});
    if (rc != CURLE_OK) {
      std::string message =
          t_.idle_expired ? fmt::format("no data received for {} seconds", t_.idle_timeout_s)
          : rc == CURLE_UNSUPPORTED_PROTOCOL && starts_on_tls_ && t_.has_location
              ? fmt::format("redirect from https to a link that is not https refused: {}", t_.location)
          : errbuf_[0] != '\0' ? std::string(errbuf_)
                                : std::string(curl_easy_strerror(rc));
      return std::unexpected(Failure{t_.final_seen ? FailureKind::body : FailureKind::request,
                                     maelo::text::utf8_lossy(message), t_.idle_expired});
    }
    // A response without a body never reaches the write callback.
    if (!t_.final_seen && !t_.deliver_head())
      return std::unexpected(Failure{FailureKind::sink, std::move(*t_.sink_error)});
    return {};
  }

 private:
  const Request& request_;
  std::unique_ptr<curl_slist, SlistDeleter> header_list_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  Transfer t_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool starts_on_tls_ = false;
};

}  // namespace

std::expected<void, Failure> get(const Request& request, const OnResponse& on_response, const OnChunk& on_chunk,
                                 const OnPause& on_pause) {
  Prepared prepared(request, on_response, on_chunk, on_pause);
  auto easy = prepared.set_up();
  if (!easy) return std::unexpected(std::move(easy.error()));
  return prepared.outcome(curl_easy_perform(*easy));
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(code) + " " + std::string(reason);
  return std::to_string(status);
}

std::string_view url_without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace station::http
