/*
 * Turns device profiles into maps that QML can read. profileIds() lists the known ids, and
 * profile() looks one up and hands it to profileMap(), which joins stored values with sizes and
 * rectangles worked out by the profile.
 */
#include "device_frame/device_frames_object.h"

#include "device_frame/trevix_device_profile.h"

namespace trevix {

QStringList DeviceFramesObject::profileIds() const {
  QStringList ids;
  for (const TrevixDeviceProfile& profile : TrevixDeviceProfile::all()) {
    ids.append(QString::fromStdString(profile.id));
  }
  return ids;
}

QVariantMap DeviceFramesObject::profile(const QString& id) const {
  const TrevixDeviceProfile* profile = TrevixDeviceProfile::find(id.toStdString());
  return profile ? profileMap(*profile) : QVariantMap();
}

QVariantMap DeviceFramesObject::profileMap(const TrevixDeviceProfile& profile) {
  // QML finds these entries by key at run time, so a key renamed here must be renamed in the QML
  // too; the compiler won't catch a mismatch.
  return {
      {QStringLiteral("id"), QString::fromStdString(profile.id)},
      {QStringLiteral("name"), QString::fromStdString(profile.name)},
      {QStringLiteral("shortName"), QString::fromStdString(profile.shortName)},
      {QStringLiteral("bodySize"), profile.bodyLogicalSize()},
      {QStringLiteral("bodyRadius"), profile.bodyCornerRadius()},
      {QStringLiteral("screenRect"), profile.screenRect()},
      {QStringLiteral("cornerRadius"), profile.cornerRadius},
      {QStringLiteral("islandRect"), profile.dynamicIslandRect()},
      {QStringLiteral("homeIndicatorRect"), profile.homeIndicatorRect()},
      {QStringLiteral("pixelRatio"), profile.pixelRatio},
  };
}

}  // namespace trevix
