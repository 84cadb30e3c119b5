/*
 * Handles what a host reports or asks for around a conversation message: where its turn goes,
 * whether a later message joined it, what became of its actions and attachments, and which ticket
 * should change. Turn handlers start from the held turn, while ticket control also accepts a
 * leased run as its source, and then only within that run's accepted instructions. Instructions
 * routed to an existing ticket are stored under its current run, and ticket control later reads
 * them back as that run's direction. Handlers that change a message build the whole document,
 * commit it, and only then mirror it into the feed.
 */
#include "backend/embedded/server/functions/conversation_turn_control_functions.h"

#include "backend/api/backend_value_conversion.h"
#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/query.h"
#include "backend/contract/conversation_paths.h"
#include "backend/contract/conversation_turn_control_callables.h"
#include "backend/contract/failure_codes.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/conversation_ingress_entry.h"
#include "backend/embedded/server/functions/conversation_records.h"
#include "backend/embedded/server/functions/conversation_turn_functions.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/host_authentication.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/run_control_functions.h"
#include "backend/embedded/server/functions/run_lease_p.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/functions/ticket_functions.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// Counted in UTF-16 units, the measure used where a heading is cut; the ellipsis added there
// counts towards the limit.
constexpr std::size_t kMaximumTicketTitleLength = 200;
// "discard" takes the id of a proposal, while the other six act on a stored ticket and end in
// applyTicketAction.
constexpr std::array<std::string_view, 7> kTicketActions = {"pause",  "resume",   "queue",  "start",
                                                            "cancel", "complete", "discard"};

// Treats a map that is no object, an absent key and a stored null alike: all give nullptr. The
// pointer looks into `map`, so it must not be used once that map is changed or gone.
const Value* controlMemberOf(const Value& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// The key is given without its suffix: "routedAt" writes the member "routedAtIso8601".
void stampControlTime(Value& data, std::string_view key, Instant now) {
  data[std::string(key) + "Iso8601"] = now.toIso8601();
}

// The stored document with `changes` set over it; stored timestamps stay as they are.
DocumentData withChanges(DocumentData stored, const Value& changes, Instant now) {
  // The merge is one level deep: a changed member replaces the stored one whole. A caller that
  // changes part of a map or list, such as receipts or attachments, must pass the full new value
  // or the rest is lost. The update times are set last, so they win over any in `changes`.
  for (const auto& [key, value] : changes.items()) stored[key] = fromValue(value);
  stored["updatedAt"] = BackendValue(now);
  stored["updatedAtIso8601"] = BackendValue(now.toIso8601());
  return stored;
}

// A ticket of the project by its id, else by its display key ("rivu").
std::optional<std::pair<std::string, DocumentData>> findTicket(ServerContext& context,
                                                               const std::string& organizationId,
                                                               const std::string& projectId,
                                                               const std::string& ticket) {
  // The id is tried first. Text that has the form of an id but names no stored ticket still falls
  // through to the key lookup, so a display key that looks like an id is found too.
  if (isDocumentIdentifier(ticket)) {
    if (const auto stored = context.get(contract::ticketPath(organizationId, projectId, ticket))) {
      return std::pair{ticket, *stored};
    }
  }
  const Query byKey =
      Query(CollectionReference(projectPath(organizationId, projectId) + "/tickets"))
          .where("rivu", FilterOperator::Equal, BackendValue(ticket))
          .limit(1);
  for (const StoredDocument& found : context.query(byKey)) {
    if (!found.data) continue;
    // The ticket's id is the last segment of its path: ".../tickets/abc" gives "abc". Callers
    // build further paths from this id, never from the display key they were given.
    const std::string path = found.path;
    return std::pair{path.substr(path.rfind('/') + 1), *found.data};
  }
  return std::nullopt;
}

// ---- routing ----

// The ticket a direct change names none for: queued at once, so the change is visible work. Its
// id follows from the message and the route's key, so a repeat of the route finds it again; the
// flag says whether it was made now.
std::pair<std::string, bool> createDirectChangeTicket(
    ServerContext& context, const contract::RouteProjectConversationTurn::Request& route,
    const HeldConversationTurn& held) {
  const contract::TurnMessageAddress& address = route.hold.address;
  const std::optional<std::string>& instruction = route.instruction;
  const std::optional<std::string>& title = route.ticketTitle;
  const std::optional<std::string>& description = route.ticketDescription;
  const foundation::TicketScope scope =
      foundation::ticketScope(context, address.organizationId, address.projectId);
  const std::string& conversationId = address.conversationId;
  const std::string& messageId = address.messageId;
  // "change-" and the first 32 hex digits of the hash make an id of 39 characters. The message and
  // the idempotency key are both part of the hashed text, so another message, or another key for
  // the same message, leads to another ticket.
  const std::string ticketId =
      "change-" + sha256Hex(scope.organizationId + "/" + scope.projectId + "/" + conversationId +
                            "/" + messageId + "/" + route.idempotencyKey)
                      .substr(0, 32);
  // A repeat stops here before anything is written. The false flag makes the caller treat the
  // ticket like one that already stood: it is looked up and its current run may be steered.
  if (context.get(contract::ticketPath(scope.organizationId, scope.projectId, ticketId))) {
    return {ticketId, false};
  }

  // The heading is the trimmed title, else the first line of the trimmed instruction. For the
  // instruction "Fix login\nIt fails on retry" without a title, the ticket is called "Fix login"
  // and the full text can still serve as its description.
  const std::string request = instruction ? text::trim(*instruction) : std::string();
  std::string heading = title ? text::trim(*title) : std::string();
  if (heading.empty()) {
    // Without a title the request's first line names the ticket.
    const std::vector<std::string> lines = text::split(request, '\n');
    heading = text::trim(lines.empty() ? request : lines.front());
    // A first line of 250 units is cut to 199, trimmed again so no space stands before the
    // ellipsis, and ends at 200 units at most. Only a heading taken from the instruction is cut
    // here; a given title goes on to requiredTicketTitle at its full length.
    if (text::utf16Length(heading) > kMaximumTicketTitleLength) {
      heading = text::trim(text::utf16Prefix(heading, kMaximumTicketTitleLength - 1)) + "…";
    }
  }
  // Reached when both title and instruction are absent or blank. It throws before the ticket is
  // created, so the refused route leaves no ticket behind.
  if (heading.empty()) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "A direct change needs an instruction or a title.");
  }
  // The ticket counts as created by the message's author. The account holding the turn stands in
  // only when the message names no author, and the accepting account comes from the ticket scope
  // instead.
  const std::string author = storedText(held.message, "createdByAccountId");
  // A description that was given wins even when it is blank; the instruction is used only when the
  // request has none at all.
  Value fields{{"title", foundation::requiredTicketTitle(Value(heading))},
               {"description", foundation::ticketDescription(
                                   Value(description ? text::trim(*description) : request))},
               {"needsPreview", route.previewRequired.value_or(false)},
               {"createdByAccountId", author.empty() ? held.accountId : author},
               {"acceptedByAccountId", scope.accountId},
               {"sourceConversationId", conversationId},
               {"sourceMessageId", messageId}};
  if (route.workTier && !text::isBlank(*route.workTier)) {
    fields["workTier"] = text::trim(*route.workTier);
  }
  if (route.requestedHostCapabilities && !route.requestedHostCapabilities->empty()) {
    fields["requestedHostCapabilities"] = *route.requestedHostCapabilities;
  }
  const Value ticket =
      foundation::createTicket(context, scope, ticketId, std::move(fields), "queued");
  // Written only when the request carries the flag, so an absent one leaves the run as
  // createTicket made it, while an explicit false is stored like a true.
  if (route.mergeWhenReady) {
    // The run's lease reads the flag at each claim and renewal; the request asked for it here.
    // The run was written in this same call: merged into that write, not read back.
    DocumentData flag;
    flag["mergeWhenReady"] = BackendValue(*route.mergeWhenReady);
    context.set(foundation::runPath(scope.organizationId, storedText(ticket, "currentRunId")),
                std::move(flag), SetMode::Merge);
  }
  return {ticketId, true};
}

// A steering route's instruction reaches the ticket's current run: kept under the run's
// steering instructions and named on the run, so the host working on it reads it at its next
// lease renewal. Written with the route, in the same commit. Nothing for a run that ended.
std::optional<std::string> steerCurrentRun(ServerContext& context, const HeldConversationTurn& held,
                                           const std::string& organizationId,
                                           const std::string& projectId,
                                           const std::string& conversationId,
                                           const std::string& messageId,
                                           const std::string& ticketId,
                                           const std::string& instruction,
                                           const std::optional<bool>& mergeWhenReady,
                                           const std::string& at) {
  // Only reads and stages writes, leaving the commit to the caller, so the instruction and the
  // message's route are stored together. An empty optional means no run took the instruction: the
  // ticket or its run is missing, the run has ended, or the instruction is empty.
  const std::optional<DocumentData> ticket =
      context.get(ticketPath(organizationId, projectId, ticketId));
  const std::string runId = ticket ? storedText(toValue(*ticket), "currentRunId") : "";
  if (runId.empty() || instruction.empty()) return std::nullopt;
  const std::string path = foundation::runPath(organizationId, runId);
  const std::optional<DocumentData> stored = context.get(path);
  if (!stored) return std::nullopt;
  Value run = toValue(*stored);
  if (run_lease::isTerminal(storedText(run, "phase"))) return std::nullopt;
  // Each accepted direction is a new revision of the run's source scope.
  const Value* revision = controlMemberOf(run, "sourceScopeRevision");
  // A missing or non-integer revision counts as 0, so the first instruction gets 1 and a run at
  // revision 4 moves to 5. The same number goes into the instruction's record and onto the run,
  // which ties the two together.
  const std::int64_t sequence =
      (revision && revision->is_number_integer() ? revision->get<std::int64_t>() : 0) + 1;
  const std::string provider = text::trim(storedText(held.message, "requestedProvider"));
  Value record{{"organizationId", organizationId},
               {"projectId", projectId},
               {"runId", runId},
               {"ticketId", ticketId},
               {"sequence", sequence},
               {"instruction", instruction},
               {"sourceMessageId", messageId},
               {"sourceConversationId", conversationId},
               {"createdAtIso8601", at}};
  if (!provider.empty()) record["provider"] = provider;
  // The message's id is the document's id, so a message has one instruction record at most under a
  // run. acceptedRunDirection later queries this same collection for what the run's worker may act
  // on.
  context.set(path + "/steeringInstructions/" + messageId, documentDataFromValue(record));
  // The run itself carries only the latest instruction, while the earlier ones stay in the
  // collection.
  run["sourceScopeRevision"] = sequence;
  run["steeringInstructionId"] = messageId;
  run["steeringInstruction"] = instruction;
  // The provider must be removed when this message asks for none, or the one requested with an
  // earlier instruction would appear to belong to this one.
  if (provider.empty()) {
    run.erase("steeringProvider");
  } else {
    run["steeringProvider"] = provider;
  }
  if (mergeWhenReady) run["mergeWhenReady"] = *mergeWhenReady;
  run["updatedAtIso8601"] = at;
  context.set(path, documentDataFromValue(run));
  return runId;
}

// Stores on the message where its turn goes and, for ticket work, creates the ticket or steers its
// run. Ticket, run and message changes are staged first and share one commit, so no half of a
// route is stored alone.
contract::ConversationRecordAnswer routeProjectConversationTurn(
    ServerContext& context, contract::RouteProjectConversationTurn::Request request) {
  const std::string& disposition = request.disposition;
  // A copy rather than a reference, because a direct change without a ticket fills it in below.
  std::optional<std::string> ticketId = request.ticketId;
  const std::optional<std::string>& instruction = request.instruction;
  const std::optional<std::string>& title = request.ticketTitle;
  const std::optional<std::string>& description = request.ticketDescription;
  const std::optional<std::string>& workTier = request.workTier;
  const std::optional<bool>& mergeWhenReady = request.mergeWhenReady;
  const std::optional<bool>& previewRequired = request.previewRequired;
  const std::vector<std::string> capabilities =
      request.requestedHostCapabilities.value_or(std::vector<std::string>{});
  // Comes before any write of this call. Its result supplies the stored message, the account and
  // the host that the rest of the handler relies on.
  const HeldConversationTurn held = requireHeldConversationTurn(context, request.hold);
  const std::string& organizationId = request.hold.address.organizationId;
  const std::string& projectId = request.hold.address.projectId;
  const std::string& conversationId = request.hold.address.conversationId;
  const std::string& messageId = request.hold.address.messageId;
  const Instant now = context.clock().now();

  // An implementation request becomes visible as work on a ticket: the one it names, else the
  // ticket the conversation is about, else a new one.
  std::string routed = disposition;
  bool createdTicket = false;
  bool checked = false;
  // From here on a direct change is ticket steering. With no ticket in the request and "t1" as the
  // message's target, `ticketId` becomes "t1" and `routed` "ticketSteering"; with no target
  // either, a ticket is created from the request.
  if (disposition == "directChange") {
    if (!ticketId) {
      const std::string target = storedText(held.message, "targetTicketId");
      if (!target.empty()) ticketId = target;
    }
    if (!ticketId) {
      std::tie(ticketId, createdTicket) = createDirectChangeTicket(context, request, held);
      // Made now, the ticket is not yet readable in this call.
      checked = true;
    }
    routed = "ticketSteering";
  }
  // Applies to every disposition that names a ticket, not only to steering, so a route never
  // points at a ticket that is missing when it is stored.
  if (ticketId && !checked &&
      !context.get(contract::ticketPath(organizationId, projectId, *ticketId))) {
    throw CallableError(std::string(backend_code::kNotFound),
                        "This ticket is no longer available.");
  }

  // Both dispositions are kept: the one carried out and the one asked for, which differ for a
  // direct change. An absent ticket, instruction or flag is stored as null, while an absent title,
  // description, tier or capability list is left out.
  Value route{{"disposition", routed},
              {"requestedDisposition", disposition},
              {"ticketId", ticketId ? Value(*ticketId) : Value(nullptr)},
              {"instruction", instruction ? Value(text::trim(*instruction)) : Value(nullptr)},
              {"hostId", held.hostId}};
  if (title) route["ticketTitle"] = *title;
  if (description) route["ticketDescription"] = *description;
  if (workTier) route["workTier"] = *workTier;
  if (!capabilities.empty()) route["requestedHostCapabilities"] = Value(capabilities);
  route["mergeWhenReady"] = mergeWhenReady ? Value(*mergeWhenReady) : Value(nullptr);
  route["previewRequired"] = previewRequired ? Value(*previewRequired) : Value(nullptr);
  stampControlTime(route, "routedAt", now);

  std::optional<std::string> steeredRunId;
  // A ticket made in this call is not steered as well: its title and description already come from
  // this request, and the merge flag was already put on its run. Steering it would hand the same
  // text to the run a second time.
  if (routed == "ticketSteering" && ticketId && !createdTicket) {
    steeredRunId = steerCurrentRun(context, held, organizationId, projectId, conversationId,
                                   messageId, *ticketId, route.value("instruction", Value()).is_string()
                                                             ? route.at("instruction").get<std::string>()
                                                             : std::string(),
                                   mergeWhenReady, route.at("routedAtIso8601").get<std::string>());
  }
  const std::string path = messagePath(organizationId, projectId, conversationId, messageId);
  const DocumentData stored =
      withChanges(context.get(path).value_or(DocumentData{}), Value{{"route", route}}, now);
  context.set(path, stored);
  // The feed entry is built from the same `stored` document, and only after the commit. The other
  // way round, a failed commit would leave the feed showing a route that the message does not
  // have.
  context.commit();
  writeFeedEntry(context, stored);

  Value answer{{"disposition", routed},  {"organizationId", organizationId},
               {"projectId", projectId}, {"conversationId", conversationId},
               {"messageId", messageId}, {"routedAtIso8601", route.at("routedAtIso8601")}};
  if (ticketId) answer["ticketId"] = *ticketId;
  answer["createdTicket"] = createdTicket;
  if (routed == "ticketSteering") {
    Value transition{{"organizationId", organizationId},
                     {"projectId", projectId},
                     {"ticketId", *ticketId},
                     {"updatedAtIso8601", route.at("routedAtIso8601")}};
    if (mergeWhenReady) transition["mergeWhenReady"] = *mergeWhenReady;
    // The run and instruction ids are given only when a live run took the instruction. Without
    // them the answer still names the ticket, but promises no delivery to a worker.
    if (steeredRunId) {
      transition["runId"] = *steeredRunId;
      transition["instructionId"] = messageId;
    }
    answer["ticketTransition"] = std::move(transition);
  }
  return {std::move(answer)};
}

// ---- steering ----

contract::ConversationRecordAnswer steerProjectConversationTurn(
    ServerContext& context, contract::SteerProjectConversationTurn::Request request) {
  // Records on a second message how the attempt to feed it into the running turn ended.
  // `messageId` is the running turn's message and `steeringId` the one sent later; the changes
  // below go to the latter.
  const std::string& outcome = request.outcome;
  const std::string& steeringId = request.steeringMessageId;
  const std::optional<std::string>& detail = request.outcomeDetail;
  const std::optional<std::int64_t>& controlSequence = request.controlSequence;
  const std::optional<std::int64_t>& afterAssistant = request.afterAssistantSequence;
  const std::optional<std::int64_t>& expectedGeneration = request.expectedConversationGeneration;
  const HeldConversationTurn held = requireHeldConversationTurn(context, request.hold);
  const std::string& organizationId = request.hold.address.organizationId;
  const std::string& projectId = request.hold.address.projectId;
  const std::string& conversationId = request.hold.address.conversationId;
  const std::string& messageId = request.hold.address.messageId;

  // Built from the held turn's own conversation, so a steering message from another conversation
  // is not found.
  const std::string path = messagePath(organizationId, projectId, conversationId, steeringId);
  const std::optional<DocumentData> found = context.get(path);
  if (!found)
    throw CallableError(std::string(backend_code::kNotFound),
                        "The steering message is no longer available.");
  Value steering = toValue(*found);
  // No target, a null and a non-text value all become the empty string, so two messages that
  // target no ticket count as having the same target.
  const auto targetOf = [](const Value& message) {
    const Value* target = controlMemberOf(message, "targetTicketId");
    return target && target->is_string() ? target->get<std::string>() : std::string();
  };
  // A message joins the turn only if a user wrote it, from the account that holds the turn, and
  // about the same ticket. Without the last check, an instruction for one ticket could reach work
  // on another.
  if (storedText(steering, "author") != "user" ||
      storedText(steering, "createdByAccountId") != held.accountId ||
      targetOf(steering) != targetOf(held.message)) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "This message does not belong to the running turn.");
  }
  // Clearing is judged by generation: a message expected at 2 is refused once the conversation
  // stands at 3, while 3 against 3 passes. When either number is unknown the check is skipped.
  const Value* generation = controlMemberOf(held.conversation, "conversationGeneration");
  if (expectedGeneration && generation && generation->is_number_integer() &&
      *expectedGeneration < generation->get<std::int64_t>()) {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This message was sent before the thread was cleared.");
  }
  const Instant now = context.clock().now();
  const std::string state = storedText(steering, "dispatchState");
  const Value previous = steering.value("steering", Value(nullptr));
  // A repeat is the same outcome reported again for the same running turn. Another outcome, or
  // another turn, counts as a new report and gets a new record time.
  const bool repeat = previous.is_object() && storedText(previous, "turnMessageId") == messageId &&
                      storedText(previous, "outcome") == outcome;
  // The first acceptance moves the message from "queued" to "steered", so the same report sent
  // again would fail the state check. The repeat flag lets it through, and its answer says
  // `idempotent`.
  if (outcome == "accepted" && !repeat && state != "queued") {
    throw CallableError(std::string(backend_code::kFailedPrecondition),
                        "This message is no longer waiting for an answer.");
  }
  Value record{{"turnMessageId", messageId}, {"outcome", outcome}, {"hostId", held.hostId}};
  if (detail) record["outcomeDetail"] = *detail;
  if (controlSequence) record["controlSequence"] = *controlSequence;
  if (afterAssistant) record["afterAssistantSequence"] = *afterAssistant;
  // A repeat keeps the time of the first report, so sending it again does not make the steering
  // look newer.
  if (repeat && previous.contains("recordedAtIso8601")) {
    record["recordedAtIso8601"] = previous.at("recordedAtIso8601");
  } else {
    stampControlTime(record, "recordedAt", now);
  }
  Value changes{{"steering", record}};
  // Other outcomes only add the record and leave the dispatch state alone, so a message that was
  // queued stays queued and can still get its own turn.
  if (outcome == "accepted") {
    // The message now travels with the running turn: it is answered there, not claimed again.
    changes["dispatchState"] = "steered";
    changes["steeredIntoMessageId"] = messageId;
  }
  const DocumentData stored = withChanges(*found, changes, now);
  context.set(path, stored);
  context.commit();
  writeFeedEntry(context, stored);
  // Done after the commit: if the commit fails, the ingress entry still stands next to a message
  // that is still queued.
  if (outcome == "accepted") {
    context.realtimeSet(contract::conversationIngressEntryPath(held.accountId, steeringId),
                        BackendValue());
  }
  return {Value{{"steeringMessageId", steeringId},
                {"outcome", outcome},
                {"dispatchState", outcome == "accepted" ? std::string("steered") : state},
                {"idempotent", repeat}}};
}

// ---- ticket control ----

// Carries out `action` on a live ticket through the ticket and run control families, as the
// member whose Mac asked: a run's pause, resume and cancel go to the current run; queue and start
// resume a paused run, else queue a new one; complete closes the ticket.
Value applyTicketAction(ServerContext& context, const std::string& organizationId,
                        const std::string& projectId, const std::string& ticketId,
                        const Value& ticket, const std::string& action) {
  // Handled first because completing needs no run, while the choices below depend on the current
  // run and its phase.
  if (action == "complete") {
    return foundation::completeTicket(context, organizationId, projectId, ticketId);
  }
  // The phase stays empty when the ticket has no run or the run's document is gone. For "queue"
  // and "start" that counts as not paused, so a new run is queued.
  const std::string runId = storedText(ticket, "currentRunId");
  std::string phase;
  if (!runId.empty()) {
    if (const auto run = context.get(foundation::runPath(organizationId, runId))) {
      phase = storedText(toValue(*run), "phase");
    }
  }
  const bool restart = action == "queue" || action == "start";
  // For a run in any phase but "paused", "start" queues the ticket with `startImmediately` true
  // and "queue" with false. On a paused run both turn into "resume" further down.
  if (restart && phase != "paused") {
    contract::QueueTicket::Request queued{.organizationId = organizationId,
                                          .projectId = projectId,
                                          .ticketId = ticketId,
                                          .startImmediately = action == "start"};
    return foundation::queueTicket(context, std::move(queued)).map;
  }
  // Only "pause", "resume" and "cancel" can arrive here without a run: a queue or start that gets
  // this far has read the phase "paused" from one.
  if (runId.empty()) {
    foundation::refuse(std::string(backend_code::kFailedPrecondition),
                       "The ticket has no run to " + action + ".", "no-ticket-run");
  }
  contract::ControlTicketRun::Request control{
      .scope = {.organizationId = organizationId,
                .projectId = projectId,
                .ticketId = ticketId,
                .runId = runId},
      .action = restart ? std::string("resume") : action};
  return foundation::controlTicketRun(context, std::move(control)).transition;
}

// The texts a run's worker was given as accepted direction: its ticket's request (description and
// request excerpt) and every instruction accepted for the run, white space folded.
std::vector<std::string> acceptedRunDirection(ServerContext& context,
                                              const std::string& organizationId,
                                              const std::string& projectId,
                                              const std::string& runId, const Value& run) {
  // Trims the text and makes each inner stretch of blanks, tabs and line breaks one space, so "Fix
  // the\n login" becomes "Fix the login". A quote can then match even where the stored text was
  // wrapped differently. Letter case is kept.
  const auto folded = [](std::string_view text) {
    std::string out;
    bool gap = false;
    for (const char c : text::trim(text)) {
      const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
      if (space) {
        gap = true;
        continue;
      }
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += c;
    }
    return out;
  };
  std::vector<std::string> texts;
  if (const auto ticket =
          context.get(ticketPath(organizationId, projectId, storedText(run, "ticketId")))) {
    const Value stored = toValue(*ticket);
    // The ticket's title is not among the texts, so a quote found only in the title does not count
    // as accepted direction.
    for (const char* key : {"description", "requestExcerpt"}) {
      texts.push_back(folded(storedText(stored, key)));
    }
  }
  const Query instructions(CollectionReference(
      foundation::runPath(organizationId, runId) + "/steeringInstructions"));
  for (const StoredDocument& instruction : context.query(instructions)) {
    if (instruction.data) texts.push_back(folded(storedText(toValue(*instruction.data), "instruction")));
  }
  std::erase_if(texts, [](const std::string& text) { return text.empty(); });
  return texts;
}

// A run's worker acts only on what its accepted direction says: the quoted directive must stand
// in it, and a ticket other than the run's own must be named there (by its code or id).
void requireRunDirection(ServerContext& context, const std::string& organizationId,
                         const std::string& projectId, const std::string& runId, const Value& run,
                         const std::string& quote,
                         const std::optional<std::pair<std::string, Value>>& target) {
  const std::vector<std::string> accepted =
      acceptedRunDirection(context, organizationId, projectId, runId, run);
  // Matches an exact part of a single text, case included, and never across two texts. Empty words
  // never count as stated; otherwise an empty quote, or a ticket without a display key, would
  // match everything.
  const auto stated = [&accepted](const std::string& words) {
    return !words.empty() && std::any_of(accepted.begin(), accepted.end(), [&](const auto& text) {
      return text.find(words) != std::string::npos;
    });
  };
  std::string folded;
  // Repeated spaces in the quote are reduced to one, as in the folded texts: "stop  the run" is
  // looked up as "stop the run".
  for (const std::string& word : text::split(text::trim(quote), ' ', text::EmptyParts::drop)) {
    folded += (folded.empty() ? "" : " ") + word;
  }
  if (!stated(folded)) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "The quoted directive is not among this run's accepted instructions.");
  }
  // The run's own ticket needs no mention beyond the quote. Another ticket passes if either its id
  // or its display key stands in an accepted text. Without a target only the quote is checked.
  if (target && target->first != storedText(run, "ticketId") && !stated(target->first) &&
      !stated(storedText(target->second, "rivu"))) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "Source work may change only its own ticket unless its accepted "
                        "instructions name the other one.");
  }
}

// Changes a ticket, or dismisses a proposal, for one of two sources: a run's worker under its
// lease, or a host holding a conversation turn. The right to ask is settled first, then the action
// is carried out and committed once.
contract::ConversationRecordAnswer controlProjectConversationTicket(
    ServerContext& context, contract::ControlProjectConversationTicket::Request request) {
  const std::string& ticket = request.ticket;
  const std::string& action = request.action;
  if (std::find(kTicketActions.begin(), kTicketActions.end(), action) == kTicketActions.end()) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "This ticket action is invalid.");
  }
  const std::string& organizationId = request.organizationId();
  const std::string& projectId = request.projectId();

  // A request without a run must carry a turn, since the other branch dereferences it. Only the
  // run branch compares the request with accepted instructions; a turn is asked for nothing beyond
  // its hold.
  if (request.run) {
    const contract::ControlProjectConversationTicket::RunSource& source = *request.run;
    run_lease::HeldLease held =
        run_lease::leaseCaller(context, contract::RunLeaseHold{.organizationId = source.organizationId,
                                                               .runId = source.sourceRunId,
                                                               .launch = source.launch,
                                                               .leaseToken = source.leaseToken,
                                                               .fence = source.fence});
    run_lease::requireCurrentLease(context, held);
    // The lease names a run and its organization but no project, so the project has to be compared
    // separately. Otherwise a run could act on tickets of another project in the same
    // organization.
    if (storedText(held.run, "projectId") != projectId) {
      throw CallableError(std::string(backend_code::kPermissionDenied),
                          "The run belongs to another project.");
    }
    std::optional<std::pair<std::string, Value>> target;
    // For a discard `ticket` is a proposal's id, so there is no ticket to look up. One that is not
    // found leaves the target empty here and is refused further down as no longer available.
    if (action != "discard") {
      if (const auto found = findTicket(context, organizationId, projectId, ticket)) {
        target.emplace(found->first, toValue(found->second));
      }
    }
    requireRunDirection(context, organizationId, projectId, held.runId, held.run,
                        request.directiveQuote, target);
  } else {
    requireHeldConversationTurn(context, *request.turn);
  }
  const Instant now = context.clock().now();
  Value answer{{"action", action}, {"controlState", "applied"}};
  stampControlTime(answer, "appliedAt", now);

  if (action == "discard") {
    // The ticket of a discard is a pending proposal.
    if (!isDocumentIdentifier(ticket)) {
      throw CallableError(std::string(backend_code::kInvalidArgument),
                          "\"ticket\" is missing or invalid.");
    }
    const Value draft{
        {"organizationId", organizationId}, {"projectId", projectId}, {"draftId", ticket}};
    const Value outcome = foundation::discardTicketDraft(context, draft);
    // Any status but "dismissed" means the proposal was not discarded. The refusal comes before
    // the commit, so the call does not report a dismissal that did not happen.
    if (storedText(outcome, "status") != "dismissed") {
      foundation::refuse(std::string(backend_code::kFailedPrecondition),
                         "This proposal was already accepted as a ticket.", "ticket-draft-closed");
    }
    answer["proposalId"] = ticket;
    answer["state"] = "dismissed";
    answer["result"] = outcome;
    context.commit();
    return {std::move(answer)};
  }

  // A turn source has not looked the ticket up yet, and a run source used it only for the
  // direction check, so both find it here by id or display key.
  const std::optional<std::pair<std::string, DocumentData>> found =
      findTicket(context, organizationId, projectId, ticket);
  if (!found)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This ticket is no longer available.");
  const std::string& ticketId = found->first;
  const Value stored = toValue(found->second);
  // Checked before every ticket action, completing included, so an archived ticket gets neither a
  // new run nor a new state.
  if (!storedText(stored, "archivedAtIso8601").empty()) {
    foundation::refuse(std::string(backend_code::kFailedPrecondition),
                       "The ticket is archived and cannot be changed.", "ticket-archived");
  }
  const Value outcome =
      applyTicketAction(context, organizationId, projectId, ticketId, stored, action);
  // The outcome comes from one of three calls: completing, queueing or run control. "ticketState"
  // is preferred and "state" is the fallback; with neither, the answer's state is empty.
  std::string state = storedText(outcome, "ticketState");
  if (state.empty()) state = storedText(outcome, "state");
  answer["ticketId"] = ticketId;
  answer["rivu"] = storedText(stored, "rivu");
  answer["state"] = state;
  answer["result"] = outcome;
  context.commit();
  return {std::move(answer)};
}

// ---- action outcomes ----

contract::ConversationRecordAnswer recordProjectConversationActionOutcome(
    ServerContext& context, contract::RecordProjectConversationActionOutcome::Request request) {
  // Keeps one receipt per action in a map on the held turn's message, keyed by action id. The
  // first report is stored and later ones for the same action change nothing.
  const std::string actionId = request.actionId.value_or("");
  const std::string& outcome = request.outcome;
  const std::optional<std::string>& detail = request.detail;
  const HeldConversationTurn held = requireHeldConversationTurn(context, request.hold);
  const contract::TurnMessageAddress& address = request.hold.address;
  const std::string path = messagePath(address.organizationId, address.projectId,
                                       address.conversationId, address.messageId);
  // Starts from the receipts already on the message, because withChanges replaces the whole map; a
  // map with only the new receipt would drop the earlier ones.
  Value receipts = held.message.value("actionReceipts", Value::object());
  if (!receipts.is_object()) receipts = Value::object();
  // A repeated report of the same action keeps the first receipt.
  if (receipts.contains(actionId)) {
    // Returns before any write. The outcome in the answer is the one just reported, not the one in
    // the stored receipt.
    return {Value{{"actionId", actionId}, {"outcome", outcome}, {"idempotent", true}}};
  }
  const Instant now = context.clock().now();
  Value receipt{{"outcome", outcome},
                {"detail", detail ? Value(*detail) : Value(nullptr)},
                {"hostId", held.hostId}};
  stampControlTime(receipt, "recordedAt", now);
  receipts[actionId] = receipt;
  const DocumentData stored = withChanges(context.get(path).value_or(DocumentData{}),
                                          Value{{"actionReceipts", receipts}}, now);
  context.set(path, stored);
  context.commit();
  writeFeedEntry(context, stored);
  return {Value{{"actionId", actionId}, {"outcome", outcome}, {"idempotent", false}}};
}

// ---- attachment receipts ----

contract::AcknowledgeProjectConversationAttachments::Answer
acknowledgeProjectConversationAttachments(
    ServerContext& context, contract::AcknowledgeProjectConversationAttachments::Request request) {
  // Needs no held turn: a registered host of the message's sender, who is an active member of the
  // organization, may confirm what it received.
  const AuthenticatedHost host = requireRegisteredHost(context, request.launch);
  const std::string& organizationId = request.address.organizationId;
  const std::string& projectId = request.address.projectId;
  const std::string& conversationId = request.address.conversationId;
  const std::string& messageId = request.address.messageId;
  requireActiveMember(context, organizationId);

  const std::string path = messagePath(organizationId, projectId, conversationId, messageId);
  const std::optional<DocumentData> found = context.get(path);
  if (!found)
    throw CallableError(std::string(backend_code::kNotFound),
                        "This message is no longer available.");
  const Value message = toValue(*found);
  if (storedText(message, "createdByAccountId") != host.accountId) {
    throw CallableError(std::string(backend_code::kPermissionDenied),
                        "Only a Mac of the message's sender receives its attachments.");
  }
  Value attachments = message.value("attachments", Value::array());
  // A list may also be stored as an object with its positions as keys: {"0": a, "1": b} becomes
  // [a, b]. Reading by number keeps the order, which the keys' text order would not, as "10" sorts
  // before "2". A missing position yields null.
  if (attachments.is_object()) {
    Value list = Value::array();
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      list.push_back(attachments.value(std::to_string(i), Value(nullptr)));
    }
    attachments = std::move(list);
  }
  if (!attachments.is_array()) attachments = Value::array();
  const Instant now = context.clock().now();
  bool changed = false;
  // Receipts change only the local list. One unknown or mismatched attachment throws and ends the
  // call before the commit, so either all receipts of a request are stored or none.
  for (const auto& receipt : request.receipts) {
    const std::string& id = receipt.id;
    const std::string checksum = text::toLower(receipt.checksumSha256);
    const std::optional<std::int64_t>& byteCount = receipt.byteCount;
    auto it = std::find_if(attachments.begin(), attachments.end(),
                           [&id](const Value& stored) { return storedText(stored, "id") == id; });
    if (it == attachments.end()) {
      throw CallableError(std::string(backend_code::kNotFound),
                          "The message has no attachment \"" + id + "\".");
    }
    Value& attachment = *it;
    const std::string retention = storedText(attachment, "retention");
    // An attachment without a retention counts as short-lived input; only one that names another
    // kind is refused.
    if (!retention.empty() && retention != "ephemeralInput") {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
                          "Only short-lived input attachments are received.");
    }
    const std::string storedChecksum = text::toLower(storedText(attachment, "checksumSha256"));
    const Value* storedBytes = controlMemberOf(attachment, "byteCount");
    // Each value is compared only where there is something to compare. A missing stored checksum
    // is not a mismatch and is filled in below, and sizes count only when both sides give one.
    // Checksums are lower-cased on both sides, so "AB12" equals "ab12".
    if ((!storedChecksum.empty() && storedChecksum != checksum) ||
        (byteCount && storedBytes && storedBytes->is_number_integer() &&
         storedBytes->get<std::int64_t>() != *byteCount)) {
      throw CallableError(std::string(backend_code::kFailedPrecondition),
                          "The received attachment \"" + id + "\" does not match what was sent.");
    }
    // The same session confirming again is skipped, which keeps the first acknowledgement time and
    // avoids a needless write. A new session of the same host is not skipped: it takes over as
    // owner, with a new time.
    if (storedText(attachment, "ownerHostSessionId") == host.sessionId &&
        storedText(attachment, "availability") == "readyOnHost") {
      continue;
    }
    attachment["checksumSha256"] = checksum;
    attachment["availability"] = "readyOnHost";
    attachment["ownerHostId"] = host.hostId;
    attachment["ownerHostSessionId"] = host.sessionId;
    attachment["hostAcknowledgedAtIso8601"] = now.toIso8601();
    changed = true;
  }
  // With nothing new there is no write, no commit and no feed update, but the answer still lists
  // the attachments as they stand.
  if (changed) {
    const DocumentData stored = withChanges(*found, Value{{"attachments", attachments}}, now);
    context.set(path, stored);
    context.commit();
    writeFeedEntry(context, stored);
  }
  return {.messageId = messageId,
          .attachments = std::vector<Value>(attachments.begin(), attachments.end())};
}

}  // namespace

// The handlers have internal linkage, so other source files reach them only through this
// registration. Steering and outcome reports recognize repeats themselves and answer `idempotent`,
// while routing and ticket control are registered with that option instead.
FunctionModule conversationTurnControlFunctions() {
  return [](FunctionRegistry& registry) {
    registry.addCallable<contract::RouteProjectConversationTurn>(
        &routeProjectConversationTurn, CallableOptions{.idempotent = true});
    registry.addCallable<contract::SteerProjectConversationTurn>(&steerProjectConversationTurn);
    registry.addCallable<contract::ControlProjectConversationTicket>(
        &controlProjectConversationTicket, CallableOptions{.idempotent = true});
    registry.addCallable<contract::RecordProjectConversationActionOutcome>(
        &recordProjectConversationActionOutcome);
    registry.addCallable<contract::AcknowledgeProjectConversationAttachments>(
        &acknowledgeProjectConversationAttachments, CallableOptions{.signedIn = true});
  };
}

}  // namespace trevix
