#pragma once

// The phones a preview can be framed in, each a constant profile with its true proportions, and
// the geometry the frame derives from it (all plain functions, in logical points unless named).

#include <QtCore/QMarginsF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <span>
#include <string>

namespace trevix {

struct TrevixDeviceProfile {
  std::string id;
  std::string name;
  std::string shortName;
  QSizeF bodySizeMillimeters;
  double diagonalInches = 0.0;
  QSizeF screenPixels;
  QSizeF logicalSize;
  // Left, top, right, bottom: given to the content as padding and view padding.
  QMarginsF safeArea;
  double cornerRadius = 0.0;
  QSizeF dynamicIslandSize;
  double dynamicIslandTop = 0.0;
  double pixelRatio = 1.0;
  QSizeF homeIndicatorSize;
  double homeIndicatorBottom = 0.0;

  QSizeF displaySizeMillimeters() const;
  QSizeF bodyLogicalSize() const;
  QRectF screenRect() const;
  // In screen coordinates.
  QRectF dynamicIslandRect() const;
  QRectF homeIndicatorRect() const;
  // Concentric with the screen's corners.
  double bodyCornerRadius() const;

  static const TrevixDeviceProfile& iphone17();
  static const TrevixDeviceProfile& iphone17ProMax();
  static std::span<const TrevixDeviceProfile> all();
  // The profile with this id, or null.
  static const TrevixDeviceProfile* find(std::string_view id);
};

// What content inside the phone's screen sees of its surroundings (besides the profile's safe
// area): no keyboard, and the home indicator's gesture strip at the bottom.
inline constexpr double kDeviceSystemGestureBottom = 16.0;

}  // namespace trevix
