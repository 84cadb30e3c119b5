#pragma once

// Each conversation's backend choice, shown at once and written to the conversation's settings
// shortly after its latest change; kept until the stored record confirms it, and written again
// when a write failed.
//
// Lifetime: a family of the agent availability provider, owned by it and referring back to it.
// Its timers and writes hold the provider's weak guard and end quietly once it is disposed or
// gone; dispose() cancels the timers. Runs on the engine's event loop.

#include "base/time.h"
#include "models/rivu_conversation.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace trevix {

class AgentAvailabilityProviderImpl;
class Debouncer;

class AgentConversationPreferences {
 public:
  // A conversation's backend choice is written this long after the latest change.
  static constexpr Duration kPersistDelay = std::chrono::milliseconds(350);

  explicit AgentConversationPreferences(AgentAvailabilityProviderImpl& provider);
  ~AgentConversationPreferences();

  // The conversation's latest choice not yet confirmed by its record (none is a clear), if any.
  const std::optional<std::string>* pending(const std::string& conversationId) const;
  void remember(std::optional<std::string> backend, const std::string& conversationId);
  // Writes the latest choice once the conversation's changes pause.
  void schedulePersist(std::string conversationId);
  // The conversation's stored record: a confirmed choice is forgotten, a failed one written again.
  void reconcile(const RivuConversation& conversation);
  void dispose();

 private:
  void persist(std::string conversationId);
  QCoro::Task<void> write(std::string conversationId);

  AgentAvailabilityProviderImpl& m_provider;
  // Each conversation's latest choice until its stored record confirms it; none is a clear.
  std::map<std::string, std::optional<std::string>> m_pendingBackendPreferences;
  std::map<std::string, std::unique_ptr<Debouncer>> m_preferenceTimers;
  std::set<std::string> m_unsavedPreferenceConversations;
};

}  // namespace trevix
