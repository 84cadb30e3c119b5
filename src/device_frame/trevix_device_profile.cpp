/*
 * Keeps a constant table of phones and derives the frame's geometry from it. The diagonal and
 * pixel counts give the display's physical size, which gives the scale from millimetres to logical
 * points; the body size, the screen's place in it and the outer corner radius follow from that
 * scale. The lookups hand out references into the one table.
 */
#include "device_frame/trevix_device_profile.h"

#include <array>
#include <cmath>

namespace trevix {
namespace {

constexpr double kMillimetersPerInch = 25.4;

// Built on the first call and kept until the program ends, so references, spans and pointers into
// it stay valid. The order matters: iphone17() and iphone17ProMax() pick their entry by index.
const std::array<TrevixDeviceProfile, 2>& deviceProfiles() {
  static const std::array<TrevixDeviceProfile, 2> profiles{{
      {.id = "iphone-17",
       .name = "iPhone 17",
       .shortName = "17",
       .bodySizeMillimeters = {71.5, 149.6},
       .diagonalInches = 6.27,
       .screenPixels = {1206, 2622},
       .logicalSize = {402, 874},
       .safeArea = {0, 62, 0, 34},
       .cornerRadius = 55,
       .dynamicIslandSize = {126, 37},
       .dynamicIslandTop = 11,
       .pixelRatio = 3,
       .homeIndicatorSize = {134, 5},
       .homeIndicatorBottom = 8},
      {.id = "iphone-17-pro-max",
       .name = "iPhone 17 Pro Max",
       .shortName = "Pro Max",
       .bodySizeMillimeters = {78.0, 163.4},
       .diagonalInches = 6.86,
       .screenPixels = {1320, 2868},
       .logicalSize = {440, 956},
       .safeArea = {0, 62, 0, 34},
       .cornerRadius = 59,
       .dynamicIslandSize = {126, 37},
       .dynamicIslandTop = 11,
       .pixelRatio = 3,
       .homeIndicatorSize = {134, 5},
       .homeIndicatorBottom = 8},
  }};
  return profiles;
}

}  // namespace

QSizeF TrevixDeviceProfile::displaySizeMillimeters() const {
  // Splits the diagonal in the ratio of the pixel counts. For "iphone-17", 6.27 in is 159.26 mm
  // over a pixel diagonal of about 2886, giving roughly 66.5 by 144.7 mm.
  const double diagonal = diagonalInches * kMillimetersPerInch;
  const double pixels = std::hypot(screenPixels.width(), screenPixels.height());
  return {diagonal * screenPixels.width() / pixels, diagonal * screenPixels.height() / pixels};
}

QSizeF TrevixDeviceProfile::bodyLogicalSize() const {
  const QSizeF display = displaySizeMillimeters();
  // Each axis has its own scale: 71.5 mm * 402 / 66.5 mm is about 432 points wide for "iphone-17".
  return {bodySizeMillimeters.width() * logicalSize.width() / display.width(),
          bodySizeMillimeters.height() * logicalSize.height() / display.height()};
}

QRectF TrevixDeviceProfile::screenRect() const {
  const QSizeF body = bodyLogicalSize();
  // Centres the screen in the body, with a bezel of about 15 points on each side for "iphone-17".
  return {(body.width() - logicalSize.width()) / 2, (body.height() - logicalSize.height()) / 2,
          logicalSize.width(), logicalSize.height()};
}

QRectF TrevixDeviceProfile::dynamicIslandRect() const {
  return {(logicalSize.width() - dynamicIslandSize.width()) / 2, dynamicIslandTop,
          dynamicIslandSize.width(), dynamicIslandSize.height()};
}

QRectF TrevixDeviceProfile::homeIndicatorRect() const {
  // The bottom distance is measured to the indicator's lower edge, so its height comes off too:
  // 874 - 8 - 5 = 861.
  return {(logicalSize.width() - homeIndicatorSize.width()) / 2,
          logicalSize.height() - homeIndicatorBottom - homeIndicatorSize.height(),
          homeIndicatorSize.width(), homeIndicatorSize.height()};
}

double TrevixDeviceProfile::bodyCornerRadius() const {
  // Adding the side bezel keeps both curves around one centre: 55 + 15 is about 70.
  return cornerRadius + (bodyLogicalSize().width() - logicalSize.width()) / 2;
}

const TrevixDeviceProfile& TrevixDeviceProfile::iphone17() {
  return deviceProfiles()[0];
}

const TrevixDeviceProfile& TrevixDeviceProfile::iphone17ProMax() {
  return deviceProfiles()[1];
}

std::span<const TrevixDeviceProfile> TrevixDeviceProfile::all() {
  return deviceProfiles();
}

const TrevixDeviceProfile* TrevixDeviceProfile::find(std::string_view id) {
  for (const TrevixDeviceProfile& profile : deviceProfiles()) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

}  // namespace trevix
