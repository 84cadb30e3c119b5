#pragma once

// The guard of each tool call of a conversation turn: a stopped turn answers no call, pending
// steering supersedes actions and sketch writes, and a sketch write shows the turn as working
// while it runs.
//
// Lifetime: the call holds the turn and the tools until it finishes. Runs on the engine's event
// loop.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "base/value.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ConversationToolTurn;
class FoundationMainChatTools;

QCoro::Task<AgentDynamicToolResult> callConversationTool(
    std::shared_ptr<ConversationToolTurn> turn, std::shared_ptr<FoundationMainChatTools> tools,
    std::string name, std::optional<Value> arguments);

}  // namespace trevix
