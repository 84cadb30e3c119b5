#pragma once

// The conversation scheduler's watches: one listener per conversation with something running,
// queued, deferred, retrying, being claimed or being steered, whose documents carry the stop and
// steering controls of its turns and tell of a lost owner, generation or access.
//
// Lifetime: a family of its scheduler, owned by it and referring back to it. The listeners hold
// the scheduler weakly; dispose() cancels them. Runs on the engine's event loop.

#include "base/async/stream.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "models/rivu_conversation_control.h"
#include "models/rivu_project_conversation.h"

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace trevix {

class FoundationActiveConversationTurn;
class FoundationConversationScheduler;

class FoundationConversationSchedulerWatches {
 public:
  static constexpr std::string_view kOwnerChanged = "The conversation owner or generation changed.";
  static constexpr std::string_view kAccessLost = "Conversation access was lost.";

  using TurnPointer = std::shared_ptr<FoundationActiveConversationTurn>;

  explicit FoundationConversationSchedulerWatches(FoundationConversationScheduler& scheduler);

  void observeControls(const RivuProjectConversationTurnLease& lease);
  void observeConversationControls(const std::string& conversationId,
                                   const std::string& organizationId, const std::string& projectId);
  // The conversation document last observed under its key, if any.
  const RivuProjectConversation* observedConversation(const std::string& key) const;
  // Stops the turn when the control asks to stop exactly it.
  void stopIfTargeted(const TurnPointer& turn, const RivuConversationControl& control);
  // Drops the watches of conversations with nothing running, queued, deferred, retrying, being
  // claimed or being steered.
  void releaseIdleWatches();
  std::size_t count() const { return m_watches.size(); }
  // Cancels every watch and forgets what they observed.
  void dispose();

 private:
  void handleConversationValue(const std::string& key, const std::string& conversationId,
                               const std::string& organizationId, const std::string& projectId,
                               const std::optional<RivuProjectConversation>& conversation);
  void handleConversationError(const std::string& key, std::exception_ptr error);
  void handleRunningTurnControls(const TurnPointer& turn,
                                 const RivuProjectConversation& conversation);
  std::set<std::string> busyConversations() const;

  FoundationConversationScheduler& m_scheduler;
  std::map<std::string, StreamSubscription> m_watches;
  std::map<std::string, RivuProjectConversation> m_observedConversations;
};

}  // namespace trevix
