/*
 * Holds the edits of an open proposal editor and saves them one at a time. Each edit raises
 * m_editRevision and marks the draft dirty; text waits for the debounce, choices are queued at
 * once. The queue has one waiting slot, so a newer snapshot replaces one whose save has not begun.
 * The save loop reports each result to noteSaved, and only the result for the newest revision
 * changes the draft's state. The queue is shared with the loop, so saves go on after the draft is
 * gone.
 */
#include "chat/proposals/proposal_draft_provider_impl.h"

#include "base/async/launch.h"
#include "base/text.h"
#include "base/value.h"
#include "models/rivu_ticket.h"

#include <utility>

namespace trevix {

namespace {

std::string proposalDataText(const Value& data, const char* key) {
  const auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> proposalWorkerModelOf(const Value& data) {
  const auto it = data.find("workerModel");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The draft has to be owned by a shared_ptr, because the debounce and the save loop reach it
// through weak_from_this().
std::shared_ptr<ProposalDraftProviderImpl> ProposalDraftProviderImpl::create(
    RivuPlanProposal proposal, SaveFunction save, Clock& clock) {
  return std::shared_ptr<ProposalDraftProviderImpl>(
      new ProposalDraftProviderImpl(std::move(proposal), std::move(save), clock));
}

ProposalDraftProviderImpl::ProposalDraftProviderImpl(RivuPlanProposal proposal, SaveFunction save,
                                                     Clock& clock)
    : m_proposal(std::move(proposal)),
      m_saves(std::make_shared<SaveQueue>(SaveQueue{.save = std::move(save)})),
      m_debounce(clock, kTextSaveDelay) {
  // Mutations are keyed by their position, so an index from the editor means the same entry of
  // m_proposal throughout. Titles and descriptions are read for every mutation, worker choices
  // only for ticket mutations.
  for (std::size_t i = 0; i < m_proposal.mutations.size(); ++i) {
    const RivuPlanMutation& mutation = m_proposal.mutations[i];
    const Value& data = *mutation.data;
    const int index = static_cast<int>(i);
    m_titles[index] = proposalDataText(data, "title");
    m_descriptions[index] = proposalDataText(data, "description");
    if (!isTicketMutation(mutation)) continue;
    m_workerModels[index] = resolveWorkerModel(proposalWorkerModelOf(data));
    const auto backend = data.find("agentBackend");
    if (backend != data.end() && backend->is_string() &&
        !text::isBlank(backend->get<std::string>())) {
      m_agentBackends[index] = text::toLower(text::trim(backend->get<std::string>()));
    } else {
      // The entry is made even without a backend: editedProposal() leaves the data alone when
      // there is no entry, but writes an empty value for an entry that holds none.
      m_agentBackends[index] = std::nullopt;
    }
  }
}

ProposalDraftProviderImpl::~ProposalDraftProviderImpl() = default;

bool ProposalDraftProviderImpl::isTicketMutation(const RivuPlanMutation& mutation) {
  return mutation.kind == RivuPlanMutationKind::createTicket ||
         mutation.kind == RivuPlanMutationKind::updateTicket;
}

std::string ProposalDraftProviderImpl::title(int index) const {
  const auto it = m_titles.find(index);
  return it == m_titles.end() ? std::string() : it->second;
}

std::string ProposalDraftProviderImpl::description(int index) const {
  const auto it = m_descriptions.find(index);
  return it == m_descriptions.end() ? std::string() : it->second;
}

std::optional<std::string> ProposalDraftProviderImpl::workerModel(int index) const {
  const auto it = m_workerModels.find(index);
  return it == m_workerModels.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> ProposalDraftProviderImpl::agentBackend(int index) const {
  const auto it = m_agentBackends.find(index);
  return it == m_agentBackends.end() ? std::nullopt : it->second;
}

// The save loop still calls this after dispose(), when listeners must no longer be told.
void ProposalDraftProviderImpl::publish() {
  if (!m_disposed) notifyListeners();
}

void ProposalDraftProviderImpl::setText(int index, std::optional<std::string> title,
                                        std::optional<std::string> description) {
  if (title) m_titles[index] = std::move(*title);
  if (description) m_descriptions[index] = std::move(*description);
  handleTextChanged();
}

void ProposalDraftProviderImpl::setWorkerModel(int index, std::string workerModel) {
  m_workerModels[index] = resolveWorkerModel(std::move(workerModel));
  recordEditAndSave();
}

void ProposalDraftProviderImpl::setAgentBackend(int index, std::optional<std::string> backend) {
  m_agentBackends[index] = std::move(backend);
  recordEditAndSave();
}

void ProposalDraftProviderImpl::handleTextChanged() {
  recordEdit();
  const std::weak_ptr<ProposalDraftProviderImpl> weak = weak_from_this();
  m_debounce.call([weak] {
    if (const auto self = weak.lock()) self->queueCurrentProposalIfNeeded();
  });
}

// Clearing the old error matters to finishEditing(): with an error left over it would return at
// once and not save the new edit.
void ProposalDraftProviderImpl::recordEdit() {
  ++m_editRevision;
  m_dirty = true;
  m_saveError = nullptr;
  publish();
}

// The pending text timer is cancelled because the snapshot taken now already contains the typed
// text.
void ProposalDraftProviderImpl::recordEditAndSave() {
  recordEdit();
  m_debounce.cancel();
  queueCurrentProposalIfNeeded();
}

void ProposalDraftProviderImpl::flush() {
  m_debounce.cancel();
  queueCurrentProposalIfNeeded();
}

void ProposalDraftProviderImpl::queueCurrentProposalIfNeeded() {
  if (!m_dirty) return;
  SaveQueue& saves = *m_saves;
  // The same revision is not queued twice. After a failed save neither test holds and the draft is
  // still dirty, so a later flush() tries that revision again.
  if ((saves.queued && saves.queued->revision == m_editRevision) ||
      saves.savingRevision == m_editRevision) {
    return;
  }
  // The snapshot is taken now, not when the save begins. If revision 3 is being saved while 4 and
  // then 5 are queued, 5 replaces 4 and is saved next.
  saves.queued = QueuedSave{.proposal = editedProposal(), .revision = m_editRevision};
  if (!saves.saving) startSaveLoop(m_saves, weak_from_this());
}

void ProposalDraftProviderImpl::startSaveLoop(std::shared_ptr<SaveQueue> saves,
                                              std::weak_ptr<ProposalDraftProviderImpl> draft) {
  // Set before the launch, so that an edit arriving meanwhile only fills the slot and does not
  // start a second loop.
  saves->saving = true;
  launch(runSaveLoop(std::move(saves), std::move(draft)), "save the proposal edits");
}

QCoro::Task<void> ProposalDraftProviderImpl::runSaveLoop(
    std::shared_ptr<SaveQueue> saves, std::weak_ptr<ProposalDraftProviderImpl> draft) {
  // Policy: every queued proposal is saved in order; a failure is recorded only for the newest
  // edit and never stops the loop. The queue rides along, the draft only weakly: what dispose()
  // flushed is saved even once the draft has gone. The draft is read past its dispose() on
  // purpose, so that a finishEditing() still waiting learns that the saves ended.
  while (saves->queued) {
    // The slot is emptied before the await, so that edits made during the save can queue their own
    // snapshot for the next round.
    QueuedSave next = std::move(*saves->queued);
    saves->queued.reset();
    const std::int64_t revision = next.revision;
    saves->savingRevision = revision;
    std::exception_ptr failure;
    try {
      co_await saves->save(std::move(next.proposal));
    } catch (...) {
      failure = std::current_exception();
    }
    // The draft is locked only after the await, so a running save does not keep it alive.
    // savingRevision is still set here, which stops a flush() made during noteSaved() from
    // queueing the same revision again.
    if (const auto self = draft.lock()) self->noteSaved(revision, failure);
    if (saves->savingRevision == revision) saves->savingRevision.reset();
  }
  saves->saving = false;
  if (saves->queued) {
    startSaveLoop(saves, draft);
    co_return;
  }
  const auto self = draft.lock();
  if (!self) co_return;
  if (self->m_drained) {
    // Moved out and cleared before completing, so that a finishEditing() that has to wait again
    // makes a new Completer instead of awaiting a finished one.
    const Completer<> drained = std::move(*self->m_drained);
    self->m_drained.reset();
    drained.complete();
  }
  self->publish();
}

// A result for an older revision changes nothing: when 3 succeeds while the draft is at 5, it
// stays dirty until 5 is saved. A failure leaves the draft dirty and is not recorded once it is
// disposed.
void ProposalDraftProviderImpl::noteSaved(std::int64_t revision, std::exception_ptr failure) {
  if (!failure && revision == m_editRevision) {
    m_dirty = false;
    if (m_saveError) {
      m_saveError = nullptr;
      publish();
    }
  } else if (failure && revision == m_editRevision && !m_disposed) {
    m_saveError = failure;
    publish();
  }
}

// Builds on the proposal as it was opened, which stays unchanged, so calls do not add up. Title
// and description are trimmed and replaced only where the data already has them: "  Fix login "
// becomes "Fix login", while a missing description stays missing.
RivuPlanProposal ProposalDraftProviderImpl::editedProposal() const {
  std::vector<RivuPlanMutation> mutations;
  mutations.reserve(m_proposal.mutations.size());
  for (std::size_t i = 0; i < m_proposal.mutations.size(); ++i) {
    const RivuPlanMutation& mutation = m_proposal.mutations[i];
    const int index = static_cast<int>(i);
    Value data = *mutation.data;
    if (data.is_object()) {
      if (data.contains("title")) data["title"] = text::trim(title(index));
      if (data.contains("description")) data["description"] = text::trim(description(index));
      if (isTicketMutation(mutation)) {
        data["needsPreview"] = false;
        const auto model = m_workerModels.find(index);
        data["workerModel"] = model != m_workerModels.end()
                                  ? model->second
                                  : resolveWorkerModel(proposalWorkerModelOf(*mutation.data));
        const auto backend = m_agentBackends.find(index);
        if (backend != m_agentBackends.end()) {
          data["agentBackend"] = backend->second ? Value(*backend->second) : Value();
        }
      }
    }
    mutations.push_back(RivuPlanMutation{.id = mutation.id,
                                         .kind = mutation.kind,
                                         .data = std::make_shared<const Value>(std::move(data))});
  }
  return m_proposal.copyWith({.mutations = std::move(mutations)});
}

// Unsaved edits hold the editor open unless their save has failed; then waiting would not help.
bool ProposalDraftProviderImpl::allowsDismissal() const {
  if (isSaving()) return false;
  if (m_dirty) return m_saveError != nullptr;
  return true;
}

// The draft must outlive this task, which reads its members after the await. If the save it waits
// for fails, the draft is still dirty and the answer is false; a second call then finds the
// recorded error and returns true.
QCoro::Task<bool> ProposalDraftProviderImpl::finishEditing() {
  // Policy: a failed save lets the editor close at once; otherwise wait for every save to end.
  if (m_saveError && !isSaving()) co_return true;
  flush();
  // A loop, since new edits may have started another save by the time this resumes.
  while (isSaving()) {
    if (!m_drained) m_drained.emplace();
    const Future<> drained = m_drained->future();
    co_await drained;
  }
  if (m_dirty) co_return false;
  co_return m_saveError == nullptr;
}

void ProposalDraftProviderImpl::dispose() {
  if (m_disposed) return;
  // The last edits are queued before m_disposed is set, and the loop saves them on its own. After
  // a failed save nothing is queued again; the edits are given up.
  if (!m_saveError) {
    flush();
  } else {
    m_debounce.cancel();
  }
  m_disposed = true;
  Listenable::dispose();
}

}  // namespace trevix
