#pragma once

// The messenger scope of transient notices in QML (`NoticeMessengerScope`): it holds one
// NoticeMessenger on the engine's Clock and shows what it says; views below it reach it as
// `NoticeMessengerScope.messenger` and call `show(text, actionLabel, durationMs, onAction,
// onClosed)` (all but the text optional; onClosed receives the reason, NoticeReason.*). Enter and
// exit take no time under the engine's reduced motion. Lives on the engine's loop; the notices
// still there when it goes are dropped.

#include "quilm/scope/scope_attached.h"

#include <QtQml/qqmlregistration.h>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <memory>

namespace trevix {

class NoticeMessenger;
class NoticeMessengerScope;

class NoticeMessengerScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(trevix::NoticeMessengerScope* messenger READ messenger NOTIFY messengerChanged)

 public:
  explicit NoticeMessengerScopeAttached(QObject* attachee);
  NoticeMessengerScope* messenger() const { return m_messenger; }

 Q_SIGNALS:
  void messengerChanged();

 protected:
  void resolve() override;

 private:
  NoticeMessengerScope* m_messenger = nullptr;
};

class NoticeMessengerScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  QML_ATTACHED(trevix::NoticeMessengerScopeAttached)
  Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY noticeChanged)
  Q_PROPERTY(int noticeId READ noticeId NOTIFY noticeChanged)
  Q_PROPERTY(QString text READ text NOTIFY noticeChanged)
  Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY noticeChanged)
  // NoticePhase: 0 entering, 1 shown, 2 leaving.
  Q_PROPERTY(int phase READ phase NOTIFY noticeChanged)
  Q_PROPERTY(int queuedCount READ queuedCount NOTIFY noticeChanged)
  Q_PROPERTY(int enterDuration READ enterDuration NOTIFY motionChanged)
  Q_PROPERTY(int exitDuration READ exitDuration NOTIFY motionChanged)

 public:
  explicit NoticeMessengerScope(QQuickItem* parent = nullptr);
  ~NoticeMessengerScope() override;
  static NoticeMessengerScopeAttached* qmlAttachedProperties(QObject* object);

  // The messenger, once the scope is in an engine.
  NoticeMessenger* messenger() const { return m_messenger.get(); }

  bool hasNotice() const;
  int noticeId() const;
  QString text() const;
  QString actionLabel() const;
  int phase() const;
  int queuedCount() const;
  int enterDuration() const;
  int exitDuration() const;

  Q_INVOKABLE int show(const QString& text, const QString& actionLabel = QString(),
                       int durationMs = 0, const QJSValue& onAction = QJSValue(),
                       const QJSValue& onClosed = QJSValue());
  Q_INVOKABLE void hideCurrent();
  Q_INVOKABLE void removeCurrent();
  Q_INVOKABLE void pressAction();
  Q_INVOKABLE void swipe();
  Q_INVOKABLE void clear();

 Q_SIGNALS:
  void noticeChanged();
  void motionChanged();

 protected:
  void componentComplete() override;

 private:
  void ensureMessenger();
  bool animationsDisabled() const;

  std::unique_ptr<NoticeMessenger> m_messenger;
};

// The reasons a notice ended, for QML: NoticeReason.Action, .Swipe, .Hide, .Remove, .Timeout.
namespace NoticeReasons {
Q_NAMESPACE
QML_NAMED_ELEMENT(NoticeReason)
enum Reason { Action = 0, Swipe = 1, Hide = 2, Remove = 3, Timeout = 4 };
Q_ENUM_NS(Reason)
}  // namespace NoticeReasons

}  // namespace trevix
