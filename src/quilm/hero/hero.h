#pragma once

// A view that flies between pages (`Hero { tag: "avatar-7"; ... }`): when the navigator changes
// pages and both hold a Hero with the same tag, the HeroController flies it over the transition.
// While its flight runs, the Hero on the leaving page is hidden (opacity 0) and the one on the
// coming page is shown by the flight instead of in place.

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class Hero : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString tag READ tag WRITE setTag NOTIFY tagChanged)
  Q_PROPERTY(bool flying READ flying NOTIFY flyingChanged)

 public:
  explicit Hero(QQuickItem* parent = nullptr);

  QString tag() const { return m_tag; }
  void setTag(const QString& tag);
  bool flying() const { return m_flying; }
  // The controller's: `origin` hides the view in place for the flight.
  void setFlying(bool flying, bool origin);

 Q_SIGNALS:
  void tagChanged();
  void flyingChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;

 private:
  QString m_tag;
  bool m_flying = false;
  bool m_hidden = false;
  double m_shownOpacity = 1.0;
};

}  // namespace trevix
