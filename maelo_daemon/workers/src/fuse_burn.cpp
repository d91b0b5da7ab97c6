/*
 * Burns fuses for one device type by running the Python tool that its bundle describes. The
 * bundle's manifest.json is read and parsed into the structs below, which supply the tool's
 * arguments, working directory and environment. The outcome is an optional text: empty means
 * success, anything else is a reason that the flasher can log and report.
 */
#include "workers/fuse_burn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>

#include "platform/sysfs.hpp"
#include "flash_client/text.hpp"
#include "flash_client/json.hpp"
#include "flash_client/json_record.hpp"
#include "platform/process.hpp"
#include "runtime/blocking.hpp"
#include "runtime/log.hpp"

namespace maelo {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// The same target as in the flasher, so the burn's log lines appear among those of the flash job
// it belongs to.
constexpr std::string_view TARGET = "maelo_daemon::workers::flasher";

struct FuseFskp {
  std::uint32_t keyindex = 0;
  std::string chip_id;
};
// Paths as the manifest gives them. They are joined to the bundle directory, except board_spec,
// which is joined to tool_cwd.
struct FusePaths {
  std::string tool;
  std::string tool_cwd;
  std::string board_spec;
  std::string board_conf;
  std::string blob_dir;
  std::string ldk_dir;
};
struct FuseManifest {
  FuseFskp fskp;
  // Extra environment variables for the tool, applied last.
  std::map<std::string, std::string> board_env;
  FusePaths paths;
};

}  // namespace
}  // namespace maelo

// The specializations sit outside the unnamed namespace because they belong to maelo::json, and
// they must come before read_record first uses them. The strings are the manifest's JSON keys,
// each tied to the member it fills.
template <> struct maelo::json::Record<maelo::FuseFskp> {
  static constexpr std::string_view name = "FuseFskp";
  static constexpr auto fields =
      std::tuple{field("keyindex", &maelo::FuseFskp::keyindex), field("chip_id", &maelo::FuseFskp::chip_id)};
};
template <> struct maelo::json::Record<maelo::FusePaths> {
  static constexpr std::string_view name = "FusePaths";
  static constexpr auto fields = std::tuple{
      field("tool", &maelo::FusePaths::tool),           field("tool_cwd", &maelo::FusePaths::tool_cwd),
      field("board_spec", &maelo::FusePaths::board_spec), field("board_conf", &maelo::FusePaths::board_conf),
      field("blob_dir", &maelo::FusePaths::blob_dir),   field("ldk_dir", &maelo::FusePaths::ldk_dir)};
};
template <> struct maelo::json::Record<maelo::FuseManifest> {
  static constexpr std::string_view name = "FuseManifest";
  static constexpr auto fields =
      std::tuple{field("fskp", &maelo::FuseManifest::fskp), field("board_env", &maelo::FuseManifest::board_env),
                 field("paths", &maelo::FuseManifest::paths)};
};

namespace maelo {

namespace {

Result<std::string> read_manifest(const fs::path& path) {
  auto data = platform::read_text_file(path.string());
  if (!data) return std::unexpected(data.error());
  if (!text::is_valid_utf8(*data)) return fail("the file is not valid UTF-8");
  return std::move(*data);
}
// True for an empty line as well, so empty and whitespace-only output are treated alike.
bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

// The device type goes into the name unchecked; FlashWorker::run has already refused slashes and
// ".." by the time it gets here.
fs::path fuseburn_dir(const FlasherPaths& paths, const std::string& device_type) {
  return paths.root / "encrypted" / "fuseburn_packages" / ("fuseburn_bundle_" + device_type);
}

// Picks the last non-blank line, where a Python traceback puts the exception itself:
// "Traceback\nValueError: x\n\n" gives "ValueError: x". If all lines are blank, a fixed text is
// returned, so a failure never yields an empty reason.
std::string fuseburn_failure_text(std::string_view stderr_text) {
  std::optional<std::string_view> last;
  std::size_t start = 0;
  while (start < stderr_text.size()) {
    auto nl = stderr_text.find('\n', start);
    std::string_view line = stderr_text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return is dropped only as part of a CRLF line end; a last line without a newline
    // keeps its own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return last ? std::string(*last) : std::string("fskp_fuseburn.py exited non-zero");
}

// Parameters are taken by value so that the coroutine owns them across its suspensions. Note the
// sense of the result: nullopt is success.
asio::awaitable<std::optional<std::string>> run_fuseburn(std::string device_type, FlasherPaths paths) {
  const fs::path bundle = fuseburn_dir(paths, device_type);
  const fs::path manifest_path = bundle / "manifest.json";
  auto text = co_await run_blocking([&] { return read_manifest(manifest_path); });
  if (!text) co_return fmt::format("cannot read {}: {}", manifest_path.string(), text.error().message);
  auto manifest = read_record<FuseManifest>(*text);
  if (!manifest) co_return fmt::format("bad {}: {}", manifest_path.string(), manifest.error().message);

  const auto& p = manifest->paths;
  const fs::path tool_cwd = bundle / p.tool_cwd;
  platform::ProcessOptions opts;
  opts.argv = {"python3",
               (bundle / p.tool).string(),
               "-P",
               (bundle / p.blob_dir).string(),
               "-i",
               std::to_string(manifest->fskp.keyindex),
               "-c",
               manifest->fskp.chip_id,
               "--board-spec",
               (tool_cwd / p.board_spec).string(),
               "-B",
               (bundle / p.board_conf).string(),
               "-v"};
  opts.search_path = true;
  opts.working_directory = tool_cwd;
  opts.env_set = paths.tool_env;
  opts.env_set["LDK_DIR"] = (bundle / p.ldk_dir).string();
  // Later assignments win, so a board_env entry replaces a variable of the same name from
  // tool_env, and even LDK_DIR.
  for (const auto& [k, v] : manifest->board_env) opts.env_set[k] = v;
  opts.inherit_stdin = true;

  auto ex = co_await asio::this_coro::executor;
  auto out = co_await platform::run(ex, std::move(opts));
  if (!out) co_return fmt::format("failed to launch fskp_fuseburn.py: {}", out.error().message);

  log::info(TARGET, "[fuseburn] {}", text::utf8_lossy(out->stdout_data));
  std::string err_text = text::utf8_lossy(out->stderr_data);
  // Logged after a successful run too, since the tool may write to stderr without failing; the
  // exit status alone decides.
  if (!blank(err_text)) log::info(TARGET, "[fuseburn] stderr: {}", err_text);
  if (out->status.success()) co_return std::nullopt;
  co_return fuseburn_failure_text(err_text);
}

}  // namespace maelo
