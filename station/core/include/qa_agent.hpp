#pragma once
// Client of the QA agent that every device under test serves over plain HTTP:
// its self-test status ("/qa/status") and the end of QA ("/qa/finish").
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "flash_client/json_record.hpp"
#include "flash_client/result.hpp"

namespace station {

inline constexpr std::uint16_t QA_AGENT_PORT = 8092;

// A JSON value kept as the agent sent it (white space between tokens removed),
// so numbers, key order and repeated keys reach the UI untouched.
struct RawJson {
  std::string text = "null";
  bool operator==(const RawJson&) const = default;
};

struct QaCheckResult {
  std::string check;
  std::string status;
  std::string detail;
  RawJson metrics;
  bool operator==(const QaCheckResult&) const = default;
};

struct QaAgentStatus {
  bool active = false;
  std::string verdict;
  std::uint64_t elapsed_s = 0;
  std::vector<QaCheckResult> checks;
  bool operator==(const QaAgentStatus&) const = default;
};

// The agent's answer read by the shared record rules, or the reader's error.
maelo::Result<QaAgentStatus> read_qa_agent_status(std::string_view text);
// Compact form for the UI: {"active","verdict","elapsed_s","checks"}, each
// check {"check","status","detail","metrics"}.
std::string to_ui_json(const QaAgentStatus& status);

// UI command bodies. Addresses are tried in order, each request within 2 s;
// only the last failure is reported. `port` is the agent's port. The
// requests wait on the network without holding a thread.
boost::asio::awaitable<maelo::Result<QaAgentStatus>> async_qa_agent_status(std::vector<std::string> ips,
                                                                           std::uint16_t port);
boost::asio::awaitable<maelo::Result<void>> async_qa_agent_finish(std::vector<std::string> ips, std::uint16_t port);
// The same, waited for on the calling thread.
maelo::Result<QaAgentStatus> qa_agent_status(const std::vector<std::string>& ips,
                                             std::uint16_t port = QA_AGENT_PORT);
maelo::Result<void> qa_agent_finish(const std::vector<std::string>& ips, std::uint16_t port = QA_AGENT_PORT);

// "404 Not Found" style status text; the reason phrase is the standard one.
std::string status_text(long status);

}  // namespace station

template <> struct maelo::json::Record<station::QaCheckResult> {
  static constexpr std::string_view name = "QaCheckResult";
  static constexpr auto fields = std::tuple{
      maelo::json::field("check", &station::QaCheckResult::check),
      maelo::json::field("status", &station::QaCheckResult::status),
      maelo::json::field("detail", &station::QaCheckResult::detail),
      maelo::json::field_with_default("metrics", &station::QaCheckResult::metrics)};
};
template <> struct maelo::json::Record<station::QaAgentStatus> {
  static constexpr std::string_view name = "QaAgentStatus";
  static constexpr auto fields = std::tuple{
      maelo::json::field("active", &station::QaAgentStatus::active),
      maelo::json::field("verdict", &station::QaAgentStatus::verdict),
      maelo::json::field("elapsed_s", &station::QaAgentStatus::elapsed_s),
      maelo::json::field_with_default("checks", &station::QaAgentStatus::checks)};
};
