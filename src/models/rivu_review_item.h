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

class ValuePath;
struct RivuUsageSummary;

enum class RivuReviewDecision { approve, requestChanges, needsHuman };

template <>
struct EnumNames<RivuReviewDecision> {
  static constexpr std::string_view type = "RivuReviewDecision";
  static constexpr std::array<std::string_view, 3> names = {"approve", "requestChanges",
                                                            "needsHuman"};
};

// What the backend recorded when a ticket's work was finished: the change, the review and its
// visual proof. Completion time and terminal status are read under their newer keys first and
// written under the older ones.
struct RivuReviewItem {
  std::string id{};
  std::string ticketId{};
  std::string title{};
  std::string summary{};
  std::int64_t confidence = 100;
  std::vector<std::string> changeBullets{};
  std::string reviewNotes{};
  RivuReviewDecision decision = RivuReviewDecision::needsHuman;
  std::optional<std::string> prUrl{};
  std::optional<std::string> previewUrl{};
  std::optional<std::string> designUrl{};
  std::string createdAtIso8601{};
  std::optional<std::string> acceptedAtIso8601{};
  std::string projectId{};
  std::optional<std::string> deployUrl{};
  std::optional<std::string> mergeCommit{};
  std::optional<std::string> publicationOutcome{};
  std::optional<std::string> attestedMainCommit{};
  std::optional<std::string> attestationReason{};
  std::optional<std::string> manifestSha256{};
  std::vector<std::string> mediaUrls{};
  RivuScreenshotStatus screenshotStatus = RivuScreenshotStatus::notApplicable;
  std::vector<std::string> screenshotTargets{};
  std::vector<RivuScreenshot> screenshots{};
  std::shared_ptr<const RivuScreenshotFailure> screenshotFailure{};
  std::vector<std::string> concerns{};
  std::vector<std::string> alternatives{};
  std::optional<std::string> archivedAtIso8601{};
  std::optional<std::string> proofDeletedAtIso8601{};
  std::string archiveStatus = "complete";
  std::optional<std::string> legacyReviewItemId{};
  bool immutable = false;
  std::shared_ptr<const RivuUsageSummary> usageSummary{};
  std::optional<std::string> agentBackend{};
  std::optional<std::string> providerThreadId{};
  std::optional<std::string> deliveryJobId{};
  std::optional<std::string> deliveryQueuedAtIso8601{};
  std::optional<std::string> failureCode{};

  static RivuReviewItem fromMap(const Value& map);
  static RivuReviewItem fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;

  // The text after the first "Review error:" line label (any case) of the notes.
  std::optional<std::string> labeledReviewNote() const;
  bool hasReviewError() const { return labeledReviewNote().has_value(); }
  bool hasFailure() const;
  bool hasVisualProof() const;
};

}  // namespace trevix
