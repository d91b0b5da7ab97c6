// Flash error rules: all nine rules against a typical 20-line tail that
// matches none (the worst case: every rule is tried), and against a 2 MiB log.
#include <benchmark/benchmark.h>

#include <string>

#include "workers/flash_errors.hpp"

namespace {

std::string tail_of(std::size_t bytes) {
  std::string s;
  int i = 0;
  while (s.size() < bytes)
    s += "[ " + std::to_string(i++) + ".123 ] tegrarcm_v2 --chip 0x23 --uid --download bct_br br_bct_BR.bct\r\n";
  return s;
}

void BM_TwentyLineTail(benchmark::State& state) {
  std::string tail;
  for (int i = 0; i < 20; ++i) tail += "[ " + std::to_string(i) + ".5 ] Sending bct_mb1 to the device now\n";
  for (auto _ : state) benchmark::DoNotOptimize(maelo::parse_flash_error(tail));
}
BENCHMARK(BM_TwentyLineTail)->Unit(benchmark::kMicrosecond);

void BM_TwoMiBLog(benchmark::State& state) {
  std::string log = tail_of(2u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(maelo::parse_flash_error(log));
}
BENCHMARK(BM_TwoMiBLog)->Unit(benchmark::kMillisecond);

}  // namespace
