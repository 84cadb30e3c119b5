#pragma once

// The composer's state and operations for QML: the draft's text (kept in step with the session's
// text controller), the action bar's modes and texts, the error line, the project failure notice,
// Enter handling ahead of the field, the keyboard swipe and field taps; its camera panel
// (ChatComposerCamera) follows the attachments provider's camera requests.
//
// Lifetime: a QML object of one engine, made by the chat screen's adapter, which hands it the
// session's values and operations through setState() on each rebuild. It listens to the text
// controller it is given and lets it go when replaced or destroyed; the camera panel is its child.
// Runs on the GUI thread.

#include "base/async/listenable.h"
#include "chat/composer/composer_attachment_strip.h"
#include "chat/composer/composer_keyboard_swipe.h"
#include "chat/composer/composer_view_values.h"
#include "chat/conversation/pending_attachment.h"
#include "quilm/text/string_value.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ChatComposerCamera;
class ChatSessionTextController;
class ComposerAttachmentsProviderImpl;
class MemoryImageCache;
class PendingAttachmentImages;
class PluginMediaCameraSession;
class StringResolver;

class ChatComposerModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the chat screen's adapter")
  Q_MOC_INCLUDE("chat_composer_camera.h")
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(int focusRequests READ focusRequests NOTIFY focusRequestsChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(bool hasAttachments READ hasAttachments NOTIFY stateChanged)
  // The draft's pending images in draft order: {id, name, source, width, height, cover} each.
  Q_PROPERTY(QVariantList pendingAttachments READ pendingAttachments NOTIFY stateChanged)
  Q_PROPERTY(QString submitMode READ submitMode NOTIFY textStateChanged)
  Q_PROPERTY(bool submitEnabled READ submitEnabled NOTIFY textStateChanged)
  Q_PROPERTY(QString submitLabel READ submitLabel NOTIFY textStateChanged)
  Q_PROPERTY(QString workLabel READ workLabel NOTIFY stateChanged)
  Q_PROPERTY(bool workEnabled READ workEnabled NOTIFY stateChanged)
  Q_PROPERTY(bool workSelected READ workSelected NOTIFY stateChanged)
  Q_PROPERTY(bool workGlow READ workGlow NOTIFY stateChanged)
  Q_PROPERTY(bool sketchesSelected READ sketchesSelected NOTIFY stateChanged)
  Q_PROPERTY(QString modelLabel READ modelLabel NOTIFY stateChanged)
  Q_PROPERTY(bool modelFast READ modelFast NOTIFY stateChanged)
  Q_PROPERTY(QString modelBackend READ modelBackend NOTIFY stateChanged)
  Q_PROPERTY(bool modelUsesUsageReserve READ modelUsesUsageReserve NOTIFY stateChanged)
  Q_PROPERTY(bool failureNoticeShown READ failureNoticeShown NOTIFY stateChanged)
  Q_PROPERTY(QString failureNoticeText READ failureNoticeText NOTIFY stateChanged)
  // The project failure notice's view, which the projects feature brings (a component with
  // `text`, `dismissLabel` and `dismissAction`); empty when none is given.
  Q_PROPERTY(QUrl failureNoticeView READ failureNoticeView CONSTANT)
  Q_PROPERTY(QVariantMap labels READ labels CONSTANT)
  Q_PROPERTY(double attachmentStripHeight READ attachmentStripHeight CONSTANT)
  // The field's font size and lines, and the frame's gaps: { fontSize, minLines, maxLines,
  // noticeGap, phoneFrameTop, stripGap }.
  Q_PROPERTY(QVariantMap metrics READ metrics CONSTANT)
  Q_PROPERTY(trevix::ChatComposerCamera* cameraPanel READ cameraPanel CONSTANT)

 public:
  struct State {
    std::shared_ptr<ChatSessionTextController> text;
    std::shared_ptr<ComposerAttachmentsProviderImpl> attachments;
    std::vector<PendingAttachment> pendingAttachments{};
    bool canCancelResponse = false;
    std::optional<StringValue> sendError{};
    std::optional<StringValue> settingsError{};
    bool sketchWorkspaceOpen = false;
    bool hasTicketChoices = false;
    bool hasActiveWork = false;
    bool ticketVisible = false;
    // The sketch editor's attachment adapter: present, and whether it can attach now.
    bool sketchAdapterPresent = false;
    bool sketchCanAttach = false;
    // AI mode: the ticket's worker model label, else the stop's performance key.
    std::optional<std::string> ticketLabel{};
    std::string performanceKey;
    bool fast = false;
    std::string backend;
    bool usesUsageReserve = false;
    // The selected project's name when its activity has failed.
    std::optional<std::string> failedProjectName{};
    // The session's focus requests; each new one focuses the field.
    int focusRequests = 0;
  };
  struct Actions {
    std::function<void()> send{};
    std::function<void()> stop{};
    std::function<void()> takePicture{};
    std::function<void()> pickPhotos{};
    std::function<void(const PendingAttachment&)> removeAttachment{};
    std::function<void()> createSketch{};
    std::function<void()> toggleSketchWorkspace{};
    std::function<void()> toggleTicketSelection{};
    std::function<void()> attachSketch{};
    std::function<void()> openSettings{};
    std::function<void()> dismissProjectFailure{};
    // Hides the on-screen keyboard after the field lost its focus.
    std::function<void()> dismissKeyboard{};
    std::function<void(bool)> focusChanged{};
  };
  // A new camera session for each opening; none when the machine has no camera layer.
  using CameraFactory = std::function<std::shared_ptr<PluginMediaCameraSession>()>;

  ChatComposerModel(std::shared_ptr<const StringResolver> resolver, Actions actions,
                    CameraFactory cameras, QObject* parent = nullptr);
  ~ChatComposerModel() override;

  void setState(State state);
  // Where the strip's thumbnails load from: the engine's memory images.
  void setImageCache(std::weak_ptr<MemoryImageCache> memory);
  QUrl failureNoticeView() const { return m_failureNoticeView; }
  void setFailureNoticeView(QUrl view) { m_failureNoticeView = std::move(view); }
  const State& state() const { return m_state; }

  // Enter or keypad Enter with no Control, Shift, Alt or Meta; repeats count.
  static bool sendsOnKey(int key, Qt::KeyboardModifiers modifiers);

  QString text() const;
  void setText(const QString& text);
  int focusRequests() const { return m_focusRequests; }
  QString errorText() const;
  bool hasAttachments() const { return !m_state.pendingAttachments.empty(); }
  QVariantList pendingAttachments() const { return m_attachmentTiles; }
  QString submitMode() const;
  bool submitEnabled() const;
  QString submitLabel() const;
  QString workLabel() const;
  bool workEnabled() const { return work().enabled; }
  bool workSelected() const { return work().selected; }
  bool workGlow() const { return work().glow; }
  bool sketchesSelected() const { return m_state.sketchWorkspaceOpen; }
  QString modelLabel() const;
  bool modelFast() const { return m_state.fast; }
  QString modelBackend() const { return QString::fromStdString(m_state.backend); }
  bool modelUsesUsageReserve() const { return m_state.usesUsageReserve; }
  bool failureNoticeShown() const;
  QString failureNoticeText() const;
  QVariantMap labels() const;
  static double attachmentStripHeight() { return ComposerAttachmentStrip::kHeight; }
  static QVariantMap metrics();
  ChatComposerCamera* cameraPanel() const { return m_camera; }

  // Filters the field's keys so Enter sends before the field could add a line.
  Q_INVOKABLE void watchKeys(QObject* editor);
  Q_INVOKABLE void submit();
  // "camera", "photos" or "sketch", chosen in the add sheet once it has gone.
  Q_INVOKABLE void runAddAction(const QString& action);
  // The strip's remove button of the attachment with this id.
  Q_INVOKABLE void removeAttachment(const QString& id);
  Q_INVOKABLE void toggleSketches();
  Q_INVOKABLE void toggleWork();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void dismissFailure();
  Q_INVOKABLE double actionGap(double availableWidth) const;
  Q_INVOKABLE int visibleLines(int lineCount) const;
  // [top stop, bottom stop, top extent, bottom extent] for a field scrolled to `offset`.
  Q_INVOKABLE QVariantList fadeStops(double offset, double maxOffset, double height) const;

  // Raw pointers over the composer (the swipe) and over the field (the tap that focuses it).
  Q_INVOKABLE void swipePointer(const QString& phase, int pointer, bool touch, double x, double y,
                                const QVariantMap& conditions);
  Q_INVOKABLE void fieldPointer(const QString& phase, int pointer, double x, double y,
                                bool fieldFocused);
  // The view's build saw the workspace keyboard's hold flag.
  Q_INVOKABLE void observeKeyboardHold(bool hold) { m_swipe.observeHold(hold); }
  Q_INVOKABLE void reportFocus(bool focused);

  // A back navigation while the camera is open closes it instead; whether it did.
  Q_INVOKABLE bool handleBack();

 Q_SIGNALS:
  void textChanged();
  void textStateChanged();
  void stateChanged();
  void focusRequestsChanged();
  // The field should give up its focus (a swipe put the keyboard away).
  void unfocusRequested();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  ComposerViewValues::WorkIndicator work() const;
  ComposerSubmitMode mode() const;
  bool hasContent() const;
  bool textBlank() const;
  QString resolve(const StringValue& value) const;
  void listenToText();
  void buildAttachmentTiles();

  std::shared_ptr<const StringResolver> m_resolver;
  Actions m_actions;
  State m_state;
  Listenable::ListenerId m_textListener = 0;
  std::shared_ptr<ChatSessionTextController> m_listenedText;
  QString m_lastText;
  std::unique_ptr<PendingAttachmentImages> m_attachmentImages;
  QVariantList m_attachmentTiles;
  int m_focusRequests = 0;
  ComposerKeyboardSwipe m_swipe;
  ComposerFieldTap m_tap;
  QPointer<QObject> m_keyTarget;
  ChatComposerCamera* m_camera = nullptr;
  QUrl m_failureNoticeView;
};

}  // namespace trevix
