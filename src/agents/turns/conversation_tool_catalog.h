#pragma once

// The application's conversation tools exactly as the agent receives them (names, descriptions
// and input schemas), and which of them a conversation turn offers. Stateless.

#include "agents/runtimes/agent_dynamic_tool.h"

#include <string_view>
#include <vector>

namespace trevix {

struct RivuProjectConversationTurnLease;

namespace conversation_tool {
inline constexpr std::string_view kAction = "trevix_action";
inline constexpr std::string_view kTicketControl = "trevix_ticket_control";
inline constexpr std::string_view kProposalDiscard = "trevix_proposal_discard";
inline constexpr std::string_view kDatabaseRead = "trevix_database_read";
inline constexpr std::string_view kDatabaseList = "trevix_database_list";
inline constexpr std::string_view kTicketInspect = "trevix_ticket_inspect";
inline constexpr std::string_view kTicketRunHistory = "trevix_ticket_run_history";
inline constexpr std::string_view kTicketSearch = "trevix_ticket_search";
inline constexpr std::string_view kTicketMessages = "trevix_ticket_messages";
inline constexpr std::string_view kSketchRead = "trevix_sketch_read";
inline constexpr std::string_view kSketchUpdate = "trevix_sketch_update";
inline constexpr std::string_view kSketchCreate = "trevix_sketch_create";

// The three tools that change work; their refusals are recorded as rejected actions.
bool isAction(std::string_view name);
}  // namespace conversation_tool

class ConversationToolCatalog {
 public:
  // Offered by every conversation turn (a sketch turn without the three actions) and by ticket
  // run workers.
  static std::vector<AgentDynamicTool> shared();
  // Offered by sketch turns.
  static std::vector<AgentDynamicTool> sketch();
  // Offered by turns of a sketch gallery conversation.
  static std::vector<AgentDynamicTool> gallery();

  // The turn targets a sketch, or its conversation is a sketch gallery.
  static bool isSketchTurn(const RivuProjectConversationTurnLease& lease);
  // The shared list; a sketch turn drops the actions and appends the sketch list, and a gallery
  // turn appends the gallery list as well.
  static std::vector<AgentDynamicTool> offeredFor(const RivuProjectConversationTurnLease& lease);
};

}  // namespace trevix
