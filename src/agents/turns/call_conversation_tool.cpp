/*
 * Lets a tool call through to the tools or refuses it with an unsuccessful result that carries the
 * reason as text. Both refusals are decided before the call is awaited.
 */
#include "agents/turns/call_conversation_tool.h"

#include "agents/turns/conversation_tool_catalog.h"
#include "agents/turns/conversation_tool_turn.h"
#include "agents/turns/foundation_main_chat_tools.h"

#include <utility>

namespace trevix {

QCoro::Task<AgentDynamicToolResult> callConversationTool(
    std::shared_ptr<ConversationToolTurn> turn, std::shared_ptr<FoundationMainChatTools> tools,
    std::string name, std::optional<Value> arguments) {
  if (turn->hasStopped()) {
    co_return AgentDynamicToolResult{.success = false,
                                     .text = "This conversation turn has stopped."};
  }
  // Outside a sketch turn the two sketch tools do not count as writes, so only isAction can make
  // steering supersede them.
  const bool sketchWrite =
      (name == conversation_tool::kSketchUpdate || name == conversation_tool::kSketchCreate) &&
      tools->isSketchTurn();
  if (turn->hasPendingSteering() && (conversation_tool::isAction(name) || sketchWrite)) {
    co_return AgentDynamicToolResult{
        .success = false, .text = "New user input is pending; this action was superseded."};
  }
  if (sketchWrite) {
    turn->setRunningSketchWrites(turn->runningSketchWrites() + 1);
    turn->publishActivity("working");
  }
  AgentDynamicToolResult result = co_await tools->call(std::move(name), std::move(arguments));
  if (sketchWrite) {
    // The count is read again after the await, because another write may have changed it while
    // this one was suspended.
    turn->setRunningSketchWrites(turn->runningSketchWrites() - 1);
    turn->publishActivity("thinking");
  }
  co_return result;
}

}  // namespace trevix
