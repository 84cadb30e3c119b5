#pragma once

// Tells its owner the laid-out size of its one child (`SizeReporter { report: function(size)
// {...} }`): the box takes the child's size, and each change is reported once, after the event
// pass in which it happened, never during layout; several changes in one pass give one report of
// the last size. A new `report` function receives the current size even when it did not change.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QSizeF>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <optional>

namespace trevix {

class SizeReporter : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QJSValue report READ report WRITE setReport NOTIFY reportChanged)

 public:
  explicit SizeReporter(QQuickItem* parent = nullptr);

  QJSValue report() const { return m_report; }
  void setReport(const QJSValue& report);

  // Called after each layout of the box (a size change of the child).
  void scheduleSizeReport(bool force = false);

 Q_SIGNALS:
  void reportChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void followChild(QQuickItem* child);
  void takeChildSize();
  void runReport();

  QJSValue m_report;
  QQuickItem* m_child = nullptr;
  std::optional<QSizeF> m_lastReported;
  std::optional<QSizeF> m_pending;
  bool m_scheduled = false;
  bool m_force = false;
};

}  // namespace trevix
