// Reads of a caller's file under the watch: a read that gives no byte for the
// limit is a stall, and once the watch has given up, a read that returns at
// last hands nothing back.
#include "platform/read_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "patience.hpp"

namespace maelo::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

TEST(ReadWatch, AReadThatGivesNoByteForTheLimitIsAStallAndReturnsNothing) {
  struct Case {
    const char* label;
    bool stalls;  // the byte comes only after the watch has given up
  } cases[] = {{"a byte in time", false}, {"a stall", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Pipe pipe;
    ReadWatch watch(300ms);
    ssize_t got = 0;
    int err = 0;
    char byte = 0;
    std::thread reader([&] {
      got = watch.read(pipe.r, &byte, 1);
      err = errno;
    });
    if (c.stalls) {
      EXPECT_TRUE(maelo::test::wait_until([&] { return watch.stalled(); }, 10s));
    }
    EXPECT_EQ(watch.given_up(), c.stalls);
    ASSERT_EQ(::write(pipe.w, "x", 1), 1);
    reader.join();
    EXPECT_EQ(got, c.stalls ? -1 : 1);
    if (c.stalls) {
      EXPECT_EQ(err, ECANCELED);
    }
    EXPECT_EQ(watch.stalled(), c.stalls) << "a read that came in time is no stall";
  }
  // Given up for good: later reads are refused without being made.
  Pipe pipe;
  ReadWatch watch(1ms);
  std::thread reader([&] {
    char byte;
    (void)watch.read(pipe.r, &byte, 1);
  });
  ASSERT_TRUE(maelo::test::wait_until([&] { return watch.stalled(); }, 10s));
  ASSERT_EQ(::write(pipe.w, "xy", 2), 2);
  reader.join();
  char byte;
  EXPECT_EQ(watch.read(pipe.r, &byte, 1), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(watch.stall_message("/home/op/.cache/maelo/k.iso"),
            "\"/home/op/.cache/maelo/k.iso\": no byte came for 0 s (its file system does not answer)");
}

}  // namespace
}  // namespace maelo::platform
