/*
 * Reads a Flickable's vertical offset and extents through its properties and freezes the offset
 * during a hold. While m_heldY is set, each contentYChanged leads to keepHeldOffset, which writes
 * the held offset back. A hold ends through its ScrollHold, which lets the content settle, or
 * through cancelHold, which tells the holder by callback.
 */
#include "quilm/sheet/flickable_scroll_position.h"

#include <QtQuick/QQuickItem>

#include <algorithm>

namespace trevix {
namespace {

class FlickableHold final : public ScrollHold {
 public:
  explicit FlickableHold(std::weak_ptr<FlickableScrollPosition> position)
      : m_position(std::move(position)) {}
  ~FlickableHold() override { release(); }
  // The reset makes a second release, such as the destructor's after an explicit one, do nothing.
  void release() override {
    if (const auto position = m_position.lock()) position->releaseHold();
    m_position.reset();
  }

 private:
  std::weak_ptr<FlickableScrollPosition> m_position;
};

}  // namespace

std::optional<ModalSheetScrollExtent> flickableScrollExtent(const QQuickItem* flickable) {
  if (!flickable || flickable->height() <= 0) return std::nullopt;
  const auto read = [flickable](const char* name) { return flickable->property(name).toDouble(); };
  // With originY 0, margins 10 and 20, content 500 and height 300, the range is -10 to 220.
  // Content of 100 would give a maximum of -180, which is raised to the minimum, -10.
  const double min = read("originY") - read("topMargin");
  const double max =
      read("originY") + read("contentHeight") + read("bottomMargin") - flickable->height();
  return ModalSheetScrollExtent{
      .pixels = read("contentY"), .minScrollExtent = min, .maxScrollExtent = std::max(min, max)};
}

FlickableScrollPosition::FlickableScrollPosition(QQuickItem* flickable) : m_flickable(flickable) {
  if (!flickable) return;
  // Connected by name, since QQuickItem itself declares no contentYChanged.
  connect(flickable, SIGNAL(contentYChanged()), this, SLOT(keepHeldOffset()));
  connect(flickable, &QObject::destroyed, this, [this] { cancelHold(); });
}

FlickableScrollPosition::~FlickableScrollPosition() {
  cancelHold();
}

bool FlickableScrollPosition::isMeasured() const {
  return flickableScrollExtent(m_flickable).has_value();
}

double FlickableScrollPosition::pixels() const {
  const auto extent = flickableScrollExtent(m_flickable);
  return extent ? extent->pixels : 0.0;
}

double FlickableScrollPosition::minScrollExtent() const {
  const auto extent = flickableScrollExtent(m_flickable);
  return extent ? extent->minScrollExtent : 0.0;
}

double FlickableScrollPosition::maxScrollExtent() const {
  const auto extent = flickableScrollExtent(m_flickable);
  return extent ? extent->maxScrollExtent : 0.0;
}

std::unique_ptr<ScrollHold> FlickableScrollPosition::hold(std::function<void()> onCancelled) {
  if (!m_flickable || m_heldY) return nullptr;
  // Recorded before the flick is cancelled, so an offset change caused by the cancelling is undone
  // too.
  m_heldY = pixels();
  m_onHoldCancelled = std::move(onCancelled);
  QMetaObject::invokeMethod(m_flickable, "cancelFlick");
  return std::make_unique<FlickableHold>(weak_from_this());
}

void FlickableScrollPosition::jumpTo(double pixels) {
  if (m_flickable && !m_heldY) m_flickable->setProperty("contentY", pixels);
}

void FlickableScrollPosition::releaseHold() {
  if (!m_heldY) return;
  // Cleared before returnToBounds, or keepHeldOffset would undo the settling.
  m_heldY.reset();
  m_onHoldCancelled = nullptr;
  if (m_flickable) QMetaObject::invokeMethod(m_flickable, "returnToBounds");
}

void FlickableScrollPosition::cancelHold() {
  if (!m_heldY) return;
  m_heldY.reset();
  // Moved to a local so the callback runs with the hold already cleared; a release it triggers
  // returns at the first check.
  auto cancelled = std::move(m_onHoldCancelled);
  m_onHoldCancelled = nullptr;
  if (cancelled) cancelled();  // last: it may destroy the hold
}

void FlickableScrollPosition::keepHeldOffset() {
  // Undone at once rather than blocked, so the pointer's grab (and the sheet's view of the
  // pointer) stays as it is.
  if (!m_heldY || !m_flickable) return;
  // The write signals contentYChanged again; the comparison ends that recursion once the offsets
  // match.
  if (pixels() != *m_heldY) m_flickable->setProperty("contentY", *m_heldY);
}

}  // namespace trevix
