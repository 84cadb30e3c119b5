/*
 * Turns one plan proposal and the state of the action on it into the plain values its card draws.
 * inputFor gathers the input from a timeline entry: the effective proposal, the action state, the
 * streaming flag and a ticket label. build then fills the card in steps, the later ones reading
 * what the earlier ones wrote. A card stands for a single ticket, so with no ticket mutation or
 * several it falls back to the proposal's summary and offers no actions. Nothing is kept between
 * calls, so a changed proposal or action state needs a new build.
 */
#include "chat/proposals/plan_proposal_card_model.h"

#include "base/text.h"
#include "base/value.h"
#include "chat/proposals/plan_proposal_actions.h"
#include "chat/timeline/conversation_timeline_entry.h"
#include "models/rivu_ticket.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/chat_worker_profile_text.h"
#include "shell/texts/user_texts.h"

#include <utility>

namespace trevix {

namespace {

// inputFor compares this word for word with the message of the error it catches. If the two
// wordings drift apart, the error is rethrown and the card no longer falls back to showing without
// actions.
constexpr std::string_view kProposalSignInMessage = "Sign in to act on a proposal.";

bool isProposalTicketMutation(const RivuPlanMutation& mutation) {
  return mutation.kind == RivuPlanMutationKind::createTicket ||
         mutation.kind == RivuPlanMutationKind::updateTicket;
}

// A value that is not a string counts as missing, so malformed data leaves a field empty instead
// of throwing.
std::optional<std::string> cardDataText(const Value& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Turning blank text into none lets setCardVisibility decide on the excerpt by has_value() alone.
std::optional<std::string> cardNonBlank(const std::optional<std::string>& value) {
  if (!value || text::isBlank(*value)) return std::nullopt;
  return text::trim(*value);
}

}  // namespace

std::optional<StringValue> PlanProposalCardModel::resultText(
    const RivuPlanProposal& proposal, std::optional<RivuPlanProposalApprovalMode> mode) {
  switch (proposal.status) {
    case RivuPlanProposalStatus::rejected:
      return localized(PlanProposalString::dismissed);
    case RivuPlanProposalStatus::superseded:
      return localized(PlanProposalString::superseded);
    case RivuPlanProposalStatus::accepted:
      // The mode only matters here: accepted with plan reads as added to the plan, with queue as
      // added to the queue, and without a mode as plainly accepted.
      if (mode == RivuPlanProposalApprovalMode::plan)
        return localized(PlanProposalString::addedToPlan);
      if (mode == RivuPlanProposalApprovalMode::queue) {
        return localized(PlanProposalString::addedToQueue);
      }
      return localized(PlanProposalString::accepted);
    case RivuPlanProposalStatus::proposed:
    case RivuPlanProposalStatus::applying:
      break;
  }
  return std::nullopt;
}

namespace {

// The one ticket mutation of a proposal, or none when it has none or several.
const RivuPlanMutation* singleTicketMutation(const RivuPlanProposal& proposal) {
  // Other kinds of mutation do not count: one createTicket beside a mutation of another kind is
  // still single, while a createTicket and an updateTicket give null. The pointer leads into
  // proposal.mutations, so it is valid only while that proposal lives unchanged.
  const RivuPlanMutation* single = nullptr;
  int ticketMutations = 0;
  for (const RivuPlanMutation& mutation : proposal.mutations) {
    if (!isProposalTicketMutation(mutation)) continue;
    ++ticketMutations;
    single = &mutation;
  }
  return ticketMutations == 1 ? single : nullptr;
}

void setCardTexts(PlanProposalCardModel& card, const RivuPlanProposal& proposal, const Value& data,
                  bool single) {
  const std::string title = text::trim(cardDataText(data, "title").value_or(""));
  if (!title.empty()) {
    card.title = StringValue::string(title);
  } else if (!text::isBlank(proposal.summary)) {
    // The summary only stands in as a heading. The test for actionable below uses the ticket's own
    // title, so a proposal with a summary but an untitled ticket cannot be approved from the card.
    card.title = StringValue::string(proposal.summary);
  } else {
    card.title = localized(PlanProposalString::preparing);
  }
  card.description = single ? text::trim(cardDataText(data, "description").value_or("")) : "";
  card.actionable = single && !title.empty() && !card.description.empty();
}

void setCardStatus(PlanProposalCardModel& card, const PlanProposalCardModel::Input& input,
                   bool inProgress) {
  const RivuPlanProposal& proposal = input.proposal;
  card.resolved = PlanProposalIdentity::isFinal(proposal.status);
  card.accepted = proposal.status == RivuPlanProposalStatus::accepted;
  // An accepted proposal is not busy even if its action still counts as in progress, so the card
  // shows the result at once.
  card.busy = !card.accepted && inProgress;
  // The mode of the action state wins, since it can be known before the proposal itself carries
  // one.
  card.mode = input.actionState && input.actionState->approvalMode ? input.actionState->approvalMode
                                                                   : proposal.approvalMode;
  if (card.resolved) {
    card.statusLine = PlanProposalCardModel::resultText(proposal, card.mode);
  } else if (input.streaming) {
    card.statusLine = localized(PlanProposalString::generating);
  }
  // A blank label is treated like a missing one: with the label " " and the canonical ticket ids
  // "T-7" and "T-8", the card shows "T-7".
  if (input.acceptedTicketLabel && !text::isBlank(*input.acceptedTicketLabel)) {
    card.ticketLabel = text::trim(*input.acceptedTicketLabel);
  } else if (proposal.canonicalTicketIds && !proposal.canonicalTicketIds->empty()) {
    card.ticketLabel = text::trim(proposal.canonicalTicketIds->front());
  }
}

// The worker profile and the request evidence the ticket mutation carries.
void setCardRequestDetails(PlanProposalCardModel& card, const Value& data) {
  const std::optional<std::string> workerModel = cardDataText(data, "workerModel");
  card.workMetadata = ChatWorkerProfileText::modelLabel(workerModel);
  card.workerModel = resolveWorkerModel(workerModel);
  if (const auto backend = cardNonBlank(cardDataText(data, "agentBackend"))) {
    card.agentBackend = text::toLower(*backend);
  }
  // Items that do not parse as an attachment, or are not images, are skipped one by one, so a bad
  // entry does not hide the others.
  if (const auto images = data.find("requestImages"); images != data.end() && images->is_array()) {
    for (const Value& item : *images) {
      const std::optional<RivuAttachment> attachment = RivuAttachment::tryFromObject(item);
      if (attachment && attachment->kind == RivuAttachmentKind::image) {
        card.requestImages.push_back(*attachment);
      }
    }
  }
  card.requestExcerpt = cardNonBlank(cardDataText(data, "requestExcerpt"));
  card.requestExcerptAuthor = cardNonBlank(cardDataText(data, "requestExcerptAuthor"));
}

// Runs after the texts, status and request details are set, because it reads resolved,
// description, actionable and the evidence from the card.
void setCardVisibility(PlanProposalCardModel& card, const PlanProposalCardModel::Input& input,
                       bool single, bool inProgress) {
  card.showsDescription = !card.resolved && !card.description.empty();
  card.showsEvidence =
      !card.resolved && (!card.requestImages.empty() || card.requestExcerpt.has_value());
  // An open single-ticket proposal shows either the plain worker line or the editable field, not
  // both. Streaming or in progress gives the line, idle with an action state gives the field, and
  // no action state gives the line again.
  if (!card.resolved && single) {
    card.showsWorkMetadata = input.streaming || inProgress;
    // Without the journal nothing may act on the proposal, its worker profile included.
    card.showsWorkerProfileField = !card.showsWorkMetadata && input.actionState.has_value();
    if (!input.actionState) card.showsWorkMetadata = true;
  }
  card.showsActions = !card.resolved && !input.streaming && card.actionable &&
                      input.actionState.has_value() && !inProgress;
}

void setCardError(PlanProposalCardModel& card, const PlanProposalActionState& state) {
  if (!state.error) return;
  // An error without a known failure is still shown, worded as the unknown failure.
  const StringValue readable =
      state.failure ? localized(ActionableErrorText::reference(*state.failure))
                    : localized(ActionableErrorText::reference(RivuFailure::unknown));
  card.errorText = localized(state.isPersistenceFailure ? FailureString::proposalSaveFailed
                                                        : FailureString::proposalActionFailed,
                             {{"error", readable}});
  card.canRetry = state.canRetry;
}

}  // namespace

PlanProposalCardModel PlanProposalCardModel::build(const Input& input) {
  const RivuPlanProposal& proposal = input.proposal;
  PlanProposalCardModel card;
  card.proposal = proposal;
  card.canonicalActionId = proposal.canonicalActionId();
  card.key = "trevix-code-plan-proposal-" + card.canonicalActionId;
  card.streaming = input.streaming;

  const RivuPlanMutation* single = singleTicketMutation(proposal);
  card.hasSingleTicketMutation = single != nullptr;
  // Static, so that the reference below stays valid when there is no single ticket mutation;
  // lookups in it then find nothing.
  static const Value kNoData = Value::object();
  const Value& data = single ? *single->data : kNoData;
  const bool inProgress = input.actionState && input.actionState->inProgress;

  setCardTexts(card, proposal, data, single != nullptr);
  setCardStatus(card, input, inProgress);
  setCardRequestDetails(card, data);
  setCardVisibility(card, input, single != nullptr, inProgress);
  if (input.actionState) setCardError(card, *input.actionState);
  card.semantics = localized(input.streaming ? PlanProposalString::generatingSemantics
                                             : PlanProposalString::proposalSemantics,
                             {{"title", card.title}});
  card.liveRegion = input.streaming || card.busy;
  return card;
}

std::optional<PlanProposalCardModel::Input> PlanProposalCardModel::inputFor(
    const PlanProposalActions& proposals, const ConversationTimelineEntry& entry) {
  if (!entry.proposal) return std::nullopt;
  Input input{.proposal = *entry.proposal};
  input.streaming = entry.feedEntry && entry.feedEntry->isStreaming;
  // Both calls stand in one try, because the first may succeed and the second throw. The handler
  // therefore puts the entry's own proposal back, so that no effective proposal is shown without
  // its action state.
  try {
    input.proposal = proposals.effectivePlanProposal(*entry.proposal);
    input.actionState = proposals.planProposalActionState(*entry.proposal);
  } catch (const PlatformStateError& error) {
    // Signed out while the timeline still shows: the proposal stays, its actions go.
    if (error.message() != kProposalSignInMessage) throw;
    input.proposal = *entry.proposal;
    input.actionState.reset();
  }
  std::optional<std::string> label;
  if (entry.feedEntry && entry.feedEntry->presentation) {
    const Value& presentation = *entry.feedEntry->presentation;
    if (presentation.is_object()) label = cardDataText(presentation, "acceptedTicketLabel");
  }
  // Reads the effective proposal, not the entry's, so ticket ids known only there are found. A
  // label in the presentation wins even when blank; setCardStatus sorts that out.
  if (!label && input.proposal.canonicalTicketIds && !input.proposal.canonicalTicketIds->empty()) {
    label = input.proposal.canonicalTicketIds->front();
  }
  input.acceptedTicketLabel = std::move(label);
  return input;
}

}  // namespace trevix
