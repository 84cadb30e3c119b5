#pragma once

// What the families of the chat provider share: the account's context and gateway, the
// services, the predicted conversation state, the binding and selection generations, the
// disposed flag and one slot per conversation id.
//
// Lifetime: a member of ChatProviderImpl, made with it and gone with it; the families it serves
// are members of the same provider. guard() gives a family a WeakGuard that locks the whole
// provider, so a family's coroutine holds the provider exactly as the provider's own would, and
// finds it gone or disposed after an await. Runs on the engine's event loop.

#include "base/async/launch.h"
#include "base/clock.h"
#include "base/value_fwd.h"
#include "chat/conversation/conversation_slot.h"
#include "chat/state/conversation_state.h"
#include "predicted_value/predicted_value_manager.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class ChatContext;
class DebugLog;
class Listenable;
class RivuClientCache;
class RivuGateway;
class RivuProjectConversationCacheStore;

// What the gateway answers for a sketch's conversation: the ids it may have been cached under and
// the id to use.
struct ChatSketchResolution {
  std::vector<std::string> aliases{};
  std::string conversationId{};
};
using ChatSketchResolver =
    std::function<QCoro::Task<ChatSketchResolution>(std::string projectId, std::string sketchId)>;

struct ChatProviderServices {
  Clock* clock = nullptr;
  DebugLog* log = nullptr;
  // The engine's client cache: the chat part of the workspace cache and the outboxes.
  std::shared_ptr<RivuClientCache> clientCache;
  // The per-project warm caches of the Main Chat; none keeps them in memory only.
  std::shared_ptr<RivuProjectConversationCacheStore> warmCaches{};
  // The workspace gateway's sketch conversation resolution; none answers the sketch's own id.
  ChatSketchResolver resolveSketchConversation{};
};

// Hooks of the conversation's clear and the sketch conversations, filled by their owners; until
// then every row survives and a conversation needs no preparation.
struct ChatProviderHooks {
  std::function<bool(const ConversationState& state, const RivuMessage& row)> survivesClear;
  std::function<QCoro::Task<void>()> prepareSelectedConversationForSend;
};

class ChatProviderCore {
 public:
  using StatePtr = std::shared_ptr<const ConversationState>;

  ChatProviderCore(bool cacheEnabled, std::shared_ptr<ChatContext> context,
                   std::shared_ptr<RivuGateway> gateway, ChatProviderServices services,
                   ChatProviderHooks hooks, Listenable& listeners);

  // The provider that holds this core, once it is held by std::shared_ptr.
  void setOwner(std::weak_ptr<void> owner) { m_owner = std::move(owner); }
  // A family's guard: it locks the whole provider. Throws std::bad_weak_ptr before setOwner.
  template <typename Family>
  WeakGuard<Family> guard(Family* family) const {
    return memberGuard(m_owner, family);
  }
  // The same without the disposed test: a family reached while the provider lives.
  template <typename Family>
  std::weak_ptr<Family> weak(Family* family) const {
    return std::shared_ptr<Family>(std::shared_ptr<void>(m_owner), family);
  }

  bool cacheEnabled() const { return m_cacheEnabled; }
  const std::shared_ptr<ChatContext>& context() const { return m_context; }
  const std::shared_ptr<RivuGateway>& gateway() const { return m_gateway; }
  const ChatProviderServices& services() const { return m_services; }
  const ChatProviderHooks& hooks() const { return m_hooks; }
  Clock& clock() const { return *m_services.clock; }
  DebugLog& log() const { return *m_services.log; }

  bool isDisposed() const { return m_disposed; }
  // Ends both generations, so that every late event of a binding or selection is dropped.
  void markDisposed();
  Generation& binding() { return m_binding; }
  const Generation& binding() const { return m_binding; }
  Generation& selection() { return m_selection; }
  const Generation& selection() const { return m_selection; }

  // The confirmed state with the pending predictions applied.
  StatePtr state() const { return m_states.value(); }
  const ConversationState& confirmed() const { return *m_states.confirmedValue(); }
  PredictedValueManager<StatePtr>& states() { return m_states; }
  // Nothing once disposed.
  void updateConfirmed(const std::function<ConversationState(const ConversationState&)>& change);
  void setConfirmed(ConversationState::Changes changes);
  void notifyListeners();

  ConversationSlot& slot(const std::string& conversationId) { return m_slots[conversationId]; }
  // None while nothing is kept of the conversation.
  const ConversationSlot* findSlot(const std::string& conversationId) const;
  std::int64_t feedGenerationOf(const std::string& conversationId) const;

 private:
  bool m_cacheEnabled;
  std::shared_ptr<ChatContext> m_context;
  std::shared_ptr<RivuGateway> m_gateway;
  ChatProviderServices m_services;
  ChatProviderHooks m_hooks;
  Listenable& m_listeners;
  std::weak_ptr<void> m_owner;
  PredictedValueManager<StatePtr> m_states;
  bool m_disposed = false;
  Generation m_binding;
  Generation m_selection;
  std::map<std::string, ConversationSlot> m_slots;
};

}  // namespace trevix
