#pragma once

// What a plan proposal's card shows, decided from the proposal as the chat shows it, the state of
// the action on it and the feed entry: the title and description, the result line, the ticket
// label, the request evidence, the worker profile, which rows and buttons appear, and the error
// block. Texts stay unresolved; the view resolves them.

#include "chat/proposals/plan_proposal_action_state.h"
#include "models/rivu_attachment.h"
#include "models/rivu_plan_proposal.h"
#include "quilm/text/string_value.h"

#include <optional>
#include <string>
#include <vector>

namespace trevix {

class PlanProposalActions;
struct ConversationTimelineEntry;

struct PlanProposalCardModel {
  struct Input {
    RivuPlanProposal proposal;  // the effective proposal
    bool streaming = false;
    // None when the account's proposal journal is gone: the card then shows no actions.
    std::optional<PlanProposalActionState> actionState{};
    std::optional<std::string> acceptedTicketLabel{};
  };

  // The effective proposal the card shows; the editor opens on it.
  RivuPlanProposal proposal;
  std::string key;
  std::string canonicalActionId;
  StringValue title;
  std::string description;
  bool actionable = false;
  bool resolved = false;
  bool accepted = false;
  bool busy = false;
  bool streaming = false;
  std::optional<RivuPlanProposalApprovalMode> mode{};
  // The line under the title: the result once resolved, else the generating line while streaming.
  std::optional<StringValue> statusLine{};
  std::string ticketLabel;
  bool hasSingleTicketMutation = false;
  std::string workMetadata;
  std::string workerModel;
  std::optional<std::string> agentBackend{};
  std::vector<RivuAttachment> requestImages{};
  std::optional<std::string> requestExcerpt{};
  std::optional<std::string> requestExcerptAuthor{};
  bool showsDescription = false;
  bool showsEvidence = false;
  bool showsWorkMetadata = false;
  bool showsWorkerProfileField = false;
  bool showsActions = false;
  std::optional<StringValue> errorText{};
  bool canRetry = false;
  StringValue semantics;
  bool liveRegion = false;

  static PlanProposalCardModel build(const Input& input);
  // The result text of a settled proposal; none while it is open.
  static std::optional<StringValue> resultText(const RivuPlanProposal& proposal,
                                               std::optional<RivuPlanProposalApprovalMode> mode);
  // The card's inputs for a timeline entry from the chat's plan proposals; none for an entry
  // without a proposal. A signed-out account's journal answers nothing: the proposal shows
  // without actions.
  static std::optional<Input> inputFor(const PlanProposalActions& proposals,
                                       const ConversationTimelineEntry& entry);
};

}  // namespace trevix
