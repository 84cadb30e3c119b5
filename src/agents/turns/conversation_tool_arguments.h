#pragma once

// The arguments of the conversation tools, one record per tool with the input schema the agent
// receives, read from the agent's argument map in the order the tool checks them. A text is
// read as the agent may send it: a string trimmed, any other value by its compact JSON text, and
// a blank or null one as absent; a required text that is absent fails with DisplayFormatError
// "<key> is required.". Whatever is not a map reads as an empty one. Stateless.

#include "base/value.h"

#include <optional>
#include <string>
#include <string_view>

namespace trevix::conversation_tool {

// The default "page_size" of the paged tools.
inline constexpr int kDefaultPageSize = 50;

// trevix_action: the whole map goes on to the route action; these two pick the ticket it names.
struct ActionArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"disposition":{"type":"string",)"
      R"("enum":["conversationOnly","createTicket","ticketSteering","ticketMerge",)"
      R"("ticketMergeAll"]},"ticketId":{"type":"string","description":"Current project ticket ID )"
      R"(or display code, such as RIVU-9."},"proposalId":{"type":"string","description":"Exact )"
      R"(pending draft ID from the project ticketDrafts collection; only for revising that )"
      R"(proposal."},"expectedProposalRevision":{"type":"integer","minimum":0,)"
      R"("description":"Revision from the latest read of the draft being edited."},)"
      R"("instruction":{"type":"string"},"directive_quote":{"type":"string",)"
      R"("description":"Source workers quote the current accepted instruction when directing )"
      R"(another ticket with ticketSteering."},"ticketTitle":{"type":"string"},)"
      R"("ticketDescription":{"type":"string"},"ticketWorkTier":{"type":"string",)"
      R"("enum":["simple","normal","complex"]},"ticketHostCapabilities":{"type":"array",)"
      R"("items":{"type":"string","enum":["ticket-owned-cloud-functions-deployment-v1",)"
      R"("ticket-owned-testflight-release-v1","ticket-owned-project-configuration-v1"]},)"
      R"("uniqueItems":true,"description":"Use only when the accepted request explicitly asks )"
      R"(this ticket to release an installable TestFlight build, deploy the project’s Cloud )"
      R"(Functions, or change this project’s Trevix configuration, such as its source root or )"
      R"(code folder. Supported on a new proposal and on ticketSteering for an existing ticket. )"
      R"(Existing-ticket follow-ups add grants without removing its saved capabilities. Omit for )"
      R"(ordinary source work."},"previewRequired":{"type":"boolean"},)"
      R"("mergeWhenReady":{"type":"boolean"}},"required":["disposition"],)"
      R"("additionalProperties":false})";
  // clang-format on

  std::optional<std::string> disposition{};
  std::optional<std::string> ticketId{};

  static ActionArguments fromMap(const Value& map);
};

// trevix_ticket_control. The action is one of the six controls ("The ticket control action is
// invalid." otherwise), checked before the other fields are read.
struct TicketControlArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"ticket":{"type":"string","description":"Current project )"
      R"(ticket ID or display code, such as RIVU-9."},"action":{"type":"string","enum":["pause",)"
      R"("resume","queue","start","cancel","complete"]},"directive_quote":{"type":"string",)"
      R"("description":"Exact excerpt of the user’s explicit ticket-control request."},)"
      R"("directive_message_id":{"type":"string","description":"Accepted user message containing )"
      R"(the directive, when different from the current message."}},"required":["ticket",)"
      R"("action","directive_quote"],"additionalProperties":false})";
  // clang-format on

  std::string action{};
  std::string directiveQuote{};
  std::optional<std::string> directiveMessageId{};
  std::string ticket{};

  static TicketControlArguments fromMap(const Value& map);
};

// trevix_proposal_discard.
struct ProposalDiscardArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"proposal_id":{"type":"string"},)"
      R"("directive_quote":{"type":"string","description":"Exact excerpt of the accepted user )"
      R"(request."}},"required":["proposal_id","directive_quote"],"additionalProperties":false})";
  // clang-format on

  std::string proposalId{};
  std::string directiveQuote{};

  static ProposalDiscardArguments fromMap(const Value& map);
};

// trevix_database_read.
struct DatabaseReadArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"document_path":{"type":"string",)"
      R"("description":"Organization-relative document path."}},"required":["document_path"],)"
      R"("additionalProperties":false})";
  // clang-format on

  std::string documentPath{};

  static DatabaseReadArguments fromMap(const Value& map);
};

// trevix_database_list.
struct DatabaseListArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"collection_path":{"type":"string",)"
      R"("description":"Organization-relative collection path."},"page_size":{"type":"integer",)"
      R"("minimum":1,"maximum":100},"after_document_id":{"type":"string","description":"Cursor )"
      R"(returned by the previous page."}},"required":["collection_path"],)"
      R"("additionalProperties":false})";
  // clang-format on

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

// trevix_ticket_inspect.
struct TicketInspectArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"ticket":{"type":"string","description":"Ticket id or )"
      R"(display code, such as RIVU-9."},"project_id":{"type":"string","description":"Defaults )"
      R"(to the current project."}},"required":["ticket"],"additionalProperties":false})";
  // clang-format on

  TicketReference reference{};

  static TicketInspectArguments fromMap(const Value& map);
};

// trevix_ticket_run_history.
struct TicketRunHistoryArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"ticket":{"type":"string"},)"
      R"("project_id":{"type":"string"},"page_size":{"type":"integer","minimum":1,"maximum":50},)"
      R"("before_created_at":{"type":"string"},"before_run_id":{"type":"string"}},)"
      R"("required":["ticket"],"additionalProperties":false})";
  // clang-format on

  TicketReference reference{};
  int pageSize = 25;  // at most 50
  std::optional<std::string> beforeCreatedAt{};
  std::optional<std::string> beforeRunId{};

  static TicketRunHistoryArguments fromMap(const Value& map);
};

// trevix_ticket_search.
struct TicketSearchArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"query":{"type":"string"},"project_id":{"type":"string"},)"
      R"("page_size":{"type":"integer","minimum":1,"maximum":50},)"
      R"("after_updated_at":{"type":"string"},"after_ticket_id":{"type":"string"}},)"
      R"("additionalProperties":false})";
  // clang-format on

  std::optional<std::string> projectId{};
  std::string query{};
  int pageSize = kDefaultPageSize;  // at most 50
  std::optional<std::string> afterTicketId{};
  std::optional<std::string> afterUpdatedAt{};

  static TicketSearchArguments fromMap(const Value& map);
};

// trevix_ticket_messages. The two cursor fields come together or not at all (the tool checks).
struct TicketMessagesArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"ticket":{"type":"string","description":"Ticket id or )"
      R"(display code, such as RIVU-9."},"project_id":{"type":"string","description":"Defaults )"
      R"(to the current project."},"page_size":{"type":"integer","minimum":1,"maximum":100},)"
      R"("before_created_at":{"type":"string","description":"ISO-8601 cursor returned by the )"
      R"(previous page."},"before_message_id":{"type":"string","description":"Message cursor )"
      R"(returned by the previous page."}},"required":["ticket"],"additionalProperties":false})";
  // clang-format on

  TicketReference reference{};
  int pageSize = kDefaultPageSize;  // at most 100
  std::optional<std::string> beforeCreatedAt{};
  std::optional<std::string> beforeMessageId{};

  static TicketMessagesArguments fromMap(const Value& map);
};

// trevix_sketch_read: no arguments.
struct SketchReadArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{},"additionalProperties":false})";
  // clang-format on
};

// trevix_sketch_update.
struct SketchUpdateArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"expected_revision":{"type":"string"},)"
      R"("canvas":{"type":"object"}},"required":["expected_revision","canvas"],)"
      R"("additionalProperties":false})";
  // clang-format on

  Value canvas{};
  std::string expectedRevision{};

  // The canvas is a map ("Provide the complete canvas." otherwise): checked before the turn is.
  static void requireCanvas(const Value& map);
  static SketchUpdateArguments fromMap(const Value& map);
};

// trevix_sketch_create.
struct SketchCreateArguments {
  // The input schema the agent receives, JSON text in the agent's key order.
  // clang-format off
  static constexpr std::string_view kSchema =
      R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"],)"
      R"("additionalProperties":false})";
  // clang-format on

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
