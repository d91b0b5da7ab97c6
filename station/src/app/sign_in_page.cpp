/*
 * Writes a small HTML page that sends the browser on to a sign-in address, and returns the page's
 * own file address. write drops the earlier page, opens the folder on first use, creates a
 * randomly named file in it and fills it with the text from forwarding_page. The mutex guards dir_
 * and name_, and a non-empty name_ tells remove_locked which file to delete.
 */
#include "app/sign_in_page.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "file_io.hpp"
#include "flash_client/text.hpp"
#include "paths.hpp"

namespace maelo::app {
namespace {

constexpr std::string_view PAGE_PREFIX = "sign-in-";
constexpr std::string_view PAGE_SUFFIX = ".html";

// Characters that stand for themselves in a URL and in an HTML attribute:
// RFC 3986's unreserved and reserved ones without the quotes. "&" stays, to
// be written as "&amp;".
bool literal_in_url(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // "%" is in the set so that an address already encoded is not encoded twice: "%20" stays "%20"
  // and does not become "%2520".
  return std::string_view("-._~:/?#[]@!$&()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_percent(std::string& out, unsigned char c) {
  constexpr std::string_view hex = "0123456789ABCDEF";
  out += '%';
  // The byte has to be unsigned: 0xC3 splits into 12 and 3 and gives "%C3", while a negative char
  // would index outside the digits.
  out += hex[c >> 4];
  out += hex[c & 0xF];
}

// The address as an HTML attribute value.
std::string attribute(std::string_view target) {
  std::string out;
  out.reserve(target.size() + 16);
  for (unsigned char c : target) {
    // Tested first because literal_in_url accepts "&" too and would let it through unescaped.
    if (c == '&')
      out += "&amp;";
    else if (literal_in_url(c))
      out += static_cast<char>(c);
    else
      append_percent(out, c);
  }
  return out;
}

// 128 random bits as hex: a name no other process guesses ahead of the page.
Result<std::string> random_name() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or deliver fewer bytes than asked, so each round
  // continues where the last one stopped.
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(text::os_error_message(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string name(PAGE_PREFIX);
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  name += PAGE_SUFFIX;
  return name;
}

}  // namespace

std::string forwarding_page(std::string_view target) {
  const std::string to = attribute(target);
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Signing in</title></head>\n"
      "<body><p><a href=\"{0}\">Continue to the sign-in page</a></p></body></html>\n",
      to);
}

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain)
      out += static_cast<char>(c);
    else
      append_percent(out, c);
  }
  return out;
}

std::filesystem::path sign_in_page_folder(const std::filesystem::path& runtime_dir) {
  return runtime_dir / station::APP_IDENTIFIER;
}

Result<std::string> SignInPage::write(std::string_view target) {
  std::lock_guard lock(mutex_);
  // The old page goes first, so a failure further down leaves no page at all.
  remove_locked();
  if (!folder_.is_absolute()) return fail("no runtime directory for the sign-in page");
  // The open folder is kept for later pages; after a failed open it stays unset and the next call
  // tries again.
  if (!dir_) {
    auto opened = station::open_station_dir(folder_, station::DirCreation::create);
    if (!opened) return std::unexpected(opened.error());
    dir_ = std::move(*opened);
  }
  auto name = random_name();
  if (!name) return std::unexpected(name.error());
  UniqueFd fd(::openat(dir_.get(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                       0600));
  if (!fd) return fail(fmt::format("could not write the sign-in page in {}: {}", text::quoted(folder_.string()),
                                   text::os_error_message(errno)));
  // Recorded as soon as the file exists, so the failure paths below can delete it.
  name_ = *name;
  const std::string page = forwarding_page(target);
  // A umask that took the owner's read away would leave the browser without it.
  if (::fchmod(fd.get(), 0600) != 0) {
    // Saved first, since the unlinkat in remove_locked can overwrite errno.
    const int err = errno;
    remove_locked();
    return fail(text::os_error_message(err));
  }
  if (auto written = station::write_all(fd.get(), page); !written) {
    remove_locked();
    return std::unexpected(written.error());
  }
  return file_uri(folder_ / name_);
}

void SignInPage::remove() {
  std::lock_guard lock(mutex_);
  remove_locked();
}

// The caller must hold mutex_, which is not recursive; write therefore calls this and not remove.
// The early return also covers a folder not opened yet, as name_ is set only after dir_.
void SignInPage::remove_locked() {
  if (name_.empty()) return;
  (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  name_.clear();
}

}  // namespace maelo::app
