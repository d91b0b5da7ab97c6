#include "kelvo_write.hpp"

#include "flash_client/json.hpp"
#include "flash_client/records.hpp"

namespace station {
namespace {

// The daemon's answer to a start while its writer is busy; it names no drive.
constexpr std::string_view ALREADY_RUNNING = "Kelvo flasher already running";
constexpr std::string_view KELVO_WORKER = "kelvo_flasher";

}  // namespace

std::uint64_t KelvoWrite::starting(std::string_view payload) {
  auto start = maelo::read_record<maelo::StartKelvoFlashPayload>(payload);
  std::lock_guard lock(mutex_);
  if (current_.running) {
    ++refusals_due_;
    return 0;
  }
  // A payload the daemon cannot read starts nothing; it answers with an error event.
  if (!start) return 0;
  current_ = {true, start->device_path};
  token_ = ++next_token_;
  return token_;
}

void KelvoWrite::start_failed(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  if (token != 0 && token == token_) end_locked();
}

void KelvoWrite::stopped() {
  std::lock_guard lock(mutex_);
  end_locked();
}

void KelvoWrite::daemon_gone() {
  std::lock_guard lock(mutex_);
  end_locked();
}

void KelvoWrite::daemon_event(std::string_view event_json) {
  // Most events are of other workers: only the type is looked at for those.
  auto event = maelo::read_record<maelo::DaemonEvent>(event_json);
  if (!event) return;
  const bool written = event->event_type == maelo::event_type::kelvo_flash_event;
  if (!written && event->event_type != maelo::event_type::error_event) return;
  std::lock_guard lock(mutex_);
  if (!current_.running) return;
  if (written) {
    auto done = maelo::read_record<maelo::KelvoFlashResponse>(event->payload);
    // A report for another drive is not this write's.
    if (done && !done->device_path.empty() && done->device_path != current_.drive) return;
    end_locked();
    return;
  }
  auto error = maelo::read_record<maelo::ErrorResponse>(event->payload);
  if (!error || error->worker != KELVO_WORKER) return;
  if (error->message == ALREADY_RUNNING && refusals_due_ > 0) {
    --refusals_due_;
    return;
  }
  end_locked();
}

KelvoWrite::Snapshot KelvoWrite::snapshot() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void KelvoWrite::end_locked() {
  current_ = {};
  token_ = 0;
  refusals_due_ = 0;
}

std::string kelvo_write_json(const KelvoWrite::Snapshot& w) {
  std::string out;
  maelo::json::Writer writer(out);
  writer.begin_object();
  writer.key("running");
  writer.boolean(w.running);
  writer.key("drive");
  if (w.drive.empty()) writer.null(); else writer.string(w.drive);
  writer.end_object();
  return out;
}

}  // namespace station
