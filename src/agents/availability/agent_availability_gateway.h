#pragma once

// The part of the workspace gateway that the agent availability provider reads and writes: the
// model catalog, the account host's presence, and a conversation's record and work settings.
// over() serves it from the workspace gateway itself; tests serve it from a stand-in.
//
// Lifetime: shared by its provider; the workspace gateway it wraps lives as long as the account's
// gateway scope, which outlives the provider.

#include "base/async/stream.h"
#include "gateway/workspace/rivu_gateway.h"
#include "models/rivu_conversation.h"
#include "models/rivu_host_presence.h"
#include "models/rivu_model_option.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class AgentAvailabilityGateway {
 public:
  virtual ~AgentAvailabilityGateway() = default;

  virtual Stream<std::vector<RivuModelOption>> observeModelCatalog() = 0;
  virtual Stream<std::optional<RivuHostPresence>> observeHostPresence() = 0;
  virtual QCoro::Task<std::optional<RivuConversation>> readConversation(
      std::string conversationId) = 0;
  virtual QCoro::Task<void> updateConversationSettings(
      RivuWorkspaceConversationSettings settings) = 0;

  static std::shared_ptr<AgentAvailabilityGateway> over(std::shared_ptr<RivuGateway> gateway);
};

}  // namespace trevix
