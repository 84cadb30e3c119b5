/*
 * Passes the size of a followed child on to a script function. The child's size becomes this
 * item's own, and the resulting geometry change asks for a report. Requests gather in the pending
 * size and the force flag until one queued call takes and clears them.
 */
#include "quilm/layout/size_reporter.h"

#include <QtCore/QMetaObject>
#include <QtQml/QQmlEngine>

namespace trevix {

SizeReporter::SizeReporter(QQuickItem* parent) : QQuickItem(parent) {}

void SizeReporter::setReport(const QJSValue& report) {
  m_report = report;
  Q_EMIT reportChanged();
  scheduleSizeReport(true);
}

void SizeReporter::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemChildAddedChange && !m_child) followChild(value.item);
  if (change == ItemChildRemovedChange && value.item == m_child) m_child = nullptr;
}

void SizeReporter::followChild(QQuickItem* child) {
  m_child = child;
  connect(child, &QQuickItem::widthChanged, this, [this] { takeChildSize(); });
  connect(child, &QQuickItem::heightChanged, this, [this] { takeChildSize(); });
  takeChildSize();
}

void SizeReporter::takeChildSize() {
  if (!m_child) return;
  setImplicitSize(m_child->width(), m_child->height());
  setSize(QSizeF(m_child->width(), m_child->height()));
}

void SizeReporter::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) scheduleSizeReport();
}

void SizeReporter::scheduleSizeReport(bool force) {
  m_force = m_force || force;
  // A request dropped here leaves the force flag set, so the next one that gets through still
  // reports an unchanged size.
  if (!isComponentComplete() && !m_child) return;
  const QSizeF current = size();
  if (!m_force && m_lastReported == current) return;
  m_pending = current;
  if (m_scheduled) return;
  m_scheduled = true;
  QMetaObject::invokeMethod(
      this, [this] { runReport(); }, Qt::QueuedConnection);
}

void SizeReporter::runReport() {
  // State is cleared before the script runs, so a size change made by the report function can
  // queue another report.
  m_scheduled = false;
  const std::optional<QSizeF> pending = m_pending;
  const bool force = m_force;
  m_pending.reset();
  m_force = false;
  if (!pending || !window()) return;
  if (!force && m_lastReported == *pending) return;
  // Counts as reported even without a callable function; setReport() forces its own report, so a
  // function set later still gets the size.
  m_lastReported = *pending;
  if (!m_report.isCallable()) return;
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  m_report.call({engine->toScriptValue(*pending)});
}

}  // namespace trevix
