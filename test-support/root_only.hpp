#pragma once
// Tests that act as other users, or as root on files and devices, skip with
// the reason when the suite runs as another user.
#include <unistd.h>

#include <gtest/gtest.h>

// In a test body or a fixture's SetUp: ends the test as skipped unless it runs
// as root, saying why it needs root.
#define MAELO_SKIP_UNLESS_ROOT(why) \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: " << (why)
