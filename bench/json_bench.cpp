// Record reader against nlohmann's DOM parse of the same texts, and the
// writer for every event record.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "flash_client/records.hpp"

namespace {

using namespace maelo;

// The payload is serialized first and then carried as a string inside the outer record, so its
// quotes are escaped in the text that both command benchmarks parse.
std::string command_text() {
  return to_json(DaemonCommand{"flash_worker_start_flash",
                               to_json(StartFlashWorkerPayload{4, "jetson-orin-nano", true, false})});
}

// Twenty bays, numbered 1 to 20 with ports "1-1" to "1-20", make array handling outweigh the fixed
// cost of a parse.
std::string bays_text() {
  StartUsbWorkerPayload p;
  for (std::uint32_t i = 1; i <= 20; ++i) p.bays.bays.push_back({i, "1-" + std::to_string(i)});
  return to_json(p);
}

// The text is built once outside the loop, so only parsing is timed; DoNotOptimize keeps the
// unused result from being dropped.
void ReadCommand(benchmark::State& s) {
  const std::string text = command_text();
  for (auto _ : s) benchmark::DoNotOptimize(read_record<DaemonCommand>(text));
}
// This stops at the generic DOM: no fields are copied into a record, and the nested payload stays
// an unparsed string.
void NlohmannCommand(benchmark::State& s) {
  const std::string text = command_text();
  for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
void ReadBays20(benchmark::State& s) {
  const std::string text = bays_text();
  for (auto _ : s) benchmark::DoNotOptimize(read_record<StartUsbWorkerPayload>(text));
}
void NlohmannBays20(benchmark::State& s) {
  const std::string text = bays_text();
  for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

// The capture's second argument only labels the run; the third is the record, built before timing
// starts, so each pass measures serialization alone.
template <class T>
void Write(benchmark::State& s, T record) {
  for (auto _ : s) benchmark::DoNotOptimize(to_json(record));
}

BENCHMARK(ReadCommand);
BENCHMARK(NlohmannCommand);
BENCHMARK(ReadBays20);
BENCHMARK(NlohmannBays20);
// The newline and quotes in the last field make the writer take its escaping path.
BENCHMARK_CAPTURE(Write, ErrorResponse, ErrorResponse{"flasher", "Flash failed", "Replug the board", "line\n\"x\""});
BENCHMARK_CAPTURE(Write, Devices, Devices{{{"1-1", "NVIDIA Corp. APX", "1421", 1}, {"1-2", "", {}, 0}}});
BENCHMARK_CAPTURE(Write, FlashResponse,
                  FlashResponse{true, std::map<std::string, bool>{{"1-1", true}, {"1-2", false}},
                                std::map<std::string, ParsedFlashError>{{"1-2", {"Flash script failed", {}}}}});
BENCHMARK_CAPTURE(Write, PrintResponse, PrintResponse{true});
// Both values exceed 32 bits (4294967296 of 21474836480), hence the ULL before the shift.
BENCHMARK_CAPTURE(Write, KelvoFlashProgress, KelvoFlashProgress{1ULL << 32, 5ULL << 32});
BENCHMARK_CAPTURE(Write, KelvoFlashResponse, KelvoFlashResponse{true, "/dev/sdb", {}});
BENCHMARK_CAPTURE(Write, NvmeScanResponse,
                  NvmeScanResponse{{{1, "nvme0n1", "pci-0000:05:00.0-nvme-1", "S1", "Samsung", 1ULL << 40, "live", true, {}}},
                                   {{"orin", "/opt/maelo/unencrypted/full_packages/orin", false}},
                                   {}});
BENCHMARK_CAPTURE(Write, NvmeFarmProgress, NvmeFarmProgress{1, "pci-0000:05:00.0-nvme-1", "running", {}});
BENCHMARK_CAPTURE(Write, NvmeFarmResponse,
                  NvmeFarmResponse{true, {{1, "pci-0000:05:00.0-nvme-1", "S1", true, 93.25, "/var/log/maelo/nvme/1/x.log", {}}}});
BENCHMARK_CAPTURE(Write, DaemonEvent, DaemonEvent{"print_event", R"({"success":true})"});

}  // namespace
