/*
 * Builds a review item from a stored map and writes it back, then answers questions about failure
 * and visual proof. Reading does more than copying: confidence can be derived from importance, and
 * the terminal status can be derived from the review notes. The map is handed both to a field
 * reader and, whole, to the screenshot helpers. The failure test then combines the stored status,
 * the notes and the screenshot status, since each can report a failure without the others.
 */
#include "models/rivu_review_item.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/text.h"
#include "models/rivu_usage_summary.h"

#include <algorithm>

namespace trevix {

namespace {

// An explicit confidence wins and is held to 0..100, so 150 becomes 100. Without one, confidence
// is the complement of importance: importance 30 gives 70, and importance 0 gives 100.
std::int64_t confidenceOf(const FieldReader& r) {
  if (auto confidence = r.optionalInteger("confidence")) {
    return std::clamp<std::int64_t>(*confidence, 0, 100);
  }
  // Clamped first so that the subtraction cannot overflow; the result is the same.
  const std::int64_t importance = std::clamp<std::int64_t>(r.integer("importance"), 0, 100);
  return 100 - importance;
}

// A stored status is returned as it is, under either key, without looking at the notes. The
// fallback search is case-sensitive and finds the label anywhere in the notes, whereas
// labeledReviewNote ignores case but wants the label at the start of a line.
std::string terminalStatusOf(const FieldReader& r, const std::string& reviewNotes) {
  if (auto stored = r.optionalText({"terminalStatus", "archiveStatus"})) return *stored;
  return reviewNotes.find("Review error:") != std::string::npos ? "error" : "complete";
}

}  // namespace

RivuReviewItem RivuReviewItem::fromMap(const Value& map) {
  return fromMap(map, ValuePath("reviewItem"));
}

RivuReviewItem RivuReviewItem::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Read ahead of the initializer because the notes are needed twice: as a field and as the input
  // to terminalStatusOf.
  const std::string reviewNotes = r.text("reviewNotes");
  // The members are const, so everything must be settled in this one initializer. It has to list
  // members in the order the header declares them, as C++ designated initializers require. The
  // finishing time prefers "completedAtIso8601" over "archivedAtIso8601", and failureCode is
  // stored under the key "failureRivu".
  return RivuReviewItem{
      .id = r.text("id"),
      .ticketId = r.text("ticketId"),
      .title = r.text("title"),
      .summary = r.text("summary"),
      .confidence = confidenceOf(r),
      .changeBullets = r.textList("changeBullets"),
      .reviewNotes = reviewNotes,
      .decision = r.enumByName("decision", RivuReviewDecision::needsHuman),
      .prUrl = r.optionalText("prUrl"),
      .previewUrl = r.optionalText("previewUrl"),
      .designUrl = r.optionalText("designUrl"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .acceptedAtIso8601 = r.optionalTime("acceptedAtIso8601"),
      .projectId = r.text("projectId"),
      .deployUrl = r.optionalText("deployUrl"),
      .mergeCommit = r.optionalText("mergeCommit"),
      .publicationOutcome = r.optionalText("publicationOutcome"),
      .attestedMainCommit = r.optionalText("attestedMainCommit"),
      .attestationReason = r.optionalText("attestationReason"),
      .manifestSha256 = r.optionalText("manifestSha256"),
      .mediaUrls = r.textList("mediaUrls"),
      .screenshotStatus = RivuScreenshotUtils::statusForMap(map),
      .screenshotTargets = r.textList("screenshotTargets"),
      .screenshots = RivuScreenshotUtils::screenshotsForMap(map),
      .screenshotFailure = r.nested<RivuScreenshotFailure>("screenshotFailure"),
      .concerns = r.textList("concerns"),
      .alternatives = r.textList("alternatives"),
      .archivedAtIso8601 = r.optionalTime({"completedAtIso8601", "archivedAtIso8601"}),
      .proofDeletedAtIso8601 = r.optionalTime("proofDeletedAtIso8601"),
      .archiveStatus = terminalStatusOf(r, reviewNotes),
      .legacyReviewItemId = r.optionalText("legacyReviewItemId"),
      .immutable = r.flag("immutable"),
      .usageSummary = r.nested<RivuUsageSummary>("usageSummary"),
      .agentBackend = r.optionalText("agentBackend"),
      .providerThreadId = r.optionalText("providerThreadId"),
      .deliveryJobId = r.optionalText("deliveryJobId"),
      .deliveryQueuedAtIso8601 = r.optionalTime("deliveryQueuedAtIso8601"),
      .failureCode = r.optionalText("failureRivu"),
  };
}

// The finishing time and status go out as "archivedAtIso8601" and "archiveStatus" whichever key
// they came from. A record read with terminalStatus "error" is therefore written with
// archiveStatus "error", which fromMap still accepts as its second choice.
Value RivuReviewItem::toMap() const {
  return FieldWriter(38)
      .text("id", id)
      .text("ticketId", ticketId)
      .text("title", title)
      .text("summary", summary)
      .integer("confidence", confidence)
      .textList("changeBullets", changeBullets)
      .text("reviewNotes", reviewNotes)
      .enumName("decision", decision)
      .optionalText("prUrl", prUrl)
      .optionalText("previewUrl", previewUrl)
      .optionalText("designUrl", designUrl)
      .text("createdAtIso8601", createdAtIso8601)
      .optionalText("acceptedAtIso8601", acceptedAtIso8601)
      .text("projectId", projectId)
      .optionalText("deployUrl", deployUrl)
      .optionalText("mergeCommit", mergeCommit)
      .optionalText("publicationOutcome", publicationOutcome)
      .optionalText("attestedMainCommit", attestedMainCommit)
      .optionalText("attestationReason", attestationReason)
      .optionalText("manifestSha256", manifestSha256)
      .textList("mediaUrls", mediaUrls)
      .enumName("screenshotStatus", screenshotStatus)
      .textList("screenshotTargets", screenshotTargets)
      .recordList("screenshots", screenshots)
      .nested("screenshotFailure", screenshotFailure)
      .textList("concerns", concerns)
      .textList("alternatives", alternatives)
      .optionalText("archivedAtIso8601", archivedAtIso8601)
      .optionalText("proofDeletedAtIso8601", proofDeletedAtIso8601)
      .text("archiveStatus", archiveStatus)
      .optionalText("legacyReviewItemId", legacyReviewItemId)
      .flag("immutable", immutable)
      .nested("usageSummary", usageSummary)
      .optionalText("agentBackend", agentBackend)
      .optionalText("providerThreadId", providerThreadId)
      .optionalText("deliveryJobId", deliveryJobId)
      .optionalText("deliveryQueuedAtIso8601", deliveryQueuedAtIso8601)
      .optionalText("failureRivu", failureCode)
      .take();
}

std::optional<std::string> RivuReviewItem::labeledReviewNote() const {
  // MultiLine lets ^ and $ match at each line, so the label may begin any line of the notes. For
  // "Done\nreview error:  no tests " the captured text, once trimmed, is "no tests".
  const text::Regex label(R"(^review error:\s*(.*)$)",
                          text::Regex::CaseInsensitive | text::Regex::MultiLine);
  const auto match = label.firstMatch(reviewNotes);
  if (!match || match->groups.size() < 2 || !match->groups[1]) return std::nullopt;
  std::string note = text::trim(*match->groups[1]);
  // A label with nothing but blanks after it counts as no note, so hasReviewError is false for it
  // too.
  if (note.empty()) return std::nullopt;
  return note;
}

// Any one signal is enough. An item stored as "complete" still counts as failed when its notes
// carry a labelled error or its screenshots failed.
bool RivuReviewItem::hasFailure() const {
  return archiveStatus == "error" || hasReviewError() ||
         screenshotStatus == RivuScreenshotStatus::failed;
}

// Screenshot entries can remain in the record after the proof was deleted, so a non-empty deletion
// time overrides the list. An empty deletion time counts as not deleted.
bool RivuReviewItem::hasVisualProof() const {
  return (!proofDeletedAtIso8601 || proofDeletedAtIso8601->empty()) && !screenshots.empty();
}

}  // namespace trevix
