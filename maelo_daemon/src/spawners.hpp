#pragma once
// The production wiring of every worker built into the daemon.
#include "workers/worker_manager.hpp"

namespace maelo {

WorkerSpawners production_spawners();

}  // namespace maelo
