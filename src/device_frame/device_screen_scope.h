#pragma once

// The screen environment a device frame fakes for its content. `DeviceScreen { ... }` holds the
// phone's logical screen size, pixel ratio and insets; content reads the nearest one with the
// attached `DeviceScreen.screenSize`, `.pixelRatio`, `.padding*`, ... whatever the window around
// the frame. Without a frame above, content sees its window's size and pixel ratio and no insets.

#include "quilm/scope/scope_attached.h"

#include <QtCore/QMarginsF>
#include <QtCore/QPointer>
#include <QtCore/QSizeF>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <vector>

namespace trevix {

class DeviceScreenAttached;

// The values a screen environment carries (shared by the scope and what content reads).
struct DeviceScreenValues {
  QSizeF screenSize;
  double pixelRatio = 1.0;
  QMarginsF padding;
  QMarginsF viewPadding;
  QMarginsF keyboardInsets;
  QMarginsF systemGestureInsets;
  bool framed = false;

  friend bool operator==(const DeviceScreenValues&, const DeviceScreenValues&) = default;
};

class DeviceScreenScope : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(DeviceScreen)
  QML_ATTACHED(trevix::DeviceScreenAttached)
  // The profile's id: its logical size, pixel ratio and safe area become the environment.
  Q_PROPERTY(QString profileId READ profileId WRITE setProfileId NOTIFY environmentChanged)

 public:
  explicit DeviceScreenScope(QQuickItem* parent = nullptr);

  QString profileId() const { return m_profileId; }
  void setProfileId(const QString& id);
  const DeviceScreenValues& values() const { return m_values; }

  static DeviceScreenAttached* qmlAttachedProperties(QObject* object);

 Q_SIGNALS:
  void environmentChanged();

 private:
  QString m_profileId;
  DeviceScreenValues m_values;
};

class DeviceScreenAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool framed READ framed NOTIFY changed)
  Q_PROPERTY(QSizeF screenSize READ screenSize NOTIFY changed)
  Q_PROPERTY(double pixelRatio READ pixelRatio NOTIFY changed)
  Q_PROPERTY(double paddingLeft READ paddingLeft NOTIFY changed)
  Q_PROPERTY(double paddingTop READ paddingTop NOTIFY changed)
  Q_PROPERTY(double paddingRight READ paddingRight NOTIFY changed)
  Q_PROPERTY(double paddingBottom READ paddingBottom NOTIFY changed)
  Q_PROPERTY(double viewPaddingTop READ viewPaddingTop NOTIFY changed)
  Q_PROPERTY(double viewPaddingBottom READ viewPaddingBottom NOTIFY changed)
  Q_PROPERTY(double keyboardInsetBottom READ keyboardInsetBottom NOTIFY changed)
  Q_PROPERTY(double systemGestureInsetBottom READ systemGestureInsetBottom NOTIFY changed)

 public:
  explicit DeviceScreenAttached(QObject* attachee);

  const DeviceScreenValues& values() const { return m_values; }
  bool framed() const { return m_values.framed; }
  QSizeF screenSize() const { return m_values.screenSize; }
  double pixelRatio() const { return m_values.pixelRatio; }
  double paddingLeft() const { return m_values.padding.left(); }
  double paddingTop() const { return m_values.padding.top(); }
  double paddingRight() const { return m_values.padding.right(); }
  double paddingBottom() const { return m_values.padding.bottom(); }
  double viewPaddingTop() const { return m_values.viewPadding.top(); }
  double viewPaddingBottom() const { return m_values.viewPadding.bottom(); }
  double keyboardInsetBottom() const { return m_values.keyboardInsets.bottom(); }
  double systemGestureInsetBottom() const { return m_values.systemGestureInsets.bottom(); }

 Q_SIGNALS:
  void changed();

 protected:
  void resolve() override;

 private:
  void take(const DeviceScreenValues& values);
  DeviceScreenValues windowValues() const;

  DeviceScreenValues m_values;
  std::vector<QMetaObject::Connection> m_windowConnections;
};

}  // namespace trevix
