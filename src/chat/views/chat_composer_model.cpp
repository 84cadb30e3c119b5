/*
 * Turns snapshots of the composer's state into values for QML and passes what the user does to the
 * action callbacks. setState() replaces the whole snapshot, then renews what hangs on it: the
 * draft listener, the attachment tiles and the provider the camera follows. Typing takes a shorter
 * path, where setText() writes into the draft object and its listener emits the signals. The
 * submit button's name, label, enabled state and effect are all worked out from mode() when asked
 * for, so they follow one decision. Pointer events feed two gesture trackers, which end in focus
 * changes.
 */
#include "chat_composer_model.h"

#include "base/text.h"
#include "chat/composer/composer_attachments_provider_impl.h"
#include "chat/session/chat_session_binding.h"
#include "chat/views/pending_attachment_images.h"
#include "chat_composer_camera.h"
#include "shell/texts/user_texts.h"

#include <QtGui/QKeyEvent>
#include <QtQml/QQmlEngine>

#include <algorithm>
#include <utility>

namespace trevix {

// The camera is given m_resolver because the parameter has been moved from by then, which requires
// m_resolver to be declared before m_camera in the class.
ChatComposerModel::ChatComposerModel(std::shared_ptr<const StringResolver> resolver,
                                     Actions actions, CameraFactory cameras, QObject* parent)
    : QObject(parent),
      m_resolver(std::move(resolver)),
      m_actions(std::move(actions)),
      m_camera(new ChatComposerCamera(m_resolver, std::move(cameras), this)) {
  // QML can reach the camera object, so its garbage collector is told to leave it alone; this
  // model deletes it as its parent.
  QQmlEngine::setObjectOwnership(m_camera, QQmlEngine::CppOwnership);
}

// The tiles carry sources made by the image holder being replaced, so they are rebuilt at once. No
// signal is sent from here; setState() sends its own after its rebuild.
void ChatComposerModel::setImageCache(std::weak_ptr<MemoryImageCache> memory) {
  m_attachmentImages = std::make_unique<PendingAttachmentImages>(std::move(memory));
  buildAttachmentTiles();
}

ChatComposerModel::~ChatComposerModel() {
  // The draft object may outlive this model, and its listener captures this object by raw pointer.
  if (m_listenedText) m_listenedText->removeListener(m_textListener);
}

void ChatComposerModel::setState(State state) {
  // Must be compared before the move overwrites the old state. The number is a counter: going from
  // 4 to 5 is a request, while another snapshot with 5 is not.
  const bool focusRequested = state.focusRequests != m_state.focusRequests;
  m_state = std::move(state);
  // The listener and tiles are renewed before the signals, because directly connected slots read
  // the model while the signal is being emitted.
  listenToText();
  buildAttachmentTiles();
  Q_EMIT stateChanged();
  Q_EMIT textStateChanged();
  const QString current = text();
  // Compares content, not objects: a new draft object holding the same text does not emit
  // textChanged().
  if (current != m_lastText) {
    m_lastText = current;
    Q_EMIT textChanged();
  }
  if (focusRequested) {
    // The model keeps its own counter because a tap in the field raises it too, in fieldPointer().
    // QML thus watches one number for both sources.
    ++m_focusRequests;
    Q_EMIT focusRequestsChanged();
  }
  // Comes last, as it can open or close the camera and emit the camera's signals, whose receivers
  // should find the new state in place.
  m_camera->follow(m_state.attachments);
}

void ChatComposerModel::listenToText() {
  // The same draft object keeps its listener; adding a second one would leave the first registered
  // with its id lost.
  if (m_listenedText == m_state.text) return;
  if (m_listenedText) m_listenedText->removeListener(m_textListener);
  m_listenedText = m_state.text;
  if (!m_listenedText) return;
  m_textListener = m_listenedText->addListener([this] {
    const QString current = text();
    // A notification that leaves the text as last announced is dropped. Otherwise
    // textStateChanged() goes out too, since blankness and the submit mode depend on the draft.
    if (current == m_lastText) return;
    m_lastText = current;
    Q_EMIT textChanged();
    Q_EMIT textStateChanged();
  });
}

void ChatComposerModel::buildAttachmentTiles() {
  // A state may arrive before setImageCache(); the tiles then work with an empty cache reference
  // until one is set.
  if (!m_attachmentImages)
    m_attachmentImages =
        std::make_unique<PendingAttachmentImages>(std::weak_ptr<MemoryImageCache>());
  const std::vector<PendingAttachment>& pending = m_state.pendingAttachments;
  const std::vector<QString> sources = m_attachmentImages->show(pending);
  QVariantList tiles;
  // Sources and attachments are matched by position, so show() must return one source for each
  // attachment, in the same order.
  for (std::size_t at = 0; at < pending.size(); ++at) {
    const ComposerAttachmentStrip::Thumbnail thumbnail =
        ComposerAttachmentStrip::thumbnail(pending[at].name);
    tiles.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(pending[at].id)},
                                {QStringLiteral("name"), QString::fromStdString(pending[at].name)},
                                {QStringLiteral("source"), sources[at]},
                                {QStringLiteral("width"), thumbnail.width},
                                {QStringLiteral("height"), thumbnail.height},
                                {QStringLiteral("cover"), thumbnail.cover}});
  }
  m_attachmentTiles = std::move(tiles);
}

void ChatComposerModel::removeAttachment(const QString& id) {
  if (!m_actions.removeAttachment) return;
  const std::string wanted = id.toStdString();
  // The id is looked up in the current snapshot, so a tile whose attachment has already gone does
  // nothing.
  for (const PendingAttachment& attachment : m_state.pendingAttachments) {
    if (attachment.id == wanted) {
      m_actions.removeAttachment(attachment);
      // Leaves the loop at once, as the action may lead to setState(), which replaces the list
      // being walked.
      return;
    }
  }
}

bool ChatComposerModel::sendsOnKey(int key, Qt::KeyboardModifiers modifiers) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  // The keypad modifier is not in the mask, so keypad Enter sends like Return. Shift+Return gives
  // false and is left to the editor.
  return !(modifiers &
           (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier));
}

QString ChatComposerModel::text() const {
  return m_state.text ? QString::fromStdString(m_state.text->text()) : QString();
}

void ChatComposerModel::setText(const QString& text) {
  // Equal text stops the echo: the draft's change updates the editor, and a write of the same text
  // back from there ends here.
  if (!m_state.text || text == this->text()) return;
  m_state.text->setText(text.toStdString());
}

QString ChatComposerModel::resolve(const StringValue& value) const {
  return QString::fromStdString(value.resolve(*m_resolver));
}

QString ChatComposerModel::errorText() const {
  // A failed settings change speaks over the send error until it is cleared.
  if (m_state.settingsError) return resolve(*m_state.settingsError);
  if (m_state.sendError) return resolve(*m_state.sendError);
  return {};
}

// Spaces and line breaks alone count as blank, and so does a missing draft. With one attachment
// pending, a draft of two spaces is still blank, yet hasContent() is true.
bool ChatComposerModel::textBlank() const {
  return !m_state.text || text::trim(m_state.text->text()).empty();
}

bool ChatComposerModel::hasContent() const {
  return !textBlank() || !m_state.pendingAttachments.empty();
}

// The two sketch flags count only together: without an adapter, m_state.sketchCanAttach has no
// effect on the mode.
ComposerSubmitMode ChatComposerModel::mode() const {
  return ComposerViewValues::submitMode(m_state.canCancelResponse, hasContent(), textBlank(),
                                        m_state.sketchAdapterPresent && m_state.sketchCanAttach);
}

QString ChatComposerModel::submitMode() const {
  switch (mode()) {
    case ComposerSubmitMode::stop:
      return QStringLiteral("stop");
    case ComposerSubmitMode::attach:
      return QStringLiteral("attach");
    case ComposerSubmitMode::send:
      break;
  }
  return QStringLiteral("send");
}

bool ChatComposerModel::submitEnabled() const {
  // Stop and attach need no draft. In send mode a draft of two spaces disables the button, and
  // adding one attachment enables it.
  return mode() != ComposerSubmitMode::send || hasContent();
}

QString ChatComposerModel::submitLabel() const {
  switch (mode()) {
    case ComposerSubmitMode::stop:
      return resolve(localized(ChatString::stopResponse));
    case ComposerSubmitMode::attach:
      return resolve(localized(ChatString::attachSketchToChat));
    case ComposerSubmitMode::send:
      break;
  }
  return resolve(localized(ChatString::send));
}

ComposerViewValues::WorkIndicator ChatComposerModel::work() const {
  return ComposerViewValues::workIndicator(m_state.ticketVisible, m_state.hasTicketChoices,
                                           m_state.hasActiveWork);
}

QString ChatComposerModel::workLabel() const {
  return resolve(localized(work().label));
}

QString ChatComposerModel::modelLabel() const {
  // Only an absent ticket label falls back to the performance key; one that is present but empty
  // is shown empty.
  return QString::fromStdString(m_state.ticketLabel.value_or(m_state.performanceKey));
}

bool ChatComposerModel::failureNoticeShown() const {
  // An open sketch adapter hides the notice without clearing the project name, so the notice can
  // appear once the adapter is gone.
  return !m_state.sketchAdapterPresent && m_state.failedProjectName.has_value();
}

QString ChatComposerModel::failureNoticeText() const {
  if (!m_state.failedProjectName) return {};
  return resolve(
      localized(FailureString::deliveryFailed, {{"projectName", *m_state.failedProjectName}}));
}

QVariantMap ChatComposerModel::labels() const {
  // The keys are a contract with the QML code: a key missing here reads as undefined there instead
  // of raising an error at this point.
  return {{QStringLiteral("hint"), resolve(localized(ChatString::typeMessage))},
          {QStringLiteral("add"), resolve(localized(ModalString::addAttachment))},
          {QStringLiteral("camera"), resolve(localized(ModalString::camera))},
          {QStringLiteral("gallery"), resolve(localized(ComposerString::gallery))},
          {QStringLiteral("newSketch"), resolve(localized(ComposerString::newSketch))},
          {QStringLiteral("cancel"), resolve(localized(AppString::cancel))},
          {QStringLiteral("sketches"), resolve(localized(ChatString::sketches))},
          {QStringLiteral("aiMode"), resolve(localized(ChatString::aiMode))},
          {QStringLiteral("shutter"), resolve(localized(ComposerString::cameraShutter))},
          {QStringLiteral("flashOn"), resolve(localized(ComposerString::cameraFlashOn))},
          {QStringLiteral("flashOff"), resolve(localized(ComposerString::cameraFlashOff))},
          {QStringLiteral("switchCamera"), resolve(localized(ComposerString::cameraSwitch))},
          {QStringLiteral("focus"), resolve(localized(ComposerString::cameraFocus))},
          {QStringLiteral("retry"), resolve(localized(ComposerString::cameraRetry))},
          {QStringLiteral("dismissFailure"), resolve(localized(FailureString::dismiss))}};
}

QVariantMap ChatComposerModel::metrics() {
  return {{QStringLiteral("fontSize"), ComposerViewValues::kFontSize},
          {QStringLiteral("minLines"), ComposerViewValues::kMinLines},
          {QStringLiteral("maxLines"), ComposerViewValues::kMaxLines},
          {QStringLiteral("noticeGap"), ComposerViewValues::kNoticeGap},
          {QStringLiteral("phoneFrameTop"), ComposerViewValues::kPhoneFrameTop},
          {QStringLiteral("stripGap"), ComposerViewValues::kStripGap}};
}

void ChatComposerModel::watchKeys(QObject* editor) {
  // One editor is watched at a time. Passing null stops the watching, and passing the current
  // editor again changes nothing.
  if (m_keyTarget == editor) return;
  if (m_keyTarget) m_keyTarget->removeEventFilter(this);
  m_keyTarget = editor;
  if (editor) editor->installEventFilter(this);
}

bool ChatComposerModel::eventFilter(QObject* watched, QEvent* event) {
  // False lets the event go on to its receiver, so keys that do not send still reach the editor.
  if (watched != m_keyTarget || event->type() != QEvent::KeyPress) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  if (!sendsOnKey(key->key(), key->modifiers())) return false;
  // Enter sends whatever the submit button shows; the send itself ignores an empty draft.
  if (m_actions.send) m_actions.send();
  // Consumes the key even if no send action is set, so plain Enter does not become a line break in
  // the editor.
  return true;
}

void ChatComposerModel::submit() {
  switch (mode()) {
    case ComposerSubmitMode::stop:
      if (m_actions.stop) m_actions.stop();
      return;
    case ComposerSubmitMode::attach:
      if (m_actions.attachSketch) m_actions.attachSketch();
      return;
    case ComposerSubmitMode::send:
      // Content is checked again here because submit() can be called while the button is disabled.
      if (hasContent() && m_actions.send) m_actions.send();
      return;
  }
}

void ChatComposerModel::runAddAction(const QString& action) {
  // An unknown name gives a null pointer and a known one may point to an unset callback; both
  // cases end without a call.
  const std::function<void()>* run = action == QLatin1String("camera")   ? &m_actions.takePicture
                                     : action == QLatin1String("photos") ? &m_actions.pickPhotos
                                     : action == QLatin1String("sketch") ? &m_actions.createSketch
                                                                         : nullptr;
  if (run && *run) (*run)();
}

void ChatComposerModel::toggleSketches() {
  if (m_actions.toggleSketchWorkspace) m_actions.toggleSketchWorkspace();
}

void ChatComposerModel::toggleWork() {
  if (workEnabled() && m_actions.toggleTicketSelection) m_actions.toggleTicketSelection();
}

void ChatComposerModel::openSettings() {
  if (m_actions.openSettings) m_actions.openSettings();
}

void ChatComposerModel::dismissFailure() {
  if (m_actions.dismissProjectFailure) m_actions.dismissProjectFailure();
}

void ChatComposerModel::reportFocus(bool focused) {
  if (m_actions.focusChanged) m_actions.focusChanged(focused);
}

double ChatComposerModel::actionGap(double availableWidth) const {
  return ComposerViewValues::actionGapFor(availableWidth);
}

int ChatComposerModel::visibleLines(int lineCount) const {
  return ComposerViewValues::visibleLines(lineCount);
}

QVariantList ChatComposerModel::fadeStops(double offset, double maxOffset, double height) const {
  // Text shorter than the field can give a negative range, for example 40 of content in 60 of
  // height gives -20, which is raised to 0.
  const auto extents = ComposerViewValues::fadeExtents(
      ComposerViewValues::ScrollMetrics{offset, 0, std::max(0.0, maxOffset)});
  const auto stops = ComposerViewValues::fadeStops(extents, height);
  // Callers read this list by position: the second and third stops, then the top and bottom
  // extents.
  return {stops[1], stops[2], extents.top, extents.bottom};
}

void ChatComposerModel::swipePointer(const QString& phase, int pointer, bool touch, double x,
                                     double y, const QVariantMap& conditions) {
  // A key missing from the map reads as false, except atTop, which counts as true, so an empty map
  // describes a disabled swipe in a field scrolled to its top.
  const ComposerKeyboardSwipe::Conditions read{
      .enabled = conditions.value(QStringLiteral("enabled")).toBool(),
      .holdFlag = conditions.value(QStringLiteral("hold")).toBool(),
      .fieldFocused = conditions.value(QStringLiteral("focused")).toBool(),
      .textSelected = conditions.value(QStringLiteral("selected")).toBool(),
      .scrolledToTop = conditions.value(QStringLiteral("atTop"), true).toBool()};
  const ComposerKeyboardSwipe::Point at{x, y};
  if (phase == QLatin1String("down")) {
    m_swipe.pointerDown(pointer, touch, at, read);
  } else if (phase == QLatin1String("move")) {
    m_swipe.pointerMove(pointer, at, read.textSelected);
  } else if (phase == QLatin1String("up")) {
    // The conditions are passed anew on release, since focus or selection may have changed since
    // the press. An accepted swipe both asks QML to drop the focus and runs the dismiss action.
    if (m_swipe.pointerUp(pointer, at, read)) {
      Q_EMIT unfocusRequested();
      if (m_actions.dismissKeyboard) m_actions.dismissKeyboard();
    }
  } else {
    // A phase other than down, move or up counts as a cancel, so an unknown word ends the gesture
    // without dismissing the keyboard.
    m_swipe.pointerCancel(pointer);
  }
}

void ChatComposerModel::fieldPointer(const QString& phase, int pointer, double x, double y,
                                     bool fieldFocused) {
  if (phase == QLatin1String("down")) {
    m_tap.pointerDown(pointer, {x, y});
  } else if (phase == QLatin1String("move")) {
    m_tap.pointerMove(pointer, {x, y});
  } else if (phase == QLatin1String("up")) {
    if (m_tap.pointerUp(pointer, fieldFocused)) {
      // A counter, not a flag, makes repeated taps visible: two accepted taps take it from 7 to 9
      // with a signal for each.
      ++m_focusRequests;
      Q_EMIT focusRequestsChanged();
    }
  } else {
    m_tap.pointerCancel(pointer);
  }
}

bool ChatComposerModel::handleBack() {
  // True means the camera took the back step, so the caller should not navigate as well.
  return m_camera->handleBack();
}

}  // namespace trevix
