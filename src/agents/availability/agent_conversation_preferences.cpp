// Each conversation's backend choice, written shortly after its latest change.

#include "agents/availability/agent_conversation_preferences.h"

#include "agents/availability/agent_availability_provider_impl.h"
#include "base/async/debounce.h"
#include "base/async/launch.h"

#include <utility>

namespace trevix {

// Holds a conversation's choice from the moment it is made until its stored record shows the same
// value. remember() stores the choice, schedulePersist() delays the write, write() sends it
// through the gateway, and reconcile() compares it with the arriving record. A successful write
// does not forget the choice; only a matching record does. remember() has to come before the timer
// fires, because write() does nothing without a pending choice.
AgentConversationPreferences::AgentConversationPreferences(AgentAvailabilityProviderImpl& provider)
    : m_provider(provider) {}

AgentConversationPreferences::~AgentConversationPreferences() = default;

// Two levels of absence: a null pointer means nothing is pending, while a pointer to an empty
// optional means a pending clear. The pointer is valid only until that entry is erased.
const std::optional<std::string>* AgentConversationPreferences::pending(
    const std::string& conversationId) const {
  const auto found = m_pendingBackendPreferences.find(conversationId);
  return found == m_pendingBackendPreferences.end() ? nullptr : &found->second;
}

void AgentConversationPreferences::remember(std::optional<std::string> backend,
                                            const std::string& conversationId) {
  m_pendingBackendPreferences.insert_or_assign(conversationId, std::move(backend));
}

void AgentConversationPreferences::schedulePersist(std::string conversationId) {
  // The lookup inserts an empty slot for a new conversation, and an existing timer is reused so
  // that calling it again restarts the delay. Changes at 0 ms and 200 ms give one write at about
  // 550 ms.
  std::unique_ptr<Debouncer>& timer = m_preferenceTimers[conversationId];
  if (!timer) timer = std::make_unique<Debouncer>(m_provider.m_clock, kPersistDelay);
  timer->call([weak = m_provider.weak_from_this(), conversationId] {
    const auto self = weak.lock();
    if (!self || self->isDisposed()) return;
    // Destroys the timer whose action this is, which the Debouncer allows.
    self->m_preferences.m_preferenceTimers.erase(conversationId);
    self->m_preferences.persist(conversationId);
  });
}

void AgentConversationPreferences::reconcile(const RivuConversation& conversation) {
  const std::string& id = conversation.id;
  // While the timer runs, the latest choice has not been sent, so this record cannot confirm it
  // and a retry now would only duplicate the coming write.
  if (const auto timer = m_preferenceTimers.find(id);
      timer != m_preferenceTimers.end() && timer->second->isPending()) {
    return;
  }
  const auto pending = m_pendingBackendPreferences.find(id);
  if (pending == m_pendingBackendPreferences.end()) return;
  // Two empty optionals compare equal, so a record without a preference confirms a pending clear.
  if (pending->second == conversation.agentBackendPreference) {
    // The store has caught up.
    m_pendingBackendPreferences.erase(pending);
    m_unsavedPreferenceConversations.erase(id);
    return;
  }
  // A choice whose write failed is written again; one still on its way is left alone.
  if (m_unsavedPreferenceConversations.erase(id) != 0) persist(id);
}

// A choice still waiting on its timer is not written after this. Writes already under way are not
// cancelled; they end at their guard.
void AgentConversationPreferences::dispose() {
  m_preferenceTimers.clear();
}

void AgentConversationPreferences::persist(std::string conversationId) {
  launch(write(std::move(conversationId)), "persist a backend preference");
}

QCoro::Task<void> AgentConversationPreferences::write(std::string conversationId) {
  const auto guard = weakGuard(&m_provider);
  const auto pending = m_pendingBackendPreferences.find(conversationId);
  if (pending == m_pendingBackendPreferences.end()) co_return;
  // Copied before any suspension, since the map entry may be changed or erased while the write
  // waits.
  const std::optional<std::string> preference = pending->second;
  const std::optional<RivuConversation> selected =
      m_provider.m_services.selection.selectedConversation();
  // Held locally so that the gateway outlasts the provider for the rest of this write.
  const std::shared_ptr<AgentAvailabilityGateway> gateway = m_provider.m_services.gateway;
  std::exception_ptr failure;
  try {
    std::optional<RivuConversation> conversation;
    // The selected conversation is already at hand, which saves a read through the gateway.
    if (selected && selected->id == conversationId) {
      conversation = selected;
    } else {
      QCoro::Task<std::optional<RivuConversation>> reading =
          gateway->readConversation(conversationId);
      conversation = co_await std::move(reading);
    }
    // The update carries the conversation's other settings along with the choice, using empty
    // strings where model or effort is unknown. The clear flag tells a removal from a value: no
    // preference sets it to true, "codex" to false.
    RivuWorkspaceConversationSettings settings{
        .conversationId = conversationId,
        .workTier = conversation ? conversation->model.value_or("") : std::string(),
        .reasoningLevel = conversation ? conversation->reasoningEffort.value_or("") : std::string(),
        .serviceTier = conversation ? conversation->serviceTier : std::nullopt,
        .agentBackendPreference = preference,
        .clearAgentBackendPreference = !preference};
    QCoro::Task<void> writing = gateway->updateConversationSettings(std::move(settings));
    co_await std::move(writing);
  } catch (...) {
    failure = std::current_exception();
  }
  // Members may be touched again only after this lock succeeds, because this object dies with the
  // provider.
  const auto self = guard.lock();
  if (!self) co_return;
  if (failure) {
    // Written again when the conversation's stored record next arrives.
    m_unsavedPreferenceConversations.insert(conversationId);
    self->logFailure("Trevix Rivu could not persist a backend preference", failure);
  } else {
    // Only the retry mark goes; the pending choice stays until reconcile() sees it in the record.
    m_unsavedPreferenceConversations.erase(conversationId);
  }
}

}  // namespace trevix
