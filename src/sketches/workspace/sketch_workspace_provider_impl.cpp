/*
 * Holds the state of the Sketches area: the mode, the open sketch, its draft title and how its
 * saves are going. Changing the mode also changes the selected conversation, and the conversation
 * the user came from is remembered for the way back. Sketches are written through the catalog,
 * whose changes return through followCatalog. Saves of the open sketch are counted within a
 * generation, and resetSave begins a new one, so that late results of an earlier opening are
 * ignored.
 */
#include "sketches/workspace/sketch_workspace_provider_impl.h"

#include "base/async/future.h"
#include "base/clock.h"
#include "shell/adapters/conversation_adapters.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_identity.h"

#include <exception>

namespace trevix {

std::shared_ptr<SketchWorkspaceProviderImpl> SketchWorkspaceProviderImpl::create(
    std::shared_ptr<SketchCatalogProviderImpl> catalog,
    std::shared_ptr<SketchConversationAccess> conversations, Clock& clock) {
  std::shared_ptr<SketchWorkspaceProviderImpl> workspace(
      new SketchWorkspaceProviderImpl(std::move(catalog), std::move(conversations), clock));
  const std::weak_ptr<SketchWorkspaceProviderImpl> weak = workspace;
  // Weak, because the workspace owns the catalog that keeps this listener.
  workspace->m_catalogListener = workspace->m_catalog->addListener([weak] {
    if (const auto self = weak.lock()) self->followCatalog();
  });
  return workspace;
}

SketchWorkspaceProviderImpl::SketchWorkspaceProviderImpl(
    std::shared_ptr<SketchCatalogProviderImpl> catalog,
    std::shared_ptr<SketchConversationAccess> conversations, Clock& clock)
    : m_catalog(std::move(catalog)),
      m_conversations(std::move(conversations)),
      m_clock(clock),
      m_projectId(m_catalog->boundProjectId()) {}

SketchWorkspaceProviderImpl::~SketchWorkspaceProviderImpl() {
  dispose();
}

bool SketchWorkspaceProviderImpl::canOpen() const {
  return !m_catalog->boundProjectId().empty();
}

std::optional<RivuSketch> SketchWorkspaceProviderImpl::latestSketch(
    const std::optional<std::string>& sketchId) const {
  return sketchId ? m_catalog->latestSketch(*sketchId) : std::nullopt;
}

std::string SketchWorkspaceProviderImpl::attachmentConversationId() const {
  return m_returnConversationId ? *m_returnConversationId
                                : m_conversations->defaultConversationId(m_catalog->boundProjectId());
}

std::string SketchWorkspaceProviderImpl::nowIso8601() const {
  return m_clock.now().toIso8601();
}

RivuSketch SketchWorkspaceProviderImpl::withDraftTitle(const RivuSketch& sketch) const {
  // An unchanged name returns the sketch with its old revision time, so it does not look newer
  // than it is.
  if (sketch.name == m_draftTitle) return sketch;
  return sketch.copyWith({.name = m_draftTitle, .updatedAtIso8601 = nowIso8601()});
}

bool SketchWorkspaceProviderImpl::isOpenSketch(const RivuSketch& sketch) const {
  return m_sketch && m_sketch->id == sketch.id && m_sketch->projectId == sketch.projectId;
}

void SketchWorkspaceProviderImpl::notify() {
  if (!m_disposed) notifyListeners();
}

void SketchWorkspaceProviderImpl::resetSave() {
  // Running saves cannot be called back, but settleSave ignores those of an older generation. That
  // is what allows the counter to be zeroed below without a late result taking it under zero.
  ++m_saveGeneration;
  m_savesInFlight = 0;
  m_failedSketch.reset();
  m_savedRevision.reset();
  m_saveStatus = SketchSaveStatus::saved;
}

void SketchWorkspaceProviderImpl::rememberReturnConversation() {
  const std::string selected = m_conversations->selectedConversationId();
  // Sketch conversations are not remembered, so going from the gallery to a sketch keeps the chat
  // the user came from.
  if (!selected.empty() && !m_conversations->isSketchConversation(selected)) {
    m_returnConversationId = selected;
  }
}

void SketchWorkspaceProviderImpl::selectGalleryConversation() {
  rememberReturnConversation();
  m_catalog->clearVisibleSketchEditor();
  launch(m_conversations->selectGallery(), "open the sketches conversation");
}

void SketchWorkspaceProviderImpl::selectSketchConversation(const RivuSketch& sketch) {
  rememberReturnConversation();
  launch(m_conversations->selectSketch(sketch), "open the sketch's conversation");
}

void SketchWorkspaceProviderImpl::restoreConversation(bool forget) {
  m_catalog->clearVisibleSketchEditor();
  const std::string target = m_returnConversationId
                                 ? *m_returnConversationId
                                 : m_conversations->defaultConversationId(m_catalog->boundProjectId());
  // If the user has already moved to an ordinary conversation, that choice stays.
  if (m_conversations->isSketchConversation(m_conversations->selectedConversationId()) &&
      !target.empty()) {
    launch(m_conversations->selectConversation(target), "return to the conversation");
  }
  // hide keeps the remembered conversation; close forgets it.
  if (forget) m_returnConversationId.reset();
}

void SketchWorkspaceProviderImpl::toggle() {
  if (m_mode) {
    hide();
    return;
  }
  if (!canOpen()) return;
  // The catalog's version goes first, since it may have changed while the area was hidden; the
  // local one serves a sketch the catalog does not have.
  std::optional<RivuSketch> version =
      latestSketch(m_sketch ? std::optional(m_sketch->id) : std::nullopt);
  if (!version) version = m_sketch;
  if (!version) {
    m_mode = SketchWorkspaceMode::gallery;
    selectGalleryConversation();
  } else {
    // No resetSave here: this is the same opening shown again, so its running saves and a failed
    // version still count.
    m_mode = SketchWorkspaceMode::editor;
    m_sketch = version;
    selectSketchConversation(*version);
  }
  notify();
}

void SketchWorkspaceProviderImpl::hide() {
  restoreConversation(false);
  m_mode.reset();
  notify();
}

void SketchWorkspaceProviderImpl::leave() {
  // From the gallery, or while hidden, there is no editor to step back from, so leaving closes the
  // area.
  if (m_mode != SketchWorkspaceMode::editor) {
    close();
    return;
  }
  selectGalleryConversation();
  resetSave();
  m_mode = SketchWorkspaceMode::gallery;
  m_sketch.reset();
  m_isNewSketch = false;
  m_showArchived = false;
  notify();
}

void SketchWorkspaceProviderImpl::close() {
  restoreConversation(true);
  resetSave();
  m_mode.reset();
  m_sketch.reset();
  m_isNewSketch = false;
  m_showArchived = false;
  notify();
}

void SketchWorkspaceProviderImpl::resetProject() {
  m_catalog->clearVisibleSketchEditor();
  // The remembered conversation may belong to the former project, so it is forgotten and none is
  // selected here.
  m_returnConversationId.reset();
  resetSave();
  m_mode.reset();
  m_sketch.reset();
  m_isNewSketch = false;
  m_showArchived = false;
  notify();
}

void SketchWorkspaceProviderImpl::create() {
  const std::string projectId = m_catalog->boundProjectId();
  if (projectId.empty()) return;
  const Instant now = m_clock.now();
  const RivuSketch empty = RivuSketch::create(
      now.toIso8601(), "sketch-" + std::to_string(now.microsecondsSinceEpoch()), projectId);
  // Nothing is written to the catalog yet. The display name is stored as the name, so the draft
  // title starts equal to it and an untouched title causes no save.
  open(empty.copyWith({.name = SketchIdentity::displayName(empty)}));
}

void SketchWorkspaceProviderImpl::open(RivuSketch sketch) {
  if (!sketch.canOpen()) return;
  resetSave();
  m_mode = SketchWorkspaceMode::editor;
  m_draftTitle = sketch.name;
  // Looked up while the parameter still holds the id, before it is moved into the member. A sketch
  // unknown to the catalog is a new one.
  m_isNewSketch = !m_catalog->latestSketch(sketch.id).has_value();
  m_showArchived = false;
  m_sketch = std::move(sketch);
  notify();
  selectSketchConversation(*m_sketch);
}

// The sketch is taken by value because the coroutine needs it after suspending, and retry passes
// in m_failedSketch, which settleSave may reset.
QCoro::Task<void> SketchWorkspaceProviderImpl::saveEditing(RivuSketch sketch) {
  const auto guard = weakGuard(this);
  std::uint64_t generation = 0;
  bool tracked = false;
  Future<void> save;
  {
    const auto self = guard.check();
    // A late save of a sketch that is not open still goes to the catalog, but must not touch the
    // status shown for the open one.
    if (self->m_catalog->isDeleted(sketch) || !self->isOpenSketch(sketch)) {
      save = self->m_catalog->saveSketch(sketch);
    } else {
      tracked = true;
      generation = self->m_saveGeneration;
      self->m_sketch = sketch;
      // The chat's sketch context follows every edit.
      if (self->m_mode == SketchWorkspaceMode::editor) self->m_catalog->setVisibleSketchEditor(sketch);
      ++self->m_savesInFlight;
      self->m_saveStatus = SketchSaveStatus::saving;
      self->notify();
      save = self->m_catalog->saveSketch(sketch);
    }
  }
  std::exception_ptr failure;
  try {
    co_await save;
  } catch (...) {
    // Held back so that the save is settled first; the caller still receives the failure below.
    failure = std::current_exception();
  }
  if (tracked) {
    if (const auto self = guard.lock()) self->settleSave(generation, sketch, failure != nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void SketchWorkspaceProviderImpl::settleSave(std::uint64_t generation, const RivuSketch& sketch,
                                             bool failed) {
  // A save of an earlier opening changes nothing of this one.
  if (generation != m_saveGeneration) return;
  const std::string& revision = sketch.updatedAtIso8601;
  if (failed) {
    // A version older than one saved meanwhile is not kept for a retry, which would write it
    // over the newer one; nor is it kept over a newer failed one.
    const bool superseded =
        (m_savedRevision && SketchIdentity::revisionAtLeast(*m_savedRevision, revision)) ||
        (m_failedSketch &&
         SketchIdentity::revisionAfter(m_failedSketch->updatedAtIso8601, revision));
    if (!superseded) m_failedSketch = sketch;
  } else {
    // Saves can finish out of order, so the saved revision only moves forward.
    if (!m_savedRevision || SketchIdentity::revisionAfter(revision, *m_savedRevision)) {
      m_savedRevision = revision;
    }
    // A success at least as new as the failed version makes a retry needless: a failure of 10:00
    // is cleared by a save of 10:00 or 10:01, not by one of 09:59.
    if (m_failedSketch &&
        !SketchIdentity::revisionAfter(m_failedSketch->updatedAtIso8601, revision)) {
      m_failedSketch.reset();
    }
  }
  --m_savesInFlight;
  // A running save hides a failure until the last one ends. With two in flight and the first
  // failed, the status stays saving, then becomes failed unless the second made the retry
  // needless.
  m_saveStatus = m_savesInFlight > 0 ? SketchSaveStatus::saving
                 : m_failedSketch    ? SketchSaveStatus::failed
                                     : SketchSaveStatus::saved;
  notify();
}

QCoro::Task<void> SketchWorkspaceProviderImpl::saveTitle() {
  // Starts from the catalog's latest version, so that saving a title does not write an older
  // drawing back.
  std::optional<RivuSketch> current =
      latestSketch(m_sketch ? std::optional(m_sketch->id) : std::nullopt);
  if (!current) current = m_sketch;
  if (!current || current->name == m_draftTitle) co_return;
  co_await saveEditing(withDraftTitle(*current));
}

QCoro::Task<void> SketchWorkspaceProviderImpl::retry() {
  if (!m_failedSketch) co_return;
  // The version is not cleared beforehand: it keeps its revision, so a success clears it in
  // settleSave and another failure leaves it ready for the next retry.
  co_await saveEditing(*m_failedSketch);
}

QCoro::Task<void> SketchWorkspaceProviderImpl::archive(RivuSketch sketch) {
  const std::string now = nowIso8601();
  // One clock reading serves both fields, so the revision and the archive time agree.
  co_await m_catalog->saveSketch(sketch.copyWith({.updatedAtIso8601 = now, .archivedAtIso8601 = now}));
}

QCoro::Task<void> SketchWorkspaceProviderImpl::restore(RivuSketch sketch) {
  // The empty archive time is passed explicitly; leaving the field out, as withDraftTitle does,
  // would not ask for a change.
  co_await m_catalog->saveSketch(sketch.copyWith(
      {.updatedAtIso8601 = nowIso8601(), .archivedAtIso8601 = std::optional<std::string>()}));
}

QCoro::Task<void> SketchWorkspaceProviderImpl::deleteSketch(RivuSketch sketch) {
  // The editor is left before the deletion starts, and stays left if the deletion fails.
  if (isOpenSketch(sketch)) leave();
  co_await m_catalog->deleteSketch(std::move(sketch));
}

void SketchWorkspaceProviderImpl::toggleArchive() {
  m_showArchived = !m_showArchived;
  notify();
}

void SketchWorkspaceProviderImpl::showActive() {
  m_showArchived = false;
  notify();
}

void SketchWorkspaceProviderImpl::followCatalog() {
  if (m_disposed) return;
  if (m_catalog->boundProjectId() != m_projectId) {
    // Updated before the reset, which notifies listeners, so the new project is already recorded
    // when they run.
    m_projectId = m_catalog->boundProjectId();
    resetProject();
    return;
  }
  if (m_sketch && m_catalog->isDeleted(*m_sketch)) {
    m_sketch.reset();
    // From the editor this leads to the gallery; while hidden it closes the area, so toggle will
    // not bring the deleted sketch back.
    leave();
    return;
  }
  notify();
}

void SketchWorkspaceProviderImpl::dispose() {
  if (m_disposed) return;
  // Set before anything is taken down: notify and followCatalog check it, so a late call does
  // nothing.
  m_disposed = true;
  m_catalog->removeListener(m_catalogListener);
  Listenable::dispose();
}

}  // namespace trevix
