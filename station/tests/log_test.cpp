// The station's log file keeps one file of at most 40000 bytes.
#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/station_log_test.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StationLogFile, BegunAnewAtTheLimitAndNeverPastIt) {
  TempDir dir;
  const auto file = dir.path / station::log::LOG_FILE_NAME;
  struct Case {
    std::size_t existing;  // bytes already in the file when logging starts
    bool kept;             // whether those bytes are still there after the first line
  };
  for (auto c : {Case{0, true}, Case{100, true}, Case{39999, false}, Case{40000, false}, Case{50000, false}}) {
    SCOPED_TRACE(c.existing);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(c.existing, 'x'); }
    ASSERT_TRUE(station::log::init(dir.path).has_value());
    station::log::info("zorvik_maelo_table_lib", "first line");
    auto text = read_all(file);
    EXPECT_EQ(text.starts_with(std::string(c.existing, 'x')) && c.existing > 0, c.kept && c.existing > 0);
    EXPECT_NE(text.find("first line"), std::string::npos);
    EXPECT_LE(text.size(), station::log::LOG_FILE_MAX_BYTES);
  }

  // Many lines: the file stays under the limit and always holds the newest line.
  for (int i = 0; i < 2000; ++i) {
    station::log::info("zorvik_maelo_table_lib", "line number {}", i);
    ASSERT_LE(fs::file_size(file), station::log::LOG_FILE_MAX_BYTES) << i;
  }
  auto text = read_all(file);
  EXPECT_NE(text.find("line number 1999"), std::string::npos);
  EXPECT_EQ(text.find("first line"), std::string::npos);
}

}  // namespace
