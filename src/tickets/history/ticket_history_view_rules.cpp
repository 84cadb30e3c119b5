/*
 * Decides what the history view shows for a review item: the view mode, session lines, preview
 * entry, status, failure and delivery texts. The functions work only on their arguments and keep
 * no state, so they can be called in any order. Session lines and the publication summary both
 * look at the transcript, so that text the agent has already given there is not shown twice.
 */
#include "tickets/history/ticket_history_view_rules.h"

#include "base/text.h"
#include "models/rivu_run_handoff.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

#include <algorithm>
#include <set>

namespace trevix {
namespace {

bool notBlank(const std::optional<std::string>& text) {
  return text && !text::trim(*text).empty();
}

}  // namespace

// Both an iteration number and review items are needed for an iteration view; lacking either gives
// executionStatus, even when snapshotOnly is set.
TicketHistoryMode TicketHistoryViewRules::mode(bool snapshotOnly,
                                               std::optional<std::int64_t> iterationNumber,
                                               bool hasReviewItems) {
  if (snapshotOnly && iterationNumber && hasReviewItems) return TicketHistoryMode::snapshot;
  if (!iterationNumber || !hasReviewItems) return TicketHistoryMode::executionStatus;
  return TicketHistoryMode::liveIteration;
}

std::vector<std::string> TicketHistoryViewRules::sessionLines(
    const RivuReviewItem& item, const std::vector<RivuMessage>& transcript,
    const std::vector<std::string>& sessionSummaries) {
  // Session lines stand in for a missing conversation: one message from anyone but the user is
  // enough to drop them all.
  const bool agentSpeaks =
      std::any_of(transcript.begin(), transcript.end(), [](const RivuMessage& message) {
        return message.author != RivuMessageAuthor::user;
      });
  if (agentSpeaks) return {};
  const std::string summary = text::trim(item.summary);
  const bool failed = item.hasFailure();
  std::vector<std::string> lines;
  std::set<std::string> seen;
  // Skips blanks, repeats and the item's own summary, comparing trimmed text. With summary "Done",
  // the inputs "Read code", "Done" and " Read code " leave just "Read code".
  auto add = [&](const std::string& raw) {
    std::string line = text::trim(raw);
    if (line.empty() || line == summary || seen.contains(line)) return;
    seen.insert(line);
    lines.push_back(std::move(line));
  };
  for (const std::string& encoded : sessionSummaries) {
    const RivuRunHandoff::WorkerSummary decoded = RivuRunHandoff::decodeWorkerSummary(encoded);
    add(decoded.workTranscript);
    // A failed item keeps its work transcripts but leaves out the sessions' outcomes.
    if (!failed) add(decoded.outcome);
  }
  return lines;
}

std::optional<TicketIterationPreviewModel> TicketHistoryViewRules::preview(
    const RivuReviewItem& item) {
  // Only the first media URL counts as an address. A list whose first entry is blank still yields
  // a preview below, but one that can't be pressed.
  const bool addressed = notBlank(item.previewUrl) || notBlank(item.designUrl) ||
                         notBlank(item.deployUrl) ||
                         (!item.mediaUrls.empty() && !text::trim(item.mediaUrls.front()).empty());
  const bool present = item.hasVisualProof() || addressed || !item.mediaUrls.empty() ||
                       !item.screenshots.empty();
  if (!present) return std::nullopt;
  return TicketIterationPreviewModel{
      .text = addressed ? localized(TicketIterationString::previewReady)
                        : localized(TicketIterationString::previewCaptured),
      .pressable = addressed};
}

StringValue TicketHistoryViewRules::statusText(const RivuReviewItem& item) {
  // Failure is tested first, so a cancelled item that also failed reads as an error.
  if (item.hasFailure()) return localized(TicketIterationString::statusError);
  if (item.archiveStatus == "cancelled") return localized(AppString::statusCancelled);
  return localized(TicketIterationString::statusComplete);
}

std::optional<StringValue> TicketHistoryViewRules::failureText(const RivuReviewItem& item) {
  if (!item.hasFailure()) return std::nullopt;
  return ActionableErrorText::ticketFailure(item.failureCode);
}

// Shows a non-blank summary unless a non-user message is marked as the final answer, whatever its
// text, or has the same trimmed body. A user message repeating the summary does not hide it.
bool TicketHistoryViewRules::showsPublicationSummary(const RivuReviewItem& item,
                                                     const std::vector<RivuMessage>& transcript) {
  const std::string summary = text::trim(item.summary);
  if (summary.empty()) return false;
  return std::none_of(transcript.begin(), transcript.end(), [&](const RivuMessage& message) {
    return message.author != RivuMessageAuthor::user &&
           (message.agentOutputKind == "final_answer" || text::trim(message.body) == summary);
  });
}

StringValue TicketHistoryViewRules::deliveryText(const RivuReviewItem& item) {
  // Cancellation outranks a merge commit: a cancelled item that has one still reads as cancelled.
  // An empty commit text counts as none and gives the completed text.
  if (item.archiveStatus == "cancelled") return localized(TicketDeliveryString::cancelled);
  if (item.mergeCommit && !item.mergeCommit->empty()) {
    return localized(TicketDeliveryString::published);
  }
  return localized(TicketDeliveryString::completed);
}

}  // namespace trevix
