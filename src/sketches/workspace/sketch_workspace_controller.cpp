/*
 * Keeps a page stack and a title field in step with the workspace, and passes the user's actions
 * on to it. Actions change the workspace, whose notification comes back through synchronise; that
 * compares the save generation and the mode with those last seen to decide what to rebuild.
 * Methods that put the open sketch away save the title first, while the workspace still has the
 * sketch. Most tasks that can fail run through mutate, which turns a failure into a notice.
 */
#include "sketches/workspace/sketch_workspace_controller.h"

#include "base/async/future.h"
#include "shell/texts/user_texts.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/catalog/sketch_identity.h"
#include "sketches/workspace/sketch_editor_controller.h"
#include "sketches/workspace/sketch_workspace_dialogs.h"

#include <exception>

namespace trevix {

std::shared_ptr<SketchWorkspaceController> SketchWorkspaceController::create(Inputs inputs) {
  std::shared_ptr<SketchWorkspaceController> controller(
      new SketchWorkspaceController(std::move(inputs)));
  const std::weak_ptr<SketchWorkspaceController> weak = controller;
  // Registered here and not in the constructor, because a weak pointer needs the shared owner to
  // exist first. The capture is weak since the controller owns the workspace that keeps the
  // listener; a strong one would form a cycle.
  controller->m_workspaceListener = controller->m_workspace->addListener([weak] {
    if (const auto self = weak.lock()) self->synchronise();
  });
  // The seen generation is still empty, so this first call counts as a new generation and takes
  // over the current title and pages.
  controller->synchronise();
  return controller;
}

SketchWorkspaceController::SketchWorkspaceController(Inputs inputs)
    : m_workspace(std::move(inputs.workspace)),
      m_addSketchReference(std::move(inputs.addSketchReference)),
      m_onSketchOpened(std::move(inputs.onSketchOpened)),
      m_dialogs(inputs.dialogs),
      m_clock(inputs.clock),
      m_navigation(std::make_shared<WorkspaceNavigationController>()),
      m_editor(std::make_shared<SketchEditorController>()) {}

SketchWorkspaceController::~SketchWorkspaceController() {
  dispose();
}

std::string SketchWorkspaceController::editorPageKey(std::string_view sketchId) {
  return "sketch-" + std::string(sketchId);
}

void SketchWorkspaceController::setPageBuilders(PageBuilders builders) {
  m_builders = std::move(builders);
  // Pages already stacked take the new builders.
  std::vector<WorkspacePage> pages = m_navigation->pages();
  if (pages.empty()) return;
  m_navigation->clear();
  for (WorkspacePage& page : pages) {
    page.builder = page.key == kGalleryPageKey ? m_builders.gallery : m_builders.editor;
    m_navigation->push(std::move(page));
  }
}

WorkspacePage SketchWorkspaceController::galleryPage() const {
  return WorkspacePage{std::string(kGalleryPageKey), m_builders.gallery};
}

WorkspacePage SketchWorkspaceController::editorPage(const RivuSketch& sketch) const {
  return WorkspacePage{editorPageKey(sketch.id), m_builders.editor};
}

void SketchWorkspaceController::synchronise() {
  if (m_disposed) return;
  // The generation changes when a sketch is opened, left or closed, but not when it is edited.
  // Text being typed is therefore not overwritten by the workspace's other notifications.
  const bool newGeneration = m_workspace->saveGeneration() != m_seenSaveGeneration;
  if (newGeneration) {
    // The pending save belongs to the previous opening, so it is dropped before the field takes
    // the new draft.
    cancelTitleSave();
    unfocusTitle();
    m_titleText = m_workspace->draftTitle();
  }
  if (newGeneration || m_workspace->mode() != m_seenMode) syncPages(newGeneration);
  m_seenSaveGeneration = m_workspace->saveGeneration();
  m_seenMode = m_workspace->mode();
  if (newGeneration) notifyListeners();
}

void SketchWorkspaceController::syncPages(bool newGeneration) {
  const std::optional<SketchWorkspaceMode> mode = m_workspace->mode();
  const std::optional<RivuSketch>& sketch = m_workspace->sketch();
  if (!mode) {
    // While the area is hidden with a sketch open, the stack stays as it was.
    if (!sketch) m_navigation->clear();
    return;
  }
  if (*mode == SketchWorkspaceMode::gallery) {
    // Leaving the editor is normally one step back; the stack is rebuilt only when that step does
    // not end on the gallery.
    const bool popped = m_navigation->pop();
    // On purpose beyond a single pop: after a sketch was opened over another one, the older
    // sketch's page would be left on top of a gallery that shows no sketch.
    const std::vector<WorkspacePage> pages = m_navigation->pages();
    if (!popped || pages.empty() || pages.back().key != kGalleryPageKey) {
      m_navigation->setRoot(galleryPage());
    }
    return;
  }
  if (!sketch) return;
  // A sketch opened from outside the area gets the gallery beneath it, so there is a page to go
  // back to.
  if (m_navigation->isEmpty()) {
    m_navigation->setRoot(galleryPage());
    m_navigation->push(editorPage(*sketch));
  } else if (newGeneration) {
    m_navigation->push(editorPage(*sketch));
  } else {
    // The same opening is shown again, for instance after hide and toggle, so no second page is
    // pushed.
    m_navigation->setActive(editorPage(*sketch));
  }
}

void SketchWorkspaceController::cancelTitleSave() {
  if (m_titleTimer) m_titleTimer->cancel();
  m_titleTimer.reset();
}

void SketchWorkspaceController::unfocusTitle() {
  // A count, so that two requests in a row remain distinct. Callers notify the listeners
  // afterwards.
  ++m_titleUnfocusRequests;
}

void SketchWorkspaceController::showNotice(StringValue title, StringValue message) {
  if (!m_dialogs || !m_dialogs->isMounted()) return;
  launch(m_dialogs->notice(std::move(title), std::move(message)), "show the sketches notice");
}

void SketchWorkspaceController::toggle() {
  // Goes through this class's hide, which saves the title; the workspace's own toggle would hide
  // without doing so.
  if (m_workspace->mode()) {
    hide();
    return;
  }
  if (!m_workspace->canOpen()) {
    showNotice(localized(ModalString::sketchesUnavailable),
               localized(ModalString::selectProjectForSketches));
    return;
  }
  if (m_onSketchOpened) m_onSketchOpened();
  m_workspace->toggle();
}

void SketchWorkspaceController::create() {
  if (!m_workspace->canOpen()) return;
  if (m_onSketchOpened) m_onSketchOpened();
  m_workspace->create();
}

void SketchWorkspaceController::open(RivuSketch sketch) {
  if (m_onSketchOpened) m_onSketchOpened();
  m_workspace->open(std::move(sketch));
}

void SketchWorkspaceController::hide() {
  saveTitleNow();
  unfocusTitle();
  notifyListeners();
  m_workspace->hide();
}

void SketchWorkspaceController::leave() {
  // Must come before the workspace leaves, which drops the open sketch: saveTitle finds nothing to
  // save once it is gone. The same order matters in close.
  saveTitleNow();
  unfocusTitle();
  notifyListeners();
  m_workspace->leave();
}

void SketchWorkspaceController::close() {
  saveTitleNow();
  unfocusTitle();
  notifyListeners();
  m_workspace->close();
}

void SketchWorkspaceController::scheduleTitleSave(std::string text) {
  m_titleText = text;
  // The draft is updated at once and only the write waits, so withDraftTitle already sees the
  // latest text.
  m_workspace->setDraftTitle(std::move(text));
  // Each keystroke restarts the delay: keystrokes at 0, 200 and 400 ms lead to one save at 850 ms.
  cancelTitleSave();
  // Without a clock the text is kept, but written only when something calls saveTitleNow.
  if (!m_clock) return;
  const std::weak_ptr<SketchWorkspaceController> weak = weak_from_this();
  m_titleTimer = m_clock->singleShot(kTitleSaveDelay, [weak] {
    if (const auto self = weak.lock()) self->saveTitleNow();
  });
}

void SketchWorkspaceController::saveTitleNow() {
  cancelTitleSave();
  if (m_disposed) return;
  m_workspace->setDraftTitle(m_titleText);
  // Started here, before a caller changes the workspace's mode.
  launch(mutate(m_workspace->saveTitle(), localized(ModalString::sketchTitleSaveFailed)),
         "save the sketch title");
}

void SketchWorkspaceController::retry() {
  launch(mutate(m_workspace->retry(), localized(ModalString::sketchSaveFailed)),
         "save the sketch again");
}

QCoro::Task<void> SketchWorkspaceController::archive(RivuSketch sketch) {
  co_await mutate(m_workspace->archive(std::move(sketch)),
                  localized(ModalString::sketchArchiveFailed));
}

QCoro::Task<void> SketchWorkspaceController::restore(RivuSketch sketch) {
  co_await mutate(m_workspace->restore(std::move(sketch)),
                  localized(ModalString::sketchRestoreFailed));
}

QCoro::Task<void> SketchWorkspaceController::deleteSketch(RivuSketch sketch) {
  const auto guard = weakGuard(this);
  // Copied to a local because the controller may be gone by the time the user answers.
  SketchWorkspaceDialogs* dialogs = m_dialogs;
  if (!dialogs || !dialogs->isMounted()) co_return;
  const bool confirmed = co_await dialogs->confirm(SketchConfirmation{
      .title = localized(ModalString::deleteSketchTitle),
      .body = localized(ModalString::deleteSketchBody,
                        {{"sketchName", SketchIdentity::displayName(sketch)}}),
      .confirmLabel = localized(ModalString::delete_),
      .cancelLabel = localized(AppString::cancel)});
  // The task is started while the controller is locked but awaited after the lock is released, so
  // the wait does not keep the controller alive.
  std::optional<QCoro::Task<void>> deletion;
  {
    const auto self = guard.lock();
    if (!confirmed || !self || !dialogs->isMounted()) co_return;
    deletion.emplace(self->mutate(self->m_workspace->deleteSketch(std::move(sketch)),
                                  localized(ModalString::sketchDeleteFailed)));
  }
  co_await std::move(*deletion);
}

QCoro::Task<void> SketchWorkspaceController::mutate(QCoro::Task<void> action, StringValue failure) {
  const auto guard = weakGuard(this);
  try {
    co_await std::move(action);
    co_return;
  } catch (const OwnerDisposed&) {
    co_return;
  } catch (...) {
    // Shown below, outside the handler: a notice is awaited.
  }
  SketchWorkspaceDialogs* dialogs = nullptr;
  {
    const auto self = guard.lock();
    // With the controller or its view gone there is nowhere to show the notice, and the failure is
    // dropped.
    if (!self || !self->m_dialogs || !self->m_dialogs->isMounted()) co_return;
    dialogs = self->m_dialogs;
  }
  co_await dialogs->notice(localized(ModalString::sketchUpdateFailed), std::move(failure));
}

QCoro::Task<void> SketchWorkspaceController::attach(RivuSketch sketch) {
  const auto guard = weakGuard(this);
  // Read before the first suspension: close forgets the conversation to return to, and the
  // generation must be the one from when the user asked.
  const std::string conversationId = m_workspace->attachmentConversationId();
  const std::uint64_t generation = m_workspace->saveGeneration();
  const std::shared_ptr<SketchCatalogProviderImpl> catalog = m_workspace->catalog();
  // A failed save leaves through here as an exception, with the area still open and nothing handed
  // to the composer.
  co_await catalog->saveSketch(sketch);
  SketchReference add;
  {
    const auto self = guard.lock();
    if (!self) co_return;
    // Another sketch opened meanwhile keeps the area open.
    if (self->m_workspace->saveGeneration() == generation) self->close();
    // Copied out so the composer's work can go on after the controller is released.
    add = self->m_addSketchReference;
  }
  if (add) co_await add(std::move(sketch), conversationId);
}

QCoro::Task<void> SketchWorkspaceController::attachFromEditor(RivuSketch sketch) {
  saveTitleNow();
  // saveTitleNow has just set the draft title, so the attached sketch carries the typed name even
  // if that save is still running.
  co_await attach(m_workspace->withDraftTitle(sketch));
}

void SketchWorkspaceController::resetProject() {
  // The pending title is dropped and not saved, as it was typed for a sketch of the project being
  // left.
  cancelTitleSave();
  m_workspace->resetProject();
}

void SketchWorkspaceController::dispose() {
  if (m_disposed) return;
  // Set first, so a repeated call, such as the one from the destructor, returns early. A title
  // still waiting for its timer is not written; an owner that wants it must hide, leave or close
  // beforehand.
  m_disposed = true;
  m_workspace->removeListener(m_workspaceListener);
  cancelTitleSave();
  m_editor->dispose();
  m_navigation->dispose();
  Listenable::dispose();
}

}  // namespace trevix
