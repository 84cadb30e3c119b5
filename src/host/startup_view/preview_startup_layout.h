#pragma once

// The startup view's geometry and hit tests as plain rules. Every rectangle is in its parent's
// coordinates with the origin at the lower-left corner and y growing upwards, as the frame is
// specified; `toItemRect` turns one into Qt's top-left coordinates at the view's boundary.

#include <QtCore/QMarginsF>
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtCore/QSizeF>

#include <array>
#include <optional>
#include <string_view>

namespace trevix {

// What the presentation and the window chrome fix for the whole life of a view.
struct PreviewStartupLook {
  bool phone = true;
  bool includesWindowChrome = false;

  static constexpr double kPhoneBezelInset = 12;
  static constexpr double kDesktopBezelInset = 10;
  static constexpr double kPhoneDeviceCornerRadius = 58;
  static constexpr double kDesktopDeviceCornerRadius = 26;
  static constexpr double kPhoneScreenCornerRadius = 48;
  static constexpr double kDesktopScreenCornerRadius = 17;
  static constexpr double kToolbarWidth = 56;
  static constexpr double kToolbarHeight = 203;
  static constexpr double kToolbarGap = 8;

  // "phone" selects the phone; any other presentation gives the desktop.
  static PreviewStartupLook of(std::string_view presentation, bool includesWindowChrome);

  // The screen's inset inside the device: 0 without chrome.
  double bezelInset() const;
  double deviceCornerRadius() const;
  double screenCornerRadius() const;
};

// A corner band that holds a point; never all four false.
struct PreviewResizeCorner {
  bool left = false;
  bool right = false;
  bool bottom = false;
  bool top = false;
  friend bool operator==(const PreviewResizeCorner&, const PreviewResizeCorner&) = default;
};

// Which corner band of `rect` holds `point`: none outside the rectangle (its left and bottom
// edges belong to it, its right and top edges do not) or in a side band away from the corners.
std::optional<PreviewResizeCorner> cornerHit(QPointF point, const QRectF& rect, double size);

struct PreviewStartupLayout {
  // In the view: lower-left, lower-right, upper-left, upper-right.
  QRectF toolbar;
  std::array<QRectF, 4> toolbarCorners{};
  // In the toolbar.
  QRectF grabber;
  QRectF controls;
  // In the grabber.
  QRectF grip;
  // In the controls.
  QRectF closeButton;
  QRectF divider;
  QRectF screenshotButton;
  QRectF projectIcon;
  // In the view.
  QRectF device;
  std::array<QRectF, 4> deviceCorners{};
  double deviceCornerSize = 0;
  // In the device.
  QRectF screen;
  // In the screen.
  QRectF overlay;
  QRectF webContent;
  QRectF dynamicIsland;
  QRectF timeLabel;
  QRectF statusLabelRight;
  QRectF homeIndicator;

  // One layout pass for a view of `size`; `webContentInsets` keep the content off the screen's
  // edges (left, top, right, bottom).
  static PreviewStartupLayout of(const PreviewStartupLook& look, QSizeF size,
                                 const QMarginsF& webContentInsets);

  // The device corner under a point of the view, or none.
  std::optional<PreviewResizeCorner> deviceResizeCorner(QPointF point) const;
  // In the device body but not in its screen.
  bool isOnDeviceBezel(QPointF point) const;
};

// The grip's six dots (3 by 3 each) inside an image of 22 by 12.
inline constexpr QSizeF kPreviewGripSize{22, 12};
std::array<QRectF, 6> previewGripDots();

// A rectangle of a parent `parentHeight` high, from y-up into Qt's y-down coordinates (and back:
// the conversion is its own inverse).
QRectF toItemRect(const QRectF& rect, double parentHeight);
QPointF toItemPoint(QPointF point, double parentHeight);

}  // namespace trevix
