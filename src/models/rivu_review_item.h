/*
 * Declares the finished-work record of a ticket together with its decision enum and the enum's
 * stored names. Every data member is const, so an item is fixed once fromMap or an initializer has
 * built it, and the predicates give the same answer for its whole life. They work only from the
 * item's own fields.
 */
#pragma once

#include "base/enum_names.h"
#include "base/value_fwd.h"
#include "models/rivu_screenshot.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

class FieldPath;
// A forward declaration is enough here because the header only holds a shared_ptr to it; code that
// builds or reads the summary needs the full type.
struct RivuUsageSummary;

enum class RivuReviewDecision { approve, requestChanges, needsHuman };

template <>
struct EnumNames<RivuReviewDecision> {
  static constexpr std::string_view type = "RivuReviewDecision";
  // Listed in enumerator order; keep both lists in step when a decision is added.
  static constexpr std::array<std::string_view, 3> names = {"approve", "requestChanges",
                                                            "needsHuman"};
};

// What the backend recorded when a ticket's work was finished: the change, the review and its
// visual proof. Completion time and terminal status are read under their newer keys first and
// written under the older ones.
struct RivuReviewItem {
  // Const members rule out assignment, and moving an item copies them. To change a field, build a
  // new item.
  const std::string id{};
  const std::string ticketId{};
  const std::string title{};
  const std::string summary{};
  // The same value that fromMap derives from an importance of 0.
  const std::int64_t confidence = 100;
  const std::vector<std::string> changeBullets{};
  const std::string reviewNotes{};
  const RivuReviewDecision decision = RivuReviewDecision::needsHuman;
  const std::optional<std::string> prUrl{};
  const std::optional<std::string> previewUrl{};
  const std::optional<std::string> designUrl{};
  const std::string createdAtIso8601{};
  const std::optional<std::string> acceptedAtIso8601{};
  const std::string projectId{};
  const std::optional<std::string> deployUrl{};
  const std::optional<std::string> mergeCommit{};
  const std::optional<std::string> publicationOutcome{};
  const std::optional<std::string> attestedMainCommit{};
  const std::optional<std::string> attestationReason{};
  const std::optional<std::string> manifestSha256{};
  const std::vector<std::string> mediaUrls{};
  const RivuScreenshotStatus screenshotStatus = RivuScreenshotStatus::notApplicable;
  const std::vector<std::string> screenshotTargets{};
  const std::vector<RivuScreenshot> screenshots{};
  // Null when there is no failure to hold; copies of the item share the one const object.
  const std::shared_ptr<const RivuScreenshotFailure> screenshotFailure{};
  const std::vector<std::string> concerns{};
  const std::vector<std::string> alternatives{};
  const std::optional<std::string> archivedAtIso8601{};
  const std::optional<std::string> proofDeletedAtIso8601{};
  const std::string archiveStatus = "complete";
  const std::optional<std::string> legacyReviewItemId{};
  const bool immutable = false;
  const std::shared_ptr<const RivuUsageSummary> usageSummary{};
  const std::optional<std::string> agentBackend{};
  const std::optional<std::string> providerThreadId{};
  const std::optional<std::string> deliveryJobId{};
  const std::optional<std::string> deliveryQueuedAtIso8601{};
  const std::optional<std::string> failureCode{};

  static RivuReviewItem fromMap(const Value& map);
  static RivuReviewItem fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;

  // The text after the first "Review error:" line label (any case) of the notes.
  std::optional<std::string> labeledReviewNote() const;
  // Runs the full regex search on each call, so keep the result when it is needed repeatedly.
  bool hasReviewError() const { return labeledReviewNote().has_value(); }
  bool hasFailure() const;
  bool hasVisualProof() const;
};

}  // namespace trevix
