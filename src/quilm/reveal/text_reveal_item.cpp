/*
 * Feeds three QML inputs to a TextRevealState and passes its callbacks on as signals. Each setter
 * stores its value, signals the change and calls reconcile(), which hands over all three together.
 * The state is created in componentComplete, so values set earlier arrive there in one go, and
 * `shown` is empty until then.
 */
#include "quilm/reveal/text_reveal_item.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/reveal/text_reveal_state.h"

#include <QtQml/QQmlEngine>

namespace trevix {

TextRevealItem::TextRevealItem(QQuickItem* parent) : QQuickItem(parent) {}

TextRevealItem::~TextRevealItem() = default;

void TextRevealItem::setText(const QString& text) {
  if (text == m_text) return;
  m_text = text;
  Q_EMIT textChanged();
  reconcile();
}

void TextRevealItem::setReveal(bool reveal) {
  if (reveal == m_reveal) return;
  m_reveal = reveal;
  Q_EMIT revealChanged();
  reconcile();
}

void TextRevealItem::setSuppressed(bool suppressed) {
  if (suppressed == m_suppressed) return;
  m_suppressed = suppressed;
  Q_EMIT suppressedChanged();
  reconcile();
}

QString TextRevealItem::shown() const {
  return m_state ? m_state->shown() : QString();
}

void TextRevealItem::componentComplete() {
  QQuickItem::componentComplete();
  QQmlEngine* engine = qmlEngine(this);
  // The clock comes from the engine; without one, `shown` stays empty.
  if (!engine) return;
  m_state = std::make_unique<TextRevealState>(
      QuilmServices::of(*engine).clock(), [this] { Q_EMIT shownChanged(); },
      [this] { Q_EMIT revealed(); });
  reconcile();
}

void TextRevealItem::reconcile() {
  if (m_state) m_state->reconcile(m_text, m_reveal, m_suppressed);
}

}  // namespace trevix
