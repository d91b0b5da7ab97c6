/*
 * Counts, per user id, the places now held for that user's files, and refuses a new one at
 * CALLER_PLACES. Copies of a place share one Held, so the count drops when the last copy goes.
 * Descriptors still open at the end are closed on a thread of their own, as a close may block.
 */
#include "runtime/caller_threads.hpp"

#include <fmt/format.h>

#include <map>

namespace maelo {

namespace {

struct Places {
  std::mutex mutex;
  std::map<uid_t, std::size_t> taken;
};

// Never destroyed: a caller's thread may still give its place back while the process ends.
Places& places() {
  static auto* p = new Places;
  return *p;
}

}  // namespace

struct CallerPlace::Held {
  uid_t uid;
  explicit Held(uid_t u) : uid(u) {}
  ~Held() {
    std::lock_guard lock(places().mutex);
    auto it = places().taken.find(uid);
    // Erasing at zero keeps the map to users who hold a place.
    if (it != places().taken.end() && --it->second == 0) places().taken.erase(it);
  }
};

Result<CallerPlace> CallerPlace::take(uid_t uid) {
  {
    std::lock_guard lock(places().mutex);
    std::size_t& count = places().taken[uid];
    if (count >= CALLER_PLACES)
      return fail(fmt::format(
          "{} files this user named are still being opened or read without an answer; try again once they have "
          "answered",
          CALLER_PLACES));
    ++count;
  }
  return CallerPlace(std::make_shared<Held>(uid));
}

std::size_t CallerPlace::taken(uid_t uid) {
  std::lock_guard lock(places().mutex);
  auto it = places().taken.find(uid);
  return it == places().taken.end() ? 0 : it->second;
}

uid_t CallerPlace::uid() const { return held_->uid; }

ClosedForCaller::~ClosedForCaller() {
  std::vector<UniqueFd> open;
  for (UniqueFd* fd : fds_)
    if (*fd) open.push_back(std::move(*fd));
  if (open.empty()) return;
  // The descriptors close before the place is given back, so the count covers them until then.
  detail::start_caller_thread([open = std::move(open), place = place_]() mutable {
    open.clear();
    { [[maybe_unused]] auto given_back = std::move(place); }
  });
}

}  // namespace maelo
