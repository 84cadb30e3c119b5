#pragma once

// Loads the transcript context of a conversation turn: the earlier messages of the conversation
// that the provider thread has not seen, after the stored binding's cursor on a resumed thread,
// at most 20, filtered to the lease's ticket and generation.
//
// Lifetime: made for one load by the turn that awaits it; holds the conversation gateway and the
// clock, both of which outlive the load. Runs on the engine's event loop.

#include "agents/host/conversation/foundation_conversation_thread_binding.h"
#include "base/clock.h"
#include "models/rivu_project_conversation_message.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace trevix {

class RivuProjectConversationGateway;
struct RivuProjectConversationTurnLease;

class FoundationConversationContextLoader {
 public:
  static constexpr int kMessageLimit = 20;
  static constexpr Duration kLoadTimeout = std::chrono::seconds(15);

  FoundationConversationContextLoader(std::shared_ptr<const RivuProjectConversationGateway> gateway,
                                      Clock& clock);

  // Ascending conversation order. A load that fails or outlasts its 15 s raises.
  QCoro::Task<std::vector<RivuProjectConversationMessage>> load(
      std::optional<FoundationConversationThreadBinding> binding, bool fresh,
      RivuProjectConversationTurnLease lease) const;

  // Whether a loaded message belongs in the turn's context (the filter of load()).
  static bool keeps(const RivuProjectConversationMessage& message,
                    const RivuProjectConversationTurnLease& lease,
                    const std::vector<std::string>& excludedIds);

 private:
  std::shared_ptr<const RivuProjectConversationGateway> m_gateway;
  Clock& m_clock;
};

}  // namespace trevix
