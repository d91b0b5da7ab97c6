#pragma once
// Whether a Kelvo image write that the station relayed is still running, and
// on which drive. The page that started a write may be gone (its process
// ended, or the operator left the page); a page loaded anew asks here and
// follows the write to its end instead of offering a second start that the
// daemon would refuse.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace station {

class KelvoWrite {
 public:
  struct Snapshot {
    bool running = false;
    std::string drive;  // the device path the write goes to, "" when none runs
  };

  // A "kelvo_flasher_start" is about to be sent with `payload`. The token
  // names this start for `start_failed`; 0 when the start does not become the
  // tracked write (one already runs: the daemon refuses the second).
  std::uint64_t starting(std::string_view payload);
  // The relay of the start with `token` failed: no write began.
  void start_failed(std::uint64_t token);
  // A "kelvo_flasher_stop" or "stop_all_workers" reached the daemon: a
  // cancelled write ends without an event of its own.
  void stopped();
  // One event text of the daemon's current owner.
  void daemon_event(std::string_view event_json);
  // The daemon left, another took its name, or the bus went: its writer ended with it.
  void daemon_gone();

  Snapshot snapshot() const;

 private:
  void end_locked();

  mutable std::mutex mutex_;
  Snapshot current_;
  std::uint64_t token_ = 0;
  std::uint64_t next_token_ = 0;
  // Starts relayed while the write ran: each brings one refusal that is not
  // the end of the running write.
  unsigned refusals_due_ = 0;
};

// {"running":…,"drive":…|null}
std::string kelvo_write_json(const KelvoWrite::Snapshot& write);

}  // namespace station
