#pragma once

// The work the host coordinator runs: the run, conversation and Main Chat schedulers, made once
// at the first successful registration, with the build slot they share, the conversation
// context cache and the stream of this Mac's own conversation live turns. Their callbacks read
// the coordinator through a weak reference at every call.
//
// Lifetime: owned by the coordinator and ended by its disposal (see disposeSchedulers), which
// awaits each scheduler's end. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/conversation/rivu_project_conversation_live_turn.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace trevix {

class AgentHostCoordinator;
class FoundationBuildSlot;
class FoundationConversationAttachmentStoreImpl;
class FoundationConversationContextCache;
class FoundationConversationScheduler;
class FoundationLocalTicketLiveTurns;
class FoundationMainChatChangeScheduler;
class FoundationRunRoad;
class FoundationRunScheduler;
class RivuProjectConversationGatewayImpl;

class AgentHostSchedulers {
 public:
  explicit AgentHostSchedulers(AgentHostCoordinator& host);
  ~AgentHostSchedulers();
  AgentHostSchedulers(const AgentHostSchedulers&) = delete;
  AgentHostSchedulers& operator=(const AgentHostSchedulers&) = delete;

  // Makes what is missing and starts the three schedulers.
  void start(const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);
  // The Main Chat and conversation schedulers, the context cache, the live turns and the run
  // scheduler, in that order.
  QCoro::Task<void> disposeSchedulers();

  const std::shared_ptr<FoundationRunScheduler>& runs() const { return m_runScheduler; }
  const std::shared_ptr<FoundationConversationScheduler>& conversations() const {
    return m_conversationScheduler;
  }
  const std::shared_ptr<FoundationMainChatChangeScheduler>& mainChat() const {
    return m_mainChatScheduler;
  }
  const std::shared_ptr<FoundationConversationContextCache>& conversationContext() const {
    return m_conversationContextCache;
  }
  // The one build slot of the host's validations and Main Chat changes, made on first use.
  std::shared_ptr<FoundationBuildSlot> sharedBuildSlot();
  // The one attachment store of conversation turns and ticket runs, so that the two never
  // download one file twice at once; it reads from the backend's storage download origin.
  std::shared_ptr<FoundationConversationAttachmentStoreImpl> sharedAttachmentStore();
  // This Mac's conversation turns and Main Chat changes publish their live state here.
  void publishLocalLiveTurn(std::optional<RivuProjectConversationLiveTurn> turn);
  Stream<std::optional<RivuProjectConversationLiveTurn>> localLiveTurns() const {
    return m_localLiveTurns.stream();
  }
  // This Mac's ticket runs publish their live state here.
  Stream<RivuProjectConversationLiveTurn> localTicketLiveTurns() const;

 private:
  void createRunScheduler();
  std::shared_ptr<FoundationRunRoad> makeRunRoad();
  void createConversationScheduler(
      const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);
  void createMainChatScheduler(
      const std::shared_ptr<RivuProjectConversationGatewayImpl>& conversations);

  AgentHostCoordinator& m_host;
  std::shared_ptr<FoundationRunScheduler> m_runScheduler;
  // One build or check at a time on this machine: ticket runs and the Main Chat share it.
  std::shared_ptr<FoundationBuildSlot> m_buildSlot;
  std::shared_ptr<FoundationConversationAttachmentStoreImpl> m_attachments;
  std::shared_ptr<FoundationConversationContextCache> m_conversationContextCache;
  std::shared_ptr<FoundationConversationScheduler> m_conversationScheduler;
  std::shared_ptr<FoundationMainChatChangeScheduler> m_mainChatScheduler;
  StreamController<std::optional<RivuProjectConversationLiveTurn>> m_localLiveTurns{
      StreamKind::Broadcast};
  std::shared_ptr<FoundationLocalTicketLiveTurns> m_localTicketLiveTurns;
};

}  // namespace trevix
