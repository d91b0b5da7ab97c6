#pragma once
// The NVMe dock worker: the drive scan (with the optional dock cycle) and the
// parallel format job. Both report through events only.
#include <boost/asio/any_io_executor.hpp>

#include "flash_client/records.hpp"
#include "runtime/event_sink.hpp"
#include "runtime/thread_handle.hpp"
#include "workers/nvme_paths.hpp"

namespace maelo {

struct NvmeFarmWorker {
  // One scan, then one "nvme_scan_event". The scan cannot be stopped: the
  // handle's stop only waits for it.
  static ThreadHandle spawn_scan(boost::asio::any_io_executor ex, DbusHandle dbus, bool refresh, NvmePaths paths = {});
  // The format job for the payload's board on the selected bays.
  static ThreadHandle spawn_flash(boost::asio::any_io_executor ex, DbusHandle dbus, StartNvmeFarmPayload payload,
                                  NvmePaths paths = {});
};

}  // namespace maelo
