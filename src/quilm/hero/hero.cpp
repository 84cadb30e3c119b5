/*
 * A tagged item that can be hidden in place during a flight and gets its opacity back afterwards.
 */
#include "quilm/hero/hero.h"

#include "quilm/layout/wrapped_child_size.h"

namespace trevix {

Hero::Hero(QQuickItem* parent) : QQuickItem(parent) {}

void Hero::setTag(const QString& tag) {
  if (tag == m_tag) return;
  m_tag = tag;
  Q_EMIT tagChanged();
}

void Hero::setFlying(bool flying, bool origin) {
  const bool hide = flying && origin;
  if (hide != m_hidden) {
    if (hide) {
      // Saved only on the step into hiding, so a repeated call cannot store 0 as the opacity to
      // restore.
      m_shownOpacity = opacity();
      setOpacity(0.0);
    } else {
      setOpacity(m_shownOpacity);
    }
    m_hidden = hide;
  }
  if (flying == m_flying) return;
  m_flying = flying;
  Q_EMIT flyingChanged();
}

void Hero::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  followFirstChildSize(*this, change, value);
}

}  // namespace trevix
