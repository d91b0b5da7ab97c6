/*
 * Wraps PCRE2: the constructor compiles a pattern once, and search() and captures() then run it
 * through match(), each with match data of its own. The compiled code and the optional match
 * context are kept as void pointers, which as_code() and as_context() turn back into the library's
 * types. A pattern that does not compile, or a failed allocation that is checked here, ends the
 * process.
 */
#include "platform/regex.hpp"

// Must stand before the include: it makes the plain pcre2_ names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace maelo::platform {

namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_context* as_context(void* p) { return static_cast<pcre2_match_context*>(p); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : utf_(options.utf) {
  pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
  if (!compile_context) std::abort();
  if (options.newline_lf) pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options.utf ? PCRE2_UTF : 0, &err, &offset, compile_context);
  pcre2_compile_context_free(compile_context);
  if (!code) std::abort();  // a fixed pattern of ours: a failure here is a build fault
  // The result is not needed: without JIT code pcre2_match interprets the pattern.
  if (options.jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
  // Without either limit context_ stays null, and the library's default limits apply.
  if (options.match_limit || options.depth_limit) {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (!context) std::abort();
    if (options.match_limit) pcre2_set_match_limit(context, *options.match_limit);
    if (options.depth_limit) pcre2_set_depth_limit(context, *options.depth_limit);
    context_ = context;
  }
}

// The source is left with null pointers, which the free functions accept, so its destructor
// releases nothing.
Regex::Regex(Regex&& other) noexcept
    : code_(std::exchange(other.code_, nullptr)), context_(std::exchange(other.context_, nullptr)), utf_(other.utf_) {}

Regex::~Regex() {
  pcre2_match_context_free(as_context(context_));
  pcre2_code_free(as_code(code_));
}

// Returns the library's code: negative for no match or an error. With utf_ set the library's
// validity check is skipped, so the subject must already be valid UTF-8.
int Regex::match(std::string_view subject, void* match_data) const {
  // An empty view may have no data pointer; the library wants one.
  const char* bytes = subject.empty() ? "" : subject.data();
  return pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), 0,
                     utf_ ? PCRE2_NO_UTF_CHECK : 0, static_cast<pcre2_match_data*>(match_data),
                     as_context(context_));
}

bool Regex::search(std::string_view subject) const {
  MatchData md(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!md) std::abort();
  // An error, such as a reached match limit, counts as no match too.
  return match(subject, md.get()) >= 0;
}

// The views point into the subject's bytes, so those must outlive the result. Group 1 is at index
// 0; the whole match is left out.
std::optional<std::vector<std::string_view>> Regex::captures(std::string_view subject) const {
  MatchData md(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  if (!md) std::abort();
  const int rc = match(subject, md.get());
  if (rc < 0) return std::nullopt;
  std::uint32_t groups = 0;
  pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  std::vector<std::string_view> out;
  out.reserve(groups);
  for (std::uint32_t g = 1; g <= groups; ++g) {
    const PCRE2_SIZE start = ov[2 * g], end = ov[2 * g + 1];
    // rc is one more than the highest group that took part. For (a)|(b), subject "a" gives rc 2,
    // so group 2 is past the end; subject "b" gives rc 3 with group 1 unset. Both become empty
    // views, which keeps the indexes fixed.
    if (static_cast<int>(g) >= rc || start == PCRE2_UNSET) out.emplace_back();
    else out.push_back(subject.substr(start, end - start));
  }
  return out;
}

}  // namespace maelo::platform
