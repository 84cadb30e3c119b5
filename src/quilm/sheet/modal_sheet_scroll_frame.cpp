#include "quilm/sheet/modal_sheet_scroll_frame.h"

#include "quilm/sheet/modal_sheet_drag_effect.h"
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"
#include "quilm/sheet/observed_pointer.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QStyleHints>

#include <algorithm>
#include <cmath>

namespace trevix {

// A Flickable's vertical position, read through its properties.
class FlickableScrollPosition final : public ModalSheetScrollPosition {
 public:
  FlickableScrollPosition(ModalSheetScrollFrame* frame, QQuickItem* flickable)
      : m_frame(frame), m_flickable(flickable) {}

  bool isMeasured() const override { return m_flickable && m_flickable->height() > 0; }
  double pixels() const override { return read("contentY"); }
  double minScrollExtent() const override { return read("originY") - read("topMargin"); }
  double maxScrollExtent() const override {
    const double max = read("originY") + read("contentHeight") + read("bottomMargin") -
                       (m_flickable ? m_flickable->height() : 0.0);
    return std::max(minScrollExtent(), max);
  }
  std::unique_ptr<ScrollHold> hold(std::function<void()> onCancelled) override;

 private:
  double read(const char* name) const {
    return m_flickable ? m_flickable->property(name).toDouble() : 0.0;
  }

  QPointer<ModalSheetScrollFrame> m_frame;
  QPointer<QQuickItem> m_flickable;
};

namespace {

// Keeps the frame's Flickable where it was until released.
class FlickableHold final : public ScrollHold {
 public:
  explicit FlickableHold(ModalSheetScrollFrame* frame) : m_frame(frame) {}
  ~FlickableHold() override { release(); }
  void release() override {
    if (m_frame) m_frame->releaseHold();
    m_frame = nullptr;
  }

 private:
  QPointer<ModalSheetScrollFrame> m_frame;
};

}  // namespace

std::unique_ptr<ScrollHold> FlickableScrollPosition::hold(std::function<void()> onCancelled) {
  if (!m_frame || !m_frame->holdPosition(std::move(onCancelled))) return nullptr;
  return std::make_unique<FlickableHold>(m_frame);
}

ModalSheetScrollFrame::ModalSheetScrollFrame(QQuickItem* parent) : QQuickItem(parent) {
  setFiltersChildMouseEvents(true);
}

ModalSheetScrollFrame::~ModalSheetScrollFrame() {
  if (m_pointer) pointerEnd(*m_pointer);
  cancelHold();
}

bool ModalSheetScrollFrame::holdPosition(std::function<void()> onCancelled) {
  if (!m_flickable || m_heldY) return false;
  m_heldY = m_flickable->property("contentY").toDouble();
  m_onHoldCancelled = std::move(onCancelled);
  QMetaObject::invokeMethod(m_flickable, "cancelFlick");
  return true;
}

void ModalSheetScrollFrame::releaseHold() {
  if (!m_heldY) return;
  m_heldY.reset();
  m_onHoldCancelled = nullptr;
  // Settles from where it is, without velocity.
  if (m_flickable) QMetaObject::invokeMethod(m_flickable, "returnToBounds");
}

void ModalSheetScrollFrame::cancelHold() {
  if (!m_heldY) return;
  m_heldY.reset();
  auto cancelled = std::move(m_onHoldCancelled);
  m_onHoldCancelled = nullptr;
  if (cancelled) cancelled();  // last: it may destroy the hold
}

void ModalSheetScrollFrame::keepHeldOffset() {
  // Undone at once rather than blocked, so the pointer's grab (and the sheet's view of the
  // pointer) stays as it is.
  if (!m_heldY || !m_flickable) return;
  if (m_flickable->property("contentY").toDouble() != *m_heldY) {
    m_flickable->setProperty("contentY", *m_heldY);
  }
}

void ModalSheetScrollFrame::setFlickable(QQuickItem* flickable) {
  if (m_flickable == flickable) return;
  cancelHold();
  for (const auto& connection : m_connections) disconnect(connection);
  m_connections.clear();
  m_flickable = flickable;
  m_position = flickable ? std::make_shared<FlickableScrollPosition>(this, flickable) : nullptr;
  if (flickable) {
    m_connections.push_back(
        connect(flickable, SIGNAL(contentYChanged()), this, SLOT(keepHeldOffset())));
    m_connections.push_back(connect(flickable, &QObject::destroyed, this, [this] {
      cancelHold();
      updateCanScroll();
    }));
    for (const char* signal :
         {SIGNAL(contentHeightChanged()), SIGNAL(heightChanged()), SIGNAL(originYChanged()),
          SIGNAL(topMarginChanged()), SIGNAL(bottomMarginChanged())}) {
      m_connections.push_back(connect(flickable, signal, this, SLOT(updateCanScroll())));
    }
  }
  updateCanScroll();
  Q_EMIT flickableChanged();
}

void ModalSheetScrollFrame::updateCanScroll() {
  const bool canScroll = m_position && m_position->isMeasured() &&
                         m_position->maxScrollExtent() > m_position->minScrollExtent();
  if (canScroll == m_canScroll) return;
  m_canScroll = canScroll;
  Q_EMIT canScrollChanged();
}

bool ModalSheetScrollFrame::childMouseEventFilter(QQuickItem*, QEvent* event) {
  forEachObservedPointer(event, [this](const ObservedPointer& pointer) {
    switch (pointer.phase) {
      case ObservedPointerPhase::down:
        pointerDown(pointer.id, pointer.scenePosition);
        break;
      case ObservedPointerPhase::move:
        pointerMove(pointer.id, pointer.scenePosition);
        break;
      case ObservedPointerPhase::end:
      case ObservedPointerPhase::cancel:
        pointerEnd(pointer.id);
        break;
    }
  });
  return false;  // observed, never taken
}

void ModalSheetScrollFrame::pointerDown(int pointer, QPointF scenePosition) {
  if (m_pointer == pointer) return;  // a press offered again to another child
  ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this);
  if (!coordinator) return;
  m_pointer = pointer;
  m_downPosition = scenePosition;
  m_dragReported = false;
  coordinator->begin(pointer, m_position);
}

void ModalSheetScrollFrame::pointerMove(int pointer, QPointF scenePosition) {
  if (m_pointer != pointer || m_dragReported) return;
  // The view scrolls even when its content fits, so any vertical drag starts a scroll drag.
  const double dy = std::abs(scenePosition.y() - m_downPosition.y());
  if (dy < QGuiApplication::styleHints()->startDragDistance()) return;
  m_dragReported = true;
  if (ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this)) {
    coordinator->beginScrollDrag();
  }
}

void ModalSheetScrollFrame::pointerEnd(int pointer) {
  if (m_pointer != pointer) return;
  m_pointer.reset();
  if (ModalSheetScrollCoordinator* coordinator = ModalSheetDragEffect::coordinatorOf(this)) {
    coordinator->end(pointer);
  }
}

}  // namespace trevix
