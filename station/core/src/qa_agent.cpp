/*
 * Asks a QA agent over plain HTTP for its status, or tells it to finish, and turns a status into
 * JSON for the UI. Both async calls go through try_each_ip, which tries one address after another
 * until a 2xx answer, each try being one send_request run on the transfers thread. The callbacks
 * of that request fill a Transfer, which is read once the transfer has ended. Requests share one
 * process-wide Client, so connections can be reused. Status text is parsed with g_reading set,
 * which lets read_any keep a metrics value as raw JSON.
 */
#include "qa_agent.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "async_task.hpp"
#include "flash_client/text.hpp"
#include "http_transfers.hpp"

namespace station {
namespace {

// The text being read by read_qa_agent_status, so a raw value can be cut out of it.
thread_local std::string_view g_reading;

// Drops the whitespace between JSON tokens and copies everything else as written, so numbers keep
// their exact spelling: { "a b" : 1.50 } becomes {"a b":1.50}. It checks nothing and relies on its
// input being well-formed JSON.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < raw.size()) out += raw[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// A response body is a status record of a few kilobytes; an agent that keeps
// sending is cut off here rather than growing the station's memory.
constexpr std::size_t MAX_BODY = 1 << 20;

// ---- the shared client: settings built once, a locked connection cache

struct Client {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

// Each kind of shared data has its own mutex, so work on the DNS cache does not wait for work on
// the connection cache. libcurl pairs each call with unlock_cb for the same kind.
void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Client*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void unlock_cb(CURL*, curl_lock_data data, void* user) {
  static_cast<Client*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Built on the first call. A failure leaves instance null and still uses up the once_flag, so
// later calls report the same error instead of trying again.
maelo::Result<Client*> client() {
  static std::once_flag once;
  static Client* instance = nullptr;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
    auto* c = new Client();  // lives for the whole process
    c->share = curl_share_init();
    if (c->share == nullptr) return;
    curl_share_setopt(c->share, CURLSHOPT_LOCKFUNC, lock_cb);
    curl_share_setopt(c->share, CURLSHOPT_UNLOCKFUNC, unlock_cb);
    curl_share_setopt(c->share, CURLSHOPT_USERDATA, c);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(c->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    // Set last, so a client whose setup stopped early is not handed out.
    instance = c;
  });
  if (instance == nullptr) return maelo::fail("qa-agent HTTP client could not be built");
  return instance;
}

struct Transfer {
  bool read_body = false;
  // Set at the blank line that ends a final response head. It tells an agent that answered from
  // one that did not, whatever result code the transfer ends with.
  bool head_done = false;
  long status = 0;
  // Tells the size cut-off from other broken transfers, as libcurl reports a refused write with
  // the same code whatever its cause.
  bool too_big = false;
  // Borrowed from send_request, for on_header to ask for the response code.
  CURL* easy = nullptr;
  std::string body;
};

// libcurl calls this once per header line. Returning less than the line's size ends the transfer
// with an error, which is used here on purpose once the status is known.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return size * n;  // an interim answer; the real head follows
    t->head_done = true;
    t->status = code;
    // A body that is not wanted is never waited for: a slow error body cannot
    // turn a plain status failure into a time-out.
    if (code < 200 || code > 299 || !t->read_body) return 0;
  }
  return size * n;
}

// Reached only for a wanted body of a 2xx answer, as on_header ends the other transfers first. The
// limit is checked before appending: with 1,048,000 bytes held, a piece of 1,000 would make
// 1,049,000, over 1,048,576, and is refused whole.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body.size() + size * n > MAX_BODY) {
    t->too_big = true;
    return 0;
  }
  t->body.append(data, size * n);
  return size * n;
}

// After a 2xx answer whose body was asked for, either body or body_error is set; otherwise both
// stay empty.
struct Response {
  long status = 0;
  std::optional<std::string> body;  // when asked for and read whole
  std::string body_error;           // why it was not
};

enum class Method { get, post };

// One request to one address. Fails with the HTTP client's text when no
// response head arrived.
boost::asio::awaitable<maelo::Result<Response>> send_request(Client& c, Method method, std::string url,
                                                             bool read_body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) co_return maelo::fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  Transfer t;
  t.read_body = read_body;
  t.easy = easy.get();
  curl_slist* headers = nullptr;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Connections and DNS answers are kept in the share, so they can outlive this handle and serve
  // the next request.
  curl_easy_setopt(e, CURLOPT_SHARE, c.share);
  // Keeps libcurl from using signals for its time-outs, which would not suit a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole request, from connecting to the last body byte, and applies to each address
  // anew: three silent addresses take about six seconds.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (method == Method::post) {
    // No body and no headers of our own: drop the form content type that
    // libcurl would add to an empty POST.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
    // A name with nothing after the colon makes libcurl leave that header out.
    headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  }
  // The callbacks write to t on the transfers thread while this coroutine is suspended, so t is
  // not read until the transfer is over. The header list must also last until then, hence its
  // release only afterwards.
  CURLcode rc = co_await transfers::perform(e);
  curl_slist_free_all(headers);

  // An error in rc alone is not a failure. For a finish request answered with 200, on_header stops
  // the transfer and rc is an error, yet head_done is set and the response is returned with status
  // 200.
  if (!t.head_done) co_return maelo::fail(curl_easy_strerror(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc));
  Response r;
  r.status = t.status;
  bool success = t.status >= 200 && t.status <= 299;
  if (success && read_body) {
    // The body counts only when the transfer ended cleanly; a part of one, cut off by the time-out
    // or the size limit, is reported through body_error instead.
    if (rc == CURLE_OK)
      r.body = maelo::text::utf8_lossy(t.body);
    else if (t.too_big)
      r.body_error = fmt::format("response body exceeds {} bytes", MAX_BODY);
    else
      r.body_error = curl_easy_strerror(rc);
  }
  co_return r;
}

// The first 2xx response of the addresses tried in order, or the last failure.
boost::asio::awaitable<maelo::Result<Response>> try_each_ip(std::vector<std::string> ips, Method method,
                                                            std::string_view path, std::uint16_t port,
                                                            bool read_body) {
  // Stays the answer only for an empty list. Otherwise each failure replaces the one before: if
  // the first address times out and the second answers 503, the caller sees only the second,
  // ending in "HTTP 503 Service Unavailable".
  std::string last_error = "no LAN IPs to try";
  if (ips.empty()) co_return maelo::fail(last_error);
  auto c = client();
  if (!c) co_return std::unexpected(c.error());
  for (const auto& ip : ips) {
    // path is a view held across suspensions, so its text must outlive this coroutine; both
    // callers pass string literals.
    auto response = co_await send_request(**c, method, fmt::format("http://{}:{}{}", ip, port, path), read_body);
    if (!response) {
      last_error = fmt::format("{}: {}", ip, response.error().message);
      continue;
    }
    // A 2xx status settles the search even if its body could not be read: the caller then gets
    // body_error and later addresses are not tried. Redirects are not followed, so a 302 counts as
    // a failure.
    if (response->status >= 200 && response->status <= 299) co_return response;
    last_error = fmt::format("{}: HTTP {}", ip, status_text(response->status));
  }
  co_return maelo::fail(last_error);
}

}  // namespace

// Found by the record reader for the `metrics` field.
bool read_any(maelo::json::Reader& r, RawJson& out) {
  // Leading whitespace is skipped before the position is noted, so the slice starts at the value
  // itself.
  r.peek_ws();
  std::size_t start = r.pos();
  if (!r.skip_value()) return false;
  // Positions of the reader are used as offsets into g_reading, so g_reading must be the very text
  // being parsed. skip_value has passed the value by now, so compact gets a complete one.
  out.text = compact(g_reading.substr(start, r.pos() - start));
  return true;
}

maelo::Result<QaAgentStatus> read_qa_agent_status(std::string_view text) {
  // Nothing suspends between setting and clearing the view, so another coroutine on this thread
  // cannot replace it midway. Clearing it leaves no view of text that the caller may free.
  g_reading = text;
  auto status = maelo::read_record<QaAgentStatus>(text);
  g_reading = {};
  return status;
}

std::string to_ui_json(const QaAgentStatus& s) {
  std::string out = "{\"active\":";
  out += s.active ? "true" : "false";
  out += ",\"verdict\":";
  maelo::json::append_string(out, s.verdict);
  out += fmt::format(",\"elapsed_s\":{},\"checks\":[", s.elapsed_s);
  bool first = true;
  for (const auto& c : s.checks) {
    if (!first) out += ',';
    first = false;
    out += "{\"check\":";
    maelo::json::append_string(out, c.check);
    out += ",\"status\":";
    maelo::json::append_string(out, c.status);
    out += ",\"detail\":";
    maelo::json::append_string(out, c.detail);
    out += ",\"metrics\":";
    // Goes in unquoted and unescaped, since read_any stored it as JSON already. A status built in
    // another way must hold one complete JSON value here, or the whole output is broken.
    out += c.metrics.text;
    out += '}';
  }
  out += "]}";
  return out;
}

boost::asio::awaitable<maelo::Result<QaAgentStatus>> async_qa_agent_status(std::vector<std::string> ips,
                                                                           std::uint16_t port) {
  auto response = co_await try_each_ip(std::move(ips), Method::get, "/qa/status", port, true);
  if (!response) co_return std::unexpected(response.error());
  // A 2xx answer whose body was too large or broke off ends here, before any parsing.
  if (!response->body) co_return maelo::fail(fmt::format("invalid qa-agent response: {}", response->body_error));
  auto status = read_qa_agent_status(*response->body);
  if (!status) co_return maelo::fail(fmt::format("invalid qa-agent response: {}", status.error().message));
  co_return status;
}

boost::asio::awaitable<maelo::Result<void>> async_qa_agent_finish(std::vector<std::string> ips, std::uint16_t port) {
  // The body is not asked for, so any 2xx head counts as success, whatever the agent sends after
  // it.
  auto response = co_await try_each_ip(std::move(ips), Method::post, "/qa/finish", port, false);
  if (!response) co_return std::unexpected(response.error());
  co_return maelo::Result<void>{};
}

// Returns only when the request is over, so it must not be called from a completion callback on
// the transfers thread, which has to carry that request. The same holds for qa_agent_finish.
maelo::Result<QaAgentStatus> qa_agent_status(const std::vector<std::string>& ips, std::uint16_t port) {
  return run_here(async_qa_agent_status(ips, port));
}

maelo::Result<void> qa_agent_finish(const std::vector<std::string>& ips, std::uint16_t port) {
  return run_here(async_qa_agent_finish(ips, port));
}

// Gives the code with its reason phrase for error messages: 404 becomes "404 Not Found". A code
// without an entry, such as 299, becomes "299 <unknown status code>".
std::string status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: return fmt::format("{} <unknown status code>", status);
  }
  return fmt::format("{} {}", status, reason);
}

}  // namespace station
