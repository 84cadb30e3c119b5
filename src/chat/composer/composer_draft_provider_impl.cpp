/*
 * Holds one draft of text, attachments and failure for each scope and serves the bound one to the
 * composer. Drafts of other scopes stay in memory until dispose(), so a late attachment or failure
 * still reaches its own draft. A send starts with beginSubmission(), which empties the draft, and
 * ends with completeSubmission(), which clears the stored copy, or failSubmission(), which puts
 * the content back. Text edits go on to the persistence, except for tickets.
 */
#include "chat/composer/composer_draft_provider_impl.h"

#include "base/text.h"
#include "chat/composer/composer_draft_persistence_impl.h"
#include "chat/conversation/chat_attachment_selection.h"

#include <stdexcept>
#include <utility>

namespace trevix {

ComposerDraftProviderImpl::ComposerDraftProviderImpl(
    std::shared_ptr<ComposerDraftPersistenceImpl> persistence)
    : m_persistence(std::move(persistence)) {}

void ComposerDraftProviderImpl::bindScope(std::string projectId,
                                          std::optional<std::string> sketchId, bool isSketch,
                                          std::optional<std::string> ticketId) {
  if (m_disposed) return;
  ComposerDraftScope scope = ComposerDraftScope::of(std::move(projectId), std::move(sketchId),
                                                    isSketch, std::move(ticketId));
  if (m_scope == scope) return;
  // The draft must exist before the scope becomes current, because currentDraft() looks it up with
  // at(), which throws for a missing entry.
  retainDraft(scope);
  m_scope = std::move(scope);
  ++m_scopeGeneration;
  notifyListeners();
}

ComposerDraftProviderImpl::DraftState& ComposerDraftProviderImpl::retainDraft(
    const ComposerDraftScope& scope) {
  // The stored text is read only when a scope is first used; from then on the draft in memory
  // counts. A ticket's draft starts empty.
  if (const auto it = m_drafts.find(scope); it != m_drafts.end()) return it->second;
  std::string text;
  if (scope.isSketch) {
    text = m_persistence->sketchText(scope.persistenceKey());
  } else if (scope.isMainChat()) {
    text = m_persistence->mainChatText(scope.projectId);
  }
  return m_drafts.emplace(scope, DraftState{std::move(text), {}, std::nullopt}).first->second;
}

ComposerDraftProviderImpl::DraftState& ComposerDraftProviderImpl::currentDraft() {
  // Reading a draft, or beginning a submission, requires a bound scope and a live provider. The
  // editing methods check this themselves and return quietly instead.
  if (m_disposed || !m_scope) throw std::logic_error("The composer draft is not bound.");
  return m_drafts.at(*m_scope);
}

const ComposerDraftProviderImpl::DraftState& ComposerDraftProviderImpl::currentDraft() const {
  if (m_disposed || !m_scope) throw std::logic_error("The composer draft is not bound.");
  return m_drafts.at(*m_scope);
}

const std::string& ComposerDraftProviderImpl::text() const {
  return currentDraft().text;
}

std::vector<PendingAttachment> ComposerDraftProviderImpl::attachments() const {
  return currentDraft().attachments;
}

std::optional<ComposerFailure> ComposerDraftProviderImpl::failure() const {
  return currentDraft().failure;
}

void ComposerDraftProviderImpl::updateText(std::string text) {
  if (m_disposed || !m_scope) return;
  DraftState& draft = currentDraft();
  // Setting the same text again changes nothing: a shown failure stays and the stored revision
  // does not move, so a pending send can still clear its text.
  if (draft.text == text) return;
  draft.text = std::move(text);
  draft.failure.reset();
  persistText(*m_scope, draft.text);
  notifyListeners();
}

void ComposerDraftProviderImpl::persistText(const ComposerDraftScope& scope,
                                            const std::string& text) {
  if (scope.isTicket()) return;
  if (scope.isSketch) {
    m_persistence->updateSketch(scope.persistenceKey(), text);
  } else {
    m_persistence->updateMainChat(scope.projectId, text);
  }
}

void ComposerDraftProviderImpl::notifyOwner(const ComposerDraftScope& scope) {
  if (m_scope == scope) notifyListeners();
}

void ComposerDraftProviderImpl::addAttachments(std::vector<PendingAttachment> attachments,
                                               ComposerDraftScope scope) {
  if (m_disposed) return;
  // The scope need not be the bound one; its draft is created here if it has none yet.
  DraftState& draft = retainDraft(scope);
  std::vector<PendingAttachment> joined = draft.attachments;
  joined.insert(joined.end(), attachments.begin(), attachments.end());
  draft.attachments = ChatAttachmentSelection::distinctPending(joined);
  draft.failure.reset();
  notifyOwner(scope);
}

void ComposerDraftProviderImpl::removeAttachment(const PendingAttachment& attachment) {
  if (m_disposed || !m_scope) return;
  std::erase_if(currentDraft().attachments,
                [&attachment](const PendingAttachment& held) { return held.id == attachment.id; });
  notifyListeners();
}

void ComposerDraftProviderImpl::clearFailure() {
  if (m_disposed || !m_scope) return;
  currentDraft().failure.reset();
  notifyListeners();
}

void ComposerDraftProviderImpl::reportFailure(ComposerFailure failure, ComposerDraftScope scope) {
  if (m_disposed) return;
  retainDraft(scope).failure = failure;
  notifyOwner(scope);
}

ComposerDraftSubmission ComposerDraftProviderImpl::beginSubmission() {
  DraftState& draft = currentDraft();
  // The id ties a later completion or failure to this send, since several may be in flight at
  // once.
  const std::int64_t id = m_submissionCounter++;
  ComposerDraftSubmission submission{
      .id = id,
      .text = draft.text,
      .attachments = ChatAttachmentSelection::distinctPending(draft.attachments)};
  const ComposerDraftScope& scope = *m_scope;
  // Notes which stored version is being sent. If it is 7 and the user types again, the stored
  // revision moves past 7 and completeSubmission() leaves the new text alone. For a ticket the
  // number goes unused, as completion returns before reading it.
  const std::int64_t revision = scope.isSketch
                                    ? m_persistence->sketchRevision(scope.persistenceKey())
                                    : m_persistence->mainChatRevision(scope.projectId);
  m_pendingSubmissions.insert_or_assign(id, PendingSubmission{scope, revision});
  // The draft is emptied without persistText(), so the stored copy and its revision remain until
  // the delivery succeeds.
  draft = DraftState{};
  notifyListeners();
  return submission;
}

QCoro::Task<void> ComposerDraftProviderImpl::completeSubmission(ComposerDraftSubmission submission) {
  const auto it = m_pendingSubmissions.find(submission.id);
  if (it == m_pendingSubmissions.end()) co_return;
  // Copied because erasing ends the iterator's entry. The record goes before the wait below, so a
  // repeated completion finds nothing and returns.
  const PendingSubmission pending = it->second;
  m_pendingSubmissions.erase(it);
  if (m_disposed || pending.owner.isTicket()) co_return;
  // The persistence outlives the provider; typing since the send moved the revision on.
  const std::shared_ptr<ComposerDraftPersistenceImpl> persistence = m_persistence;
  if (pending.owner.isSketch) {
    co_await persistence->clearSketchIfUnchanged(pending.persistenceRevision, submission.text,
                                                 pending.owner.persistenceKey());
  } else {
    co_await persistence->clearMainChatIfUnchanged(pending.persistenceRevision, submission.text,
                                                   pending.owner.projectId);
  }
}

// Returns whether the content was put back; an unknown or already settled submission, or a
// disposed provider, gives false.
bool ComposerDraftProviderImpl::failSubmission(const ComposerDraftSubmission& submission) {
  const auto it = m_pendingSubmissions.find(submission.id);
  if (it == m_pendingSubmissions.end()) return false;
  const ComposerDraftScope owner = it->second.owner;
  m_pendingSubmissions.erase(it);
  if (m_disposed) return false;
  const auto draftIt = m_drafts.find(owner);
  if (draftIt == m_drafts.end()) return false;
  DraftState& draft = draftIt->second;
  // What was typed since the send is kept below the sent text: "Hello" sent and "more" typed give
  // "Hello", an empty line, then "more". A blank draft is simply replaced, and an identical one is
  // not doubled.
  if (!submission.text.empty() && submission.text != draft.text) {
    draft.text = text::isBlank(draft.text) ? submission.text
                                           : submission.text + "\n\n" + draft.text;
  }
  // Sent attachments come before those added since, matching the order of the text.
  std::vector<PendingAttachment> joined = submission.attachments;
  joined.insert(joined.end(), draft.attachments.begin(), draft.attachments.end());
  draft.attachments = ChatAttachmentSelection::distinctPending(joined);
  draft.failure = ComposerFailure::sending;
  // Typing since the send may have replaced or erased the stored copy, so the joined text is
  // stored again, even if its scope is no longer the bound one.
  persistText(owner, draft.text);
  notifyOwner(owner);
  return true;
}

void ComposerDraftProviderImpl::dispose() {
  if (m_disposed) return;
  m_disposed = true;
  // The persistence is left running because the account's other draft providers share it.
  m_drafts.clear();
  m_pendingSubmissions.clear();
  Listenable::dispose();
}

}  // namespace trevix
