#pragma once

// The string resolver of a subtree of views (`StringResolverScope` in QML): the engine's resolver,
// installed once by the application frame. Text views resolve their values through the nearest
// one, or through the shared default resolver when there is none.

#include "quilm/text/string_value.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QMetaType>
#include <QtQuick/QQuickItem>

#include <memory>

Q_DECLARE_METATYPE(trevix::StringValue)

namespace trevix {

class StringResolver;

class StringResolverScopeItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(StringResolverScope)

 public:
  explicit StringResolverScopeItem(QQuickItem* parent = nullptr);

  // The engine's resolver; null before the item is complete or outside an engine.
  const std::shared_ptr<const StringResolver>& resolver() const { return m_resolver; }

  // The text `value` shows at `item`: a text as it is, a StringValue resolved through the
  // nearest scope above `item` (the engine's resolver while `item` is not yet in a window, else
  // the default resolver), anything else as its text form.
  static QString textAt(const QVariant& value, const QObject* item);

 protected:
  void componentComplete() override;

 private:
  std::shared_ptr<const StringResolver> m_resolver;
};

}  // namespace trevix
