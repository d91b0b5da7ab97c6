/*
 * Loads and saves the station's configuration as a JSON file in the directory that StationPaths
 * names. Loading checks the bytes for UTF-8 before parsing them, and writes the defaults out when
 * the file cannot be found. Saving builds a complete temporary file, syncs it and renames it over
 * the old one, so a reader sees either the old text or the new.
 */
#include "config.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "flash_client/files.hpp"
#include "flash_client/text.hpp"
#include "flash_client/json.hpp"

namespace station {
namespace {

// Loops because write may take only part of the bytes: if 4 of 10 go out, the view is cut to the
// remaining 6.
maelo::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that interrupts the call before any byte is written is no failure, so the same
      // bytes are tried again.
      if (errno == EINTR) continue;
      return maelo::fail(maelo::text::os_error_message(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

maelo::Result<std::string> read_file(const std::filesystem::path& path) {
  auto text = maelo::read_whole_file(path.string());
  if (!text) return maelo::fail(maelo::text::os_error_message(text.error()));
  if (!maelo::text::is_valid_utf8(*text)) return maelo::fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

// "config.json.<pid>-<count>-<random>.tmp" beside the file: the process and its own count
// keep live saves apart, the random part keeps a retry after a clash from clashing again.
std::filesystem::path unique_temp_path(const std::filesystem::path& dir) {
  static std::atomic<std::uint64_t> count{0};
  std::uint32_t random = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the entropy pool; the clock's low 32
  // bits then stand in.
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
    random = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return dir / fmt::format("config.json.{}-{}-{:08x}.tmp", ::getpid(), count++, random);
}

}  // namespace

maelo::StickerConfig default_sticker_config() {
  return {"24w01", "Q2401/FO", "48", "1.33", "/dev/usb/lp0", "10.0.0.55", "9100"};
}

Config Config::defaults() {
  Config c;
  c.bays.bays = {{1, "1-1"}, {2, "1-2"}, {3, "1-3"}};
  c.sticker = default_sticker_config();
  c.nvme_preflashed = false;
  return c;
}

maelo::Result<Config> read_config(std::string_view text) { return maelo::read_record<Config>(text); }

std::string to_pretty_json(const Config& config) { return maelo::to_json_pretty(config); }

maelo::Result<Config> Config::load(const StationPaths& paths) {
  auto path = paths.config_file();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    Config c = defaults();
    if (auto saved = c.save(paths); !saved) return std::unexpected(saved.error());
    return c;
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // A file that does not parse gives its error to the caller and stays on disk; defaults do not
  // replace it.
  return read_config(*text);
}

maelo::Result<void> Config::save(const StationPaths& paths) const {
  if (auto made = make_private_dir(paths.config); !made) return made;
  std::string text = to_pretty_json(*this);

  auto final_path = paths.config_file();
  // Each save writes a temporary of its own, so saves from several processes never
  // touch each other's files; the last rename wins with a whole file.
  std::filesystem::path temp_path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The temporary sits in the target's own directory because rename cannot cross file systems.
    temp_path = unique_temp_path(paths.config);
    fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name clash is retried, for attempts 0 to 100, so at most 101 names.
    if (fd < 0 && (errno != EEXIST || attempt == 100)) return maelo::fail(maelo::text::os_error_message(errno));
  }
  // The error number comes in as an argument because close and unlink may overwrite errno.
  auto discard = [&](int err) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return maelo::fail(maelo::text::os_error_message(err));
  };
  if (auto w = write_all(fd, text); !w) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    return w;
  }
  // Synced before the rename, so that a crash cannot leave the final name on unwritten data.
  if (::fsync(fd) != 0) return discard(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp_path.c_str());
    return maelo::fail(maelo::text::os_error_message(e));
  }
  if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp_path.c_str());
    return maelo::fail(maelo::text::os_error_message(e));
  }
  // The rename itself lasts once the directory entry is on disk.
  int dir = ::open(paths.config.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here is not reported.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace station
