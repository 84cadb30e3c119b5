#pragma once

#include "base/time.h"
#include "base/value_fwd.h"
#include "gateway/core/rivu_project_conversation_ticket_context.h"
#include "models/rivu_attachment.h"
#include "models/rivu_project_conversation_message.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct RivuMainChatLane;
struct RivuOrganizationWorkPolicy;

// What a copy of a turn lease replaces; an absent value keeps the field.
struct RivuProjectConversationTurnLeaseChanges {
  std::optional<std::map<std::string, std::string>> attachmentPaths{};
  std::optional<std::vector<RivuProjectConversationMessage>> history{};
  std::optional<std::int64_t> messageConversationSequence{};
  std::optional<std::string> messageCreatedAtIso8601{};
  std::optional<std::vector<RivuProjectConversationTicketContext>> ticketContexts{};
};

// The right of one launch of a Mac to answer one message of a project conversation: the message,
// its context and settings, and a fenced token bound to the host id and launch session that
// claimed it. It is never renewed; it lives until its holder completes, fails or releases the
// turn, or until the backend stops honouring it. The token is a credential: nothing prints it.
struct RivuProjectConversationTurnLease {
  static constexpr std::string_view kClaimOperation = "claim-project-conversation-turn";

  std::string organizationId{};
  std::string projectId{};
  std::string repositoryId{};
  std::string pathInRepository{};
  std::string conversationId{};
  std::string messageId{};
  std::string messageBody{};
  std::string provider{};
  std::string workTier{};
  std::string reasoningLevel{};
  std::optional<std::string> serviceTier{};
  std::string hostId{};
  std::string sessionId{};
  std::string leaseToken{};
  std::int64_t fence = 0;
  Instant expiresAt{};
  bool sessionBoundLease = false;
  bool conversationScopedLease = false;
  std::vector<RivuProjectConversationMessage> history{};
  std::optional<std::string> lastHandoffSummary{};
  std::shared_ptr<const RivuOrganizationWorkPolicy> workPolicy{};
  std::shared_ptr<const RivuMainChatLane> mainChatLane{};
  std::vector<RivuProjectConversationTicketContext> ticketContexts{};
  std::vector<RivuAttachment> attachments{};
  // Attachment id to the local file the holder prepared; absent in a decoded lease.
  std::optional<std::map<std::string, std::string>> attachmentPaths{};
  std::optional<std::string> targetTicketId{};
  std::optional<std::string> targetSketchId{};
  std::optional<std::int64_t> executionSequence{};
  std::optional<std::int64_t> messageConversationSequence{};
  std::optional<std::string> messageCreatedAtIso8601{};
  std::optional<std::int64_t> conversationGeneration{};

  // The claim answer: the lease when "available" is true, absent when the backend has no work
  // for this host. Throws RivuFoundationException under "claim-project-conversation-turn":
  // "data-loss" for an answer that is no map or a required value that breaks its rule,
  // "conversation-work-retired" or "conversation-work-deferred" for work that this host must
  // drop or try later. An optional value of the wrong kind throws RecordDecodeError, and a
  // history entry that its decoder refuses throws the decoder's error.
  static std::optional<RivuProjectConversationTurnLease> decodeOptional(const Value& answer);

  RivuProjectConversationTurnLease copyWith(RivuProjectConversationTurnLeaseChanges changes) const;
};

}  // namespace trevix
