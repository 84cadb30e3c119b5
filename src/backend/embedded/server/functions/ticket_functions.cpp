/*
 * Moves tickets through their life: a draft becomes a ticket, and a ticket is queued as a run,
 * reordered, edited, completed or archived. A typical handler builds the scope, which checks the
 * caller and the project, loads the ticket, changes its map in memory, stores it and passes the
 * same map to the board projection. A ticket and its run point at each other through
 * "currentRunId" and "ticketId", so a change to one often needs the other written in the same
 * call. A paged repair rebuilds the board from the stored tickets, and a write trigger mirrors
 * drafts into the chat.
 */
#include "backend/embedded/server/functions/ticket_functions.h"

#include "backend/api/callable_error.h"
#include "backend/api/document_reference.h"
#include "backend/api/field_path.h"
#include "backend/api/query.h"
#include "backend/contract/backend_paths.h"
#include "backend/contract/failure_codes.h"
#include "backend/contract/ticket_callables.h"
#include "backend/embedded/server/access_rules.h"
#include "backend/embedded/server/embedded_document_server.h"
#include "backend/embedded/server/embedded_functions_server.h"
#include "backend/embedded/server/functions/conversation_records.h"
#include "backend/embedded/server/functions/board_projection.h"
#include "backend/embedded/server/functions/foundation_documents.h"
#include "backend/embedded/server/functions/organization_access.h"
#include "backend/embedded/server/functions/stored_fields.h"
#include "backend/embedded/server/functions/stored_paths.h"
#include "backend/embedded/server/server_context.h"
#include "base/clock.h"
#include "base/text.h"

#include <string_view>
#include <utility>

namespace trevix {

namespace {

using namespace foundation;

// Stored in the repair's cursor and compared when it comes back: a cursor with another stage is
// ignored and the repair starts from the first page.
constexpr const char* kRepairStage = "cards";
// Serves both as the query's limit and as the end test, since a page shorter than this is the last
// one.
constexpr int kRepairPageSize = 25;

// The names in braces become the captures that publishDraftProposal looks up, so both places must
// use the same names.
const std::string kTicketDraftPattern = storedPath(
    {"organizations", "{organizationId}", "projects", "{projectId}", "ticketDrafts", "{draftId}"});

std::string ticketNowText(ServerContext& context) {
  return context.clock().now().toIso8601();
}

// Sets `key` to the text, or leaves it out when there is none.
void setOptional(Value& map, const char* key, const std::optional<std::string>& value) {
  // Erasing matters when an existing ticket is edited: without it, a choice the caller left out
  // would keep its old value.
  if (value) {
    map[key] = *value;
  } else {
    map.erase(key);
  }
}

// Loads a ticket that may still be changed. archiveTicket does not use it, because archiving again
// has to be answered, not refused.
Value liveTicket(ServerContext& context, const TicketScope& scope, const std::string& ticketId) {
  Value ticket =
      requiredDocument(context, ticketPath(scope.organizationId, scope.projectId, ticketId),
                       "The ticket does not exist.");
  if (!storedText(ticket, "archivedAtIso8601").empty()) {
    refuse("failed-precondition", "The ticket is archived.", "ticket-archived");
  }
  return ticket;
}

// A new run of the ticket, waiting for a host; the ticket moves to queued.
Value startRun(ServerContext& context, const TicketScope& scope, Value& ticket,
               bool startImmediately) {
  const std::string time = ticketNowText(context);
  // Counts on from the ticket's last attempt, a missing one being 0. A ticket "t1" with
  // "runAttempt" 2 gets the run "t1-run-3", so a new attempt never overwrites the document of an
  // earlier one.
  const std::int64_t attempt = ticket.value("runAttempt", std::int64_t{0}) + 1;
  const std::string ticketId = storedText(ticket, "id");
  Value run{{"id", ticketId + "-run-" + std::to_string(attempt)},
            {"organizationId", scope.organizationId},
            {"projectId", scope.projectId},
            {"ticketId", ticketId},
            {"state", "queued"},
            {"phase", "waitingForHost"},
            {"attempt", attempt},
            {"requestedByAccountId", scope.accountId},
            {"priority", ticket.value("priority", std::int64_t{0})},
            {"createdAtIso8601", time},
            {"updatedAtIso8601", time}};
  // The run takes its own copy of these choices as they stand when it is queued. Values that are
  // missing or not texts are left out.
  for (const char* key : {"agentBackend", "workTier", "reasoningLevel"}) {
    if (ticket.contains(key) && ticket.at(key).is_string()) run[key] = ticket.at(key);
  }
  if (ticket.contains("requestedHostCapabilities")) {
    run["requiredHostCapabilities"] = ticket.at("requestedHostCapabilities");
  }
  // An immediate start changes neither the state nor the phase: the run still waits for a host and
  // only carries the time of the request.
  if (startImmediately) run["startRequestedAtIso8601"] = time;
  // Only the run is stored here. The ticket is changed in the caller's map, so the caller must
  // write it afterwards, or the run would belong to a ticket that does not name it.
  ticket["state"] = "queued";
  ticket["currentRunId"] = run.at("id");
  ticket["runAttempt"] = attempt;
  ticket["queuedAtIso8601"] = time;
  ticket["updatedAtIso8601"] = time;
  context.set(runPath(scope.organizationId, storedText(run, "id")), documentOf(run));
  return run;
}

void writeScopedTicket(ServerContext& context, const TicketScope& scope, const Value& ticket) {
  context.set(ticketPath(scope.organizationId, scope.projectId, storedText(ticket, "id")),
              documentOf(ticket));
}

// The counter belongs to an organization and a prefix, so projects sharing a prefix also share one
// sequence. A missing counter gives 1, and a stored "lastNumber" of 41 gives 42. The new value is
// stored before the number is returned.
std::int64_t nextTicketNumber(ServerContext& context, const TicketScope& scope,
                              const std::string& prefix) {
  const std::string path = ticketNumberPath(scope.organizationId, prefix);
  const std::optional<DocumentData> counter = context.get(path);
  std::int64_t last = 0;
  if (counter) last = storedMap(*counter).value("lastNumber", std::int64_t{0});
  context.set(path, DocumentData{{"prefix", prefix}, {"lastNumber", last + 1}});
  return last + 1;
}

// Serves both a fresh acceptance and a repeated one. On a repeat, the state and run are those the
// ticket has now, which may have moved on since it was accepted.
Value acceptanceOf(const TicketScope& scope, const Value& ticket) {
  Value answer{{"organizationId", scope.organizationId},
               {"projectId", scope.projectId},
               {"ticketId", ticket.at("id")},
               {"number", ticket.value("number", std::int64_t{0})},
               {"state", ticket.value("state", std::string("planned"))},
               {"acceptedAtIso8601", storedText(ticket, "acceptedAtIso8601")}};
  if (ticket.contains("currentRunId")) answer["runId"] = ticket.at("currentRunId");
  return answer;
}

}  // namespace

namespace foundation {

// Membership is checked before the project is read, so an outsider is refused without learning
// whether the project exists. Handlers take their ids from the returned scope, which makes this
// their first step.
TicketScope ticketScope(ServerContext& context, const std::string& organizationId,
                        const std::string& projectId) {
  TicketScope scope;
  scope.organizationId = organizationId;
  scope.accountId = requireActiveMember(context, scope.organizationId);
  scope.projectId = projectId;
  scope.project = requiredOpenProject(context, scope.organizationId, scope.projectId);
  return scope;
}

Value createTicket(ServerContext& context, const TicketScope& scope, const std::string& ticketId,
                   Value fields, std::string_view initialState) {
  const std::string prefix = storedText(scope.project, "ticketPrefix").empty()
                                 ? "RIVU"
                                 : storedText(scope.project, "ticketPrefix");
  const std::int64_t number = nextTicketNumber(context, scope, prefix);
  const std::string time = ticketNowText(context);
  // These are defaults for the fields laid over them below. The rank starts as the number, so
  // ticket 12 begins at 12.0, after the lower-numbered ones that were never moved.
  Value ticket{{"id", ticketId},
               {"organizationId", scope.organizationId},
               {"projectId", scope.projectId},
               {"number", number},
               {"rivu", prefix + "-" + std::to_string(number)},
               {"state", "planned"},
               {"priority", std::int64_t{0}},
               {"subjectiveDecisionCount", 0},
               {"needsPreview", false},
               {"rank", static_cast<double>(number)},
               {"position", number},
               {"createdAtIso8601", time},
               {"updatedAtIso8601", time},
               {"acceptedAtIso8601", time},
               {"runAttempt", 0}};
  // A caller's field replaces a default of the same name, even the id or the number, so callers
  // should pass only keys they mean to set.
  for (const auto& [key, value] : fields.items()) ticket[key] = value;
  BoardProjection board(context, scope.organizationId, scope.projectId);
  // Any state but "planned" starts a run, and "active" merely adds the request to start at once;
  // the ticket itself becomes "queued" either way. This comes before the ticket is written because
  // startRun fills in its state, run id and attempt.
  if (initialState != "planned") {
    const Value run = startRun(context, scope, ticket, initialState == "active");
    board.setHostWork(ticket, run);
  }
  writeScopedTicket(context, scope, ticket);
  board.place(ticket);
  recordProjectActivity(context, scope.organizationId, scope.projectId, ticket);
  return ticket;
}

}  // namespace foundation

namespace {

contract::AcceptTicketDraft::Answer acceptTicketDraft(
    ServerContext& context, contract::AcceptTicketDraft::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& draftId = request.draftId;
  const std::string& initialState = request.initialState;
  // createTicket would take an unknown text as a wish for a run, so the three accepted values are
  // enforced here.
  if (initialState != "planned" && initialState != "queued" && initialState != "active") {
    throw CallableError("invalid-argument",
                        "A draft may be accepted into planned, queued, or active.");
  }
  const Value& edits = request.edits;
  // Null edits mean that the draft is accepted as it stands.
  if (!edits.is_object() && !edits.is_null()) {
    throw CallableError("invalid-argument", "The draft edits must be a map.");
  }
  Value draft =
      requiredDocument(context, ticketDraftPath(scope.organizationId, scope.projectId, draftId),
                       "The ticket draft no longer exists.");
  // A draft saved without a state counts as open.
  const std::string state = storedText(draft, "state").empty() ? "draft" : storedText(draft, "state");
  // The ticket takes the draft's id: a draft is accepted once.
  const std::string ticketPathOfDraft = ticketPath(scope.organizationId, scope.projectId, draftId);
  // Looked up before the draft's state is judged: after a first acceptance the draft reads
  // "accepted", and a repeat would otherwise be refused below instead of getting its ticket back.
  if (const std::optional<DocumentData> accepted = context.get(ticketPathOfDraft)) {
    return {acceptanceOf(scope, storedMap(*accepted))};
  }
  if (state != "draft") {
    refuse("failed-precondition", "This proposal was already accepted or dismissed.",
           "ticket-draft-closed");
  }
  // A key present in the edits wins even when its value is null; only an absent key falls back to
  // the draft.
  const auto edited = [&](const char* key) {
    return edits.is_object() && edits.contains(key) ? edits.at(key) : draft.value(key, Value());
  };
  // The priority comes from the draft alone, while the title, the description and the preview flag
  // can be changed by the edits.
  Value fields{
      {"title", requiredTicketTitle(edited("title"))},
      {"description", ticketDescription(edited("description"))},
      {"priority", draft.value("priority", std::int64_t{0})},
      {"needsPreview", optionalFlag(edits, "needsPreview", draft.value("needsPreview", false))},
      {"draftId", draftId},
      {"createdByAccountId", storedText(draft, "createdByAccountId")},
      {"acceptedByAccountId", scope.accountId}};
  // optionalText reads a field out of a map, so each edited value is wrapped in a map of one key
  // before it is checked.
  for (const char* key : {"workTier", "agentBackend", "reasoningLevel"}) {
    setOptional(fields, key, optionalText(Value{{key, edited(key)}}, key));
  }
  // Carried over from the draft unchecked and unchanged; edits under these names have no effect.
  for (const char* key : {"mergePolicy", "requestedHostCapabilities", "requestImages",
                          "requestExcerpt", "requestExcerptAuthor", "sourceConversationId"}) {
    if (draft.contains(key) && !draft.at(key).is_null()) fields[key] = draft.at(key);
  }
  const Value ticket = createTicket(context, scope, draftId, std::move(fields), initialState);
  // The draft takes over the ticket's creation time, so both documents show the same moment of
  // acceptance.
  const std::string time = storedText(ticket, "createdAtIso8601");
  // What was accepted, how and under which request stays on the draft, so that a client whose
  // answer was lost can tell its own acceptance from another's.
  for (const char* key : {"title", "description", "workTier", "agentBackend"}) {
    if (edits.is_object() && edits.contains(key)) draft[key] = edits.at(key);
  }
  // Records the chosen state as a way of approving: "planned" becomes "plan", "queued" becomes
  // "queue" and "active" becomes "start".
  draft["approvalMode"] = initialState == "planned"  ? "plan"
                          : initialState == "queued" ? "queue"
                                                     : "start";
  if (!request.idempotencyKey.empty()) draft["acceptanceRequestId"] = request.idempotencyKey;
  draft["state"] = "accepted";
  draft["acceptedTicketId"] = draftId;
  draft["acceptedByAccountId"] = scope.accountId;
  draft["updatedByAccountId"] = scope.accountId;
  draft["acceptedAtIso8601"] = time;
  draft["updatedAtIso8601"] = time;
  context.set(ticketDraftPath(scope.organizationId, scope.projectId, draftId), documentOf(draft));
  return {acceptanceOf(scope, ticket)};
}

}  // namespace

namespace foundation {

// Dismisses an open draft and answers with what actually became of it. A draft that was already
// accepted is not an error: the caller gets the status "accepted" and nothing is written.
contract::DiscardTicketDraft::Answer discardTicketDraft(
    ServerContext& context, contract::DiscardTicketDraft::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& draftId = request.draftId;
  const std::string path = ticketDraftPath(scope.organizationId, scope.projectId, draftId);
  Value draft = requiredDocument(context, path, "The ticket draft no longer exists.");
  // Either sign is enough: a ticket under the draft's id, or the draft's own state.
  if (context.get(ticketPath(scope.organizationId, scope.projectId, draftId)) ||
      storedText(draft, "state") == "accepted") {
    return {.draftId = draftId, .status = "accepted"};
  }
  // A second dismissal writes nothing, so the first one's account and time stay on the draft.
  if (storedText(draft, "state") != "dismissed") {
    const std::string time = ticketNowText(context);
    draft["state"] = "dismissed";
    draft["dismissedByAccountId"] = scope.accountId;
    draft["updatedByAccountId"] = scope.accountId;
    draft["dismissedAtIso8601"] = time;
    draft["updatedAtIso8601"] = time;
    context.set(path, documentOf(draft));
  }
  return {.draftId = draftId, .status = "dismissed"};
}

// For callers holding a raw payload: it is read through the contract and handled by the typed
// overload, so both ways keep the same rules.
Value discardTicketDraft(ServerContext& context, const Value& payload) {
  return discardTicketDraft(context,
                            internal::contractRequest<contract::DiscardTicketDraft>(payload))
      .toMap();
}

contract::QueueTicket::Answer queueTicket(ServerContext& context,
                                          contract::QueueTicket::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& ticketId = request.ticketId;
  const bool startImmediately = request.startImmediately.value_or(false);
  Value ticket = liveTicket(context, scope, ticketId);
  const std::string state = storedText(ticket, "state");
  // A planned ticket passes, and so does one in "errors", which is how a failed ticket gets
  // another try; its raised attempt number gives the new run an id of its own.
  if (state == "queued" || state == "active" || state == "review") {
    refuse("failed-precondition", "The ticket is already queued or running.",
           "ticket-already-queued");
  }
  if (state == "completed") {
    refuse("failed-precondition", "The ticket is already completed.", "ticket-completed");
  }
  // Must come before the ticket is written and placed, since it sets the state, run id and queue
  // time that the card and the answer below show.
  const Value run = startRun(context, scope, ticket, startImmediately);
  writeScopedTicket(context, scope, ticket);
  BoardProjection board(context, scope.organizationId, scope.projectId);
  board.place(ticket);
  board.setHostWork(ticket, run);
  recordProjectActivity(context, scope.organizationId, scope.projectId, ticket);
  return {Value{{"organizationId", scope.organizationId},
                {"projectId", scope.projectId},
                {"ticketId", ticketId},
                {"runId", run.at("id")},
                {"attempt", run.at("attempt")},
                {"state", "queued"},
                {"queuedAtIso8601", ticket.at("queuedAtIso8601")}}};
}

// Closes a ticket by hand, without a run having delivered it. A run that still waits is cancelled
// along with it, and one that already ended is left as it was.
Value completeTicket(ServerContext& context, const std::string& organizationId,
                     const std::string& projectId, const std::string& ticketId) {
  const TicketScope scope = ticketScope(context, organizationId, projectId);
  Value ticket = liveTicket(context, scope, ticketId);
  const std::string time = ticketNowText(context);
  // A ticket that is already completed skips all writes and is answered with its stored completion
  // time.
  if (storedText(ticket, "state") != "completed") {
    BoardProjection board(context, scope.organizationId, scope.projectId);
    const std::string runId = storedText(ticket, "currentRunId");
    const std::string path = runPath(scope.organizationId, runId);
    // A ticket that was never queued has no run id; the path built above is then incomplete and
    // must not be read.
    const std::optional<DocumentData> stored = runId.empty() ? std::nullopt : context.get(path);
    if (stored) {
      Value run = storedMap(*stored);
      const std::string phase = storedText(run, "phase");
      if (phase != "completed" && phase != "failed" && phase != "cancelled") {
        // A Mac working on the run must stop it first: closing the ticket under it would leave
        // its work with no ticket to land on.
        if (!storedText(run, "leaseSessionId").empty()) {
          // Refused before the run or the ticket is stored, so the ticket stays as it was until
          // the run lets go of its lease.
          refuse("failed-precondition",
                 "The ticket's run is still running on a Mac; cancel it first.", "run-started");
        }
        run["state"] = "cancelled";
        run["phase"] = "cancelled";
        run["cancelledAtIso8601"] = time;
        run["updatedAtIso8601"] = time;
        context.set(path, documentOf(run));
      }
    }
    // Done even when no run was found, so that a leftover entry cannot outlive the open ticket.
    board.removeHostWork(ticketId);
    ticket["state"] = "completed";
    ticket["completedAtIso8601"] = time;
    ticket["updatedAtIso8601"] = time;
    ticket.erase("executionControlState");
    writeScopedTicket(context, scope, ticket);
    board.place(ticket);
    recordProjectActivity(context, scope.organizationId, scope.projectId, ticket);
  }
  // The current time stands in only for a completed ticket that has no completion time of its own.
  return Value{{"organizationId", scope.organizationId},
               {"projectId", scope.projectId},
               {"ticketId", ticketId},
               {"state", "completed"},
               {"completedAtIso8601", ticket.value("completedAtIso8601", time)}};
}

}  // namespace foundation

namespace {

contract::ReorderTickets::Answer reorderTickets(ServerContext& context,
                                                contract::ReorderTickets::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& ticketId = request.ticketId;
  const std::optional<std::string>& before = request.beforeTicketId;
  const std::optional<std::string>& after = request.afterTicketId;
  // A neighbour that was left out is an empty optional and never equals the ticket's id, so only a
  // named neighbour can be refused.
  if (before == std::optional(ticketId) || after == std::optional(ticketId)) {
    throw CallableError(std::string(backend_code::kInvalidArgument),
                        "A ticket cannot be its own neighbour.");
  }
  Value ticket = liveTicket(context, scope, ticketId);
  BoardProjection board(context, scope.organizationId, scope.projectId);
  // The neighbours are passed as after, then before. The returned ticket carries the new rank, so
  // that value, not the one loaded above, has to be stored.
  ticket = board.move(std::move(ticket), after, before);
  writeScopedTicket(context, scope, ticket);
  return {.ticketId = ticketId, .rank = ticket.at("rank")};
}

contract::ArchiveTicket::Answer archiveTicket(ServerContext& context,
                                              contract::ArchiveTicket::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& ticketId = request.ticketId;
  Value ticket =
      requiredDocument(context, ticketPath(scope.organizationId, scope.projectId, ticketId),
                       "The ticket does not exist.");
  // Archiving again writes nothing and answers with the time of the first archiving.
  if (!storedText(ticket, "archivedAtIso8601").empty()) {
    return {.ticketId = ticketId, .archivedAtIso8601 = storedText(ticket, "archivedAtIso8601")};
  }
  const std::string state = storedText(ticket, "state");
  if (state == "active" || state == "review") {
    refuse(std::string(backend_code::kFailedPrecondition),
           "A ticket that is being worked on cannot be archived.", "active-ticket-deletion");
  }
  const std::string time = ticketNowText(context);
  BoardProjection board(context, scope.organizationId, scope.projectId);
  // A queued run that no host took yet ends with its ticket.
  if (state == "queued" && !storedText(ticket, "currentRunId").empty()) {
    const std::string path = runPath(scope.organizationId, storedText(ticket, "currentRunId"));
    if (const std::optional<DocumentData> stored = context.get(path)) {
      Value run = storedMap(*stored);
      run["state"] = "cancelled";
      run["phase"] = "cancelled";
      run["cancelledAtIso8601"] = time;
      run["updatedAtIso8601"] = time;
      context.set(path, documentOf(run));
    }
    board.removeHostWork(ticketId);
  }
  ticket["archivedAtIso8601"] = time;
  ticket["updatedAtIso8601"] = time;
  writeScopedTicket(context, scope, ticket);
  // Only the card goes; the ticket's document stays, marked with its archive time, which is what
  // liveTicket refuses on.
  board.remove(ticketId);
  if (state == "queued") {
    // The archived ticket no longer waits: judged as a planned one.
    Value left = ticket;
    // Changed on a copy after the ticket was stored, so the archived document keeps "queued" as
    // its last state.
    left["state"] = "planned";
    recordProjectActivity(context, scope.organizationId, scope.projectId, left);
  }
  return {.ticketId = ticketId, .archivedAtIso8601 = time};
}

// Replaces the ticket's editable details as a whole. A tier, level or agent backend missing from
// the request is cleared from the ticket, while a missing preview flag keeps its current value.
contract::UpdateTicketDetails::Answer updateTicketDetails(
    ServerContext& context, contract::UpdateTicketDetails::Request request) {
  const TicketScope scope = ticketScope(context, request.organizationId, request.projectId);
  const std::string& ticketId = request.ticketId;
  Value ticket = liveTicket(context, scope, ticketId);
  ticket["title"] = requiredTicketTitle(Value(request.title));
  ticket["description"] = ticketDescription(request.description ? Value(*request.description)
                                                                 : Value());
  ticket["needsPreview"] = request.needsPreview.value_or(ticket.value("needsPreview", false));
  setOptional(ticket, "workTier", request.workTier);
  setOptional(ticket, "reasoningLevel", request.reasoningLevel);
  setOptional(ticket, "agentBackend", request.agentBackend);
  ticket["updatedAtIso8601"] = ticketNowText(context);
  writeScopedTicket(context, scope, ticket);
  BoardProjection board(context, scope.organizationId, scope.projectId);
  board.place(ticket);
  const std::string runId = storedText(ticket, "currentRunId");
  // The host work entry is set from the ticket and its run together, so an edit to a queued ticket
  // has to refresh it. In other states the entry is left alone.
  if (!runId.empty() && storedText(ticket, "state") == "queued") {
    if (const std::optional<DocumentData> run = context.get(runPath(scope.organizationId, runId))) {
      board.setHostWork(ticket, storedMap(*run));
    }
  }
  Value answer{{"organizationId", scope.organizationId},
               {"projectId", scope.projectId},
               {"ticketId", ticketId}};
  // A detail that was cleared is missing from the answer as well, rather than sent as null.
  for (const char* key : {"title", "description", "needsPreview", "workTier", "reasoningLevel",
                          "agentBackend", "updatedAtIso8601"}) {
    if (ticket.contains(key)) answer[key] = ticket.at(key);
  }
  return {std::move(answer)};
}

// Rebuilds a project's board cards and host work from its tickets, a page at a time: answers
// {"complete": false, "cursor": {"stage", "after"}} until the last page is done.
contract::RefreshSurfaceProjections::Answer refreshSurfaceProjections(
    ServerContext& context, contract::RefreshSurfaceProjections::Request request) {
  // The request names no organization, so the project is searched for by id across organizations,
  // and at most two matches are looked at.
  const std::string& projectId = request.projectId;
  const Query projects = Query::collectionGroup("projects")
                             .where("id", FilterOperator::Equal, BackendValue(projectId))
                             .limit(2);
  std::optional<std::string> organizationId;
  for (const StoredDocument& found : context.query(projects)) {
    // organizations/{organizationId}/projects/{projectId} below the root
    const auto segments = contract::backendPathParts(found.path);
    // Other collections may also be called "projects"; only a path of exactly organization and
    // project counts.
    if (!segments || segments->size() != 4 || (*segments)[0] != "organizations") continue;
    if (isActiveMembership(
            context.get(organizationMembershipPath((*segments)[1], context.requireAccount())))) {
      organizationId = (*segments)[1];
    }
  }
  // An unknown project and one in an organization the caller does not belong to get the same
  // answer, so the refusal does not reveal which it was.
  if (!organizationId) {
    throw CallableError(std::string(backend_code::kNotFound), "The project does not exist.");
  }
  // Runs the usual checks again for the organization found, adding the one that the project is
  // open.
  const TicketScope scope = ticketScope(context, *organizationId, projectId);

  const Value cursor = request.cursor.value_or(Value());
  std::string after;
  if (cursor.is_object() && cursor.value("stage", Value()) == Value(kRepairStage)) {
    after = cursor.value("after", std::string());
  }
  // Document ids do not change when a ticket is edited, so going on after the last id neither
  // repeats nor skips a ticket that was changed between two pages.
  Query page = Query(CollectionReference(ticketsCollection(scope.organizationId, projectId)))
                   .orderBy(FieldPath::documentId());
  if (!after.empty()) {
    page = page.startAfter({BackendValue(after)});
  }
  page = page.limit(kRepairPageSize);
  const std::vector<StoredDocument> tickets = context.query(page);
  BoardProjection board(context, scope.organizationId, projectId);
  for (const StoredDocument& document : tickets) {
    if (!document.data) continue;
    const Value ticket = storedMap(*document.data);
    const std::string ticketId = storedText(ticket, "id");
    if (!storedText(ticket, "archivedAtIso8601").empty()) {
      board.remove(ticketId);
      board.removeHostWork(ticketId);
      continue;
    }
    board.place(ticket);
    const std::string runId = storedText(ticket, "currentRunId");
    // Only a queued ticket keeps a host work entry here. For any other state the run is not even
    // read, and the entry is removed below.
    const std::optional<DocumentData> run = runId.empty() || storedText(ticket, "state") != "queued"
                                                ? std::nullopt
                                                : context.get(runPath(scope.organizationId, runId));
    if (run) {
      board.setHostWork(ticket, storedMap(*run));
    } else {
      board.removeHostWork(ticketId);
    }
  }
  // A full page cannot tell whether more follow. With 50 tickets the calls see 25, 25 and 0, and
  // only the third one answers complete.
  if (tickets.size() < static_cast<std::size_t>(kRepairPageSize)) return {.complete = true};
  // Takes the id from the path, because a document without data was skipped above and may still be
  // the last of the page. The page is full at this point, so there is a last element.
  const std::string last = tickets.back().path.substr(tickets.back().path.rfind('/') + 1);
  return {.complete = false, .cursor = Value{{"stage", kRepairStage}, {"after", last}}};
}

// A draft an agent saved (or the backend moved on) shows as its proposal's card in the chat.
QCoro::Task<void> publishDraftProposal(ServerContext& context, CommittedChange change) {
  const auto captures = AccessRules::match(kTicketDraftPattern, change.path);
  if (!captures) co_return;
  std::optional<Value> before;
  std::optional<Value> after;
  // A missing earlier version means the draft was created and a missing later one that it was
  // deleted; both stay empty so that the feed entry can tell these cases apart.
  if (change.before) before = storedMap(*change.before);
  if (change.after) after = storedMap(*change.after);
  // The path names the draft, whatever its fields say.
  for (std::optional<Value>* version : {&before, &after}) {
    // The loop goes over pointers so that the versions themselves are corrected, not copies of
    // them.
    if (!*version || !(*version)->is_object()) continue;
    (**version)["organizationId"] = captures->at("organizationId");
    (**version)["projectId"] = captures->at("projectId");
    (**version)["id"] = captures->at("draftId");
  }
  writeProposalFeedEntry(context, before, after);
}

}  // namespace

FunctionModule ticketFunctions() {
  return [](FunctionRegistry& registry) {
    // Signed in first: a stranger learns nothing from how a payload is refused.
    const CallableOptions keyed{.idempotent = true, .signedIn = true};
    registry.addCallable<contract::AcceptTicketDraft>(&acceptTicketDraft, keyed);
    // Dismissal carries no key: dismissing twice answers the same.
    registry.addCallable<contract::DiscardTicketDraft>(
        [](ServerContext& context, contract::DiscardTicketDraft::Request request) {
          // discardTicketDraft has two overloads, so its plain address would be ambiguous; the
          // lambda's typed request picks the one meant.
          return discardTicketDraft(context, std::move(request));
        },
        CallableOptions{.signedIn = true});
    registry.addCallable<contract::QueueTicket>(
        [](ServerContext& context, contract::QueueTicket::Request request) {
          return queueTicket(context, std::move(request));
        },
        keyed);
    registry.addCallable<contract::ReorderTickets>(&reorderTickets, keyed);
    registry.addCallable<contract::ArchiveTicket>(&archiveTicket, keyed);
    registry.addCallable<contract::UpdateTicketDetails>(&updateTicketDetails, keyed);
    // A repair rewrites what the tickets say: running it again is harmless.
    registry.addCallable<contract::RefreshSurfaceProjections>(&refreshSurfaceProjections,
                                                              CallableOptions{.signedIn = true});
    // Accepting and dismissing both store the draft, so their changes reach the chat through this
    // trigger and the handlers need not write the feed themselves.
    registry.onDocumentWrite(kTicketDraftPattern, &publishDraftProposal);
  };
}

}  // namespace trevix
