#pragma once

// For items that wrap one view (a drag handle, a hero): the wrapper takes the size of its first
// child as its implicit size, so it sits in a layout as the view would. Call from itemChange().

#include <QtQuick/QQuickItem>

namespace trevix {

void followFirstChildSize(QQuickItem& wrapper, QQuickItem::ItemChange change,
                          const QQuickItem::ItemChangeData& value);

}  // namespace trevix
