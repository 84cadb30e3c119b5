#pragma once

#include "models/rivu_conversation.h"
#include "models/rivu_conversation_feed_entry.h"
#include "models/rivu_job.h"
#include "models/rivu_message.h"
#include "models/rivu_model_option.h"
#include "models/rivu_plan_proposal.h"
#include "models/rivu_project.h"
#include "models/rivu_sketch.h"
#include "models/rivu_ticket.h"
#include "models/rivu_workspace_settings.h"
#include "shell/navigation/workspace_enums.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatContext;

// Why the last action on a plan proposal did not go through.
enum class PlanProposalActionError { failed, unavailable };

// The prefix of a local row's sort key: the backend has not ordered the row yet.
inline constexpr std::string_view kPendingSortKeyPrefix = "z-pending:";

// The identifier of a project's Main Chat.
std::string projectConversationIdFor(const std::string& projectId);
// The identifier of a ticket's conversation.
std::string ticketConversationIdFor(const std::string& projectId, const std::string& ticketId);

// What the chat knows about the bound project's selected conversation. A value: every change is
// a new state made by copyWith, so a state is shared as `shared_ptr<const ConversationState>`.
// The feed is always held in display order. Values of other features are read through the
// context on each call; the message and proposal lists are derived once per state.
class ConversationState {
 public:
  struct Fields {
    std::string selectedProjectId{};
    std::string selectedConversationId{};
    std::vector<RivuConversationFeedEntry> feedEntries{};
    std::optional<RivuConversation> selectedConversation{};
    bool hasMoreMessages = true;
    bool isLoadingOlderMessages = false;
    bool isSynchronizing = true;
    std::optional<std::string> conversationLoadError{};
    std::optional<std::string> planProposalActionErrorProposalId{};
    std::optional<PlanProposalActionError> planProposalActionError{};
    SyncStatus syncStatus = SyncStatus::connecting;
    std::optional<RivuJob> controlProjection{};
  };

  struct Changes {
    std::optional<std::string> selectedConversationId{};
    // Wins over `messages` and `planProposals`.
    std::optional<std::vector<RivuConversationFeedEntry>> feedEntries{};
    std::optional<std::vector<RivuMessage>> messages{};
    std::optional<std::vector<RivuPlanProposal>> planProposals{};
    std::optional<RivuConversation> selectedConversation{};
    bool clearSelectedConversation = false;
    std::optional<bool> hasMoreMessages{};
    std::optional<bool> isLoadingOlderMessages{};
    std::optional<bool> isSynchronizing{};
    std::optional<std::string> conversationLoadError{};
    bool clearConversationLoadError = false;
    std::optional<PlanProposalActionError> planProposalActionError{};
    std::optional<std::string> planProposalActionErrorProposalId{};
    bool clearPlanProposalActionError = false;
    std::optional<SyncStatus> syncStatus{};
    // Sets the control projection; a copy cannot clear it.
    std::optional<RivuJob> activeJob{};
  };

  explicit ConversationState(std::shared_ptr<ChatContext> context);
  ConversationState(std::shared_ptr<ChatContext> context, Fields fields);

  ConversationState copyWith(Changes changes) const;

  static std::vector<RivuConversationFeedEntry> orderedFeedEntries(
      std::vector<RivuConversationFeedEntry> entries);
  static RivuConversationFeedEntry feedEntryForProposal(
      const RivuPlanProposal& proposal, const RivuConversationFeedEntry* previous = nullptr);

  const std::shared_ptr<ChatContext>& context() const { return m_context; }
  const std::string& selectedProjectId() const { return m_fields.selectedProjectId; }
  const std::string& selectedConversationId() const { return m_fields.selectedConversationId; }
  const std::vector<RivuConversationFeedEntry>& feedEntries() const { return m_fields.feedEntries; }
  const std::optional<RivuConversation>& selectedConversation() const {
    return m_fields.selectedConversation;
  }
  bool hasMoreMessages() const { return m_fields.hasMoreMessages; }
  bool isLoadingOlderMessages() const { return m_fields.isLoadingOlderMessages; }
  bool isSynchronizing() const { return m_fields.isSynchronizing; }
  const std::optional<std::string>& conversationLoadError() const {
    return m_fields.conversationLoadError;
  }
  const std::optional<std::string>& planProposalActionErrorProposalId() const {
    return m_fields.planProposalActionErrorProposalId;
  }
  const std::optional<PlanProposalActionError>& planProposalActionError() const {
    return m_fields.planProposalActionError;
  }
  SyncStatus syncStatus() const { return m_fields.syncStatus; }
  const std::optional<RivuJob>& controlProjection() const { return m_fields.controlProjection; }

  // Derived from the feed, once per state.
  const std::vector<RivuMessage>& messages() const;
  const std::vector<RivuPlanProposal>& planProposals() const;

  // Read through the context on each call.
  std::optional<RivuProject> project() const;
  std::vector<RivuProject> projects() const;
  std::vector<RivuJob> jobs() const;
  std::vector<RivuJob> selectedProjectJobs() const;
  std::optional<RivuJob> selectedProjectActiveJob() const;
  std::vector<RivuTicket> tickets() const;
  bool hasActiveWork() const;
  std::vector<RivuSketch> sketches() const;
  std::vector<RivuModelOption> modelCatalog() const;
  RivuWorkspaceSettings settings() const;

 private:
  std::shared_ptr<ChatContext> m_context;
  Fields m_fields;
  // Filled on first read; a state lives on one loop, so no lock.
  mutable std::shared_ptr<const std::vector<RivuMessage>> m_messages;
  mutable std::shared_ptr<const std::vector<RivuPlanProposal>> m_planProposals;
};

}  // namespace trevix
