#pragma once

// The conversations family of the project conversation gateway: a conversation's record (one
// document listener per conversation and account in the engine), opening it, and the changes a
// client makes to it: work settings, execution controls, clearing, and the preview launch
// guidance a Mac leaves.
//
// Lifetime: held by std::shared_ptr by the gateway's front. An open in flight keeps the family
// (and so the services it uses) until it finishes, even when the front goes first. Runs on the
// engine's event loop.

#include "base/async/stream.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_project_conversation.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

class RivuConversationCalls;
class RivuHostLaunchIdentity;

// A change of a conversation's work settings; each absent value leaves the stored one untouched.
struct RivuConversationSettingsUpdate {
  std::string organizationId{};
  std::string projectId{};
  std::string conversationId{};
  std::optional<std::string> preferredAgentBackend{};
  bool clearPreferredAgentBackend = false;
  std::optional<std::string> serviceTier{};  // "priority" only
  bool clearServiceTier = false;
  std::optional<std::string> workTier{};
  std::optional<std::string> reasoningLevel{};
};

struct RivuConversationControlRequest {
  std::string action{};  // "stop", "resume"
  std::string conversationId{};
  std::string idempotencyKey{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> targetTicketId{};
  std::optional<std::int64_t> expectedSequence{};
};

// The guidance a Mac leaves in a conversation when a project preview cannot be launched.
struct RivuPreviewLaunchIssue {
  std::string attemptId{};
  std::string conversationId{};
  std::optional<std::string> failureCode{};
  std::optional<std::string> failureMessage{};
  std::string issueCode{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<std::string> sourceRevision{};
};

class RivuConversations : public std::enable_shared_from_this<RivuConversations> {
 public:
  explicit RivuConversations(std::shared_ptr<const RivuConversationCalls> calls);

  // The record, or absent while the document does not exist.
  Stream<std::optional<RivuProjectConversation>> observeProjectConversation(
      std::string_view conversationId, std::string_view organizationId,
      std::string_view projectId) const;
  // The existing record, or the one the backend creates; equal opens in flight share one.
  QCoro::Task<RivuProjectConversation> openProjectConversation(
      std::string organizationId, std::string projectId, std::string conversationId = "project",
      std::optional<std::string> sketchId = std::nullopt) const;
  QCoro::Task<RivuProjectConversation> updateConversationSettingsDocument(
      RivuConversationSettingsUpdate update) const;
  QCoro::Task<RivuConversationControl> controlConversation(
      RivuConversationControlRequest request) const;
  QCoro::Task<RivuProjectConversation> clearProjectConversation(std::string conversationId,
                                                                std::string organizationId,
                                                                std::string projectId) const;
  QCoro::Task<RivuProjectConversationMessage> recordPreviewLaunchIssue(
      RivuPreviewLaunchIssue issue, const RivuHostLaunchIdentity& identity) const;

 private:
  std::shared_ptr<const RivuConversationCalls> m_calls;
};

}  // namespace trevix
