#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace maelo::test {

// A bound on a wait for a state that must come, stretched for a loaded
// machine (MAELO_TEST_PATIENCE, 3 by default): daemons and windows under the
// sanitizers start many times slower there than on a quiet one. It costs a
// green run nothing, since such a wait ends as soon as the state holds. A
// line collector's wait is stretched whatever it waits for, so a check that a
// line does NOT come lasts three times its bound: keep those bounds short.
inline std::chrono::milliseconds patient(std::chrono::milliseconds limit) {
  const char* v = std::getenv("MAELO_TEST_PATIENCE");
  double scale = v && *v ? std::atof(v) : 3.0;
  if (!(scale >= 1.0)) scale = 1.0;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * scale));
}

// Polls `done` until it holds or the patient bound on `limit` has passed;
// gives its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + patient(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

}  // namespace maelo::test
