#pragma once

// Arrow-key focus traversal in QML (`DirectionalFocusScope`): an arrow key that the focused item
// below it leaves unhandled moves focus to the focusable item (visible, enabled, in the tab chain)
// in that direction, by directionalFocusTarget; at an edge focus stays where it is and the key
// goes no further.

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class DirectionalFocusScope : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit DirectionalFocusScope(QQuickItem* parent = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace trevix
