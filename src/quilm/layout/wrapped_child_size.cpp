/*
 * Copies the first child's width and height into the wrapper's implicit size, once when that child
 * is added and again when its size changes.
 */
#include "quilm/layout/wrapped_child_size.h"

namespace trevix {

namespace {

void takeFirstChildSize(QQuickItem& wrapper) {
  const QList<QQuickItem*> children = wrapper.childItems();
  if (children.isEmpty()) return;
  wrapper.setImplicitWidth(children.first()->width());
  wrapper.setImplicitHeight(children.first()->height());
}

}  // namespace

void followFirstChildSize(QQuickItem& wrapper, QQuickItem::ItemChange change,
                          const QQuickItem::ItemChangeData& value) {
  // The change type is tested first because first() needs a non-empty list.
  if (change != QQuickItem::ItemChildAddedChange || wrapper.childItems().first() != value.item) {
    return;
  }
  // As the context object of both connections, the wrapper ends them when it is destroyed.
  QQuickItem* self = &wrapper;
  const auto follow = [self] { takeFirstChildSize(*self); };
  QObject::connect(value.item, &QQuickItem::widthChanged, self, follow);
  QObject::connect(value.item, &QQuickItem::heightChanged, self, follow);
  takeFirstChildSize(wrapper);
}

}  // namespace trevix
