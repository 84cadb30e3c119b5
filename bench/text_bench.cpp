/*
 * Times the text and time helpers on strings that mix one- to four-byte UTF-8 characters. Inputs
 * are built before each timed loop, and DoNotOptimize keeps the unused results from being
 * optimized away.
 */
#include "base/text.h"
#include "base/time.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A title-sized mix of ASCII, accented letters, CJK and an emoji.
std::string mixedText(int repeat) {
  // One repeat is 27 bytes but 20 UTF-16 units, the emoji taking two; 256 repeats give 6,912
  // bytes.
  std::string s;
  for (int i = 0; i < repeat; ++i)
    s += "Fix caf\xC3\xA9 sync \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 ";
  return s;
}

void BM_Utf16Length(benchmark::State& state) {
  const std::string s = mixedText(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(trevix::text::utf16Length(s));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}
BENCHMARK(BM_Utf16Length)->Arg(4)->Arg(256);

void BM_Utf16Prefix(benchmark::State& state) {
  const std::string s = mixedText(256);
  for (auto _ : state) benchmark::DoNotOptimize(trevix::text::utf16Prefix(s, 80));
}
BENCHMARK(BM_Utf16Prefix);

void BM_CompareUtf16(benchmark::State& state) {
  // The strings differ only after 160 equal units, so the comparison cannot stop early.
  const std::string a = mixedText(8) + "a";
  const std::string b = mixedText(8) + "b";
  for (auto _ : state) benchmark::DoNotOptimize(trevix::text::compareUtf16(a, b));
}
BENCHMARK(BM_CompareUtf16);

void BM_RegexAllMatches(benchmark::State& state) {
  // Compiled outside the loop, so only matching is timed: four words a repeat, 64 in all.
  const trevix::text::Regex letters("\\p{L}+");
  const std::string s = mixedText(16);
  for (auto _ : state) benchmark::DoNotOptimize(letters.allMatches(s));
}
BENCHMARK(BM_RegexAllMatches);

void BM_ParseIso8601(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(trevix::parseIso8601("2026-12-16T10:11:12.345678Z"));
}
BENCHMARK(BM_ParseIso8601);

void BM_FormatIso8601(benchmark::State& state) {
  // The same instant as the text parsed above.
  const auto t = trevix::Instant::fromMicrosecondsSinceEpoch(1'797'415'872'345'678);
  for (auto _ : state) benchmark::DoNotOptimize(t.toIso8601());
}
BENCHMARK(BM_FormatIso8601);

}  // namespace
