#pragma once

// Joins the viewport coordinator to the timeline's reversed ListView (QML `ConversationViewport`):
// it reads the list's geometry as the coordinator's scroll metrics, turns the list's movements
// into scroll notifications, records each row's height, hands the rows and the conversation to
// the coordinator when the model changes, and corrects the position inside the list's own layout
// pass (when its extents change), so the correction lands in the frame of the layout change. It
// also drives the model's older-history trigger and release, and its follow and away state.
//
// Lifetime: made by the timeline's QML and owned by it; the list and the model are borrowed
// (QPointer) and may go first. Callbacks scheduled after a frame check a weak guard. Runs on the
// GUI thread.

#include "chat/timeline/conversation_viewport_coordinator.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtQuick/QQuickItem>

#include <map>
#include <memory>
#include <optional>
#include <string>

class QPropertyAnimation;

namespace trevix {

class ConversationTimelineModel;

class ConversationViewport : public QObject, public ConversationViewportHost {
  Q_OBJECT
  QML_NAMED_ELEMENT(ConversationViewport)
  Q_PROPERTY(QQuickItem* list READ list WRITE setList NOTIFY listChanged)
  Q_PROPERTY(QObject* timeline READ timeline WRITE setTimeline NOTIFY timelineChanged)
  Q_PROPERTY(double keyboardInset READ keyboardInset WRITE setKeyboardInset NOTIFY keyboardChanged)
  Q_PROPERTY(
      double safeAreaBottom READ safeAreaBottom WRITE setSafeAreaBottom NOTIFY keyboardChanged)
  // The composer's hold: nothing sets it yet; while on, the list stays still.
  Q_PROPERTY(bool composerHold READ composerHold WRITE setComposerHold NOTIFY keyboardChanged)
  Q_PROPERTY(bool animationsDisabled MEMBER m_animationsDisabled)

 public:
  explicit ConversationViewport(QObject* parent = nullptr);
  ~ConversationViewport() override;

  QQuickItem* list() const { return m_list; }
  void setList(QQuickItem* list);
  QObject* timeline() const;
  void setTimeline(QObject* timeline);
  double keyboardInset() const { return m_keyboardInset; }
  void setKeyboardInset(double inset);
  double safeAreaBottom() const { return m_safeAreaBottom; }
  void setSafeAreaBottom(double padding);
  bool composerHold() const { return m_composerHold; }
  void setComposerHold(bool hold);

  // Row delegates announce themselves while they exist, and their height after each layout.
  Q_INVOKABLE void attachRow(const QString& identity, QQuickItem* row);
  Q_INVOKABLE void detachRow(const QString& identity, QQuickItem* row);
  Q_INVOKABLE void rowResized(const QString& identity, double height);
  // A row's content is about to change size (a reply's next reveal step).
  Q_INVOKABLE void prepareContentResize();

  ConversationViewportCoordinator& coordinator() { return *m_coordinator; }
  // The list's position as the coordinator reads it; none without a list.
  std::optional<ConversationScrollMetrics> position() const override;

 Q_SIGNALS:
  void listChanged();
  void timelineChanged();
  void keyboardChanged();

 private Q_SLOTS:
  void onLayoutChanged();
  void onContentYChanged();
  void onMovementStarted();
  void onMovementEnded();

 private:
  // ConversationViewportHost
  bool isScrolling() const override;
  void jumpTo(double offset) override;
  void animateTo(double offset, int durationMs) override;
  std::optional<double> viewportHeight() const override;
  std::optional<ConversationRowBox> rowBox(const std::string& identity) const override;
  std::optional<double> rowLayoutOffset(const std::string& identity) const override;
  void scheduleAfterFrame(std::function<void()> callback) override;
  bool inLayoutOrPaint() const override { return m_inLayout; }
  void holdPosition(std::function<void()> cancelled) override;
  void releasePositionHold() override;

  double number(const char* name) const;
  double latestContentY() const;
  double listEnd() const;
  void notify(ConversationScrollEvent event, double delta);
  void reportToTimeline(bool towardOlder);
  void rowsChanged();
  void bindKeyboard();
  void publishState();

  std::unique_ptr<ConversationViewportCoordinator> m_coordinator;
  QPointer<QQuickItem> m_list;
  QPointer<ConversationTimelineModel> m_model;
  std::map<std::string, QPointer<QQuickItem>> m_rows;
  QPropertyAnimation* m_animation = nullptr;
  std::optional<double> m_lastContentY;
  double m_keyboardInset = 0;
  double m_safeAreaBottom = 0;
  bool m_composerHold = false;
  bool m_animationsDisabled = false;
  bool m_inLayout = false;
  bool m_correcting = false;
  bool m_correctedThisTurn = false;
  bool m_moving = false;
  bool m_held = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace trevix
