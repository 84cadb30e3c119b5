/*
 * Runs the tool calls an agent makes during a conversation turn and turns each outcome, good or
 * bad, into a text result. A call has its arguments decoded to an object, is routed by name to one
 * handler, and comes back as indented JSON or as the display text of whatever was thrown. Handlers
 * that read go to the gateways; those that act on tickets hand a checked argument map to the
 * callbacks in the setup. The setup is the shared state: organization, project, optional turn
 * lease and callbacks. Ticket actions note the latest accepted message before they look the ticket
 * up and compare it again afterwards, so that order must stay.
 */
#include "agents/turns/foundation_main_chat_tools.h"

#include "agents/turns/conversation_tool_arguments.h"
#include "agents/turns/conversation_tool_catalog.h"
#include "agents/turns/display_errors.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/conversation/rivu_project_conversation_gateway.h"
#include "gateway/core/rivu_sketch_conversation_identity.h"
#include "gateway/foundation/rivu_foundation_gateway.h"

#include <algorithm>

namespace trevix {

namespace {

// Ticket messages are read from this one conversation of the project and then filtered by ticket.
constexpr std::string_view kToolsMainChatConversationId = "project";
constexpr std::string_view kToolsSketchesConversationId = "sketches";
// 2000 characters less the closing sentence's 66.
constexpr std::size_t kRejectedActionDetailBudget = 1934;
constexpr std::string_view kRejectedActionClosing =
    " Your instruction remains in this conversation and can be retried.";

// Treats blank text like absent text, so callers can fall back with one test. Text that passes is
// returned as it was, not trimmed.
std::optional<std::string> toolNonBlankText(const std::optional<std::string>& text) {
  if (!text || text::isBlank(*text)) return std::nullopt;
  return text;
}

std::string toolLifecycleNameOf(const RivuFoundationTicket& ticket) {
  return std::string(enumName(ticket.lifecycle));
}

// The short form for search hits. The lifecycle is published as "state" here but as "lifecycle" in
// the inspected form, so the two maps are not interchangeable for a reader of the JSON.
Value searchedTicketMap(const RivuFoundationTicket& ticket) {
  return Value{{"id", ticket.ticket.id},
               {"rivu", ticket.code},
               {"title", ticket.ticket.title},
               {"description", ticket.ticket.description},
               {"state", toolLifecycleNameOf(ticket)},
               {"currentRunId", nullableText(ticket.currentRunId)},
               {"createdAtIso8601", ticket.ticket.createdAtIso8601},
               {"updatedAtIso8601", ticket.ticket.updatedAtIso8601},
               {"completedAtIso8601", nullableText(ticket.completedAtIso8601)}};
}

// Starts from the inner ticket's own map and lays the lifecycle record's fields over it; a key
// present in both ends up with the value assigned here.
Value inspectedTicketMap(const RivuFoundationTicket& ticket) {
  Value map = ticket.ticket.toMap();
  map["rivu"] = ticket.code;
  map["lifecycle"] = toolLifecycleNameOf(ticket);
  map["currentRunId"] = nullableText(ticket.currentRunId);
  map["acceptedAtIso8601"] = nullableText(ticket.acceptedAtIso8601);
  map["queuedAtIso8601"] = nullableText(ticket.queuedAtIso8601);
  map["activeAtIso8601"] = nullableText(ticket.activeAtIso8601);
  map["reviewedAtIso8601"] = nullableText(ticket.reviewedAtIso8601);
  map["completedAtIso8601"] = nullableText(ticket.completedAtIso8601);
  map["erroredAtIso8601"] = nullableText(ticket.erroredAtIso8601);
  return map;
}

// Picks the words that open a refusal message. The order of the tests decides the result: discard
// beats control, and both beat the disposition.
std::string rejectedActionLabelOf(bool discard, bool control, const Value& arguments) {
  using conversation_tool::optionalText;
  if (discard) return "Proposal discard";
  if (control) {
    // A missing action becomes empty text, matches none of the names below and ends as "Ticket
    // control".
    const std::string action = optionalText(arguments, "action").value_or("");
    if (action == "pause") return "Ticket pause";
    if (action == "resume") return "Ticket resume";
    if (action == "queue") return "Ticket queue";
    if (action == "start") return "Ticket start";
    if (action == "cancel") return "Ticket cancellation";
    if (action == "complete") return "Ticket completion";
    return "Ticket control";
  }
  const std::string disposition = optionalText(arguments, "disposition").value_or("");
  if (disposition == "createTicket" || disposition == "directChange") return "Ticket creation";
  // Tested after the creation dispositions and before the others. With a ticketTitle,
  // "createTicket" still gives "Ticket creation", while "ticketSteering" gives "Ticket proposal"
  // instead of "Ticket follow-up".
  if (optionalText(arguments, "ticketTitle") || optionalText(arguments, "ticketDescription")) {
    return "Ticket proposal";
  }
  if (disposition == "ticketSteering") return "Ticket follow-up";
  if (disposition == "ticketMerge") return "Ticket merge";
  if (disposition == "ticketMergeAll") return "Review merge";
  if (disposition == "mainChatMerge") return "Main Chat merge";
  if (disposition == "mainChatDiscard") return "Main Chat discard";
  return "Trevix action";
}

}  // namespace

FoundationMainChatTools::FoundationMainChatTools(FoundationMainChatToolsSetup setup)
    : m_setup(std::move(setup)) {
  // Checks the member, because the parameter has already been moved from. The lease, the
  // rejected-action recorder and the latest-message callback may be absent; the code tests for
  // each of them before use.
  if (!m_setup.foundation || !m_setup.conversations || !m_setup.routeAction ||
      !m_setup.controlTicket) {
    throw Error("invalid_argument", "The tools need both gateways and both action callbacks.");
  }
}

// Failures of decoding, of the handler and of writing the JSON all become an unsuccessful result,
// so the agent reads the reason as text instead of the exception leaving the coroutine.
QCoro::Task<AgentDynamicToolResult> FoundationMainChatTools::call(std::string name,
                                                                  std::optional<Value> arguments) {
  // The exception is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and recording the refusal below has to be awaited.
  std::exception_ptr failure;
  try {
    Value decoded = decodeArguments(arguments);
    const Value answer = co_await dispatch(name, std::move(decoded));
    co_return AgentDynamicToolResult{.success = true, .text = toJson(answer, JsonStyle::Indented)};
  } catch (...) {
    failure = std::current_exception();
  }
  std::string text = displayText(failure);
  // Only tools counted as actions have their refusals recorded; a failed read is just reported
  // back to the agent.
  if (conversation_tool::isAction(name) && m_setup.rejectedAction) {
    // Keeps the arguments as they arrived, not the decoded form, so a call whose arguments could
    // not be decoded can still be recorded. The "arguments" key is left out when none were given.
    Value callMap{{"tool", name}};
    if (arguments) callMap["arguments"] = *arguments;
    std::exception_ptr recording;
    try {
      co_await m_setup.rejectedAction(std::move(callMap), failure);
    } catch (...) {
      recording = std::current_exception();
    }
    // A failed recording is added to the text and does not replace the first reason: the agent
    // sees both.
    if (recording) text += ". Its durable outcome could not be recorded: " + displayText(recording);
  }
  co_return AgentDynamicToolResult{.success = false, .text = std::move(text)};
}

// The name and arguments are taken by value so that they live in the coroutine frame across the
// awaits.
QCoro::Task<Value> FoundationMainChatTools::dispatch(std::string name, Value arguments) {
  namespace tool = conversation_tool;
  if (name == tool::kAction) co_return co_await applyAction(std::move(arguments));
  if (name == tool::kTicketControl) co_return co_await controlTicket(std::move(arguments));
  if (name == tool::kProposalDiscard) co_return co_await discardProposal(std::move(arguments));
  if (name == tool::kDatabaseRead) co_return co_await readDatabase(std::move(arguments));
  if (name == tool::kDatabaseList) co_return co_await listDatabase(std::move(arguments));
  if (name == tool::kTicketInspect) co_return co_await inspectTicket(std::move(arguments));
  if (name == tool::kTicketRunHistory) co_return co_await ticketRunHistory(std::move(arguments));
  if (name == tool::kTicketSearch) co_return co_await searchTickets(std::move(arguments));
  if (name == tool::kTicketMessages) co_return co_await ticketMessages(std::move(arguments));
  // The sketch read takes no arguments, but decoding has already run by now, so even this call
  // must come with an object.
  if (name == tool::kSketchRead) co_return co_await readSketch();
  if (name == tool::kSketchUpdate) co_return co_await updateSketch(std::move(arguments));
  if (name == tool::kSketchCreate) co_return co_await createSketch(std::move(arguments));
  // An unknown name is thrown like any other failure and reaches the agent as an unsuccessful
  // result.
  throw DisplayStateError("Unknown Trevix Rivu tool: " + name);
}

// ---- actions ----

QCoro::Task<Value> FoundationMainChatTools::applyAction(Value arguments) {
  // Must be read before the ticket lookup suspends; read afterwards, it would already include
  // newer input and the comparison could not notice it.
  const std::optional<std::string> sourceId = actionSourceId();
  const conversation_tool::ActionArguments given =
      conversation_tool::ActionArguments::fromMap(arguments);
  // Only steering and merging a single ticket need a ticket resolved here. Other dispositions go
  // to the callback with their arguments unchanged.
  if (given.disposition != "ticketSteering" && given.disposition != "ticketMerge") {
    co_return co_await m_setup.routeAction(std::move(arguments));
  }
  std::optional<std::string> reference = given.ticketId;
  // Without a ticketId the action falls back to the ticket the turn itself targets; a blank target
  // counts as none and leads to the error below.
  if (!reference && m_setup.lease) reference = toolNonBlankText(m_setup.lease->targetTicketId);
  if (!reference) throw DisplayFormatError("ticketId is required.");
  const RivuFoundationTicket ticket = co_await resolveCurrentTicket(*reference);
  // The lookup above may have suspended for a while. Checking here, just before the hand-over,
  // stops an action that rests on an instruction the user has since followed with another.
  ensureActionSource(sourceId);
  // Replaces whatever reference the agent used with the resolved id, so the callback receives the
  // very ticket that passed the checks.
  arguments["ticketId"] = ticket.ticket.id;
  co_return co_await m_setup.routeAction(std::move(arguments));
}

QCoro::Task<Value> FoundationMainChatTools::controlTicket(Value arguments) {
  const std::optional<std::string> sourceId = actionSourceId();
  const conversation_tool::TicketControlArguments given =
      conversation_tool::TicketControlArguments::fromMap(arguments);
  const RivuFoundationTicket ticket = co_await resolveCurrentTicket(given.ticket);
  ensureActionSource(sourceId);
  // Builds a new map instead of forwarding the agent's, so only these fields reach the callback
  // and the ticket is named by its resolved id.
  Value control{{"ticket", ticket.ticket.id},
                {"action", given.action},
                {"directive_quote", given.directiveQuote}};
  // Added only when given, so the callback can tell an absent message id from a present one.
  if (given.directiveMessageId) control["directive_message_id"] = *given.directiveMessageId;
  co_return co_await m_setup.controlTicket(std::move(control));
}

// Shares the ticket control callback, told apart by the fixed action "discard". The "ticket" field
// then carries the proposal id as given, with no ticket lookup.
QCoro::Task<Value> FoundationMainChatTools::discardProposal(Value arguments) {
  const conversation_tool::ProposalDiscardArguments given =
      conversation_tool::ProposalDiscardArguments::fromMap(arguments);
  co_return co_await m_setup.controlTicket(Value{{"ticket", given.proposalId},
                                                 {"action", "discard"},
                                                 {"directive_quote", given.directiveQuote}});
}

// ---- the organization's records ----

QCoro::Task<Value> FoundationMainChatTools::readDatabase(Value arguments) {
  // The gateway reads under the backend's rules, which keep secrets and other members' records
  // out of reach: a refused read is a tool failure, never the document.
  const conversation_tool::DatabaseReadArguments given =
      conversation_tool::DatabaseReadArguments::fromMap(arguments);
  const std::optional<Value> document =
      co_await m_setup.foundation->readOrganizationDatabaseDocument(m_setup.organizationId,
                                                                    given.documentPath);
  // A document that does not exist is a successful answer of JSON null, which keeps it distinct
  // from a refused read.
  co_return document ? *document : Value(nullptr);
}

QCoro::Task<Value> FoundationMainChatTools::listDatabase(Value arguments) {
  conversation_tool::DatabaseListArguments given =
      conversation_tool::DatabaseListArguments::fromMap(arguments);
  co_return co_await m_setup.foundation->listOrganizationDatabaseCollection(
      std::move(given.afterDocumentId), m_setup.organizationId, given.pageSize,
      given.collectionPath);
}

QCoro::Task<Value> FoundationMainChatTools::inspectTicket(Value arguments) {
  conversation_tool::TicketInspectArguments given =
      conversation_tool::TicketInspectArguments::fromMap(arguments);
  const auto [projectId, ticket] = co_await resolveTicket(std::move(given.reference));
  std::optional<RivuRun> run;
  // A ticket without a current run, or whose run can't be found, gives an empty "runs" array and
  // no error.
  if (ticket.currentRunId) {
    run = co_await m_setup.foundation->readRun(m_setup.organizationId, *ticket.currentRunId);
    // The run is fetched by id alone within the organization, so its ticket and project are
    // compared with the resolved ones before any of it is shown.
    if (run && (run->ticketId != ticket.ticket.id || run->projectId != projectId)) {
      throw DisplayStateError("The current execution belongs to another ticket.");
    }
  }
  // Holds at most the current run. The answer names the history tool so the agent knows where to
  // page through the others.
  Value runs = Value::array();
  if (run) runs.push_back(run->toMap());
  co_return Value{{"projectId", projectId},
                  {"ticket", inspectedTicketMap(ticket)},
                  {"runs", std::move(runs)},
                  {"historyTool", conversation_tool::kTicketRunHistory}};
}

QCoro::Task<Value> FoundationMainChatTools::ticketRunHistory(Value arguments) {
  const conversation_tool::TicketRunHistoryArguments given =
      conversation_tool::TicketRunHistoryArguments::fromMap(arguments);
  // Resolving first means the page is requested with the ticket's id, whichever reference the
  // agent gave.
  const auto [projectId, ticket] = co_await resolveTicket(given.reference);
  const RivuTicketRunPage page = co_await m_setup.foundation->readTicketRunHistory(
      {.organizationId = m_setup.organizationId,
       .projectId = projectId,
       .ticketId = ticket.ticket.id,
       .limit = given.pageSize,
       .beforeCreatedAtIso8601 = given.beforeCreatedAt,
       .beforeRunId = given.beforeRunId});
  Value runs = Value::array();
  for (const RivuRun& run : page.runs) runs.push_back(run.toMap());
  // Stays null on the last page. Otherwise it carries both the time and the run id that the page
  // reported as its boundary.
  Value nextCursor = nullptr;
  if (page.hasMore) {
    nextCursor = Value{{"before_created_at", nullableText(page.beforeCreatedAtIso8601)},
                       {"before_run_id", nullableText(page.beforeRunId)}};
  }
  co_return Value{{"projectId", projectId},
                  {"ticketId", ticket.ticket.id},
                  {"runs", std::move(runs)},
                  {"hasMore", page.hasMore},
                  {"nextCursor", std::move(nextCursor)}};
}

QCoro::Task<Value> FoundationMainChatTools::searchTickets(Value arguments) {
  const conversation_tool::TicketSearchArguments given =
      conversation_tool::TicketSearchArguments::fromMap(arguments);
  // The project may be chosen by the agent and defaults to the turn's own; the organization always
  // comes from the setup.
  const std::string projectId = given.projectId.value_or(m_setup.projectId);
  const RivuTicketSearchPage page = co_await m_setup.foundation->searchTickets(
      {.organizationId = m_setup.organizationId,
       .projectId = projectId,
       .query = given.query,
       .limit = given.pageSize,
       .afterTicketId = given.afterTicketId,
       .afterUpdatedAtIso8601 = given.afterUpdatedAt});
  Value tickets = Value::array();
  for (const RivuFoundationTicket& ticket : page.tickets)
    tickets.push_back(searchedTicketMap(ticket));
  // As with run history, a cursor is given only while the gateway reports more.
  Value nextCursor = nullptr;
  if (page.hasMore) {
    nextCursor = Value{{"after_updated_at", nullableText(page.afterUpdatedAtIso8601)},
                       {"after_ticket_id", nullableText(page.afterTicketId)}};
  }
  co_return Value{{"projectId", projectId},
                  {"tickets", std::move(tickets)},
                  {"hasMore", page.hasMore},
                  {"nextCursor", std::move(nextCursor)}};
}

QCoro::Task<Value> FoundationMainChatTools::ticketMessages(Value arguments) {
  const conversation_tool::TicketMessagesArguments given =
      conversation_tool::TicketMessagesArguments::fromMap(arguments);
  const auto [projectId, ticket] = co_await resolveTicket(given.reference);
  const int limit = given.pageSize;
  const std::optional<std::string>& beforeCreatedAt = given.beforeCreatedAt;
  const std::optional<std::string>& beforeMessageId = given.beforeMessageId;
  RivuProjectConversationMessagePage page;
  // With neither cursor field this is the first page; with both it continues from them; one alone
  // is refused.
  if (!beforeCreatedAt && !beforeMessageId) {
    const Stream<std::vector<RivuProjectConversationMessage>> latest =
        m_setup.conversations->observeLatestMessages(kToolsMainChatConversationId, limit,
                                                     m_setup.organizationId, projectId);
    // Takes the first value of the live stream as a snapshot; later updates are not waited for.
    page.messages = co_await latest.first();
    // The stream gives no sign of older messages, so a full page is taken to mean there are more:
    // with a limit of 20, 20 messages report more and 19 do not. An exact fit can therefore lead
    // to one further, empty page.
    page.hasMore = static_cast<int>(page.messages.size()) == limit;
  } else {
    if (!beforeCreatedAt || !beforeMessageId) {
      throw DisplayFormatError("Both ticket message cursor fields are required together.");
    }
    // The gateway takes the cursor time as an instant, so text that does not parse is refused
    // before the call.
    const std::optional<Instant> createdAt = parseIso8601(*beforeCreatedAt);
    if (!createdAt) throw DisplayFormatError("The ticket message cursor is invalid.");
    page = co_await m_setup.conversations->loadOlderMessages(
        std::string(kToolsMainChatConversationId),
        {.createdAt = *createdAt, .messageId = *beforeMessageId}, limit, m_setup.organizationId,
        projectId);
  }
  Value messages = Value::array();
  for (const RivuProjectConversationMessage& message : page.messages) {
    // The filter runs after paging, so the limit counts project messages and not this ticket's. A
    // page of 20 with 3 for the ticket returns 3, and a page with none returns an empty list.
    if (message.targetTicketId == ticket.ticket.id) messages.push_back(message.toMap());
  }
  Value nextCursor = nullptr;
  // Built from the first message of the unfiltered page. Taken from the filtered list, it would
  // vanish whenever a page held nothing for this ticket, and paging would stop too early. It is
  // null only for an empty page, so "hasMoreProjectMessages" is what tells whether to go on.
  if (!page.messages.empty()) {
    nextCursor = Value{{"before_created_at", page.messages.front().createdAtIso8601},
                       {"before_message_id", page.messages.front().id}};
  }
  co_return Value{{"projectId", projectId},
                  {"ticketId", ticket.ticket.id},
                  {"messages", std::move(messages)},
                  {"hasMoreProjectMessages", page.hasMore},
                  {"nextCursor", std::move(nextCursor)}};
}

// ---- sketches ----

QCoro::Task<Value> FoundationMainChatTools::readSketch() {
  const RivuProjectConversationTurnLease& lease = requireSketchLease();
  // A turn with no target sketch uses the id derived from its own message id, so the same turn
  // gets the same sketch id on each read.
  const std::string sketchId =
      toolNonBlankText(lease.targetSketchId)
          .value_or(RivuSketchConversationIdentity::reservedSketchId(lease.messageId));
  const std::optional<Value> document =
      co_await m_setup.foundation->readOrganizationDatabaseDocument(
          m_setup.organizationId, "projects/" + m_setup.projectId + "/sketches/" + sketchId);
  // The sketch's fields sit under "data" in the document. A missing document, a missing or
  // non-object "data" and an archived sketch all end in the same error below.
  if (document && document->contains("data")) {
    const Value& data = document->at("data");
    // An absent archive time and an explicit null both mean the sketch is not archived.
    if (data.is_object() &&
        (!data.contains("archivedAtIso8601") || data.at("archivedAtIso8601").is_null())) {
      co_return data;
    }
  }
  throw DisplayStateError("The sketch is no longer available.");
}

QCoro::Task<Value> FoundationMainChatTools::updateSketch(Value arguments) {
  // Comes before the lease check, so a call with a bad canvas fails on the canvas even when the
  // turn has no sketch.
  conversation_tool::SketchUpdateArguments::requireCanvas(arguments);
  // A copy on purpose: it is moved into the gateway call, and moving from the setup's lease would
  // leave later calls of the turn without it.
  RivuProjectConversationTurnLease lease = requireSketchLease();
  conversation_tool::SketchUpdateArguments given =
      conversation_tool::SketchUpdateArguments::fromMap(arguments);
  // The expected revision goes along with the canvas, and the answer shows the sketch the gateway
  // returned, not the one the agent sent.
  const RivuSketch saved = co_await m_setup.foundation->updateConversationSketch(
      std::move(given.canvas), std::move(given.expectedRevision), std::move(lease));
  co_return Value{{"saved", true}, {"canvas", saved.toMap()}};
}

QCoro::Task<Value> FoundationMainChatTools::createSketch(Value arguments) {
  // Copied for the same reason as in the update.
  RivuProjectConversationTurnLease lease = requireSketchLease();
  conversation_tool::SketchCreateArguments given =
      conversation_tool::SketchCreateArguments::fromMap(arguments);
  const RivuSketch reserved = co_await m_setup.foundation->reserveConversationSketch(
      std::move(lease), std::move(given.name));
  co_return Value{{"reserved", true}, {"canvas", reserved.toMap()}};
}

// ---- arguments ----

Value FoundationMainChatTools::decodeArguments(const std::optional<Value>& arguments) {
  static constexpr std::string_view kNotAnObject = "Tool arguments must be an object.";
  if (!arguments) throw DisplayFormatError(std::string(kNotAnObject));
  Value decoded = *arguments;
  // Arguments may arrive as an object or as JSON text of one. The text is decoded once: "{}" is
  // accepted, while text holding an array, a number or another string parses but is refused by the
  // object check below.
  if (decoded.is_string()) {
    try {
      decoded = parseJson(decoded.get<std::string>());
    } catch (const Error& e) {
      // Rethrown as a format error with the parser's message, with the original exception passed
      // along as its cause.
      throw DisplayFormatError(e.message(), std::current_exception());
    }
  }
  if (!decoded.is_object()) throw DisplayFormatError(std::string(kNotAnObject));
  return decoded;
}

// ---- tickets ----

QCoro::Task<std::pair<std::string, RivuFoundationTicket>> FoundationMainChatTools::resolveTicket(
    conversation_tool::TicketReference given) {
  // Falls back to the turn's project when the reference names none. The project is returned with
  // the ticket so that callers use the same one in later requests.
  const std::string projectId = given.projectId.value_or(m_setup.projectId);
  const std::string& reference = given.ticket;
  std::optional<RivuFoundationTicket> ticket =
      co_await m_setup.foundation->resolveTicket(reference, m_setup.organizationId, projectId);
  if (!ticket) {
    throw DisplayStateError("No ticket matched " + reference + " in project " + projectId + ".");
  }
  co_return std::pair{projectId, std::move(*ticket)};
}

QCoro::Task<RivuFoundationTicket> FoundationMainChatTools::resolveCurrentTicket(
    std::string reference) {
  // Refused before any lookup, so a sketch turn can't act on a ticket whatever reference it gives.
  if (isSketchTurn()) {
    throw DisplayStateError("Sketch chat cannot control project tickets.");
  }
  const auto [projectId, ticket] = co_await resolveTicket(
      conversation_tool::TicketReference::fromMap(Value{{"ticket", std::move(reference)}}));
  // Reading may cross projects, acting may not. Both the project that was searched and the project
  // and organization written in the ticket itself must be the turn's own.
  if (projectId != m_setup.projectId || ticket.ticket.projectId != m_setup.projectId ||
      ticket.organizationId != m_setup.organizationId) {
    throw DisplayStateError("This conversation can only act on its current project.");
  }
  // Applies to actions only; the read tools resolve tickets without this check and can still show
  // archived ones.
  if (ticket.archivedAtIso8601) {
    throw DisplayStateError("The ticket is archived and cannot be changed.");
  }
  co_return ticket;
}

std::optional<std::string> FoundationMainChatTools::actionSourceId() const {
  // Without the callback both readings are empty and equal, so the superseded check passes.
  if (!m_setup.latestAcceptedActionMessageId) return std::nullopt;
  return m_setup.latestAcceptedActionMessageId();
}

void FoundationMainChatTools::ensureActionSource(const std::optional<std::string>& sourceId) const {
  // Compares the present id with the one noted earlier. Gaining a first id, losing it or changing
  // it all count as new input.
  if (actionSourceId() != sourceId) {
    throw DisplayStateError("New user input superseded this ticket action.");
  }
}

bool FoundationMainChatTools::isSketchTurn() const {
  return m_setup.lease && ConversationToolCatalog::isSketchTurn(*m_setup.lease);
}

const RivuProjectConversationTurnLease& FoundationMainChatTools::requireSketchLease() const {
  const std::optional<RivuProjectConversationTurnLease>& lease = m_setup.lease;
  // A non-blank target sketch is enough in any conversation, and the sketches conversation is
  // enough without a target.
  if (!lease ||
      !(toolNonBlankText(lease->targetSketchId) || lease->conversationId == kToolsSketchesConversationId)) {
    throw DisplayStateError("This turn does not target a sketch.");
  }
  return *lease;
}

// ---- refusals ----

std::string FoundationMainChatTools::rejectedActionDetail(const Value& callMap,
                                                          const std::exception_ptr& refusal) {
  // The label is refined step by step inside the try, so a failure part way leaves the best one
  // known so far and still produces a message.
  std::string label = "Trevix action";
  try {
    const Value call = decodeArguments(callMap);
    const std::optional<std::string> tool = conversation_tool::optionalText(call, "tool");
    const bool discard = tool == conversation_tool::kProposalDiscard;
    const bool control = tool == conversation_tool::kTicketControl;
    // Set before the arguments are decoded: a ticket control call with unreadable arguments is
    // still reported as "Ticket control".
    label = control ? "Ticket control" : "Trevix action";
    // Takes both shapes: a map with "tool" and "arguments", as built by call(), and a bare
    // argument map, which is then its own source for the label.
    const Value arguments = call.contains("tool") && call.contains("arguments")
                                ? decodeArguments(call.at("arguments"))
                                : call;
    label = rejectedActionLabelOf(discard, control, arguments);
  } catch (const std::exception&) {
    // The label reached so far stands.
  }
  // For a ticket control call with the action "pause", the message begins "Ticket pause failed: ".
  const std::string prefix = label + " failed: ";
  std::string reason = text::trim(displayText(refusal));
  const std::size_t budget = kRejectedActionDetailBudget - text::utf16Length(prefix);
  // Measured and cut in UTF-16 units, not bytes. The cut can land just after a space, so the end
  // is trimmed again to keep the period directly behind the last word.
  if (text::utf16Length(reason) > budget)
    reason = text::trimRight(text::utf16Prefix(reason, budget));
  // The period follows even a reason that ends with one.
  return prefix + reason + "." + std::string(kRejectedActionClosing);
}

}  // namespace trevix
