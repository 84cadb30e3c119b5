/*
 * Gives a QML subtree its own NoticeMessenger. The scope creates the messenger once an engine is
 * available, passes calls on to it and signals noticeChanged when it notifies; the getters read
 * the current notice afresh each time, with neutral values when there is none. The attached object
 * finds the nearest scope for an item. The durations for QML's animations come from the same
 * constants and setting as the messenger's timers, which keeps the two in step.
 */
#include "quilm/notice/notice_messenger_scope.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/notice/notice_messenger.h"

#include <QtCore/QPointer>
#include <QtQml/QQmlEngine>

#include <chrono>

namespace trevix {

namespace {

int milliseconds(Duration duration) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// Calls a QML function, if one was given, while its scope is still there.
void callBack(const QPointer<NoticeMessengerScope>& scope, QJSValue function,
              const QJSValueList& arguments = {}) {
  // A QML caller may leave a callback out, and a callback may come up after the scope has gone;
  // both cases end here.
  if (!scope || !function.isCallable()) return;
  function.call(arguments);
}

}  // namespace

NoticeMessengerScopeAttached::NoticeMessengerScopeAttached(QObject* attachee)
    : ScopeAttached(attachee) {
  start();
}

void NoticeMessengerScopeAttached::resolve() {
  NoticeMessengerScope* found = nearestScope<NoticeMessengerScope>(attachee());
  watch(found, {});
  // The watch is renewed even when the scope found is the same; the signal is only for a real
  // change.
  if (found == m_messenger) return;
  m_messenger = found;
  Q_EMIT messengerChanged();
}

NoticeMessengerScope::NoticeMessengerScope(QQuickItem* parent) : QQuickItem(parent) {}

NoticeMessengerScope::~NoticeMessengerScope() = default;

NoticeMessengerScopeAttached* NoticeMessengerScope::qmlAttachedProperties(QObject* object) {
  return new NoticeMessengerScopeAttached(object);
}

void NoticeMessengerScope::componentComplete() {
  QQuickItem::componentComplete();
  ensureMessenger();
}

// Can be called repeatedly: it returns once a messenger exists, and without an engine it leaves
// things as they are, so a later call can try again. show() calls it as well, since it may be used
// before the component is complete.
void NoticeMessengerScope::ensureMessenger() {
  if (m_messenger) return;
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  QuilmServices& services = QuilmServices::of(*engine);
  m_messenger = std::make_unique<NoticeMessenger>(services.clock());
  m_messenger->setAnimationsDisabled(services.animationsDisabled());
  m_messenger->addListener([this] { Q_EMIT noticeChanged(); });
  // Having `this` as context ends the connection with the scope. The messenger is updated before
  // motionChanged goes out, so handlers that show a notice already get the new setting.
  connect(&services, &QuilmServices::animationsDisabledChanged, this, [this, &services] {
    m_messenger->setAnimationsDisabled(services.animationsDisabled());
    Q_EMIT motionChanged();
  });
}

bool NoticeMessengerScope::animationsDisabled() const {
  QQmlEngine* engine = qmlEngine(this);
  return engine && QuilmServices::of(*engine).animationsDisabled();
}

bool NoticeMessengerScope::hasNotice() const {
  return m_messenger && m_messenger->current();
}

int NoticeMessengerScope::noticeId() const {
  const auto current = m_messenger ? m_messenger->current() : std::nullopt;
  // Ids start at 1, which leaves 0 free to mean no notice.
  return current ? static_cast<int>(current->id) : 0;
}

QString NoticeMessengerScope::text() const {
  const auto current = m_messenger ? m_messenger->current() : std::nullopt;
  return current ? QString::fromStdString(current->notice->text) : QString();
}

QString NoticeMessengerScope::actionLabel() const {
  const auto current = m_messenger ? m_messenger->current() : std::nullopt;
  return current ? QString::fromStdString(current->notice->actionLabel) : QString();
}

int NoticeMessengerScope::phase() const {
  const auto current = m_messenger ? m_messenger->current() : std::nullopt;
  // 0 is also the value of the entering phase, so hasNotice() is what tells an entering notice
  // from none. Shown is 1 and leaving 2.
  return current ? static_cast<int>(current->phase) : 0;
}

int NoticeMessengerScope::queuedCount() const {
  return m_messenger ? static_cast<int>(m_messenger->queuedCount()) : 0;
}

int NoticeMessengerScope::enterDuration() const {
  // Asks the services rather than the messenger, so the value is right even before there is one.
  return animationsDisabled() ? 0 : milliseconds(kNoticeEnterDuration);
}

int NoticeMessengerScope::exitDuration() const {
  return animationsDisabled() ? 0 : milliseconds(kNoticeExitDuration);
}

int NoticeMessengerScope::show(const QString& text, const QString& actionLabel, int durationMs,
                               const QJSValue& onAction, const QJSValue& onClosed) {
  ensureMessenger();
  // Without an engine there is no messenger: the notice is dropped, its callbacks are not called,
  // and 0 is returned.
  if (!m_messenger) return 0;
  const QPointer<NoticeMessengerScope> self(this);
  // Both callbacks are set even when QML gave none, as callBack() does the check. A durationMs of
  // zero or less selects the default stay.
  Notice notice{.text = text.toStdString(),
                .actionLabel = actionLabel.toStdString(),
                .duration = std::chrono::milliseconds(durationMs),
                .onAction = [self, onAction] { callBack(self, onAction); },
                .onClosed =
                    [self, onClosed](NoticeClosedReason reason) {
                      // QML gets the reason as its position in NoticeClosedReason, for example 0
                      // for action and 4 for timeout, so reordering that enum changes what QML
                      // handlers receive.
                      callBack(self, onClosed, {QJSValue(static_cast<int>(reason))});
                    }};
  return static_cast<int>(m_messenger->show(std::move(notice)));
}

void NoticeMessengerScope::hideCurrent() {
  if (m_messenger) m_messenger->hideCurrent();
}

void NoticeMessengerScope::removeCurrent() {
  if (m_messenger) m_messenger->removeCurrent();
}

void NoticeMessengerScope::pressAction() {
  if (m_messenger) m_messenger->pressAction();
}

void NoticeMessengerScope::swipe() {
  if (m_messenger) m_messenger->swipe();
}

void NoticeMessengerScope::clear() {
  // Does not create a messenger: with none there is nothing to clear.
  if (m_messenger) m_messenger->clear();
}

}  // namespace trevix
