/*
 * Connects one sketch workspace to QML, the chat header and the composer. User actions go through
 * the controller or straight to the workspace, and the workspace's listener runs refresh(), which
 * rebuilds the gallery tiles and the open sketch before it tells QML through changed() and the
 * surface's other users through m_changes. Title changes and editor reports come by listeners of
 * their own and skip that rebuild. Gallery actions name a sketch by its tile key, which
 * sketchForKey() turns into a copy of the sketch. openEditor() builds the design editor for a
 * page, with callbacks that hold the workspace and the controller weakly.
 */
#include "sketch_workspace_scope.h"

#include "design_editor_view.h"
#include "sketch_gallery_model.h"

#include "quilm/action/confirmation_dialog.h"
#include "quilm/navigation/workspace_navigation_model.h"
#include "quilm/press/icon_catalog.h"
#include "quilm/text/string_resolver.h"
#include "quilm/theme/app_theme_data.h"
#include "shell/texts/user_texts.h"
#include "sketches/catalog/sketch_catalog_provider_impl.h"
#include "sketches/rendering/sketch_rasterizer.h"
#include "sketches/workspace/sketch_editor_controller.h"
#include "sketches/workspace/sketch_gallery_rules.h"
#include "sketches/workspace/sketch_workspace_dialogs.h"
#include "sketches/workspace/sketch_workspace_provider_impl.h"
#include "sketches/workspace/sketch_workspace_title.h"

namespace trevix {

namespace {

// The editor callbacks in openEditor() return this finished task when their target is gone, so
// that a caller awaiting them goes on at once.
QCoro::Task<void> completedTask() {
  co_return;
}

}  // namespace

// The design system's sheets over the item the views gave the scope.
class SketchWorkspaceScope::Dialogs final : public SketchWorkspaceDialogs {
 public:
  // m_dialogs is declared before m_context, so the scope binds this reference before the pointer
  // behind it is constructed. The constructor may only store it, not read through it.
  Dialogs(const QPointer<QQuickItem>& context, std::shared_ptr<const StringResolver> resolver)
      : m_context(context), m_resolver(std::move(resolver)) {}

  // An item that still exists but has left its window counts as unmounted too.
  bool isMounted() const override { return m_context && m_context->window(); }

  // With no view to show it on, the notice is dropped without an error. The two empty optionals
  // leave confirmLabel and cancelLabel at the request's own defaults.
  QCoro::Task<void> notice(StringValue title, StringValue message) override {
    if (!isMounted()) co_return;
    co_await ConfirmationDialog::notice(m_context, request(title, message, {}, {}));
  }

  // A question that can't be shown is answered with false, so being unmounted reads as a refusal
  // and not as consent.
  QCoro::Task<bool> confirm(SketchConfirmation confirmation) override {
    if (!isMounted()) co_return false;
    co_return co_await ConfirmationDialog::show(
        m_context, request(confirmation.title, confirmation.body, confirmation.confirmLabel,
                           confirmation.cancelLabel));
  }

 private:
  // Notices and confirmations share this builder and therefore the same three keys. The texts are
  // resolved for each request, so the wording is the resolver's at the moment of asking.
  ConfirmationRequest request(const StringValue& title, const StringValue& body,
                              const std::optional<StringValue>& confirm,
                              const std::optional<StringValue>& cancel) const {
    ConfirmationRequest request;
    request.title = resolved(title);
    request.body = resolved(body);
    if (confirm) request.confirmLabel = resolved(*confirm);
    if (cancel) request.cancelLabel = resolved(*cancel);
    request.sheetKey = QStringLiteral("trevix-code-alert-bottom-modal");
    request.confirmKey = QStringLiteral("trevix-code-confirm-action");
    request.cancelKey = QStringLiteral("trevix-code-confirm-cancel");
    return request;
  }
  QString resolved(const StringValue& value) const {
    return QString::fromStdString(value.resolve(*m_resolver));
  }

  // A reference to the scope's own m_context, not a copy: after setContext() the next sheet opens
  // over the new item, and a destroyed item reads as null.
  const QPointer<QQuickItem>& m_context;
  std::shared_ptr<const StringResolver> m_resolver;
};

QUrl SketchWorkspaceScope::containerView() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixSketches/SketchWorkspaceContainer.qml"));
}

QUrl SketchWorkspaceScope::titleFieldComponent() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixSketches/WorkspaceTitleField.qml"));
}

QUrl SketchWorkspaceScope::overlayComponent() {
  return QUrl(QStringLiteral("qrc:/qt/qml/TrevixSketches/SketchThreadOverlay.qml"));
}

// The workspace and the resolver are moved out of the inputs here, so the body must use the
// members. refresh() runs last, since it needs the gallery model and gives QML its first tiles
// without waiting for a workspace change.
SketchWorkspaceScope::SketchWorkspaceScope(Inputs inputs, QObject* parent)
    : QObject(parent),
      m_workspace(std::move(inputs.workspace)),
      m_resolver(std::move(inputs.resolver)),
      m_dialogs(std::make_unique<Dialogs>(m_context, m_resolver)),
      m_clock(inputs.clock) {
  // The controller gets the dialogs as a raw pointer. m_dialogs is declared before m_controller
  // and so is destroyed after it; keep that order when members are moved.
  m_controller = SketchWorkspaceController::create({.workspace = m_workspace,
                                                    .addSketchReference =
                                                        std::move(inputs.addSketchReference),
                                                    .onSketchOpened = std::move(inputs.onSketchOpened),
                                                    .dialogs = m_dialogs.get(),
                                                    .clock = inputs.clock});
  m_navigation = new WorkspaceNavigationModel(m_controller->navigation(), this);
  m_gallery = new SketchGalleryModel(this);
  // The controller and its editor controller are shared and may be held longer than this scope
  // lives. Each listener therefore checks the QPointer, which Qt clears when the scope is
  // destroyed, before it touches a member.
  const QPointer<SketchWorkspaceScope> self(this);
  m_workspaceListener = m_workspace->addListener([self] {
    if (self) self->refresh();
  });
  m_controllerListener = m_controller->addListener([self] {
    if (self) Q_EMIT self->titleChanged();
  });
  // An editor report affects what chrome() returns, such as canAttach, but none of the QML
  // properties here. Telling m_changes alone spares the gallery a rebuild each time the tool or
  // the zoom changes.
  m_editorListener = m_controller->editorController()->addListener([self] {
    if (self) self->m_changes.notifyListeners();
  });
  refresh();
}

// The workspace outlives the scope, so its listener has to come off here or a dead entry would
// stay behind for each closed chat page. The controller is disposed while the dialogs it points to
// still exist, since members are destroyed after this body.
SketchWorkspaceScope::~SketchWorkspaceScope() {
  m_workspace->removeListener(m_workspaceListener);
  m_controller->editorController()->unbind(this);
  m_controller->dispose();
  m_changes.dispose();
}

void SketchWorkspaceScope::setContext(QQuickItem* context) {
  if (context == m_context) return;
  m_context = context;
  Q_EMIT contextChanged();
}

QObject* SketchWorkspaceScope::navigation() const {
  return m_navigation;
}

QObject* SketchWorkspaceScope::gallery() const {
  return m_gallery;
}

QString SketchWorkspaceScope::text(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

// The order matters: the tiles and the open sketch are replaced before changed() goes out, because
// bindings read them straight away; emptyArchive, for one, counts the gallery's rows. A disposed
// workspace is left unread and the last values stay.
void SketchWorkspaceScope::refresh() {
  if (m_workspace->isDisposed()) return;
  const std::string projectId = m_workspace->catalog()->boundProjectId();
  m_gallery->update(SketchGalleryModel::tiles(m_workspace->catalog()->sketchesFor(projectId),
                                              m_workspace->showArchived(), *m_resolver));
  const std::optional<RivuSketch> shown = shownSketch();
  // The shared pointer is replaced only when the sketch's value differs. If three workspace
  // changes arrive and only the second alters the sketch, editorSketch hands out one new pointer,
  // not three.
  if (!shown) {
    m_editorSketch.reset();
  } else if (!m_editorSketch || !(*m_editorSketch == *shown)) {
    m_editorSketch = std::make_shared<const RivuSketch>(*shown);
  }
  Q_EMIT changed();
  m_changes.notifyListeners();
}

// An empty string means that no mode is set, so a binding has to expect a third state beside the
// two names.
QString SketchWorkspaceScope::mode() const {
  const std::optional<SketchWorkspaceMode> mode = m_workspace->mode();
  if (!mode) return {};
  return *mode == SketchWorkspaceMode::gallery ? QStringLiteral("gallery")
                                               : QStringLiteral("editor");
}

bool SketchWorkspaceScope::showArchived() const {
  return m_workspace->showArchived();
}

// False while the active sketches show, even with no tiles. The count is that of the last
// refresh().
bool SketchWorkspaceScope::emptyArchive() const {
  return m_workspace->showArchived() && m_gallery->count() == 0;
}

// The variant holds the shared pointer, null while no editor shows, so readers share one immutable
// sketch instead of copying it.
QVariant SketchWorkspaceScope::editorSketch() const {
  return QVariant::fromValue(m_editorSketch);
}

// A sketch with the id a1 gives trevix-code-sketch-editor-a1, with :new appended while the
// workspace calls it new. openEditor() builds its key by the same rule, so a change to one belongs
// in both.
QString SketchWorkspaceScope::editorKey() const {
  if (!m_editorSketch) return {};
  QString key = QStringLiteral("trevix-code-sketch-editor-") +
                QString::fromStdString(m_editorSketch->id);
  if (m_workspace->isNewSketch()) key += QStringLiteral(":new");
  return key;
}

// A missing title becomes an empty string here, while chrome() keeps the difference by passing on
// the optional.
QString SketchWorkspaceScope::title() const {
  return QString::fromStdString(SketchWorkspaceTitle::forWorkspace(*m_workspace).value_or(""));
}

QString SketchWorkspaceScope::titleText() const {
  return QString::fromStdString(m_controller->titleText());
}

int SketchWorkspaceScope::titleUnfocusRequests() const {
  return m_controller->titleUnfocusRequests();
}

QVariantMap SketchWorkspaceScope::texts() const {
  // The length is passed along because a string_view need not end in a zero byte.
  const auto literal = [](std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); };
  return {{QStringLiteral("newSketch"), literal(SketchGalleryRules::kNewSketch)},
          {QStringLiteral("noArchivedSketches"), literal(SketchGalleryRules::kNoArchivedSketches)},
          {QStringLiteral("viewActive"), literal(SketchGalleryRules::kViewActive)},
          {QStringLiteral("attach"), literal(SketchGalleryRules::kAttachSketch)},
          {QStringLiteral("archive"), literal(SketchGalleryRules::kArchiveSketch)},
          {QStringLiteral("restore"), literal(SketchGalleryRules::kRestoreSketch)},
          {QStringLiteral("delete"), literal(SketchGalleryRules::kDeleteSketch)}};
}

QVariantMap SketchWorkspaceScope::rules() const {
  using R = SketchGalleryRules;
  // kPulse is a duration; count() strips its unit, so the view gets a bare number in whatever unit
  // the constant is declared with.
  return {{QStringLiteral("tileMaxWidth"), R::kTileMaxWidth},
          {QStringLiteral("tileHeight"), R::kTileHeight},
          {QStringLiteral("tileSpacing"), R::kTileSpacing},
          {QStringLiteral("gridPadding"), R::kGridPadding},
          {QStringLiteral("cardRadius"), R::kCardRadius},
          {QStringLiteral("previewRadius"), R::kPreviewRadius},
          {QStringLiteral("nameSize"), R::kNameSize},
          {QStringLiteral("buttonSize"), R::kButtonSize},
          {QStringLiteral("buttonIconSize"), R::kButtonIconSize},
          {QStringLiteral("buttonSpacing"), R::kButtonSpacing},
          {QStringLiteral("newSketchCircle"), R::kNewSketchCircle},
          {QStringLiteral("newSketchTint"), R::kNewSketchTint},
          {QStringLiteral("newSketchLabelSize"), R::kNewSketchLabelSize},
          {QStringLiteral("emptyArchiveIconSize"), R::kEmptyArchiveIconSize},
          {QStringLiteral("emptyArchiveTitleSize"), R::kEmptyArchiveTitleSize},
          {QStringLiteral("reservationIconSize"), R::kReservationIconSize},
          {QStringLiteral("reservationHintSize"), R::kReservationHintSize},
          {QStringLiteral("pulse"), static_cast<double>(R::kPulse.count())},
          {QStringLiteral("pulseMinimumOpacity"), R::kPulseMinimumOpacity},
          {QStringLiteral("titleFieldSize"), R::kTitleFieldSize}};
}

QVariantMap SketchWorkspaceScope::glyphs() {
  const auto glyph = [](const char* name) { return static_cast<int>(iconGlyph(name)); };
  return {{QStringLiteral("attach"), glyph("attach_file")},
          {QStringLiteral("archive"), glyph("archive")},
          {QStringLiteral("restore"), glyph("unarchive")},
          {QStringLiteral("delete"), glyph("delete_outline")},
          {QStringLiteral("add"), glyph("add")},
          {QStringLiteral("archiveBox"), glyph("inventory_2")},
          {QStringLiteral("creating"), glyph("draw")},
          {QStringLiteral("paused"), glyph("pause_circle")}};
}

// Builds a fresh snapshot at each call, so a listener of m_changes has to call it again to see the
// new state. With no mode set the optional equals neither editor nor gallery, so the comparisons
// below need no separate check.
SketchWorkspaceChrome SketchWorkspaceScope::chrome() const {
  SketchWorkspaceChrome chrome;
  const std::optional<SketchWorkspaceMode> mode = m_workspace->mode();
  chrome.open = mode.has_value();
  chrome.editor = mode == SketchWorkspaceMode::editor;
  chrome.title = SketchWorkspaceTitle::forWorkspace(*m_workspace);
  // Outside the editor saveState keeps its default, whatever the workspace's save status is.
  if (chrome.editor) {
    switch (m_workspace->saveStatus()) {
      case SketchSaveStatus::saving:
        chrome.saveState = SketchChromeSaveState::saving;
        break;
      case SketchSaveStatus::saved:
        chrome.saveState = SketchChromeSaveState::saved;
        break;
      case SketchSaveStatus::failed:
        chrome.saveState = SketchChromeSaveState::failed;
        break;
    }
  }
  chrome.archiveToggle = mode == SketchWorkspaceMode::gallery;
  chrome.showArchived = m_workspace->showArchived();
  const std::shared_ptr<SketchEditorController>& editor = m_controller->editorController();
  chrome.attachAvailable = chrome.editor && editor->isBound();
  // The editor controller keeps its last report after an editor unbinds, so canAttach() can still
  // be true with none on screen. Testing attachAvailable first keeps that old value out of the
  // chrome.
  chrome.canAttach = chrome.attachAvailable && editor->canAttach();
  return chrome;
}

void SketchWorkspaceScope::toggle() {
  m_controller->toggle();
}

void SketchWorkspaceScope::create() {
  m_controller->create();
}

// The task is launched, not awaited, as the surface's action returns nothing. With no attach
// action bound it ends without effect.
void SketchWorkspaceScope::attach() {
  const std::shared_ptr<SketchEditorController> editor = m_controller->editorController();
  launch(editor->attach(), "attach the sketch");
}

void SketchWorkspaceScope::leave() {
  m_controller->leave();
}

void SketchWorkspaceScope::retry() {
  m_controller->retry();
}

void SketchWorkspaceScope::toggleArchive() {
  m_workspace->toggleArchive();
}

void SketchWorkspaceScope::close() {
  m_controller->close();
}

// Hands over the rasterizer's own task instead of being a coroutine, so no frame made here refers
// to the scope while the rendering runs.
QCoro::Task<std::string> SketchWorkspaceScope::renderSketch(RivuSketch sketch, bool dark) {
  return SketchRasterizer::renderTrevixRivuSketchPng(
      std::move(sketch), dark ? RivuSketchTheme::dark : RivuSketchTheme::light);
}

void SketchWorkspaceScope::setPageComponents(const QVariant& gallery, const QVariant& editor) {
  m_controller->setPageBuilders({.gallery = gallery, .editor = editor});
}

// Searches the tiles of the last refresh(); a tile without a sketch never matches. The result is a
// copy, so callers can move it into a task that goes on after the gallery is rebuilt. A key that
// is no longer listed gives nullopt, and the callers then do nothing.
std::optional<RivuSketch> SketchWorkspaceScope::sketchForKey(const QString& key) const {
  for (const SketchGalleryTile& tile : m_gallery->rows()) {
    if (tile.key == key && tile.sketch) return *tile.sketch;
  }
  return std::nullopt;
}

void SketchWorkspaceScope::openSketch(const QString& key) {
  if (auto sketch = sketchForKey(key)) m_controller->open(std::move(*sketch));
}

void SketchWorkspaceScope::attachSketch(const QString& key) {
  auto sketch = sketchForKey(key);
  if (!sketch) return;
  // A failed save attaches nothing; it is told like the gallery's other failures.
  const std::shared_ptr<SketchWorkspaceController> controller = m_controller;
  launch(controller->mutate(controller->attach(std::move(*sketch)),
                            localized(ModalString::sketchSaveFailed)),
         "attach the sketch");
}

void SketchWorkspaceScope::archiveSketch(const QString& key) {
  if (auto sketch = sketchForKey(key)) launch(m_controller->archive(std::move(*sketch)), "archive the sketch");
}

void SketchWorkspaceScope::restoreSketch(const QString& key) {
  if (auto sketch = sketchForKey(key)) launch(m_controller->restore(std::move(*sketch)), "restore the sketch");
}

void SketchWorkspaceScope::deleteSketch(const QString& key) {
  if (auto sketch = sketchForKey(key)) launch(m_controller->deleteSketch(std::move(*sketch)), "delete the sketch");
}

void SketchWorkspaceScope::showActive() {
  m_workspace->showActive();
}

// Looks up the newest version by id and falls back on the sketch the workspace itself holds when
// there is none. Outside the editor it returns nullopt even if the workspace still has a sketch.
std::optional<RivuSketch> SketchWorkspaceScope::shownSketch() const {
  if (m_workspace->mode() != SketchWorkspaceMode::editor || !m_workspace->sketch()) {
    return std::nullopt;
  }
  std::optional<RivuSketch> shown = m_workspace->latestSketch(m_workspace->sketch()->id);
  if (!shown) shown = m_workspace->sketch();
  return shown;
}

QObject* SketchWorkspaceScope::openEditor(QQuickItem* page) {
  // The page is made while the workspace tells its change: its sketch is read from the workspace.
  const std::optional<RivuSketch> shown = shownSketch();
  // shownSketch() is used instead of m_editorSketch because the page may be made before this
  // scope's own listener has run refresh(), when the member would still be the previous sketch or
  // null. Without a page, a sketch or a clock QML gets null.
  if (!page || !shown || !m_clock) return nullptr;
  const std::shared_ptr<SketchWorkspaceProviderImpl> workspace = m_workspace;
  // The editor stores the callbacks below; strong pointers in them would keep the workspace and
  // the controller alive for as long as the editor.
  const std::weak_ptr<SketchWorkspaceProviderImpl> weakWorkspace = workspace;
  const std::weak_ptr<SketchWorkspaceController> weakController = m_controller;
  // Kept by value because the latestSketch callback returns it when the workspace is gone or finds
  // no version for the id.
  const RivuSketch opening = *shown;
  QString key = QStringLiteral("trevix-code-sketch-editor-") + QString::fromStdString(opening.id);
  if (workspace->isNewSketch()) key += QStringLiteral(":new");
  DesignEditorState::Inputs editor{
      .sketch = opening,
      // Plain functions that hand over the workspace's tasks: nothing of theirs is held while the
      // saves and attaches run, which may outlive the editor.
      .onSave = [weakWorkspace](RivuSketch sketch) -> QCoro::Task<void> {
        const std::shared_ptr<SketchWorkspaceProviderImpl> workspace = weakWorkspace.lock();
        if (!workspace) return completedTask();
        return workspace->saveEditing(std::move(sketch));
      },
      .onAttach = [weakController](RivuSketch sketch) -> QCoro::Task<void> {
        const std::shared_ptr<SketchWorkspaceController> controller = weakController.lock();
        if (!controller) return completedTask();
        return controller->attachFromEditor(std::move(sketch));
      },
      .sketches = workspace->catalog(),
      .latestSketch = [weakWorkspace, opening] {
        const std::shared_ptr<SketchWorkspaceProviderImpl> workspace = weakWorkspace.lock();
        if (!workspace) return opening;
        return workspace->latestSketch(opening.id).value_or(opening);
      },
      .controller = m_controller->editorController(),
      .localState = workspace->catalog()->localState(),
      .newSketch = workspace->isNewSketch(),
      .clock = m_clock};
  // The page is the QObject parent, so the editor view is destroyed with it. Having a parent also
  // keeps the returned object out of the QML engine's garbage collection.
  return new DesignEditorView({.editor = std::move(editor),
                               .editorKey = std::move(key),
                               .page = page,
                               .resolver = m_resolver},
                              page);
}

void SketchWorkspaceScope::scheduleTitleSave(const QString& text) {
  m_controller->scheduleTitleSave(text.toStdString());
}

void SketchWorkspaceScope::saveTitleNow() {
  m_controller->saveTitleNow();
}

// Exactly 0.5 counts as light: black, at 0, gives true and white, at 1, gives false.
bool SketchWorkspaceScope::darkSurface(const QColor& surface) {
  return relativeLuminance(surface) < 0.5;
}

}  // namespace trevix
