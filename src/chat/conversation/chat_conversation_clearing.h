#pragma once

// Clearing a conversation (the timeline empties at once and stays empty until the backend's
// generation marker confirms the clear), the clear cut-offs that keep older rows from coming
// back, the conversation's model settings (the Main Chat's across every project), the retry of a
// conversation that failed to load, and the agent-backend queries and job actions of the chat.
//
// Lifetime: a member of ChatProviderImpl over its core and its sibling families, gone with the
// provider. A clear holds the provider through the core's guard and fails with "The chat is no
// longer shown." once it is gone; a settings write holds the gateway and context itself. Runs on
// the engine's event loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "models/rivu_conversation.h"
#include "models/rivu_message.h"
#include "models/rivu_ticket.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ChatContext;
class ChatConversationFeed;
class ChatProviderCore;
class ChatSketchConversations;
class RivuGateway;

class ChatConversationClearing {
 public:
  ChatConversationClearing(ChatProviderCore& core, ChatConversationFeed& feed,
                           ChatSketchConversations& sketches);
  bool isDisposed() const;

  // Empties the timeline at once; the prediction holds until the backend's generation marker
  // reaches the new generation. Clears of one conversation run one after another.
  QCoro::Task<void> clearSelectedConversation();
  void rememberConversationClearCutoff(const std::optional<RivuConversation>& conversation);
  bool messageSurvivesConversationClear(const RivuMessage& message) const;
  // None clears a value. The Main Chat's changed settings go to every project's Main Chat.
  QCoro::Task<void> updateConversationSettings(std::optional<std::string> model,
                                               std::optional<std::string> reasoningEffort,
                                               std::optional<std::string> serviceTier);
  // The latest settings write while it runs; a send waits for it.
  Future<void> pendingSettingsWrite() const { return m_pendingSettingsWrite; }
  QCoro::Task<void> updateWorkspaceAgentBackend(std::string backend);
  QCoro::Task<void> retrySelectedConversation();

  bool showsAgentBackendChoice() const;
  bool showsWorkspaceAgentBackendChoice() const { return true; }
  bool agentBackendUsesUsageReserve(std::string backend) const;
  bool managerChatMayUseUsageReserve() const;
  std::string currentAgentBackendForConversation(
      const std::optional<RivuConversation>& conversation) const;
  std::optional<std::string> currentAgentBackendForTicket(const RivuTicket& ticket) const;
  std::vector<std::string> unavailableAgentBackends() const;
  QCoro::Task<void> cancelActiveJob();
  QCoro::Task<void> resumeActiveJob();
  bool isChangingTicketProvider(std::string ticketId) const;
  std::exception_ptr ticketProviderChangeError(std::string ticketId) const;
  QCoro::Task<void> retryTicketProviderChange(std::string ticketId);

 private:
  // `generation` is the one the clear starts.
  Future<void> clearConversationAndCodexTask(std::string conversationId, std::string projectId,
                                             std::int64_t generation);
  static QCoro::Task<void> runClearAfter(WeakGuard<ChatConversationClearing> guard,
                                         Future<void> previous, std::string conversationId,
                                         std::string projectId, std::int64_t generation);
  // What a settings write sends, fixed when it starts.
  struct SettingsWrite {
    bool acrossProjects = false;
    std::string conversationId;
    std::string projectId;
    std::vector<std::string> projectIds;
    std::optional<std::string> model;
    std::optional<std::string> reasoningEffort;
    std::optional<std::string> serviceTier;
  };
  static QCoro::Task<void> commitConversationSettings(std::shared_ptr<RivuGateway> gateway,
                                                      std::shared_ptr<ChatContext> context,
                                                      Future<void> previous, SettingsWrite write);

  ChatProviderCore& m_core;
  ChatConversationFeed& m_feed;
  ChatSketchConversations& m_sketches;
  Future<void> m_pendingSettingsWrite;
};

}  // namespace trevix
