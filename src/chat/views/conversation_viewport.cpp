#include "chat/views/conversation_viewport.h"

#include "chat/views/conversation_timeline_model.h"

#include <QtCore/QEasingCurve>
#include <QtCore/QMetaObject>
#include <QtCore/QPropertyAnimation>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <algorithm>
#include <cmath>
#include <utility>

namespace trevix {

ConversationViewport::ConversationViewport(QObject* parent)
    : QObject(parent), m_coordinator(std::make_unique<ConversationViewportCoordinator>(*this)) {
  const QPointer<ConversationViewport> self(this);
  m_coordinator->addListener([self] {
    if (self) self->publishState();
  });
}

ConversationViewport::~ConversationViewport() {
  *m_alive = false;
  m_coordinator->dispose();
}

void ConversationViewport::setList(QQuickItem* list) {
  if (list == m_list) return;
  if (m_list) disconnect(m_list, nullptr, this, nullptr);
  m_list = list;
  delete m_animation;
  m_animation = nullptr;
  if (list) {
    // The list is a Flickable; its signals are reached by name (no private headers).
    connect(list, SIGNAL(contentYChanged()), this, SLOT(onContentYChanged()));
    connect(list, SIGNAL(contentHeightChanged()), this, SLOT(onLayoutChanged()));
    connect(list, SIGNAL(originYChanged()), this, SLOT(onLayoutChanged()));
    connect(list, &QQuickItem::heightChanged, this, &ConversationViewport::onLayoutChanged);
    connect(list, SIGNAL(movementStarted()), this, SLOT(onMovementStarted()));
    connect(list, SIGNAL(movementEnded()), this, SLOT(onMovementEnded()));
    m_animation = new QPropertyAnimation(list, "contentY", this);
    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QPropertyAnimation::finished, this,
            [this] { notify(ConversationScrollEvent::end, 0); });
    m_lastContentY = number("contentY");
  }
  Q_EMIT listChanged();
  rowsChanged();
}

QObject* ConversationViewport::timeline() const {
  return m_model.data();
}

void ConversationViewport::setTimeline(QObject* timeline) {
  auto* model = qobject_cast<ConversationTimelineModel*>(timeline);
  if (model == m_model) return;
  if (m_model) disconnect(m_model, nullptr, this, nullptr);
  m_model = model;
  if (model) {
    connect(model, &ConversationTimelineModel::timelineChanged, this,
            &ConversationViewport::rowsChanged);
    connect(model, &ConversationTimelineModel::scrollToLatestRequested, this,
            [this] { m_coordinator->scrollToLatest(!m_animationsDisabled); });
  }
  Q_EMIT timelineChanged();
  rowsChanged();
}

void ConversationViewport::setKeyboardInset(double inset) {
  if (inset == m_keyboardInset) return;
  m_keyboardInset = inset;
  Q_EMIT keyboardChanged();
  rowsChanged();
}

void ConversationViewport::setSafeAreaBottom(double padding) {
  if (padding == m_safeAreaBottom) return;
  m_safeAreaBottom = padding;
  Q_EMIT keyboardChanged();
  rowsChanged();
}

void ConversationViewport::setComposerHold(bool hold) {
  if (hold == m_composerHold) return;
  m_composerHold = hold;
  Q_EMIT keyboardChanged();
  rowsChanged();
}

double ConversationViewport::number(const char* name) const {
  return m_list ? m_list->property(name).toDouble() : 0.0;
}

double ConversationViewport::listEnd() const {
  // The reversed list grows upward from its newest row: the content's bottom edge. While that row
  // is built, its own bottom edge is the end. The list's extents are estimates, and inside its
  // layout the content height can change before its origin follows: their sum then put the end
  // tens of thousands of pixels away, and the correction's jump made the list build every shown
  // row twice.
  if (m_model && m_model->rowCount() > 0) {
    const QString newest =
        m_model->data(m_model->index(0), ConversationTimelineModel::IdentityRole).toString();
    const auto it = m_rows.find(newest.toStdString());
    if (it != m_rows.end() && it->second && it->second->parentItem()) {
      return it->second->y() + it->second->height();
    }
  }
  return number("originY") + number("contentHeight");
}

double ConversationViewport::latestContentY() const {
  return listEnd() + number("bottomMargin") - m_list->height();
}

std::optional<ConversationScrollMetrics> ConversationViewport::position() const {
  if (!m_list || m_list->height() <= 0) return std::nullopt;
  // The offset follows the list's content position only, as a scroll offset does: a layout
  // change that the list keeps on screen moves the extents, not the offset.
  const double latest = -latestContentY();
  const double oldest = -(number("originY") - number("topMargin"));
  return ConversationScrollMetrics{.offset = -number("contentY"),
                                   .minExtent = latest,
                                   .maxExtent = std::max(latest, oldest),
                                   .viewportDimension = m_list->height()};
}

bool ConversationViewport::isScrolling() const {
  return m_moving || (m_animation && m_animation->state() == QAbstractAnimation::Running) ||
         (m_list && m_list->property("moving").toBool());
}

void ConversationViewport::jumpTo(double offset) {
  if (!m_list) return;
  if (m_animation) m_animation->stop();
  m_list->setProperty("contentY", -offset);
}

void ConversationViewport::animateTo(double offset, int durationMs) {
  if (!m_list || !m_animation) return;
  m_animation->stop();
  m_animation->setDuration(durationMs);
  m_animation->setStartValue(number("contentY"));
  m_animation->setEndValue(-offset);
  notify(ConversationScrollEvent::start, 0);
  m_animation->start();
}

std::optional<double> ConversationViewport::viewportHeight() const {
  if (!m_list || m_list->height() <= 0) return std::nullopt;
  return m_list->height();
}

std::optional<ConversationRowBox> ConversationViewport::rowBox(const std::string& identity) const {
  const auto it = m_rows.find(identity);
  if (!m_list || it == m_rows.end() || !it->second || !it->second->parentItem() ||
      !it->second->isVisible()) {
    return std::nullopt;
  }
  QQuickItem* row = it->second;
  return ConversationRowBox{.top = row->mapToItem(m_list, QPointF(0, 0)).y(),
                            .height = row->height()};
}

std::optional<double> ConversationViewport::rowLayoutOffset(const std::string& identity) const {
  const auto it = m_rows.find(identity);
  if (!m_list || it == m_rows.end() || !it->second || !it->second->parentItem()) {
    return std::nullopt;
  }
  // Measured from where the viewport's bottom edge stands at offset 0, so that the row's top in
  // the viewport is viewport height + offset - bottom padding - layout offset - height.
  return m_list->height() - number("bottomMargin") - (it->second->y() + it->second->height());
}

void ConversationViewport::scheduleAfterFrame(std::function<void()> callback) {
  QMetaObject::invokeMethod(
      this,
      [callback = std::move(callback), alive = std::weak_ptr<bool>(m_alive)] {
        const auto live = alive.lock();
        if (live && *live) callback();
      },
      Qt::QueuedConnection);
  if (m_list && m_list->window()) m_list->window()->update();
}

void ConversationViewport::holdPosition(std::function<void()> /*cancelled*/) {
  // Nothing else ends the hold here: only its release does.
  if (!m_list) return;
  m_held = true;
  if (m_animation) m_animation->stop();
  QMetaObject::invokeMethod(m_list, "cancelFlick");
  m_list->setProperty("interactive", false);
}

void ConversationViewport::releasePositionHold() {
  if (!m_held) return;
  m_held = false;
  if (m_list) m_list->setProperty("interactive", true);
}

void ConversationViewport::onLayoutChanged() {
  // Runs inside the list's layout (its polish), before the scene graph takes the frame: the
  // corrected position is drawn in the same frame as the change.
  if (m_correcting || !m_list) return;
  // One correction per turn of the event loop: a correction that makes the list build rows of
  // estimated height must not start another, or the two could chase each other. Later changes
  // of the same turn are settled by the correction after the frame.
  if (m_correctedThisTurn) {
    m_coordinator->handleContentResized();
    return;
  }
  const auto metrics = position();
  if (!metrics) return;
  m_inLayout = true;
  const double corrected = m_coordinator->correctedLayoutOffset(*metrics, metrics->offset);
  if (std::abs(corrected - metrics->offset) > ConversationViewportCoordinator::jumpTolerance) {
    m_correcting = true;
    m_correctedThisTurn = true;
    QMetaObject::invokeMethod(
        this,
        [alive = std::weak_ptr<bool>(m_alive), this] {
          const auto live = alive.lock();
          if (live && *live) m_correctedThisTurn = false;
        },
        Qt::QueuedConnection);
    m_list->setProperty("contentY", -corrected);
    m_correcting = false;
    m_lastContentY = number("contentY");
  }
  m_inLayout = false;
  reportToTimeline(false);
  publishState();
}

void ConversationViewport::onContentYChanged() {
  const double contentY = number("contentY");
  const double delta = m_lastContentY ? *m_lastContentY - contentY : 0;
  m_lastContentY = contentY;
  if (m_correcting) return;
  notify(ConversationScrollEvent::update, delta);
}

void ConversationViewport::onMovementStarted() {
  m_moving = true;
  notify(ConversationScrollEvent::start, 0);
}

void ConversationViewport::onMovementEnded() {
  m_moving = false;
  notify(ConversationScrollEvent::end, 0);
}

void ConversationViewport::notify(ConversationScrollEvent event, double delta) {
  const bool animating = m_animation && m_animation->state() == QAbstractAnimation::Running;
  // A drag, a wheel or a fling that follows them is the reader's; our own animated return and
  // jumps are not.
  const bool user = m_moving && !animating;
  m_coordinator->handleScrollNotification({.event = event, .userDrag = user, .scrollDelta = delta});
  reportToTimeline(user && event != ConversationScrollEvent::end && delta > 0);
  publishState();
}

void ConversationViewport::reportToTimeline(bool towardOlder) {
  const auto metrics = position();
  if (!m_model || !metrics) return;
  const double fromLatest = ConversationViewportCoordinator::distanceFromLatest(*metrics);
  const bool reach = towardOlder && !m_coordinator->holdsList();
  m_model->reportScroll(fromLatest, std::max(0.0, metrics->maxExtent - metrics->offset), reach);
}

void ConversationViewport::attachRow(const QString& identity, QQuickItem* row) {
  m_rows[identity.toStdString()] = row;
}

void ConversationViewport::detachRow(const QString& identity, QQuickItem* row) {
  const auto it = m_rows.find(identity.toStdString());
  if (it != m_rows.end() && (!it->second || it->second == row)) m_rows.erase(it);
}

void ConversationViewport::rowResized(const QString& identity, double height) {
  m_coordinator->recordRowHeight(identity.toStdString(), height);
  m_coordinator->handleContentResized();
}

void ConversationViewport::prepareContentResize() {
  m_coordinator->prepareContentResize();
}

void ConversationViewport::rowsChanged() {
  if (!m_model || !m_list) return;
  if (!m_model->conversationId().empty())
    m_coordinator->bindConversation(m_model->conversationId());
  bindKeyboard();
  m_coordinator->setListBottomPadding(number("bottomMargin"));
  m_coordinator->prepareLayout(m_model->displayRows());
  publishState();
}

void ConversationViewport::bindKeyboard() {
  const QPointer<ConversationViewport> self(this);
  m_coordinator->bindKeyboardView(
      [self]() -> ConversationKeyboardMetrics {
        if (!self) return {};
        return {.keyboardInset = self->m_keyboardInset, .bottomPadding = self->m_safeAreaBottom};
      },
      m_composerHold, std::nullopt, true, std::nullopt);
}

void ConversationViewport::publishState() {
  if (m_model) {
    m_model->setViewportState(m_coordinator->followsLatest(), m_coordinator->awayFromLatest());
  }
}

}  // namespace trevix
