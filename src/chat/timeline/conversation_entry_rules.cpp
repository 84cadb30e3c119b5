/*
 * Turns timeline rows and activity data into what the chat shows. One part picks the kind of view
 * for a row; another reads an activity row's loosely typed presentation into a fixed structure,
 * where missing or mistyped fields fall back to defaults. Activity labels go through the feed's
 * own table first and then the live turn's, which ends in a catch-all. The rest splits thinking
 * text into paragraphs and picks a result's address. Nothing here keeps state between calls.
 */
#include "chat/timeline/conversation_entry_rules.h"

#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "quilm/text/string_resolver.h"

namespace trevix {

// The order of the checks matters: an iteration wins over the row's type, even on a paging row.
// Only paging rows may lack a feed entry; other rows without one show nothing.
ConversationEntryViewKind ConversationEntryView::choose(const ConversationTimelineEntry& row) {
  using Kind = ConversationEntryViewKind;
  const bool paging = row.type == ConversationTimelineEntryType::paging;
  if (!paging && !row.feedEntry) return Kind::nothing;
  if (row.iteration) return Kind::iteration;
  if (paging) return Kind::paging;
  switch (row.type) {
    case ConversationTimelineEntryType::message:
      // The row's type alone is not enough, since the output kind is read from the message itself.
      if (!row.message) return Kind::nothing;
      return row.message->agentOutputKind == "thinking" ? Kind::thinking : Kind::message;
    case ConversationTimelineEntryType::proposal:
      return Kind::proposal;
    case ConversationTimelineEntryType::activity:
      return Kind::activity;
    case ConversationTimelineEntryType::paging:
      break;
  }
  return Kind::nothing;
}

bool ConversationEntryView::offersRetry(const RivuMessage& message) {
  return message.deliveryState == RivuMessageDeliveryState::failed;
}

bool ConversationEntryView::showsBackendUnavailable(const RivuMessage& message) {
  return message.author != RivuMessageAuthor::user &&
         message.codexThreadId == "trevix-code-backend-unavailable";
}

// An unknown label comes out as queued, so a new label needs its own line here or in feedLabel to
// show as anything else.
ConversationControlString ConversationActivityText::liveTurnLabel(std::string_view label) {
  using S = ConversationControlString;
  if (label == "stopFailed") return S::stopFailed;
  if (label == "stopping") return S::stopping;
  if (label == "thinking" || label == "typing") return S::thinking;
  if (label == "working") return S::working;
  if (label == "checking") return S::checking;
  if (label == "publishing") return S::publishing;
  if (label == "creatingTicket") return S::creatingTicket;
  if (label == "creatingPreview") return S::creatingPreview;
  if (label == "waitingForReview") return S::waitingForReview;
  return S::queued;
}

// Names the states that a feed row can have beyond a live turn and leaves the rest to
// liveTurnLabel. "failed" is matched here, "working" falls through and is matched there, and an
// unknown word ends as queued.
StringValue ConversationActivityText::feedLabel(std::string_view label) {
  if (label == "complete" || label == "completed") {
    return localized(TicketIterationString::statusComplete);
  }
  if (label == "error" || label == "failed") return localized(TicketIterationString::statusError);
  if (label == "paused") return localized(AppString::statusPaused);
  if (label == "cancelled") return localized(AppString::statusCancelled);
  if (label == "blocked") return localized(AppString::statusBlocked);
  if (label == "waitingForHost" || label == "waitingForMac") {
    return localized(ChatString::waitingForMac);
  }
  if (label == "validating") return localized(ChatString::validating);
  if (label == "integrating" || label == "merging") return localized(ChatString::integrating);
  if (label == "sketching") return localized(ConversationControlString::sketching);
  return localized(liveTurnLabel(label));
}

namespace {

std::optional<std::string> presentationText(const Value& presentation, const char* key) {
  const auto it = presentation.find(key);
  if (it == presentation.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-boolean flag matches neither true nor false. A row without "visible" therefore
// is not hidden by the test for false, and one without "isActive" counts as not active.
bool presentationFlag(const Value& presentation, const char* key, bool value) {
  const auto it = presentation.find(key);
  return it != presentation.end() && it->is_boolean() && it->get<bool>() == value;
}

}  // namespace

ConversationActivityPresentation ConversationActivityPresentation::read(
    const ConversationTimelineEntry& row, std::optional<TicketState> ticket) {
  using Kind = ConversationActivityPresentation::Kind;
  ConversationActivityPresentation result;
  // Changing is tested before failure, so a retry under way hides the earlier failure when both
  // are set. Either one returns before the feed entry is read.
  if (ticket && ticket->changingProvider) {
    result.kind = Kind::providerChanging;
    result.label = localized(TicketProviderChangeString::changing);
    return result;
  }
  if (ticket && ticket->providerChangeFailed) {
    result.kind = Kind::providerFailure;
    return result;
  }
  const Value* presentation =
      row.feedEntry && row.feedEntry->presentation && row.feedEntry->presentation->is_object()
          ? row.feedEntry->presentation.get()
          : nullptr;
  // The result still has its default kind here, so returning it shows nothing.
  if (!presentation || presentationFlag(*presentation, "internal", true) ||
      presentationFlag(*presentation, "visible", false)) {
    return result;
  }
  const bool active = presentationFlag(*presentation, "isActive", true);
  const std::string label = presentationText(*presentation, "label").value_or("thinking");
  // A finished activity has no row once it is inactive; the same label on an active one still
  // shows as running.
  if (!active && (label == "completed" || label == "complete")) return result;
  result.label = ConversationActivityText::feedLabel(label);
  if (const auto it = presentation->find("summary"); it != presentation->end() && it->is_object()) {
    // The summary is optional detail, so a decoding error must not cost the whole row.
    try {
      result.usage = RivuUsageSummary::fromMap(*it);
    } catch (const Error&) {
      // A summary that does not decode shows no usage.
    }
  }
  const std::optional<std::string> detail = presentationText(*presentation, "detail");
  if (active) {
    result.kind = Kind::running;
  } else {
    result.kind = Kind::settled;
    result.error = label == "error" || label == "failed" || label == "blocked";
    // Running rows never get a subtitle, and an empty detail leaves a settled row without one. The
    // detail's own text is shown just for "paused"; other labels use it only as a sign that the
    // fixed text applies.
    if (detail && !detail->empty()) {
      result.subtitle = label == "paused" ? StringValue::string(*detail)
                                          : localized(TicketRecoveryString::waitingForHostCapacity);
    }
  }
  if (const std::optional<std::string> started =
          presentationText(*presentation, "activeStartedAtIso8601")) {
    result.activeStartedAt = parseIso8601(*started);
  }
  result.agentBackend = presentationText(*presentation, "agentBackend");
  // A ticket counts even with both of its flags false, and a summary that failed to decode does
  // not count as usage.
  result.inTicketHistory = ticket.has_value() || result.usage.has_value();
  return result;
}

AgentActivityIndicatorText AgentActivityIndicatorText::of(const std::string& resolvedLabel,
                                                          const StringResolver& resolver) {
  // Compares displayed text, so the label must have been resolved for the same language as this
  // resolver.
  const auto is = [&](ChatString value) {
    return resolvedLabel == localized(value).resolve(resolver);
  };
  return {.showsLabel = !(is(ChatString::worker) || is(ChatString::publisher) ||
                          is(ChatString::assistant) || is(ChatString::legacyActivity)),
          .completed = is(ChatString::ticketCompleted)};
}

std::vector<std::string> CompletedThinkingStep::paragraphs(std::string_view body) {
  // A blank line: a line break, optional white space, then one or more line breaks.
  std::vector<std::string> paragraphs;
  std::string current;
  const auto flush = [&] {
    // Text that is blank after trimming is dropped, so blank lines at the start or end of the body
    // add no empty paragraphs.
    std::string trimmed = text::trim(current);
    if (!trimmed.empty()) paragraphs.push_back(std::move(trimmed));
    current.clear();
  };
  std::size_t i = 0;
  while (i < body.size()) {
    if (body[i] == '\n') {
      // Looks ahead without moving `i`. In "a\n \nb" the break at 1 skips the space at 2, finds
      // the break at 3, ends paragraph "a" and resumes at 4. In "a\nb" no second break follows, so
      // the first is kept as text and the result is one paragraph.
      std::size_t j = i + 1;
      while (j < body.size() && (body[j] == ' ' || body[j] == '\t' || body[j] == '\r' ||
                                 body[j] == '\f' || body[j] == '\v')) {
        ++j;
      }
      if (j < body.size() && body[j] == '\n') {
        while (j < body.size() && body[j] == '\n') ++j;
        flush();
        i = j;
        continue;
      }
    }
    current.push_back(body[i]);
    ++i;
  }
  // The last paragraph has no blank line after it to end it.
  flush();
  return paragraphs;
}

std::optional<std::string> ConversationEntryActions::iterationPreviewAddress(
    const RivuReviewItem& item) {
  std::vector<std::optional<std::string>> candidates = {item.previewUrl, item.designUrl,
                                                        item.deployUrl};
  // Only the first media address is a candidate; if it is blank, later ones are not tried.
  if (!item.mediaUrls.empty()) candidates.emplace_back(item.mediaUrls.front());
  for (const auto& candidate : candidates) {
    // With a preview of "  " and a design of " x ", the result is "x": blanks are passed over and
    // the chosen address is trimmed.
    if (candidate && !text::trim(*candidate).empty()) return text::trim(*candidate);
  }
  return std::nullopt;
}

}  // namespace trevix
