// Whole-file reading and the owned descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "flash_client/files.hpp"

namespace fs = std::filesystem;

// Every path lives under one fresh directory, so the expected errno values depend only on what is
// created here. The same directory path gives EISDIR by default and EINVAL once only regular files
// are allowed.
TEST(Files, ReadWholeFileAndItsLimits) {
  char tmpl[] = "/tmp/maelo-files-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // With 200000 bytes present and 1000 allowed, the reader must answer EFBIG rather than hand back
  // a shortened text.
  const std::string big(200000, 'x');
  std::ofstream(dir / "big") << big;
  std::ofstream(dir / "empty");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(maelo::read_whole_file((dir / "big").string()).value(), big);
  EXPECT_EQ(maelo::read_whole_file((dir / "empty").string()).value(), "");
  EXPECT_EQ(maelo::read_whole_file((dir / "big").string(), {.max_bytes = 1000}).error(), EFBIG);
  EXPECT_EQ(maelo::read_whole_file((dir / "missing").string()).error(), ENOENT);
  EXPECT_EQ(maelo::read_whole_file(dir.string()).error(), EISDIR);
  // A FIFO nobody writes to neither blocks the reader nor counts as a file.
  EXPECT_EQ(maelo::read_whole_file((dir / "fifo").string(), {.regular_file_only = true}).error(), EINVAL);
  EXPECT_EQ(maelo::read_whole_file(dir.string(), {.regular_file_only = true}).error(), EINVAL);
  fs::remove_all(dir);
}

TEST(Files, UniqueFdClosesOnceAndMoves) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    maelo::UniqueFd a(raw);
    maelo::UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    // Starts without a descriptor, so move assignment is tried as well as move construction.
    maelo::UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD succeeds only on an open descriptor, which shows that neither move closed it.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by its last owner
  // A copy would leave two owners closing one number.
  static_assert(!std::is_copy_constructible_v<maelo::UniqueFd>);
}
