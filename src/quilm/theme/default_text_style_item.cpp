/*
 * Hands the text style of the nearest scope to each attached view and keeps it current through the
 * scope's signal.
 */
#include "quilm/theme/default_text_style_item.h"

namespace trevix {

DefaultTextStyleAttached::DefaultTextStyleAttached(QObject* attachee) : ScopeAttached(attachee) {
  start();
}

void DefaultTextStyleAttached::resolve() {
  auto* scope = nearestScope<DefaultTextStyleItem>(attachee());
  if (!scope) {
    watch(nullptr, {});
    take(TextStyle());
    return;
  }
  watch(scope, connect(scope, &DefaultTextStyleItem::styleChanged, this,
                       [this, scope] { take(scope->style()); }));
  take(scope->style());
}

void DefaultTextStyleAttached::take(const TextStyle& style) {
  // Styles compare by value, unlike palettes, so a newly built style with the same colour, size
  // and weight causes no signal.
  if (style == m_style) return;
  m_style = style;
  Q_EMIT styleChanged();
}

void DefaultTextStyleItem::setStyle(const TextStyle& style) {
  if (style == m_style) return;
  m_style = style;
  Q_EMIT styleChanged();
}

DefaultTextStyleAttached* DefaultTextStyleItem::qmlAttachedProperties(QObject* object) {
  return new DefaultTextStyleAttached(object);
}

}  // namespace trevix
