#pragma once

// The handler of the conversation tools: decodes a call's arguments, runs the tool's operation
// through the foundation and conversation gateways, and answers the agent with two-space JSON
// or a failure's display text. The actions only validate and resolve their ticket; the route
// action and ticket control callbacks apply them. One handler serves one conversation turn, or
// one ticket run (without a lease); it keeps no state between calls.
//
// Lifetime: held by std::shared_ptr by the turn or run that made it. Its calls are awaited by
// their caller, who keeps the handler alive until they finish; the gateways it holds outlive
// any call in flight. Runs on the engine's event loop; calls may overlap.

#include "agents/runtimes/agent_dynamic_tool.h"
#include "agents/turns/conversation_tool_arguments.h"
#include "base/value.h"
#include "gateway/core/rivu_project_conversation_turn_lease.h"
#include "gateway/foundation/rivu_foundation_ticket.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace trevix {

class RivuFoundationGateway;
class RivuProjectConversationGateway;

// What applies an action: the decoded argument map in, the answer map out.
using ConversationToolActionCallback = std::function<QCoro::Task<Value>(Value)>;
// The id of the latest accepted user message that may direct an action, or none.
using ConversationToolActionSourceCallback = std::function<std::optional<std::string>()>;
// Records a refused action: the call map ({"tool", "arguments"}) and the refusal.
using ConversationToolRejectionCallback =
    std::function<QCoro::Task<void>(Value, std::exception_ptr)>;

struct FoundationMainChatToolsSetup {
  std::shared_ptr<RivuFoundationGateway> foundation{};
  std::shared_ptr<const RivuProjectConversationGateway> conversations{};
  std::string organizationId{};
  std::string projectId{};
  std::optional<RivuProjectConversationTurnLease> lease{};  // none for ticket run workers
  ConversationToolActionCallback routeAction{};
  ConversationToolActionCallback controlTicket{};
  ConversationToolActionSourceCallback latestAcceptedActionMessageId{};  // optional
  ConversationToolRejectionCallback rejectedAction{};                    // optional
};

class FoundationMainChatTools {
 public:
  // Throws "invalid_argument" without both gateways and both action callbacks.
  explicit FoundationMainChatTools(FoundationMainChatToolsSetup setup);

  // Runs the named tool with the arguments as the agent sent them (JSON text, an object, or
  // absent). Never throws: a failure is a failed result with its display text.
  QCoro::Task<AgentDynamicToolResult> call(std::string name, std::optional<Value> arguments);

  // The tool operations, each over the decoded argument map.
  QCoro::Task<Value> applyAction(Value arguments);
  QCoro::Task<Value> controlTicket(Value arguments);
  QCoro::Task<Value> discardProposal(Value arguments);
  QCoro::Task<Value> readDatabase(Value arguments);  // null when the document does not exist
  QCoro::Task<Value> listDatabase(Value arguments);
  QCoro::Task<Value> inspectTicket(Value arguments);
  QCoro::Task<Value> ticketRunHistory(Value arguments);
  QCoro::Task<Value> searchTickets(Value arguments);
  QCoro::Task<Value> ticketMessages(Value arguments);
  QCoro::Task<Value> readSketch();
  QCoro::Task<Value> updateSketch(Value arguments);
  QCoro::Task<Value> createSketch(Value arguments);

  // The arguments as a fresh map: a text is parsed as JSON first; anything but an object fails
  // with "Tool arguments must be an object.". Each tool reads its own record of them
  // (agents/turns/conversation_tool_arguments.h).
  static Value decodeArguments(const std::optional<Value>& arguments);

  // The ticket a tool names (in its project or the handler's), with the project it was looked
  // up in.
  QCoro::Task<std::pair<std::string, RivuFoundationTicket>> resolveTicket(
      conversation_tool::TicketReference reference);
  // A ticket of this project that an action may change.
  QCoro::Task<RivuFoundationTicket> resolveCurrentTicket(std::string reference);
  // Fails when newer accepted user input arrived since `sourceId` was taken.
  void ensureActionSource(const std::optional<std::string>& sourceId) const;
  // The handler serves a turn that targets a sketch or runs in a sketch gallery.
  bool isSketchTurn() const;
  // The lease of a turn that targets a sketch or runs in the Sketches conversation.
  const RivuProjectConversationTurnLease& requireSketchLease() const;

  // The sentence recorded for a refused action: its label, the refusal's display text and the
  // note that the instruction can be retried, within 2000 characters.
  static std::string rejectedActionDetail(const Value& callMap, const std::exception_ptr& refusal);

 private:
  QCoro::Task<Value> dispatch(std::string name, Value arguments);
  std::optional<std::string> actionSourceId() const;

  FoundationMainChatToolsSetup m_setup;
};

}  // namespace trevix
