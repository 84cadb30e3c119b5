/*
 * Turns an arrow key press into a focus move. keyPressEvent() gathers the focusable items below
 * the scope afresh on each handled key, maps their rectangles to scene coordinates, lets
 * directionalFocusTarget() choose one and gives that item the focus. Nothing is cached, so items
 * may come, go or move between key presses.
 */
#include "quilm/navigation/directional_focus_scope.h"

#include "quilm/navigation/directional_focus.h"

#include <QtGui/QKeyEvent>
#include <QtQuick/QQuickWindow>

#include <optional>
#include <vector>

namespace trevix {

namespace {

std::optional<FocusDirection> focusDirectionOf(const QKeyEvent& event) {
  // The keypad flag is let through because Qt also sets it for ordinary arrow keys on macOS. Any
  // other modifier, such as Shift, makes the key no direction.
  if (event.modifiers() & ~Qt::KeypadModifier) return std::nullopt;
  switch (event.key()) {
    case Qt::Key_Left:
      return FocusDirection::left;
    case Qt::Key_Right:
      return FocusDirection::right;
    case Qt::Key_Up:
      return FocusDirection::up;
    case Qt::Key_Down:
      return FocusDirection::down;
    default:
      return std::nullopt;
  }
}

// The focusable items below `item`, in tree order; a hidden or disabled item hides its subtree.
void collectFocusable(QQuickItem* item, std::vector<QQuickItem*>& found) {
  for (QQuickItem* child : item->childItems()) {
    if (!child->isVisible() || !child->isEnabled()) continue;
    // A focusable item is added and still searched, so focusable items nested in it are candidates
    // too.
    if (child->activeFocusOnTab()) found.push_back(child);
    collectFocusable(child, found);
  }
}

}  // namespace

DirectionalFocusScope::DirectionalFocusScope(QQuickItem* parent) : QQuickItem(parent) {}

void DirectionalFocusScope::keyPressEvent(QKeyEvent* event) {
  const std::optional<FocusDirection> direction = focusDirectionOf(*event);
  QQuickItem* current = window() ? window()->activeFocusItem() : nullptr;
  // An ignored event goes on to the parent item. isAncestorOf() is false for the scope itself, so
  // the key is also ignored while the scope holds the focus.
  if (!direction || !current || !isAncestorOf(current)) {
    event->ignore();
    return;
  }
  std::vector<QQuickItem*> focusable;
  collectFocusable(this, focusable);
  std::vector<QQuickItem*> others;
  std::vector<QRectF> rects;
  for (QQuickItem* item : focusable) {
    if (item == current) continue;
    others.push_back(item);
    // Items can have different parents, so only scene coordinates make their rectangles
    // comparable. `others` and `rects` grow together: the index returned for one is used on the
    // other.
    rects.push_back(item->mapRectToScene(item->boundingRect()));
  }
  const QRectF from = current->mapRectToScene(current->boundingRect());
  if (const auto target = directionalFocusTarget(from, rects, *direction)) {
    others[*target]->forceActiveFocus(Qt::OtherFocusReason);
  }
  event->accept();
}

}  // namespace trevix
