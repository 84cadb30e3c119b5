/*
 * Turns pointer positions into the drag of one list item. beginDrag measures the built items into
 * m_extents and stops the scroll view from taking the pointer; updateDrag and the frame listener
 * then both end in place(), which derives the shown offset and the target index. offsetOf reads
 * that state, and endDrag or cancelDrag clears it through finish(). m_from >= 0 marks a running
 * drag, and while it holds, m_extents has an entry at m_from.
 */
#include "quilm/reorder/reorderable_list_area.h"

#include "base/clock.h"
#include "quilm/engine/quilm_services.h"
#include "quilm/frame/frame_pump.h"
#include "quilm/reorder/reorder_rules.h"

#include <QtQml/QQmlEngine>

#include <algorithm>
#include <chrono>
#include <numeric>

namespace trevix {

namespace {

constexpr auto kIndexProperty = "reorderIndex";

double numberOf(const QObject* object, const char* name) {
  return object->property(name).toDouble();
}

// The scroll view's offset counted from its first position.
double scrollOffset(const QQuickItem* view) {
  return numberOf(view, "contentY") - numberOf(view, "originY");
}

// Content shorter than the view has no scroll range: 300 high in a view of 500 gives 0, not -200.
double maxScrollOffset(const QQuickItem* view) {
  return std::max(0.0, numberOf(view, "contentHeight") - view->height());
}

}  // namespace

ReorderableListArea::ReorderableListArea(QQuickItem* parent) : QQuickItem(parent) {}

ReorderableListArea::~ReorderableListArea() = default;

void ReorderableListArea::setContainer(QQuickItem* container) {
  if (container == m_container) return;
  // The extents were measured in the old container, so the drag ends before the swap.
  cancelDrag();
  m_container = container;
  Q_EMIT containerChanged();
}

double ReorderableListArea::offsetOf(int index) const {
  if (!dragging()) return 0.0;
  // The held item follows the pointer; the others depend on m_to and on the held item's extent,
  // which stays fixed during a drag.
  if (index == m_from) return m_draggedOffset;
  return reorderDisplacement(index, m_from, m_to, m_extents[static_cast<std::size_t>(m_from)]);
}

void ReorderableListArea::setGroup(const QString& group) {
  if (group == m_group) return;
  cancelDrag();
  m_group = group;
  Q_EMIT groupChanged();
}

void ReorderableListArea::setCount(int count) {
  if (count == m_count) return;
  cancelDrag();
  m_count = count;
  Q_EMIT countChanged();
}

bool ReorderableListArea::isItem(const QQuickItem* child) const {
  if (!child->property(kIndexProperty).isValid()) return false;
  // An area without a group accepts items of any group.
  return m_group.isEmpty() || child->property("reorderGroup").toString() == m_group;
}

// Gives an empty list when `index` is not built, which makes beginDrag start nothing. With a count
// of 5 and only items 1 and 2 built, 40 and 60 high, the extents are 50, 40, 60, 50, 50.
std::vector<double> ReorderableListArea::measureExtents(int index, double& origin) const {
  std::vector<std::pair<int, const QQuickItem*>> items;
  if (m_container) {
    for (const QQuickItem* child : m_container->childItems()) {
      if (isItem(child)) items.emplace_back(child->property(kIndexProperty).toInt(), child);
    }
  }
  // Child order need not follow reorderIndex, and the run check below needs ascending indices.
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> extents;
  const QQuickItem* held = nullptr;
  if (m_count <= 0) {
    // A duplicate ends the run just as a gap does: indices 0, 1, 1, 2 give two extents.
    for (const auto& [at, item] : items) {
      // Only an unbroken run from 0 describes the list; items being replaced are left out.
      if (at != static_cast<int>(extents.size())) break;
      extents.push_back(item->height());
      if (at == index) held = item;
    }
  } else {
    // -1 marks a slot not measured yet, so a second item with the same index is skipped.
    std::vector<double> measured(static_cast<std::size_t>(m_count), -1.0);
    double sum = 0.0;
    int built = 0;
    for (const auto& [at, item] : items) {
      if (at < 0 || at >= m_count || measured[static_cast<std::size_t>(at)] >= 0) continue;
      measured[static_cast<std::size_t>(at)] = item->height();
      sum += item->height();
      ++built;
      if (at == index) held = item;
    }
    const double mean = built > 0 ? sum / built : 0.0;
    for (double extent : measured) extents.push_back(extent >= 0 ? extent : mean);
  }
  origin = 0.0;
  if (held && index >= 0 && static_cast<std::size_t>(index) < extents.size()) {
    // Worked back from the held item's real place, so mean extents before it cannot shift it: at y
    // 100 with 50 and 40 before it, the origin is 10.
    origin = held->y() - std::accumulate(extents.begin(), extents.begin() + index, 0.0);
  }
  return held ? extents : std::vector<double>{};
}

QQuickItem* ReorderableListArea::enclosingScrollView() const {
  for (QQuickItem* item = parentItem(); item; item = item->parentItem()) {
    // Tests the class by name and takes in derived types, so a ListView counts too.
    if (item->inherits("QQuickFlickable")) return item;
  }
  return nullptr;
}

void ReorderableListArea::beginDrag(int index, QPointF scenePosition) {
  // Comes before measuring, since the drop can emit reorder and its handlers may change the items.
  if (dragging()) endDrag();
  m_extents = measureExtents(index, m_origin);
  if (index < 0 || static_cast<std::size_t>(index) >= m_extents.size()) return;
  m_from = index;
  m_to = index;
  m_fromStart = std::accumulate(m_extents.begin(), m_extents.begin() + index, 0.0);
  m_draggedOffset = 0.0;
  m_grabbedAt = scenePosition;
  m_pointer = scenePosition;
  m_scrollView = enclosingScrollView();
  m_grabbedScroll = m_scrollView ? scrollOffset(m_scrollView) : 0.0;
  // The scroll view must not take the pointer from the drag; it scrolls only as the drag says.
  if (m_scrollView) {
    // Kept so that finish() puts back the value found here, which may be false.
    m_scrollInteractive = m_scrollView->property("interactive").toBool();
    m_scrollView->setProperty("interactive", false);
  }
  // Without an engine the item still follows the pointer, but nothing scrolls by itself.
  if (QQmlEngine* engine = qmlEngine(this)) {
    m_frames = QuilmServices::of(*engine).framePump().listen([this] { onFrame(); });
  }
  ++m_revision;
  Q_EMIT layoutChanged();
}

void ReorderableListArea::updateDrag(QPointF scenePosition) {
  if (!dragging()) return;
  m_pointer = scenePosition;
  place();
}

// Starts from the grab point each time, so rounding does not add up over moves. Scrolling by 30
// under a still pointer moves the item 30 down its list. With extents 40, 60, 50 and item 0 held,
// the start is kept within 0 to 110, so a pull of 130 shows it at 110.
void ReorderableListArea::place() {
  const double scrolled = m_scrollView ? scrollOffset(m_scrollView) - m_grabbedScroll : 0.0;
  const double extent = m_extents[static_cast<std::size_t>(m_from)];
  const double total = std::accumulate(m_extents.begin(), m_extents.end(), 0.0);
  // The item stays within its list, whatever the pointer does.
  const double start = std::clamp(m_fromStart + (m_pointer.y() - m_grabbedAt.y()) + scrolled, 0.0,
                                  std::max(0.0, total - extent));
  m_draggedOffset = start - m_fromStart;
  m_to = reorderIndexUnderDrag(m_extents, m_from, start);
  ++m_revision;
  Q_EMIT layoutChanged();
}

void ReorderableListArea::onFrame() {
  if (!dragging() || !m_scrollView || !m_container) return;
  const double start = m_fromStart + m_draggedOffset;
  const double extent = m_extents[static_cast<std::size_t>(m_from)];
  // m_origin makes the list position a container position; mapping it gives viewport coordinates,
  // which already include the current scroll.
  const QPointF shown = m_container->mapToItem(m_scrollView, QPointF(0.0, m_origin + start));
  const ReorderAutoScrollInput input{.itemStart = shown.y(),
                                     .itemEnd = shown.y() + extent,
                                     .viewportExtent = m_scrollView->height(),
                                     .offset = scrollOffset(m_scrollView),
                                     .maxOffset = maxScrollOffset(m_scrollView)};
  const double velocity = reorderAutoScrollVelocity(input);
  if (velocity == 0.0) return;
  // A fixed step for each frame, so a late frame does not make the list jump farther.
  const double seconds = std::chrono::duration<double>(FramePump::kFrameInterval).count();
  const double next = reorderAutoScrollOffset(input.offset, velocity, seconds, input.maxOffset);
  // Offsets count from 0 but contentY counts from originY, so it is added back. The list has then
  // moved under a still pointer, and the item must be placed again.
  m_scrollView->setProperty("contentY", next + numberOf(m_scrollView, "originY"));
  place();
}

void ReorderableListArea::endDrag() {
  if (!dragging()) return;
  // Copied because finish() resets both; reorder goes out last, so its handlers find no drag
  // running and can change the list freely.
  const int from = m_from;
  const int to = m_to;
  finish();
  if (from != to) Q_EMIT reorder(from, to);
}

void ReorderableListArea::cancelDrag() {
  if (!dragging()) return;
  finish();
}

void ReorderableListArea::finish() {
  m_frames.reset();
  m_from = -1;
  m_to = -1;
  m_draggedOffset = 0.0;
  m_extents.clear();
  // The view may have been destroyed during the drag, which leaves the pointer null.
  if (m_scrollView) m_scrollView->setProperty("interactive", m_scrollInteractive);
  m_scrollView.clear();
  ++m_revision;
  Q_EMIT layoutChanged();
}

void ReorderableListArea::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // Once hidden or out of its window, the list gives up the drag without a reorder, which also
  // restores the scroll view.
  if ((change == ItemSceneChange && !value.window) ||
      (change == ItemVisibleHasChanged && !value.boolValue)) {
    cancelDrag();
  }
}

}  // namespace trevix
