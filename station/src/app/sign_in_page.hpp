#pragma once
// The page the system browser is opened on for a sign-in. The handler is
// given its address as an argument, which every local user can read in
// /proc/PID/cmdline; the authorization address itself carries the sign-in's
// state and code challenge. So the window writes a page that forwards to that
// address into a folder of the operator's runtime directory that only the
// operator can read, and the browser is handed that page's file:// address.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "flash_client/files.hpp"
#include "flash_client/result.hpp"

namespace maelo::app {

// The page's text: it forwards to `target` at once, with a link to it for a
// browser that holds the refresh back. `target` is escaped for HTML, and any
// character a URL does not carry literally is percent-encoded first, so the
// refresh's address cannot end early.
std::string forwarding_page(std::string_view target);

// The file:// address of an absolute path.
std::string file_uri(const std::filesystem::path& path);

// At most one page at a time: each sign-in replaces the page of the one
// before, and the page goes when its sign-in ends. Any thread.
class SignInPage {
 public:
  // `folder` is made (0700, with the station's checks on who owns every
  // folder on the way) when the first page is written.
  explicit SignInPage(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~SignInPage() { remove(); }
  SignInPage(const SignInPage&) = delete;
  SignInPage& operator=(const SignInPage&) = delete;

  // Writes a page that forwards to `target` under a fresh random name (mode
  // 0600, never through a link, never over an existing file), removes the
  // page of an earlier sign-in, and gives the new page's file:// address.
  Result<std::string> write(std::string_view target);
  // Removes the page, if one is there.
  void remove();
  // The folder the pages are written in.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void remove_locked();

  std::mutex mutex_;
  const std::filesystem::path folder_;
  UniqueFd dir_;      // the folder, once checked and made
  std::string name_;  // the page written there, or empty
};

// The folder for the pages in the runtime directory `runtime_dir`.
std::filesystem::path sign_in_page_folder(const std::filesystem::path& runtime_dir);

}  // namespace maelo::app
