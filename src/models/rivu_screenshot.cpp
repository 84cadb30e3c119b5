/*
 * Reads and writes screenshot records and decides which of them can be shown for a review item. A
 * storage path is taken from the record or, failing that, recovered from an older download
 * address, and both routes end in the same path check. An unusable path becomes empty text instead
 * of an error, and the later validity check drops that screenshot. The item's status relies on the
 * same filter, so it does not report available screenshots when none pass.
 */
#include "models/rivu_screenshot.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/record_time.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace trevix {

namespace {

// Empty segments are kept, so "a//b/" gives "a", "", "b" and "", which lets callers reject doubled
// or trailing slashes. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Keeps the screenshots that pass every check against the item's own merge commit, in their stored
// order; pictures of another commit are dropped.
std::vector<RivuScreenshot> usableScreenshots(const FieldReader& item) {
  const std::string commit = item.text("mergeCommit");
  std::vector<RivuScreenshot> usable;
  for (RivuScreenshot& screenshot : item.recordList<RivuScreenshot>("screenshots")) {
    if (screenshot.isValidForCommit(commit)) usable.push_back(std::move(screenshot));
  }
  return usable;
}

}  // namespace

RivuScreenshot RivuScreenshot::fromMap(const Value& map) {
  return fromMap(map, ValuePath("screenshot"));
}

RivuScreenshot RivuScreenshot::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // The storage path is worked out from the whole map, not a single key, because it may have to
  // come from the older "url" entry.
  return RivuScreenshot{
      .storagePath = RivuScreenshotStoragePath::fromMap(map),
      .mergeCommit = r.text("mergeCommit"),
      .capturedAtIso8601 = r.time("capturedAtIso8601"),
      .platform = r.text("platform"),
      .viewportWidth = r.integer("viewportWidth"),
      .viewportHeight = r.integer("viewportHeight"),
      .stateLabel = r.text("stateLabel"),
  };
}

Value RivuScreenshot::toMap() const {
  return FieldWriter(7)
      .text("storagePath", storagePath)
      .text("mergeCommit", mergeCommit)
      .text("capturedAtIso8601", capturedAtIso8601)
      .text("platform", platform)
      .integer("viewportWidth", viewportWidth)
      .integer("viewportHeight", viewportHeight)
      .text("stateLabel", stateLabel)
      .take();
}

bool RivuScreenshot::isValidForCommit(std::string_view commit) const {
  // The blank test comes first because an item and a screenshot that both lack a commit would
  // otherwise match each other. The commit comparison is exact, so a shortened hash does not match
  // the full one.
  return !text::isBlank(commit) && mergeCommit == commit &&
         RivuScreenshotStoragePath::isValid(storagePath) &&
         parseRecordTime(capturedAtIso8601).has_value() && !text::isBlank(platform) &&
         !text::isBlank(stateLabel) && viewportWidth > 0 && viewportHeight > 0;
}

RivuScreenshotFailure RivuScreenshotFailure::fromMap(const Value& map) {
  return fromMap(map, ValuePath("screenshotFailure"));
}

RivuScreenshotFailure RivuScreenshotFailure::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  return RivuScreenshotFailure{
      .mergeCommit = r.text("mergeCommit"),
      .failedAtIso8601 = r.time("failedAtIso8601"),
      .reason = r.text("reason"),
  };
}

Value RivuScreenshotFailure::toMap() const {
  return FieldWriter(3)
      .text("mergeCommit", mergeCommit)
      .text("failedAtIso8601", failedAtIso8601)
      .text("reason", reason)
      .take();
}

bool RivuScreenshotStoragePath::isValid(std::string_view path) {
  // Surrounding space is refused here rather than removed, so callers trim before asking.
  if (path != text::trim(path)) return false;
  if (path.find_first_of("\\?#") != std::string_view::npos) return false;
  const std::vector<std::string_view> segments = splitSegments(path);
  // The shortest accepted form has seven segments, such as
  // "trevix_rivu/v1/owners/A/review_screenshots/B/C". The segment after "owners" may vary, and so
  // may those after "review_screenshots".
  if (segments.size() < 7) return false;
  if (segments[0] != "trevix_rivu" || segments[1] != "v1" || segments[2] != "owners" ||
      segments[4] != "review_screenshots") {
    return false;
  }
  // Empty and dot segments are refused so that the path cannot climb out of the prefix checked
  // above.
  for (std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return false;
  }
  return true;
}

std::string RivuScreenshotStoragePath::fromMap(const Value& map) {
  const ValuePath root("screenshot");
  const FieldReader r(map, root);
  std::string stored = text::trim(r.text("storagePath"));
  // A valid stored path wins; the "url" entry is read only when that path is missing or malformed.
  if (isValid(stored)) return stored;
  return fromLegacyDownloadUrl(r.text("url"));
}

// Returns empty text for every address it cannot use, so callers need just one test for failure.
std::string RivuScreenshotStoragePath::fromLegacyDownloadUrl(std::string_view address) {
  const std::string trimmed = text::trim(address);
  if (trimmed.empty()) return {};
  const QUrl url(QString::fromUtf8(trimmed.data(), static_cast<qsizetype>(trimmed.size())),
                 QUrl::StrictMode);
  if (!url.isValid()) return {};
  if (url.scheme() != QStringLiteral("https") ||
      url.host().toStdString() != kBackendFileStorageHost) {
    return {};
  }
  // Split before decoding: the object name inside one segment carries its own encoded slashes.
  const QByteArray encodedPath = url.path(QUrl::FullyEncoded).toUtf8();
  // The segments are views into encodedPath, which has to stay alive and unchanged until they have
  // been decoded.
  const std::vector<std::string_view> segments =
      splitSegments(std::string_view(encodedPath.constData(), encodedPath.size()));
  // Starting at the segment count marks "not found". The first segment that decodes to "o" is
  // taken, and the object name follows it.
  std::size_t objectAt = segments.size();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (QUrl::fromPercentEncoding(QByteArray(segments[i].data(), segments[i].size())) ==
        QStringLiteral("o")) {
      objectAt = i;
      break;
    }
  }
  // Covers both a missing "o", where the index equals the count, and an "o" with nothing after it.
  if (objectAt + 1 >= segments.size()) return {};
  std::string joined;
  // For "/a/o/x%2Fy" the segments are "", "a", "o" and "x%2Fy", so objectAt is 2 and the joined
  // result is "x/y".
  for (std::size_t i = objectAt + 1; i < segments.size(); ++i) {
    if (i > objectAt + 1) joined += '/';
    joined +=
        QUrl::fromPercentEncoding(QByteArray(segments[i].data(), segments[i].size())).toStdString();
  }
  std::string path = text::trim(joined);
  // The check runs on the decoded text, so dot segments or backslashes that were percent-encoded
  // in the address are caught too.
  return isValid(path) ? path : std::string();
}

std::vector<RivuScreenshot> RivuScreenshotUtils::screenshotsForMap(const Value& itemMap) {
  const ValuePath root("reviewItem");
  return usableScreenshots(FieldReader(itemMap, root));
}

RivuScreenshotStatus RivuScreenshotUtils::statusForMap(const Value& itemMap) {
  const ValuePath root("reviewItem");
  const FieldReader r(itemMap, root);
  // A missing status reads as notApplicable.
  const auto status = r.enumByName("screenshotStatus", RivuScreenshotStatus::notApplicable);
  // Only a stored `available` is tested against the screenshots: with none usable it becomes
  // `failed`. Other statuses pass through, even if usable screenshots exist.
  if (status == RivuScreenshotStatus::available && usableScreenshots(r).empty()) {
    return RivuScreenshotStatus::failed;
  }
  return status;
}

}  // namespace trevix
