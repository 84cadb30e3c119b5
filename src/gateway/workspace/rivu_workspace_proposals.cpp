/*
 * Keeps one proposal outbox for the signed-in account and carries ticket drafts between the
 * backend and the plan proposals that present them. Sign-in events and requests for the outbox
 * pass through the same reconcile step, which replaces the outbox when the uid differs. An edit
 * reads the stored draft, lays the proposal's mutation data over it, sends the result and turns
 * the answer back into a proposal, so both conversions must agree on the field names. Coroutines
 * note the account before their first wait, and a draft is remembered only if that account is
 * still current afterwards.
 */
#include "gateway/workspace/rivu_workspace_proposals.h"

#include "base/async/serial_queue.h"
#include "base/enum_names.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value.h"
#include "gateway/auth/auth_gateway.h"
#include "gateway/core/rivu_foundation_paths.h"
#include "gateway/core/rivu_plan_proposal_unavailable_exception.h"
#include "gateway/foundation/rivu_foundation_gateway_impl.h"
#include "gateway/workspace/rivu_proposal_action_outbox.h"
#include "gateway/workspace/rivu_proposal_action_store.h"
#include "models/rivu_attachment.h"
#include "models/rivu_ticket.h"
#include "platform/rivu_platform_foundation_exception.h"

#include <exception>
#include <optional>
#include <utility>

namespace trevix {

namespace {

constexpr std::string_view kSignInMessage = "Sign in to act on a proposal.";
constexpr std::string_view kProjectNotLoadedMessage = "The proposal project has not been loaded.";
constexpr std::string_view kNoTicketMessage = "This proposal does not contain a ticket.";
constexpr std::string_view kSourceAliasPrefix = "ticket-proposal-source-";

PlatformStateError signInRequired() {
  return PlatformStateError(std::string(kSignInMessage));
}

// Any state other than the three named here, even one this code has never heard of, counts as
// superseded, so a new backend state never shows as open for action.
RivuPlanProposalStatus statusOf(const RivuTicketDraft& draft) {
  const std::string state = draft.resolvedState();
  if (state == "accepted") return RivuPlanProposalStatus::accepted;
  if (state == "dismissed") return RivuPlanProposalStatus::rejected;
  if (state == "draft") return RivuPlanProposalStatus::proposed;
  return RivuPlanProposalStatus::superseded;
}

// Empty optional means the key is absent or its value is not a string, while a present empty
// string comes back as such. editedDraft relies on that difference to tell "keep the stored value"
// from "replace it".
std::optional<std::string> mutationText(const Value& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmedMutationText(const Value& data, const char* key) {
  return text::trim(mutationText(data, key).value_or(std::string()));
}

// Blank text counts as no value: "  " gives nothing and " t7 " gives "t7".
std::optional<std::string> nonBlankTrimmed(const std::optional<std::string>& value) {
  if (!value || text::isBlank(*value)) return std::nullopt;
  return text::trim(*value);
}

// The edited draft: the mutation's data over the stored draft; the backend decides its state.
RivuTicketDraft editedDraft(const RivuTicketDraft& stored, const Value& data) {
  RivuTicketDraft edited = stored;
  // Title and description are always taken from the mutation: a missing key yields an empty
  // string, not the stored text. The data must therefore carry both, as planProposalForDraft
  // writes them.
  edited.title = trimmedMutationText(data, "title");
  edited.description = trimmedMutationText(data, "description");
  // Only a boolean true turns the preview on; a missing key or the string "true" turns it off.
  const auto preview = data.find("needsPreview");
  edited.needsPreview = preview != data.end() && *preview == Value(true);
  // An absent key keeps the stored backend, while a null or blank value clears it.
  // planProposalForDraft writes null for a draft without one, so an untouched proposal leaves it
  // unset.
  if (data.contains("agentBackend")) {
    const std::optional<std::string> backend = nonBlankTrimmed(mutationText(data, "agentBackend"));
    edited.agentBackend =
        backend ? std::optional<std::string>(text::toLower(*backend)) : std::nullopt;
  }
  edited.workTier = resolveWorkerModel(mutationText(data, "workerModel"));
  edited.reasoningLevel = resolveWorkerReasoningEffort(mutationText(data, "workerReasoningEffort"));
  // An array replaces the whole stored list, and entries that do not decode are dropped. Without
  // the key the stored images stay, which matters because planProposalForDraft omits it when there
  // are none.
  if (const auto images = data.find("requestImages"); images != data.end() && images->is_array()) {
    edited.requestImages.clear();
    for (const Value& image : *images) {
      if (std::optional<RivuAttachment> decoded = RivuAttachment::tryFromObject(image)) {
        edited.requestImages.push_back(std::move(*decoded));
      }
    }
  }
  // A present string replaces the excerpt even when it is empty; an absent key keeps the stored
  // one. The author below follows the same rule.
  if (std::optional<std::string> excerpt = mutationText(data, "requestExcerpt")) {
    edited.requestExcerpt = std::move(excerpt);
  }
  if (std::optional<std::string> author = mutationText(data, "requestExcerptAuthor")) {
    edited.requestExcerptAuthor = std::move(author);
  }
  // The fields from here on come from the stored draft alone, so a proposal cannot change them.
  // Unset ones are sent with explicit values: revision 0, the review policy and an empty
  // capability list.
  edited.revision = stored.revision.value_or(0);
  edited.mergePolicy = stored.mergePolicy.value_or(RivuMergePolicy::review);
  edited.requestedHostCapabilities =
      stored.requestedHostCapabilities.value_or(std::vector<std::string>{});
  // The outcome fields are cleared together, so the edit does not send back an approval mode or
  // accepted ticket without the state they belonged to.
  edited.state.reset();
  edited.approvalMode.reset();
  edited.acceptedTicketId.reset();
  return edited;
}

// The first ticket-creating mutation wins and later ones are ignored. The pointer refers into the
// proposal and is valid only while that proposal lives unchanged; null means it has none.
const RivuPlanMutation* ticketMutationOf(const RivuPlanProposal& proposal) {
  for (const RivuPlanMutation& mutation : proposal.mutations) {
    if (mutation.kind == RivuPlanMutationKind::createTicket) return &mutation;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<RivuWorkspaceProposals> RivuWorkspaceProposals::create(Services services,
                                                                       Clock& clock) {
  // The constructor is private, so std::make_shared cannot call it. start() waits until a
  // shared_ptr owns the object, because weak references through enable_shared_from_this are still
  // empty during construction.
  auto family = std::shared_ptr<RivuWorkspaceProposals>(
      new RivuWorkspaceProposals(std::move(services), clock));
  family->start();
  return family;
}

RivuWorkspaceProposals::RivuWorkspaceProposals(Services services, Clock& clock)
    : m_services(std::move(services)), m_clock(clock) {}

// Asks the supplied reconciler for the account, or reads the uid directly when none was given.
// Callers compare results taken before and after a wait to notice an account change.
std::string RivuWorkspaceProposals::reconcile() const {
  return m_services.reconcileAccount ? m_services.reconcileAccount() : signedInAccount();
}

// A missing auth gateway is treated like nobody being signed in.
std::string RivuWorkspaceProposals::signedInAccount() const {
  const std::shared_ptr<AuthGateway>& auth = m_services.gateway.auth;
  const std::optional<AuthUser> user = auth ? auth->currentUser() : std::nullopt;
  return user ? text::trim(user->uid) : std::string();
}

void RivuWorkspaceProposals::start() {
  // The chain is kept in the family, not in an outbox, so successive outboxes share one queue
  // across account changes.
  m_journalChain = m_services.gateway.proposalJournalChain;
  if (!m_journalChain) m_journalChain = std::make_shared<SerialQueue>();
  if (const std::shared_ptr<AuthGateway>& auth = m_services.gateway.auth) {
    const WeakGuard guard = weakGuard(this);
    m_authStates = auth->observeState().listen([guard](const GatewayAuthState&) {
      if (auto self = guard.lock()) self->reconcileProposalActions();
    });
  }
  // Covers an account that is already signed in without waiting for an event. If the subscription
  // has reported it by now, this call finds a matching outbox and changes nothing.
  reconcileProposalActions();
}

void RivuWorkspaceProposals::dispose() {
  // Set first, so that a reconcile reached during the teardown returns early and cannot make a new
  // outbox.
  m_disposed = true;
  m_authStates.cancel();
  if (m_outbox) m_outbox->dispose();
  m_outbox.reset();
}

// Leaves the outbox alone: reconcileProposalActions replaces that by comparing uids.
void RivuWorkspaceProposals::resetForAccount() {
  m_ticketDrafts.clear();
}

void RivuWorkspaceProposals::reconcileProposalActions() {
  if (m_disposed) return;
  const std::string account = signedInAccount();
  // Repeated sign-in events for the same uid keep the running outbox; without this check each one
  // would dispose it and start another.
  if (m_outbox && m_outbox->accountUid() == account) return;
  if (m_outbox) m_outbox->dispose();
  m_outbox.reset();
  // Signed out, the family holds no outbox, which proposalActions reports as an error.
  if (account.empty()) return;
  const RivuGatewayServices& given = m_services.gateway;
  std::shared_ptr<AuthGateway> signIn = given.auth;
  std::shared_ptr<DebugLog> log = given.log;
  // The callbacks capture the auth gateway and the log, never this family, because a running
  // submission can keep the outbox alive after the family is gone.
  m_outbox = RivuProposalActionOutbox::create({
      .accountUid = account,
      .currentUid = [signIn]() -> std::string {
        const std::optional<AuthUser> user = signIn ? signIn->currentUser() : std::nullopt;
        return user ? text::trim(user->uid) : std::string();
      },
      .foundation = m_services.foundation,
      .clock = &m_clock,
      .journalRoot = given.proposalJournalRoot.empty() ? RivuProposalActionStore::defaultRoot()
                                                       : given.proposalJournalRoot,
      .journalChain = m_journalChain,
      .applicationStates = given.applicationStates,
      // A failure's stack trace follows its first line: it goes to the entry's detail.
      .log =
          [log](const std::string& line) {
            if (!log) return;
            // Only the first newline splits: "failed", "frame 1" and "frame 2" on three lines
            // become the message "failed" and a two-line detail.
            const std::size_t end = line.find('\n');
            if (end == std::string::npos) {
              log->write(line);
            } else {
              log->write(std::string_view(line).substr(0, end),
                         std::string_view(line).substr(end + 1));
            }
          },
  });
}

// Reconciles before answering, so a caller does not get the previous account's outbox even if no
// sign-in event has arrived yet. It also throws once the family is disposed, since no outbox is
// made then.
std::shared_ptr<RivuProposalActionOutbox> RivuWorkspaceProposals::proposalActions() {
  reconcileProposalActions();
  if (!m_outbox) throw signInRequired();
  return m_outbox;
}

std::optional<RivuProposalAction> RivuWorkspaceProposals::proposalActionFor(
    RivuPlanProposal proposal) {
  const std::string projectId = m_services.projectIdForConversation(proposal.conversationId);
  const std::optional<std::string> organizationId = m_services.recordedOrganization(projectId);
  // Checked before the outbox is requested: a project without a recorded organization simply has
  // no action, even when signed out, where proposalActions would throw.
  if (!organizationId) return std::nullopt;
  return proposalActions()->actionFor(*organizationId, projectId, proposal);
}

QCoro::Task<void> RivuWorkspaceProposals::submitProposalAction(
    RivuPlanProposal proposal, std::optional<RivuPlanProposalApprovalMode> approvalMode) {
  const std::string projectId = m_services.projectIdForConversation(proposal.conversationId);
  std::optional<std::string> organizationId = m_services.recordedOrganization(projectId);
  // Unlike the lookup and the acknowledgement, which quietly do nothing here, a submission must
  // not be lost silently, so it fails. As this is a coroutine, the error reaches the caller when
  // the task is awaited.
  if (!organizationId) throw PlatformStateError(std::string(kProjectNotLoadedMessage));
  // The outbox is kept by this task; it stops on its own when it is disposed meanwhile.
  std::shared_ptr<RivuProposalActionOutbox> outbox = proposalActions();
  QCoro::Task<void> submitting =
      outbox->submit(approvalMode, std::move(*organizationId), projectId, std::move(proposal));
  co_await std::move(submitting);
}

void RivuWorkspaceProposals::acknowledgeProposalAction(RivuPlanProposal proposal) {
  const std::string projectId = m_services.projectIdForConversation(proposal.conversationId);
  const std::optional<std::string> organizationId = m_services.recordedOrganization(projectId);
  if (!organizationId) return;
  proposalActions()->acknowledge(*organizationId, projectId, proposal);
}

// The account must be the one reconcile() gave before the caller's wait. A read begun for "u1"
// that ends while "u2" is signed in is dropped; otherwise the newest draft replaces the one with
// the same id.
void RivuWorkspaceProposals::rememberDraft(const std::string& account,
                                           const RivuTicketDraft& draft) {
  // A draft read for an account that is no longer signed in is not this account's.
  if (reconcile() != account) return;
  m_ticketDrafts.insert_or_assign(draft.id, draft);
}

std::map<std::string, RivuTicketDraft> RivuWorkspaceProposals::ticketDraftById() {
  // Called for its effect, not its result: it lets an account change be noticed before the drafts
  // are handed out. The caller receives a copy of the map.
  reconcile();
  return m_ticketDrafts;
}

QCoro::Task<RivuTicketDraft> RivuWorkspaceProposals::ticketDraftForProposal(
    RivuPlanProposal proposal) {
  const auto guard = weakGuard(this);
  const std::string account = reconcile();
  // The id comes from an agent's answer: one path segment, never a path into other documents.
  const std::string draftId =
      RivuFoundationPaths::identifier(proposal.canonicalActionId(), "draftId");
  const std::string projectId = m_services.projectIdForConversation(proposal.conversationId);
  // Copied before the first wait, because the family may be gone when the coroutine resumes; after
  // that, members are reached only through the guard.
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_services.foundation;
  QCoro::Task<std::string> resolving = m_services.organizationIdForProject(projectId);
  const std::string organizationId = co_await std::move(resolving);
  QCoro::Task<std::optional<Value>> reading = foundation->readOrganizationDatabaseDocument(
      organizationId, "projects/" + projectId + "/ticketDrafts/" + draftId);
  const std::optional<Value> document = co_await std::move(reading);
  std::optional<RivuTicketDraft> draft;
  // The draft's fields sit in a nested "data" object. A missing document and one without that
  // object are both treated as a missing draft.
  if (document && document->is_object()) {
    const auto data = document->find("data");
    if (data != document->end() && data->is_object()) draft = RivuTicketDraft::fromMap(*data);
  }
  // No status means the draft was not found; a status, as on the next line, means it exists but is
  // no longer pending. updatePlanProposal depends on this distinction.
  if (!draft) throw RivuPlanProposalUnavailableException(draftId, std::nullopt);
  if (!draft->isPending()) throw RivuPlanProposalUnavailableException(draftId, statusOf(*draft));
  // Must come before the return, which moves the draft out. The caller still gets the draft when
  // the family is gone; it is just not remembered.
  if (auto self = guard.lock()) self->rememberDraft(account, *draft);
  co_return std::move(*draft);
}

QCoro::Task<RivuPlanProposal> RivuWorkspaceProposals::updatePlanProposal(
    RivuPlanProposal proposal) {
  const auto guard = weakGuard(this);
  const std::string account = reconcile();
  std::shared_ptr<RivuFoundationGatewayImpl> foundation = m_services.foundation;
  // Reading afresh supplies the fields the proposal does not carry, and ends the edit before
  // anything is sent if the draft is missing or no longer pending.
  QCoro::Task<RivuTicketDraft> reading = ticketDraftForProposal(proposal);
  const RivuTicketDraft stored = co_await std::move(reading);
  const RivuPlanMutation* mutation = ticketMutationOf(proposal);
  if (!mutation) throw PlatformStateError(std::string(kNoTicketMessage));
  const Value data = mutation->data && mutation->data->is_object() ? *mutation->data : Value();
  RivuTicketDraft edited = editedDraft(stored, data.is_object() ? data : Value::object());

  std::exception_ptr failure;
  try {
    QCoro::Task<RivuTicketDraft> updating = foundation->updateTicketDraft(std::move(edited));
    const RivuTicketDraft updated = co_await std::move(updating);
    if (auto self = guard.lock()) self->rememberDraft(account, updated);
    co_return planProposalForDraft(updated, proposal.conversationId);
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the failure is stored and the second read
    // happens after the block.
    failure = std::current_exception();
  }
  // The update failed: a draft that left the draft state meanwhile explains it better.
  if (!guard.isAlive()) std::rethrow_exception(failure);
  std::optional<RivuPlanProposalUnavailableException> moved;
  try {
    std::optional<QCoro::Task<RivuTicketDraft>> rereading;
    // The strong reference ends with this statement, so the wait below does not keep the family
    // alive.
    if (const auto self = guard.lock()) rereading.emplace(self->ticketDraftForProposal(proposal));
    if (rereading) co_await std::move(*rereading);
  } catch (const RivuPlanProposalUnavailableException& e) {
    // Only a draft that has changed state replaces the error: one accepted during the edit is
    // reported as accepted. A missing draft, or any other failure of this second read, leaves the
    // original error to be thrown.
    if (e.status()) moved = e;
  } catch (...) {
  }
  if (moved) throw *moved;
  std::rethrow_exception(failure);
}

RivuPlanProposal RivuWorkspaceProposals::planProposalForDraft(const RivuTicketDraft& draft,
                                                              const std::string& conversationId) {
  const RivuPlanProposalStatus status = statusOf(draft);
  // These keys are the ones editedDraft reads, so change both together. The optional keys below
  // are left out when empty, which an edit takes as "keep the stored value".
  Value data{{"title", draft.title},
             {"description", draft.description},
             {"needsPreview", draft.needsPreview.value_or(false)},
             {"workerModel", resolveWorkerModel(draft.workTier)},
             {"workerReasoningEffort", resolveWorkerReasoningEffort(draft.reasoningLevel)},
             {"agentBackend", draft.agentBackend ? Value(*draft.agentBackend) : Value()}};
  if (!draft.requestImages.empty()) {
    Value images = Value::array();
    for (const RivuAttachment& image : draft.requestImages) images.push_back(image.toMap());
    data["requestImages"] = std::move(images);
  }
  if (const std::optional<std::string> excerpt = nonBlankTrimmed(draft.requestExcerpt)) {
    data["requestExcerpt"] = *excerpt;
  }
  if (const std::optional<std::string> author = nonBlankTrimmed(draft.requestExcerptAuthor)) {
    data["requestExcerptAuthor"] = *author;
  }
  // Filled only for accepted drafts. With the accepted ticket " t7 " the list holds "t7"; with a
  // blank one, draft "d1" falls back to its own id, so the list is never empty once accepted.
  std::vector<std::string> ticketIds;
  if (status == RivuPlanProposalStatus::accepted) {
    const std::optional<std::string> accepted = nonBlankTrimmed(draft.acceptedTicketId);
    ticketIds.push_back(accepted ? *accepted : draft.id);
  }
  // Draft "d1" with source message "m5" gets the aliases "d1" and "ticket-proposal-source-m5";
  // without a source message only the first.
  std::vector<std::string> aliases{draft.id};
  if (const std::optional<std::string> source = nonBlankTrimmed(draft.sourceMessageId)) {
    aliases.push_back(std::string(kSourceAliasPrefix) + *source);
  }
  // The draft's id serves as the id of the proposal, of its single mutation and of the canonical
  // action. The mutation data is shared as const, so copies of the proposal refer to the same
  // value.
  return RivuPlanProposal{
      .id = draft.id,
      .conversationId = conversationId,
      .summary = "Proposed ticket",
      .mutations = {RivuPlanMutation{.id = draft.id,
                                     .kind = RivuPlanMutationKind::createTicket,
                                     .data = std::make_shared<const Value>(std::move(data))}},
      .status = status,
      .createdAtIso8601 = draft.createdAtIso8601,
      .updatedAtIso8601 = draft.updatedAtIso8601,
      .appliedMutationIds = {},
      .approvalMode = draft.approvalMode
                          ? enumFromName<RivuPlanProposalApprovalMode>(*draft.approvalMode)
                          : std::nullopt,
      .storedCanonicalActionId = draft.id,
      .canonicalTicketIds = std::move(ticketIds),
      .storedIdentityAliases = std::move(aliases),
  };
}

}  // namespace trevix
