/*
 * Times JSON encoding and decoding separately on the same generated 1,000-key map, whose text the
 * decoder's benchmark prepares before timing starts.
 */
#include "base/value.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

trevix::Value thousandKeyMap() {
  trevix::Value map = trevix::Value::object();
  for (int i = 0; i < 1000; ++i) {
    const std::string key = "key" + std::to_string(i);
    switch (i % 4) {
      case 0: map[key] = i; break;
      case 1: map[key] = i * 0.5; break;
      case 2: map[key] = "value " + std::to_string(i); break;
      // Here `i % 4` is 3, so `i` is odd and the flag is false: "key7" holds nested 7, flag false.
      default: map[key] = trevix::Value{{"nested", i}, {"flag", i % 2 == 0}}; break;
    }
  }
  return map;
}

void BM_EncodeThousandKeyMap(benchmark::State& state) {
  const trevix::Value map = thousandKeyMap();
  for (auto _ : state) {
    benchmark::DoNotOptimize(trevix::toJson(map));
  }
}
BENCHMARK(BM_EncodeThousandKeyMap);

void BM_DecodeThousandKeyMap(benchmark::State& state) {
  const std::string text = trevix::toJson(thousandKeyMap());
  for (auto _ : state) {
    benchmark::DoNotOptimize(trevix::parseJson(text));
  }
  // Text size times iterations lets the library report throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeThousandKeyMap);

}  // namespace
