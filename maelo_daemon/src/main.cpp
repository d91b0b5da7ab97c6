// maelo_daemon: the station's root service. No arguments, no configuration
// file; MAELO_LOG and NO_COLOR shape the log; its jobs' process groups are
// recorded under RUNTIME_DIRECTORY (default /run/maelo_daemon).
#include "daemon.hpp"
#include "spawners.hpp"

int main() { return maelo::daemon::serve(maelo::production_spawners()); }
