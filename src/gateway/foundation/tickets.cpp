/*
 * Takes ticket proposals from draft to ticket and carries the later changes to that ticket. Drafts
 * are created and edited directly in the store, with limits checked here and transactions guarding
 * against repeats and competing edits. Later steps, from acceptance and dismissal to queueing,
 * ordering, archiving and detail edits, are backend calls, and where an answer is used it is
 * checked before it reaches the caller. A draft starts at revision 0 in state "draft"; an edit
 * must present the stored revision and raises it by one.
 */
#include "gateway/foundation/tickets.h"

#include "backend/api/backend.h"
#include "backend/api/backend_value_conversion.h"
#include "backend/api/document_snapshot.h"
#include "backend/api/document_store.h"
#include "backend/api/document_write.h"
#include "backend/api/field_path.h"
#include "backend/api/transaction.h"
#include "backend/contract/ticket_callables.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/enum_names.h"
#include "base/text.h"
#include "base/time.h"
#include "gateway/core/rivu_foundation_callables.h"
#include "gateway/core/rivu_foundation_exception.h"
#include "gateway/core/rivu_foundation_paths.h"

#include <cstdio>
#include <set>
#include <utility>

namespace trevix {

namespace {

// Text limits in this group count UTF-16 units. Titles, descriptions and the number of
// capabilities are refused when over the limit.
constexpr std::size_t kMaximumTitleLength = 200;
constexpr std::size_t kMaximumDescriptionLength = 50'000;
constexpr std::size_t kMaximumCapabilities = 20;
constexpr std::size_t kMaximumCapabilityLength = 80;
// Request images and excerpts are cut down to their limits without an error, unlike the title and
// description.
constexpr std::size_t kMaximumRequestImages = 6;
constexpr std::size_t kMaximumRequestExcerptLength = 4000;
constexpr std::size_t kMaximumRequestExcerptAuthorLength = 120;

// Always eight digits, padded with zeros, so 0x1f gives "0000001f". The ninth character of the
// buffer holds the terminator.
std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Creation and update share this refusal, so both report it under the validation label and not
// under their own operation.
[[noreturn]] void draftFieldsRefused() {
  RivuFoundationFamily::fail("invalid-argument", "validate-ticket-draft",
                             "The ticket draft fields are outside supported limits.");
}

// Entries trimmed, 1 to 80 characters, first occurrence kept.
std::vector<std::string> normalizedCapabilities(const std::vector<std::string>& given) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& entry : given) {
    std::string trimmed = text::trim(entry);
    const std::size_t length = text::utf16Length(trimmed);
    // The order of the tests matters: the set is touched only for entries of acceptable length,
    // and a failed insert marks a duplicate. Given " gpu", "gpu" and "", only "gpu" is kept. Case
    // is significant.
    if (length == 0 || length > kMaximumCapabilityLength || !seen.insert(trimmed).second) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

// Text of nothing but whitespace becomes absent, so blank optional fields are handled like missing
// ones.
std::optional<std::string> trimmedOptional(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Trimmed, blank as absent, cut to its first `limit` characters.
std::optional<std::string> cutOptional(const std::optional<std::string>& value, std::size_t limit) {
  std::optional<std::string> trimmed = trimmedOptional(value);
  // The cut comes after trimming, so a shortened text can itself end in a space.
  if (trimmed) *trimmed = text::utf16Prefix(*trimmed, limit);
  return trimmed;
}

// Keeps the order given. Attachments of other kinds are skipped without using up the limit, and
// images after the sixth are dropped.
std::vector<RivuAttachment> requestImagesOf(const std::vector<RivuAttachment>& attachments) {
  std::vector<RivuAttachment> images;
  for (const RivuAttachment& attachment : attachments) {
    if (images.size() == kMaximumRequestImages) break;
    if (attachment.kind == RivuAttachmentKind::image) images.push_back(attachment);
  }
  return images;
}

// Thrown inside a decoder for an answer that decodes but lacks what the caller needs.
struct IncompleteTicketAnswer {};

}  // namespace

RivuFoundationTickets::RivuFoundationTickets(std::shared_ptr<Backend> backend, Clock& clock,
                                             std::shared_ptr<RivuReadTelemetry> telemetry)
    : RivuFoundationFamily(std::move(backend), clock, std::move(telemetry)) {}

// The same key must give the same id on each call, because createTicketDraft finds an earlier
// draft through it; changing this format would let a repeated key create a second draft. The id
// joins the key's length with two 32-bit hashes, so "ab" gives "ticket-proposal-v2-2-" and sixteen
// hex digits. Two keys collide only if their length and both hashes agree.
std::string RivuFoundationTickets::stableDraftId(std::string_view idempotencyKey) {
  const std::u16string units = text::toUtf16(idempotencyKey);
  // Reversing by UTF-16 unit may split surrogate pairs, which does no harm because the result only
  // feeds the hash.
  const std::u16string reversed(units.rbegin(), units.rend());
  return "ticket-proposal-v2-" + std::to_string(units.size()) + "-" + hex8(fnv1a32(units)) +
         hex8(fnv1a32(reversed));
}

QCoro::Task<void> RivuFoundationTickets::reconcileSurfaceProjections(std::string projectId) {
  const std::string operation = "reconcile-surface-projections";
  const std::string project = text::trim(projectId);
  // Empty for the first request, which starts the repair from the beginning.
  std::optional<Value> cursor;
  std::set<std::string> seenPages;
  // Policy: follow the backend page by page until it reports completion; a page seen twice
  // means the repair does not advance, and stops the loop.
  while (true) {
    const contract::RefreshSurfaceProjections::Request request{.projectId = project,
                                                               .cursor = cursor};
    // An answer that is no map says nothing more to repair (complete).
    const contract::RefreshSurfaceProjections::Answer answer =
        co_await callContract<contract::RefreshSurfaceProjections>(request, operation);
    if (answer.complete) co_return;
    const Value& next = answer.cursor;
    // An unfinished answer without a cursor object gives no place to continue from, so the repair
    // fails here instead of asking again.
    if (!next.is_object()) {
      fail("unknown", operation, "Board projection repair did not advance.");
    }
    // Values that are not text are turned into their JSON form, and a missing one becomes "null".
    // A cursor with stage "a" and no "after" is therefore remembered as "a/null".
    const auto textOf = [&next](const char* key) {
      const Value value = next.value(key, Value());
      return value.is_string() ? value.get<std::string>() : value.dump();
    };
    // The page is recorded before it is requested. Since all earlier cursors are kept, a longer
    // cycle such as A, B, A is caught as well as an immediate repeat.
    if (!seenPages.insert(textOf("stage") + "/" + textOf("after")).second) {
      fail("unknown", operation, "Board projection repair repeated a page.");
    }
    cursor = next;
  }
}

QCoro::Task<RivuTicketDraft> RivuFoundationTickets::createTicketDraft(
    RivuTicketDraftRequest request) {
  const std::string accountId = currentAccountId();
  const std::string organizationId =
      RivuFoundationPaths::identifier(request.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(request.projectId, "projectId");
  const std::string title = text::trim(request.title);
  const std::string description = text::trim(request.description);
  // The title must have 1 to 200 units, while the description may be empty. Capabilities are
  // counted as given, before blanks and duplicates are removed, so 21 equal entries are refused.
  if (title.empty() || text::utf16Length(title) > kMaximumTitleLength ||
      text::utf16Length(description) > kMaximumDescriptionLength ||
      request.requestedHostCapabilities.size() > kMaximumCapabilities) {
    draftFieldsRefused();
  }
  const std::optional<std::string> key = trimmedOptional(request.idempotencyKey);
  const CollectionReference drafts = RivuFoundationPaths::ticketDrafts(organizationId, projectId);
  // With a key the id is derived from it, so a repeated request meets the same document. A blank
  // key counts as none, and the draft gets a new id.
  const DocumentReference document =
      key ? drafts.document(stableDraftId(*key)) : DocumentStore::newDocument(drafts);
  const std::string now = m_clock.now().toIso8601();
  Value capabilities = Value::array();
  // The strings are moved out of a temporary list, which lives until the loop ends.
  for (std::string& capability : normalizedCapabilities(request.requestedHostCapabilities)) {
    capabilities.push_back(std::move(capability));
  }
  // This is both the source of the stored document and the value returned for a new draft.
  // Revision 0 is what the first updateTicketDraft has to present.
  RivuTicketDraft draft{
      .id = document.id(),
      .organizationId = organizationId,
      .projectId = projectId,
      .title = title,
      .description = description,
      .createdByAccountId = accountId,
      .sourceConversationId = trimmedOptional(request.sourceConversationId),
      .sourceMessageId = trimmedOptional(request.sourceMessageId),
      .revision = 0,
      .needsPreview = false,
      .workTier = trimmedOptional(request.workTier),
      .idempotencyKey = key,
      .mergePolicy = request.mergePolicy,
      .requestedHostCapabilities = capabilities.get<std::vector<std::string>>(),
      .createdAtIso8601 = now,
      .updatedAtIso8601 = now,
      .requestImages = requestImagesOf(request.requestImages),
      .requestExcerpt = cutOptional(request.requestExcerpt, kMaximumRequestExcerptLength),
      .requestExcerptAuthor =
          cutOptional(request.requestExcerptAuthor, kMaximumRequestExcerptAuthorLength),
  };
  Value map = draft.toMap();
  // updateTicketDraft accepts a draft only while this field still reads "draft".
  map["state"] = "draft";
  map["updatedByAccountId"] = accountId;
  map["priority"] = 0;
  map["subjectiveDecisionCount"] = 0;
  map["modelRecommendation"] = nullptr;
  // Set explicitly so that the document holds an array even when no capability was kept.
  map["requestedHostCapabilities"] = capabilities;
  DocumentData data = documentDataFromValue(map);
  // Server times are added after the conversion because they are backend values. The returned
  // draft carries only the local clock's text times.
  data["createdAt"] = BackendValue::serverTimestamp();
  data["updatedAt"] = BackendValue::serverTimestamp();

  std::shared_ptr<DocumentStore> store = documents();
  const std::string operation = "create-ticket-draft";
  // Without a key there is no earlier draft to look for, so a plain write is enough.
  if (!key) {
    auto write = [store, document, data] { return store->set(document, data); };
    QCoro::Task<void> writing = RivuFoundationCallables::protectFuture(operation, std::move(write));
    co_await std::move(writing);
    co_return draft;
  }
  auto stored = std::make_shared<std::optional<RivuTicketDraft>>();
  // An accepted ticket is looked for under the draft's own id, which is how a repeated request
  // notices that its proposal has already been accepted.
  const DocumentReference ticket =
      RivuFoundationPaths::tickets(organizationId, projectId).document(draft.id);
  // The transaction keeps a repeated request from overwriting a draft that may have been edited
  // since. It captures values only, because the store may run it more than once.
  TransactionBody body = [document, ticket, data, stored, organizationId, projectId](
                             std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    // Clears what an earlier attempt found, so that a retry does not return it.
    stored->reset();
    const DocumentSnapshot existingDraft = co_await transaction->get(document);
    const DocumentSnapshot acceptedTicket = co_await transaction->get(ticket);
    // Nothing is written once the ticket exists, so an accepted proposal does not reappear as a
    // draft. The caller then gets the draft built from this request.
    if (acceptedTicket.exists()) co_return;
    if (existingDraft.exists()) {
      // The stored draft wins over the request: its title, revision and later edits are returned
      // and the new text is ignored. Its identity is taken from the path.
      Value found = RivuFoundationFamily::normalizeTimestamps(existingDraft.data());
      found["id"] = document.id();
      found["organizationId"] = organizationId;
      found["projectId"] = projectId;
      *stored = RivuTicketDraft::fromMap(found);
      co_return;
    }
    transaction->set(document, data);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting =
      RivuFoundationCallables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  // The locally built draft is returned when it was just written, and also when the ticket had
  // already been accepted.
  co_return stored->has_value() ? **stored : draft;
}

// Saves an edited draft only if the stored one is still open and still at the revision the caller
// read. The limits are the same as for creation and are checked before the store is used.
QCoro::Task<RivuTicketDraft> RivuFoundationTickets::updateTicketDraft(RivuTicketDraft draft) {
  const std::string operation = "update-ticket-draft";
  const std::string accountId = currentAccountId();
  const std::string organizationId =
      RivuFoundationPaths::identifier(draft.organizationId, "organizationId");
  const std::string projectId = RivuFoundationPaths::identifier(draft.projectId, "projectId");
  const std::string draftId = RivuFoundationPaths::identifier(draft.id, "draftId");
  const std::string title = text::trim(draft.title);
  const std::string description = text::trim(draft.description);
  const std::vector<std::string> given =
      draft.requestedHostCapabilities.value_or(std::vector<std::string>{});
  if (title.empty() || text::utf16Length(title) > kMaximumTitleLength ||
      text::utf16Length(description) > kMaximumDescriptionLength ||
      given.size() > kMaximumCapabilities) {
    draftFieldsRefused();
  }
  if (draft.createdByAccountId != accountId) {
    fail("permission-denied", operation, "Only the draft creator may update this draft.");
  }
  // The revision the caller started from. An absent one counts as 0, matching how the transaction
  // reads a document without a revision.
  const std::int64_t revision = draft.revision.value_or(0);
  RivuTicketDraft updated = draft;
  updated.title = title;
  updated.description = description;
  updated.updatedAtIso8601 = m_clock.now().toIso8601();
  // If two editors both hold revision 3, the first save stores 4; the second finds 4 where it
  // expected 3 and is aborted.
  updated.revision = revision + 1;
  // Choices left open are settled here: no preview, and the review merge policy.
  updated.needsPreview = draft.needsPreview.value_or(false);
  updated.mergePolicy = draft.mergePolicy.value_or(RivuMergePolicy::review);
  updated.requestedHostCapabilities = normalizedCapabilities(given);

  const Value map = updated.toMap();
  FieldUpdates updates;
  // Only these fields are written, so the draft's state, priority and creator stay as stored. A
  // field missing from the map is written as null, which is how clearing an optional value reaches
  // the document.
  for (const char* key :
       {"title", "description", "revision", "sourceMessageId", "needsPreview", "agentBackend",
        "workTier", "reasoningLevel", "mergePolicy", "requestedHostCapabilities", "requestImages",
        "requestExcerpt", "requestExcerptAuthor", "updatedAtIso8601"}) {
    updates.emplace_back(FieldPath({key}), fromValue(map.value(key, Value())));
  }
  updates.emplace_back(FieldPath({"updatedByAccountId"}), BackendValue(accountId));
  updates.emplace_back(FieldPath({"updatedAt"}), BackendValue::serverTimestamp());

  std::shared_ptr<DocumentStore> store = documents();
  const DocumentReference document =
      RivuFoundationPaths::ticketDrafts(organizationId, projectId).document(draftId);
  TransactionBody body = [document, updates, revision, operation](
                             std::shared_ptr<Transaction> transaction) -> QCoro::Task<void> {
    const DocumentSnapshot stored = co_await transaction->get(document);
    // The checks throw before the update is staged, so a refused edit leaves the document as it
    // was.
    if (!stored.exists()) fail("not-found", operation, "The ticket draft no longer exists.");
    const Value current = toValue(stored.data());
    // A document without a state is also refused, because null does not equal "draft".
    if (current.value("state", Value()) != Value("draft")) {
      fail("failed-precondition", operation, "This proposal was already accepted or dismissed.");
    }
    const Value storedRevision = current.value("revision", Value(0));
    // Reading through double accepts a revision stored as either an integer or a floating-point
    // number; anything that is not a number counts as 0.
    const std::int64_t before =
        storedRevision.is_number() ? static_cast<std::int64_t>(storedRevision.get<double>()) : 0;
    if (before != revision) {
      fail("aborted", operation, "The ticket draft changed before this update.");
    }
    transaction->update(document, updates);
  };
  auto transact = [store, body] { return store->runTransaction(body); };
  QCoro::Task<void> transacting =
      RivuFoundationCallables::protectFuture(operation, std::move(transact));
  co_await std::move(transacting);
  // Carries the raised revision, which the caller needs for its next update.
  co_return updated;
}

// Has the backend turn a draft into a ticket. The wanted starting state and the idempotency key
// are checked before the call, so an unsupported state costs no request.
QCoro::Task<RivuTicketAcceptance> RivuFoundationTickets::acceptTicketDraft(
    RivuTicketDraftAcceptance acceptance) {
  const std::string operation = "accept-ticket-draft";
  if (acceptance.initialState != RivuTicketLifecycle::planned &&
      acceptance.initialState != RivuTicketLifecycle::queued &&
      acceptance.initialState != RivuTicketLifecycle::active) {
    fail("invalid-argument", operation, "A draft may be accepted into planned, queued, or active.");
  }
  const std::string key =
      RivuFoundationCallables::checkedIdempotencyKey(acceptance.idempotencyKey, operation);
  // The state travels as its enumerator's name, and the edits are passed along as given.
  contract::AcceptTicketDraft::Request request{
      .organizationId = RivuFoundationPaths::identifier(acceptance.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(acceptance.projectId, "projectId"),
      .draftId = RivuFoundationPaths::identifier(acceptance.draftId, "draftId"),
      .initialState = std::string(enumName(acceptance.initialState)),
      .idempotencyKey = key,
      .edits = acceptance.edits};
  QCoro::Task<contract::AcceptTicketDraft::Answer> calling =
      callContract<contract::AcceptTicketDraft>(std::move(request), operation);
  const Value answer = (co_await std::move(calling)).map;
  co_return decodedAnswer(operation, "Ticket acceptance returned an incomplete result.", [&] {
    RivuTicketAcceptance accepted = RivuTicketAcceptance::fromMap(answer);
    // A usable answer names a ticket and has a number of at least 1. Throwing here rejects an
    // answer that decodes but would leave the caller with an empty id or number 0.
    if (accepted.ticketId.empty() || accepted.number <= 0) throw IncompleteTicketAnswer{};
    return accepted;
  });
}

// Dismissing a draft that was already accepted is not an error: the returned status tells the
// caller which outcome holds.
QCoro::Task<RivuPlanProposalStatus> RivuFoundationTickets::discardTicketDraft(
    std::string draftId, std::string organizationId, std::string projectId) {
  const std::string operation = "discard-ticket-draft";
  contract::DiscardTicketDraft::Request request{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(projectId, "projectId"),
      .draftId = RivuFoundationPaths::identifier(draftId, "draftId")};
  QCoro::Task<contract::DiscardTicketDraft::Answer> calling =
      callContract<contract::DiscardTicketDraft>(std::move(request), operation);
  const std::string status = (co_await std::move(calling)).status;
  if (status == "accepted") co_return RivuPlanProposalStatus::accepted;
  // The backend's word "dismissed" corresponds to the rejected status here. Any other text falls
  // through to the data-loss failure, so an unknown outcome is not taken for success.
  if (status == "dismissed") co_return RivuPlanProposalStatus::rejected;
  fail("data-loss", operation, "Ticket proposal dismissal returned no status.");
}

QCoro::Task<RivuTicketRunTransition> RivuFoundationTickets::queueTicket(
    RivuTicketQueueRequest request) {
  const std::string operation = "queue-ticket";
  // Kept apart from the request because the decoder needs it again to judge the state in the
  // answer.
  const bool startImmediately = request.startImmediately;
  const std::string key =
      RivuFoundationCallables::checkedIdempotencyKey(request.idempotencyKey, operation);
  contract::QueueTicket::Request queued{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(request.projectId, "projectId"),
      .ticketId = RivuFoundationPaths::identifier(request.ticketId, "ticketId"),
      .startImmediately = startImmediately,
      .idempotencyKey = key};
  QCoro::Task<contract::QueueTicket::Answer> calling =
      callContract<contract::QueueTicket>(std::move(queued), operation);
  const Value answer = (co_await std::move(calling)).map;
  co_return decodedAnswer(operation, "Ticket queueing returned an incomplete result.", [&] {
    RivuTicketRunTransition transition = RivuTicketRunTransition::fromMap(answer);
    // "queued" fits in either case. The states active, planned and errors fit only when an
    // immediate start was asked for, so an answer of active to a plain queue request is treated as
    // incomplete.
    const bool stateFits = transition.state == RivuTicketLifecycle::queued ||
                           (startImmediately && (transition.state == RivuTicketLifecycle::active ||
                                                 transition.state == RivuTicketLifecycle::planned ||
                                                 transition.state == RivuTicketLifecycle::errors));
    // The caller needs both ids to follow the run, and attempts count from 1.
    if (transition.ticketId.empty() || transition.runId.empty() || transition.attempt < 1 ||
        !stateFits) {
      throw IncompleteTicketAnswer{};
    }
    return transition;
  });
}

QCoro::Task<void> RivuFoundationTickets::reorderTicket(RivuTicketReorder reorder) {
  const std::string operation = "reorder-ticket";
  const std::string key =
      RivuFoundationCallables::checkedIdempotencyKey(reorder.idempotencyKey, operation);
  // An absent neighbour stays absent in the request, while a given one is checked under its own
  // field name so that a failure points to the right argument.
  const auto neighbour = [](const std::optional<std::string>& id, const char* name) {
    return id ? std::optional(RivuFoundationPaths::identifier(*id, name)) : std::nullopt;
  };
  contract::ReorderTickets::Request request{
      .organizationId = RivuFoundationPaths::identifier(reorder.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(reorder.projectId, "projectId"),
      .ticketId = RivuFoundationPaths::identifier(reorder.ticketId, "ticketId"),
      .beforeTicketId = neighbour(reorder.beforeTicketId, "beforeTicketId"),
      .afterTicketId = neighbour(reorder.afterTicketId, "afterTicketId"),
      .idempotencyKey = key};
  QCoro::Task<contract::ReorderTickets::Answer> calling =
      callContract<contract::ReorderTickets>(std::move(request), operation);
  // The answer is not used, but the wait is still needed: it holds the caller until the call has
  // ended and passes on its failure.
  co_await std::move(calling);
}

QCoro::Task<void> RivuFoundationTickets::archiveTicket(RivuTicketArchiveRequest request) {
  const std::string operation = "archive-ticket";
  // Checked before the request is built, so a rejected key never reaches the backend.
  const std::string key =
      RivuFoundationCallables::checkedIdempotencyKey(request.idempotencyKey, operation);
  contract::ArchiveTicket::Request archived{
      .organizationId = RivuFoundationPaths::identifier(request.organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(request.projectId, "projectId"),
      .ticketId = RivuFoundationPaths::identifier(request.ticketId, "ticketId"),
      .idempotencyKey = key};
  QCoro::Task<contract::ArchiveTicket::Answer> calling =
      callContract<contract::ArchiveTicket>(std::move(archived), operation);
  // Nothing is returned about the archived ticket; finishing without an exception is the only sign
  // of success.
  co_await std::move(calling);
}

// Sends the edited details and returns the caller's ticket with the backend's accepted values laid
// over it. Fields outside this edit keep the values the caller passed in.
QCoro::Task<RivuTicket> RivuFoundationTickets::updateTicketDetails(std::string idempotencyKey,
                                                                   std::string organizationId,
                                                                   RivuTicket ticket) {
  const std::string operation = "update-ticket-details";
  const std::string key = RivuFoundationCallables::checkedIdempotencyKey(idempotencyKey, operation);
  // A blank backend choice is sent as absent.
  const std::optional<std::string> agentBackend = trimmedOptional(ticket.agentBackend);
  // The contract's workTier and reasoningLevel carry the ticket's resolved worker model and
  // effort; the answer is mapped back the same way below.
  contract::UpdateTicketDetails::Request request{
      .organizationId = RivuFoundationPaths::identifier(organizationId, "organizationId"),
      .projectId = RivuFoundationPaths::identifier(ticket.projectId, "projectId"),
      .ticketId = RivuFoundationPaths::identifier(ticket.id, "ticketId"),
      .title = text::trim(ticket.title),
      .description = text::trim(ticket.description),
      .needsPreview = ticket.needsPreview,
      .workTier = ticket.resolvedWorkerModel(),
      .reasoningLevel = ticket.resolvedWorkerReasoningEffort(),
      .agentBackend = agentBackend,
      .idempotencyKey = key};
  QCoro::Task<contract::UpdateTicketDetails::Answer> calling =
      callContract<contract::UpdateTicketDetails>(std::move(request), operation);
  const Value answer = (co_await std::move(calling)).map;
  // Both ids must match before anything is merged, since otherwise another ticket's values would
  // end up in this one.
  if (answer.value("ticketId", Value()) != Value(ticket.id) ||
      answer.value("projectId", Value()) != Value(ticket.projectId)) {
    fail("data-loss", operation, "Ticket editing returned the wrong ticket identity.");
  }
  // A missing or non-text field keeps the fallback, so a partial answer does not blank the ticket.
  const auto textOr = [&answer](const char* field, const std::string& fallback) {
    const auto it = answer.find(field);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  RivuTicket updated = ticket;
  updated.title = textOr("title", ticket.title);
  updated.description = textOr("description", ticket.description);
  // The caller's setting stays unless the answer holds a real boolean.
  if (const auto it = answer.find("needsPreview"); it != answer.end() && it->is_boolean()) {
    updated.needsPreview = it->get<bool>();
  }
  // The model and the effort are replaced only when the answer names them. Otherwise the ticket
  // keeps its own values, not the resolved ones that were sent.
  if (const auto it = answer.find("workTier"); it != answer.end() && it->is_string()) {
    updated.workerModel = it->get<std::string>();
  }
  if (const auto it = answer.find("reasoningLevel"); it != answer.end() && it->is_string()) {
    updated.workerReasoningEffort = it->get<std::string>();
  }
  updated.updatedAtIso8601 = textOr("updatedAtIso8601", ticket.updatedAtIso8601);
  const auto backend = answer.find("agentBackend");
  // Unlike the fields above, a missing agentBackend clears the value instead of keeping the
  // caller's, so an answer without it means that none is set.
  updated.agentBackend = backend != answer.end() && backend->is_string()
                             ? std::optional(backend->get<std::string>())
                             : std::nullopt;
  co_return updated;
}

}  // namespace trevix
