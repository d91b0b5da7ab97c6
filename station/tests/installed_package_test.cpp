// The installed version of the station's package, asked of a stand-in
// dpkg-query found on PATH (each answer the real one gives), and of the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "async_task.hpp"
#include "installed_package.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

using maelo::test::ScopedEnv;
using namespace std::chrono_literals;

const std::string FIXTURE_PATH = std::string(STATION_FIXTURES) + "/bin:/usr/bin:/bin";

// The version text, or the error text.
std::string ask(std::chrono::steady_clock::duration limit = station::INSTALLED_VERSION_LIMIT) {
  auto r = station::run_here(station::async_installed_package_version("dpkg-query", limit));
  return r ? *r : "error: " + r.error().message;
}

TEST(InstalledPackage, AnswersTable) {
  struct Case {
    std::string mode;
    std::string expected;
  };
  const Case cases[] = {
      {"installed", "0.3.9"},
      {"epoch", "1:0.4.0~rc1+deb12u2"},
      {"not-installed", "error: zorvik-maelo-table is not installed (dpkg-query: no packages found matching zorvik-maelo-table)"},
      {"no-version", "error: zorvik-maelo-table is not installed"},
      {"broken",
       "error: dpkg-query failed, exit status: 2 (dpkg-query: error: parsing file '/var/lib/dpkg/status' near line 12: "
       "duplicate value for 'Version' field)"},
      {"killed", "error: dpkg-query failed, signal: 9 (SIGKILL)"},
  };
  ScopedEnv path("PATH", FIXTURE_PATH);
  for (const auto& c : cases) {
    ScopedEnv mode("FAKE_DPKG_QUERY_MODE", c.mode);
    EXPECT_EQ(ask(), c.expected) << c.mode;
  }
}

// A query that never ends is given up at its limit, and ended with it.
TEST(InstalledPackage, HangingQueryEndsAtItsLimit) {
  maelo::test::TempDir dir("installed-package");
  const auto pid_file = dir.path() / "pid";
  ScopedEnv path("PATH", FIXTURE_PATH);
  ScopedEnv mode("FAKE_DPKG_QUERY_MODE", "hang");
  ScopedEnv pid_at("FAKE_DPKG_QUERY_PIDFILE", pid_file.string());
  EXPECT_EQ(ask(1s), "error: dpkg-query did not answer within 1 s");
  // A stand-in killed before it could say who it is has ended too.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  if (pid > 0) {
    EXPECT_TRUE(maelo::test::process_gone(pid)) << "the query still runs";
  }
}

TEST(InstalledPackage, MissingProgram) {
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(ask(), "error: Failed to run dpkg-query: No such file or directory (os error 2)");
}

// The real tool's words are read as the stand-in's: a version, or not installed.
TEST(InstalledPackage, RealDpkgQuery) {
  if (std::system("command -v dpkg-query >/dev/null 2>&1") != 0) GTEST_SKIP() << "no dpkg-query here";
  const std::string got = ask();
  if (got.starts_with("error: "))
    EXPECT_EQ(got, "error: zorvik-maelo-table is not installed (dpkg-query: no packages found matching zorvik-maelo-table)");
  else
    EXPECT_FALSE(got.empty());
}

}  // namespace
