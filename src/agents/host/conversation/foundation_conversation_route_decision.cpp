/*
 * Turns the merged route JSON of a turn into a checked decision. fromMergedJson() reads and
 * normalizes the fields, applies the rules tied to the disposition, and calls
 * validateTicketProfile() once the fields it reads are set. A broken rule throws through
 * rejectRoute(), so a decision that is returned has passed them. resolvedTicketWorkTier() is
 * lenient instead and falls back to "normal" for a missing or unknown tier.
 */
#include "agents/host/conversation/foundation_conversation_route_decision.h"

#include "agents/host/conversation/conversation_values_p.h"

#include "base/enum_names.h"
#include "base/text.h"
#include "base/value.h"

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

using Disposition = RivuProjectConversationTurnDisposition;

[[noreturn]] void rejectRoute(std::string message) {
  throw FoundationConversationRouteFormatError(std::move(message));
}

using internal::conversationField;
using internal::conversationTextForm;

bool routeListHas(const auto& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Blank text becomes none, so the later checks for a missing field also cover one that holds only
// spaces.
std::optional<std::string> FoundationConversationRouteDecision::normalized(const Value* value) {
  const std::optional<std::string> textForm = conversationTextForm(value);
  if (!textForm) return std::nullopt;
  std::string trimmed = text::trim(*textForm);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> FoundationConversationRouteDecision::normalizedTicketWorkTier(
    const Value* value) {
  const std::optional<std::string> tier = normalized(value);
  if (!tier) return std::nullopt;
  return text::toLower(*tier);
}

// An absent field gives none, while an empty list gives a present, empty list.
// validateTicketProfile() tells them apart: without a title, even an empty list needs an
// existing-ticket follow-up.
std::optional<std::vector<std::string>>
FoundationConversationRouteDecision::normalizedTicketHostCapabilities(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) rejectRoute("Ticket host capabilities must be a list.");
  std::vector<std::string> kept;
  for (const Value& item : *value) {
    if (!item.is_string()) continue;
    std::string capability = text::trim(item.get<std::string>());
    if (capability.empty() || routeListHas(kept, capability)) continue;
    kept.push_back(std::move(capability));
  }
  // A blank, repeated or non-text entry is refused rather than silently dropped.
  const bool allSupported = std::all_of(kept.begin(), kept.end(), [](const std::string& item) {
    return routeListHas(kSupportedHostCapabilities, item);
  });
  // Skipped entries show up as a difference in size: two entries that match after trimming leave 1
  // kept against 2 given, and the route is refused.
  if (kept.size() != value->size() || !allSupported) {
    rejectRoute("The ticket requests an unsupported host capability.");
  }
  return kept;
}

std::string FoundationConversationRouteDecision::resolvedTicketWorkTier(const Value* value) {
  const std::optional<std::string> tier = normalizedTicketWorkTier(value);
  if (tier && routeListHas(kWorkTiers, *tier)) return *tier;
  return "normal";
}

FoundationConversationRouteDecision FoundationConversationRouteDecision::fromMergedJson(
    std::string_view json) {
  // With exceptions off a syntax error yields a discarded value, so bad JSON and a non-object end
  // in the same format error.
  Value object = Value::parse(json, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    rejectRoute("The conversation route was not an object.");
  }

  const Value* dispositionValue = conversationField(object, "disposition");
  std::string dispositionText = conversationTextForm(dispositionValue).value_or("");
  // "createTicket" is accepted as another name for directChange. It must be replaced before the
  // enum lookup, and such a route then needs an instruction as well.
  if (dispositionText == "createTicket") dispositionText = "directChange";
  const std::optional<Disposition> disposition = enumFromName<Disposition>(dispositionText);
  if (!disposition) rejectRoute("The conversation route is incomplete.");

  FoundationConversationRouteDecision decision;
  decision.disposition = *disposition;
  decision.ticketId = normalized(conversationField(object, "ticketId"));
  decision.proposalId = normalized(conversationField(object, "proposalId"));
  decision.instruction = normalized(conversationField(object, "instruction"));
  decision.ticketTitle = normalized(conversationField(object, "ticketTitle"));
  decision.ticketDescription = normalized(conversationField(object, "ticketDescription"));
  decision.workTier = normalizedTicketWorkTier(conversationField(object, "ticketWorkTier"));
  if (const Value* revision = conversationField(object, "expectedProposalRevision");
      revision != nullptr && !revision->is_null()) {
    if (!revision->is_number()) {
      rejectRoute("The proposal revision must be a number.");
    }
    const double number = revision->get<double>();
    // The bound lies just under 2^53 (about 9.007e15), up to which a double holds whole numbers
    // exactly, and it keeps the cast to 64 bits in range. A fraction is cut toward zero: 3.7
    // becomes 3.
    if (!std::isfinite(number) || std::abs(number) > 9.0e15) {
      rejectRoute("The proposal revision must be a number.");
    }
    decision.expectedProposalRevision = static_cast<std::int64_t>(std::trunc(number));
  }
  decision.ticketHostCapabilities =
      normalizedTicketHostCapabilities(conversationField(object, "ticketHostCapabilities"));

  const bool hasTitle = decision.ticketTitle.has_value();
  const bool hasDescription = decision.ticketDescription.has_value();
  if (decision.disposition == Disposition::ticketSteering &&
      (!decision.ticketId || !decision.instruction)) {
    rejectRoute("The ticket route is incomplete.");
  }
  if (decision.disposition == Disposition::ticketMerge && !decision.ticketId) {
    rejectRoute("The ticket merge route is incomplete.");
  }
  if (decision.disposition == Disposition::directChange && !decision.instruction) {
    rejectRoute("The direct-change route is incomplete.");
  }
  const bool createsTicketFields = decision.disposition == Disposition::conversationOnly ||
                                   decision.disposition == Disposition::directChange;
  // A title alone fails the first test; a title and description together on a ticketMerge route
  // fail the second.
  if (hasTitle != hasDescription || (hasTitle && hasDescription && !createsTicketFields)) {
    rejectRoute("The ticket-creation route is incomplete.");
  }
  // Testing the title covers both ticket fields, since the check above has already refused a title
  // without a description.
  if (decision.proposalId &&
      !(decision.disposition == Disposition::conversationOnly && hasTitle &&
        decision.expectedProposalRevision && *decision.expectedProposalRevision >= 0)) {
    rejectRoute("A proposal revision requires its exact draft ID, revision, and ticket fields.");
  }
  // This must follow the assignments above, because it reads the decision's own title, tier,
  // capabilities, ticket id and disposition.
  decision.validateTicketProfile();
  // Only the JSON value true counts; a missing field, 1 or the text "true" reads as false and is
  // not refused.
  const auto exactlyTrue = [&object](std::string_view key) {
    const Value* value = conversationField(object, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
  };
  decision.previewRequired = exactlyTrue("previewRequired");
  decision.mergeWhenReady = exactlyTrue("mergeWhenReady");
  return decision;
}

void FoundationConversationRouteDecision::validateTicketProfile() const {
  if (!ticketTitle) {
    if (workTier) rejectRoute("A ticket work profile requires a ticket proposal.");
    if (ticketHostCapabilities &&
        !(disposition == Disposition::ticketSteering && ticketId.has_value())) {
      rejectRoute("Ticket host capabilities require a proposal or an existing-ticket follow-up.");
    }
    return;
  }
  // A title makes the tier mandatory. The comparison is exact, and mixed-case input still matches
  // because fromMergedJson() stores the tier in lower case.
  if (!workTier || !routeListHas(kWorkTiers, *workTier)) {
    rejectRoute("The ticket work profile is incomplete.");
  }
}

// A directChange route may carry ticket fields but gives false here. Fields set by
// fromMergedJson() are already trimmed and non-blank; the trim tests matter for a decision filled
// in some other way.
bool FoundationConversationRouteDecision::createsPlannedTicket() const {
  return disposition == Disposition::conversationOnly && ticketTitle && ticketDescription &&
         !text::trim(*ticketTitle).empty() && !text::trim(*ticketDescription).empty();
}

}  // namespace trevix
