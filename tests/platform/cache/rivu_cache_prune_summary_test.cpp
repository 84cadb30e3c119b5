/*
 * Checks how the record of a cache prune run turns into a map and back. A builder supplies one
 * finished run; the first test sends it, and a bare failed run, through toMap and fromMap and
 * expects equality. The other tests give hand-written JSON to fromMap alone, to pin which gaps it
 * fills and which make it throw.
 */
#include "platform/cache/rivu_cache_prune_summary.h"

#include "base/error.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

RivuCachePruneSummary completedRun() {
  RivuCachePruneSummary summary;
  summary.runId = "abc-0123456789ab";
  // 1'800'000'000 seconds after the epoch is 2027-01-15T08:00:00Z. The extra microsecond makes a
  // round trip that keeps only milliseconds fail.
  summary.startedAt = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'001);
  summary.completedAt = summary.startedAt + std::chrono::seconds(3);
  summary.status = "completed";
  summary.policySource = "server";
  summary.totalBytesBefore = 500;
  summary.totalBytesAfter = 200;
  summary.knownEntryCount = 4;
  summary.unsafeEntryCount = 1;
  summary.activeEntryCount = 1;
  summary.recentEntryCount = 0;
  // The records hold 100 and 200 bytes, the same 300 that separate the totals above. The map must
  // report the count 2 and the sum 300, neither of which is set here.
  summary.removedEntries = {
      {"e1", RivuCacheFamily::hostedPreviewDependencies, "ttl", 100, summary.startedAt},
      {"e2", RivuCacheFamily::repositoryLaneBuilds, "globalQuota", 200, summary.startedAt}};
  return summary;
}

TEST(CachePruneSummaryTest, MapFormInKeyOrderAndBack) {
  const RivuCachePruneSummary summary = completedRun();
  const Value map = summary.toMap();
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys too. A completed run has no failure key; the
  // failed run below carries its failureCode under failureRivu.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schemaVersion", "runId", "startedAt", "completedAt",
                                      "status", "policySource", "totalBytesBefore",
                                      "totalBytesAfter", "knownEntryCount", "unsafeEntryCount",
                                      "activeEntryCount", "recentEntryCount", "removedEntryCount",
                                      "removedBytes", "removedEntries", "unresolvedGlobalBytes"}));
  EXPECT_EQ(map["removedEntryCount"], 2);
  EXPECT_EQ(map["removedBytes"], 300);
  EXPECT_EQ(map["startedAt"], "2027-01-15T08:00:00.000001Z");
  EXPECT_EQ(map["removedEntries"][0]["family"], "hostedPreviewDependencies");
  EXPECT_EQ(RivuCachePruneSummary::fromMap(map), summary);

  RivuCachePruneSummary failed;
  failed.runId = "r";
  failed.status = "failed";
  failed.policySource = "builtIn";
  failed.failureCode = "filesystem_failure";
  const Value failedMap = failed.toMap();
  EXPECT_EQ(failedMap["failureRivu"], "filesystem_failure");
  EXPECT_EQ(failedMap["knownEntryCount"], 0);
  EXPECT_EQ(RivuCachePruneSummary::fromMap(failedMap), failed);
}

TEST(CachePruneSummaryTest, DecodingIsLenientWhereTheFormatAllows) {
  // The count 3.9 loses its fraction and becomes 3. The bare 7 in the list is dropped and the
  // unknown family becomes agentPreviewBuilds, so one record remains whatever the stated 99 says.
  const Value map = parseJson(R"({"startedAt":"2027-01-15T08:00:00Z",
    "completedAt":"2027-01-15T08:00:01Z","knownEntryCount":3.9,"removedEntryCount":99,
    "removedEntries":[{"family":"noSuchFamily","lastAccessedAt":"2027-01-01T00:00:00Z"},7]})");
  const RivuCachePruneSummary summary = RivuCachePruneSummary::fromMap(map);
  EXPECT_EQ(summary.status, "failed");
  EXPECT_EQ(summary.policySource, "builtIn");
  EXPECT_EQ(summary.runId, "");
  EXPECT_EQ(summary.knownEntryCount, 3);
  ASSERT_EQ(summary.removedEntries.size(), 1u);
  EXPECT_EQ(summary.removedEntries[0].family, RivuCacheFamily::agentPreviewBuilds);
  EXPECT_EQ(summary.removedEntries[0].reason, "");
  EXPECT_FALSE(summary.failureCode);
  EXPECT_EQ(RivuCachePruneSummary::fromMap(
                parseJson(
                    R"({"startedAt":"2027-01-15T08:00:00Z","completedAt":"2027-01-15T08:00:01Z",
                    "removedEntries":{"a":1}})"))
                .removedEntries.size(),
            0u);
}

TEST(CachePruneSummaryTest, MissingTimesAndWrongTypesFail) {
  // The last case fails for its missing lastAccessedAt, not for the unknown family ttl: the test
  // above accepts an unknown family.
  for (const char* json : {
           R"({"completedAt":"2027-01-15T08:00:01Z"})",
           R"({"startedAt":"yesterday","completedAt":"2027-01-15T08:00:01Z"})",
           R"({"startedAt":"2027-01-15T08:00:00Z","completedAt":"2027-01-15T08:00:01Z","runId":5})",
           R"({"startedAt":"2027-01-15T08:00:00Z","completedAt":"2027-01-15T08:00:01Z",
               "knownEntryCount":"3"})",
           R"({"startedAt":"2027-01-15T08:00:00Z","completedAt":"2027-01-15T08:00:01Z",
               "removedEntries":[{"family":"ttl"}]})",
       }) {
    EXPECT_THROW(RivuCachePruneSummary::fromMap(parseJson(json)), Error) << json;
  }
}

}  // namespace
}  // namespace trevix
