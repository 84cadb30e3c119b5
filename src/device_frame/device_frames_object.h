#pragma once

// The device profiles for QML (`DeviceFrames.profile("iphone-17")`): each a map of the values
// and derived rectangles a frame draws from, so the numbers stay in C++. Stateless.

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace trevix {

struct TrevixDeviceProfile;

class DeviceFramesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(DeviceFrames)
  QML_SINGLETON
  Q_PROPERTY(QStringList profileIds READ profileIds CONSTANT)
  // The status bar's fixed time and the island's accessibility label.
  Q_PROPERTY(QString statusTime READ statusTime CONSTANT)
  Q_PROPERTY(QString islandLabel READ islandLabel CONSTANT)

 public:
  explicit DeviceFramesObject(QObject* parent = nullptr) : QObject(parent) {}

  QStringList profileIds() const;
  static QString statusTime() { return QStringLiteral("9:41"); }
  static QString islandLabel() { return QStringLiteral("Switch preview device"); }
  // The profile's map, or an empty map for an unknown id.
  Q_INVOKABLE QVariantMap profile(const QString& id) const;
  static QVariantMap profileMap(const TrevixDeviceProfile& profile);
};

}  // namespace trevix
