#pragma once

// The arguments of the conversation tools, one record per tool, read from the agent's argument
// map in the order the tool checks them. A text is read as the agent may send it: a string
// trimmed, any other value by its compact JSON text, and a blank or null one as absent; a
// required text that is absent fails with DisplayFormatError "<key> is required.". Whatever is
// not a map reads as an empty one. Stateless.

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::conversation_tool {

// The default "page_size" of the paged tools.
inline constexpr int kDefaultPageSize = 50;

// trevix_action: the whole map goes on to the route action; these two pick the ticket it names.
struct ActionArguments {
  std::optional<std::string> disposition{};
  std::optional<std::string> ticketId{};

  static ActionArguments fromMap(const Value& map);
};

// trevix_ticket_control. The action is one of the six controls ("The ticket control action is
// invalid." otherwise), checked before the other fields are read.
struct TicketControlArguments {
  std::string action{};
  std::string directiveQuote{};
  std::optional<std::string> directiveMessageId{};
  std::string ticket{};

  static TicketControlArguments fromMap(const Value& map);
};

// trevix_proposal_discard.
struct ProposalDiscardArguments {
  std::string proposalId{};
  std::string directiveQuote{};

  static ProposalDiscardArguments fromMap(const Value& map);
};

// trevix_database_read.
struct DatabaseReadArguments {
  std::string documentPath{};

  static DatabaseReadArguments fromMap(const Value& map);
};

// trevix_database_list.
struct DatabaseListArguments {
  std::string collectionPath{};
  int pageSize = kDefaultPageSize;  // at most 100
  std::optional<std::string> afterDocumentId{};

  static DatabaseListArguments fromMap(const Value& map);
};

// The ticket a ticket tool names: "ticket", in "project_id" or else the handler's project.
struct TicketReference {
  std::optional<std::string> projectId{};
  std::string ticket{};

  static TicketReference fromMap(const Value& map);
};

// trevix_ticket_run_history.
struct TicketRunHistoryArguments {
  TicketReference reference{};
  int pageSize = 25;  // at most 50
  std::optional<std::string> beforeCreatedAt{};
  std::optional<std::string> beforeRunId{};

  static TicketRunHistoryArguments fromMap(const Value& map);
};

// trevix_ticket_search.
struct TicketSearchArguments {
  std::optional<std::string> projectId{};
  std::string query{};
  int pageSize = kDefaultPageSize;  // at most 50
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> afterUpdatedAt{};

  static TicketSearchArguments fromMap(const Value& map);
};

// trevix_ticket_messages. The two cursor fields come together or not at all (the tool checks).
struct TicketMessagesArguments {
  TicketReference reference{};
  int pageSize = kDefaultPageSize;  // at most 100
  std::optional<std::string> beforeCreatedAt{};
  std::optional<std::string> beforeMessageId{};

  static TicketMessagesArguments fromMap(const Value& map);
};

// trevix_sketch_update.
struct SketchUpdateArguments {
  Value canvas{};
  std::string expectedRevision{};

  // The canvas is a map ("Provide the complete canvas." otherwise): checked before the turn is.
  static void requireCanvas(const Value& map);
  static SketchUpdateArguments fromMap(const Value& map);
};

// trevix_sketch_create.
struct SketchCreateArguments {
  std::string name{};

  static SketchCreateArguments fromMap(const Value& map);
};

// The text of `key` as the tools read it; none when missing, null or blank.
std::optional<std::string> optionalText(const Value& map, std::string_view key);
// As optionalText, failing "<key> is required." without a value.
std::string requiredText(const Value& map, std::string_view key);
// "page_size" clamped to 1..maximum: `whenMissing` when absent or null, a number truncated, a
// text read as a decimal integer, and 50 for anything unreadable.
int pageSize(const Value& map, int maximum, int whenMissing = kDefaultPageSize);

}  // namespace trevix::conversation_tool
