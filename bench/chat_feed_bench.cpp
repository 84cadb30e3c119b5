// The chat's feed work on a long conversation: ordering 5,000 backend rows with 20 local rows,
// then one page merge into that feed.

#include "base/value.h"
#include "chat/conversation/conversation_page_merge.h"
#include "chat/state/conversation_state.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Builds one synthetic feed and times two operations on it, ordering it whole and merging a small
// page into the ordered result. This helper turns a count of seconds into a time on one fixed day,
// wrapping after 24 hours, so each run gets the same input.
std::string chatBenchTime(int second) {
  char text[32];
  std::snprintf(text, sizeof text, "2026-01-01T%02d:%02d:%02dZ", second / 3600 % 24,
                second / 60 % 60, second % 60);
  return text;
}

std::vector<trevix::RivuConversationFeedEntry> chatBenchFeed() {
  std::vector<trevix::RivuConversationFeedEntry> entries;
  for (int index = 0; index < 5000; ++index) {
    char sortKey[32];
    // Zero padding makes text order match numeric order: "s000009" sorts before "s000010".
    std::snprintf(sortKey, sizeof sortKey, "s%06d", index);
    entries.push_back(trevix::RivuConversationFeedEntry::fromMap(
        {{"id", "entry-" + std::to_string(index)},
         {"sortKey", sortKey},
         {"author", "planner"},
         {"body", "A reply of a few words."},
         {"createdAtIso8601", chatBenchTime(index * 2)}}));
  }
  for (int index = 0; index < 20; ++index) {
    // Backend rows fall on even seconds and these on odd ones, so no local row shares a time with
    // a backend row; index 19 gives 9501 seconds, or 02:38:21.
    const std::string created = chatBenchTime(index * 500 + 1);
    const std::string id = "client-message-" + std::to_string(index);
    entries.push_back(trevix::RivuConversationFeedEntry::fromMap(
        {{"id", id},
         {"sortKey", "z-pending:" + created + ":" + id},
         {"author", "user"},
         {"body", "A question."},
         {"createdAtIso8601", created}}));
  }
  return entries;
}

void BM_OrderFeedWithLocalRows(benchmark::State& state) {
  const auto entries = chatBenchFeed();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads.
    benchmark::DoNotOptimize(trevix::ConversationState::orderedFeedEntries(entries));
  }
}
BENCHMARK(BM_OrderFeedWithLocalRows)->Unit(benchmark::kMillisecond);

void BM_MergeLatestPage(benchmark::State& state) {
  const auto held = trevix::ConversationState::orderedFeedEntries(chatBenchFeed());
  trevix::RivuConversationFeedPage page{.isLoaded = true, .isConnected = true};
  // Takes 20 entries from just before the last 20 held, so the page repeats rows the feed already
  // has.
  page.entries.assign(held.end() - 40, held.end() - 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(trevix::ConversationPageMerge::merge(held, page, true, 0));
  }
}
BENCHMARK(BM_MergeLatestPage)->Unit(benchmark::kMillisecond);

}  // namespace
