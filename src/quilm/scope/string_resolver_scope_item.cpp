#include "quilm/scope/string_resolver_scope_item.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/scope/scope_attached.h"
#include "quilm/text/string_resolver.h"
#include "quilm/text/string_resolver_scope.h"

#include <QtQml/QQmlEngine>

namespace trevix {

StringResolverScopeItem::StringResolverScopeItem(QQuickItem* parent) : QQuickItem(parent) {}

void StringResolverScopeItem::componentComplete() {
  QQuickItem::componentComplete();
  if (QQmlEngine* engine = qmlEngine(this)) m_resolver = QuilmServices::of(*engine).resolver();
}

QString StringResolverScopeItem::textAt(const QVariant& value, const QObject* item) {
  if (!value.isValid() || value.isNull()) return {};
  if (value.metaType() != QMetaType::fromType<StringValue>()) return value.toString();
  const auto* scope = item ? nearestScope<StringResolverScopeItem>(item) : nullptr;
  if (scope && scope->resolver()) {
    return QString::fromStdString(value.value<StringValue>().resolve(*scope->resolver()));
  }
  // A delegate is resolved while it is made, before it is placed under its scope: it takes the
  // engine's resolver, which is the one every scope hands on.
  const auto* placed = qobject_cast<const QQuickItem*>(item);
  QQmlEngine* engine = placed && !placed->window() ? qmlEngine(item) : nullptr;
  const std::shared_ptr<const StringResolver> engineResolver =
      engine ? QuilmServices::of(*engine).resolver() : nullptr;
  const StringResolver& resolver =
      engineResolver ? *engineResolver : StringResolverScope::of(nullptr);
  return QString::fromStdString(value.value<StringValue>().resolve(resolver));
}

}  // namespace trevix
