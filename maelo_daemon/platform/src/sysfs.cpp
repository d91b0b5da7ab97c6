#include "platform/sysfs.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "flash_client/text.hpp"

namespace maelo::platform {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

// Mapped devices nest only a few levels deep in practice; the bound keeps a
// malformed tree from recursing without end.
constexpr int MAX_DEPTH = 8;

void collect_disks(const fs::path& dir, int depth, std::vector<DiskId>& out) {
  if (depth > MAX_DEPTH) return;
  std::error_code ec;
  fs::path slaves = dir / "slaves";
  bool has_members = false;
  if (fs::is_directory(slaves, ec)) {
    for (const auto& entry : fs::directory_iterator(slaves, ec)) {
      fs::path member = fs::canonical(entry.path(), ec);
      if (ec) continue;
      has_members = true;
      collect_disks(member, depth + 1, out);
    }
  }
  if (has_members) return;
  fs::path disk = fs::exists(dir / "partition", ec) ? dir.parent_path() : dir;
  DiskId id{disk.filename().string(), ""};
  if (auto number = read_text_file((disk / "dev").string())) id.number = trimmed(*number);
  for (const auto& known : out)
    if (known.name == id.name) return;
  out.push_back(std::move(id));
}

}  // namespace

Result<std::string> read_text_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(text::os_error(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(text::os_error(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<DiskId> disks_holding(const std::string& sys_dev_block, dev_t dev) {
  std::vector<DiskId> out;
  std::error_code ec;
  fs::path link = fs::path(sys_dev_block) / fmt::format("{}:{}", major(dev), minor(dev));
  fs::path dir = fs::canonical(link, ec);
  if (ec) return out;
  collect_disks(dir, 0, out);
  return out;
}

}  // namespace maelo::platform
