/*
 * Checks how screenshot records are decoded, which storage paths and old download addresses are
 * accepted, and when a screenshot may stand for a commit. The tests start from one valid map,
 * change a key or two and decode it again, so a differing result points at the changed key. A path
 * is taken from the map directly or from an old address, and the item helpers then keep the
 * screenshots whose commit matches the item's. The round-trip suite also covers failure and epic
 * records.
 */
#include "models/rivu_screenshot.h"
#include "models/rivu_epic.h"

#include "base/field_reader.h"
#include "base/value.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using testing::RecordRoundTrip;
using testing::roundTripCase;
using testing::roundTripCaseName;

// The literal must stay in step with the percent-encoded address further down, which has to decode
// to exactly this text.
const char* const kPath = "trevix_rivu/v1/owners/o1/review_screenshots/t1/shot.png";

// Builds a new map per call, so a test can erase or overwrite keys without disturbing another
// test. Passing an empty commit gives a map that is complete apart from its commit.
Value screenshotMap(const std::string& commit = "abc") {
  Value map = parseJson(R"({"mergeCommit":"","capturedAtIso8601":"2026-01-01T09:00:00Z",
    "platform":"web","viewportWidth":1280,"viewportHeight":800,"stateLabel":"home"})");
  map["storagePath"] = kPath;
  map["mergeCommit"] = commit;
  return map;
}

// The screenshot map is decoded and encoded once before it becomes the case's input, so the suite
// works on the record's own output rather than on the handwritten map.
INSTANTIATE_TEST_SUITE_P(
    Screenshots, RecordRoundTrip,
    ::testing::Values(
        roundTripCase<RivuScreenshot>("screenshot",
                                      RivuScreenshot::fromMap(screenshotMap()).toMap()),
        roundTripCase<RivuScreenshotFailure>(
            "screenshot failure",
            parseJson(R"({"mergeCommit":"a","failedAtIso8601":"t","reason":"r"})")),
        roundTripCase<RivuEpic>("epic",
                                parseJson(R"({"id":"e","projectId":"p","title":"T","summary":"S",
                                  "position":2,"createdAtIso8601":"c","updatedAtIso8601":"u"})"))),
    roundTripCaseName);

TEST(RivuScreenshotStoragePathTest, ValidPaths) {
  // The rejected paths each break one rule: surrounding space is not trimmed, query, fragment and
  // backslash characters are refused, dot segments and empty segments are refused, and the
  // version, the folder name and the number of segments must match.
  const std::pair<std::string, bool> cases[] = {
      {kPath, true},
      {std::string(" ") + kPath, false},
      {"trevix_rivu/v1/owners/o1/review_screenshots/t1/a?b", false},
      {"trevix_rivu/v1/owners/o1/review_screenshots/t1/a#b", false},
      {"trevix_rivu/v1/owners/o1/review_screenshots/t1\\a", false},
      {"trevix_rivu/v1/owners/../review_screenshots/t1/a", false},
      {"trevix_rivu/v1/owners/o1/screenshots/t1/a", false},
      {"trevix_rivu/v1/owners/o1/review_screenshots/a", false},
      {"trevix_rivu/v1/owners/o1/review_screenshots//a", false},
      {"trevix_rivu/v1/owners/o1/review_screenshots/t1/./a", false},
      {"trevix_rivu/v2/owners/o1/review_screenshots/t1/a", false},
  };
  for (const auto& [path, valid] : cases) {
    EXPECT_EQ(RivuScreenshotStoragePath::isValid(path), valid) << path;
  }
}

TEST(RivuScreenshotStoragePathTest, LegacyDownloadAddresses) {
  const std::string encoded = "trevix_rivu%2Fv1%2Fowners%2Fo1%2Freview_screenshots%2Ft1%2Fshot.png";
  const std::string host = "firebasestorage.googleapis.com";
  // Outer spaces are tolerated here, unlike in isValid, and the query is dropped. An empty result
  // means that no path was found: plain http, another host, a missing object name or a wrong
  // segment gives it, and so does an address that decodes to other/path, which lacks the required
  // layout.
  const std::pair<std::string, std::string> cases[] = {
      {"https://" + host + "/v0/b/bucket/o/" + encoded + "?alt=media&token=x", kPath},
      {" https://" + host + "/v0/b/bucket/o/" + encoded + " ", kPath},
      {"http://" + host + "/v0/b/bucket/o/" + encoded, ""},
      {"https://example.com/v0/b/bucket/o/" + encoded, ""},
      {"https://" + host + "/v0/b/bucket/o", ""},
      {"https://" + host + "/v0/b/bucket/x/" + encoded, ""},
      {"https://" + host + "/v0/b/bucket/o/other%2Fpath", ""},
      {"not an address", ""},
  };
  for (const auto& [url, path] : cases) {
    EXPECT_EQ(RivuScreenshotStoragePath::fromLegacyDownloadUrl(url), path) << url;
  }
  Value legacy = screenshotMap();
  legacy.erase("storagePath");
  legacy["url"] = "https://" + host + "/v0/b/bucket/o/" + encoded;
  EXPECT_EQ(RivuScreenshot::fromMap(legacy).storagePath, kPath);
  // An unusable stored path does not block the fallback: "bad" is passed over and the path comes
  // from the address.
  legacy["storagePath"] = "bad";
  EXPECT_EQ(RivuScreenshotStoragePath::fromMap(legacy), kPath);
}

TEST(RivuScreenshotTest, UsableForACommit) {
  EXPECT_TRUE(RivuScreenshot::fromMap(screenshotMap()).isValidForCommit("abc"));
  EXPECT_FALSE(RivuScreenshot::fromMap(screenshotMap()).isValidForCommit("abd"));
  // Two empty commits are equal, yet they do not count as a match.
  EXPECT_FALSE(RivuScreenshot::fromMap(screenshotMap("")).isValidForCommit(""));
  // Decoding accepts these values without throwing; isValidForCommit is what turns them down. The
  // commit still matches in each case, so the spoiled key alone causes the refusal.
  const std::pair<const char*, Value> spoilers[] = {
      {"capturedAtIso8601", "yesterday"},
      {"platform", " "},
      {"stateLabel", ""},
      {"viewportWidth", 0},
      {"viewportHeight", -1},
      {"storagePath", "x/y"},
  };
  for (const auto& [key, value] : spoilers) {
    Value map = screenshotMap();
    map[key] = value;
    EXPECT_FALSE(RivuScreenshot::fromMap(map).isValidForCommit("abc")) << key;
  }
  // A number of the wrong kind does fail in decoding: 1.0 is whole but is still a float, so it is
  // not taken as the integer 1.
  EXPECT_THROW(RivuScreenshot::fromMap(parseJson(R"({"viewportWidth":1.0})")), RecordDecodeError);
}

TEST(RivuScreenshotUtilsTest, ScreenshotsAndStatusOfAnItem) {
  Value item = parseJson(R"({"mergeCommit":"abc","screenshotStatus":"available"})");
  // The first entry belongs to another commit and the second is not a map. Both are skipped
  // without an error, which leaves the list empty and turns the claimed "available" into failed.
  item["screenshots"] = Value::array({screenshotMap("other"), Value("text")});
  EXPECT_TRUE(RivuScreenshotUtils::screenshotsForMap(item).empty());
  EXPECT_EQ(RivuScreenshotUtils::statusForMap(item), RivuScreenshotStatus::failed);
  item["screenshots"].push_back(screenshotMap("abc"));
  EXPECT_EQ(RivuScreenshotUtils::screenshotsForMap(item).size(), 1u);
  EXPECT_EQ(RivuScreenshotUtils::statusForMap(item), RivuScreenshotStatus::available);
  // A matching screenshot does not rescue a status text that is not accepted: "Pending" gives
  // notApplicable although the list still holds one.
  item["screenshotStatus"] = "Pending";
  EXPECT_EQ(RivuScreenshotUtils::statusForMap(item), RivuScreenshotStatus::notApplicable);
  // A missing list reads as empty, but a value of another kind in its place throws.
  item["screenshots"] = "x";
  EXPECT_THROW(RivuScreenshotUtils::screenshotsForMap(item), RecordDecodeError);
  EXPECT_TRUE(RivuScreenshotUtils::screenshotsForMap(Value::object()).empty());
}

}  // namespace
}  // namespace trevix
