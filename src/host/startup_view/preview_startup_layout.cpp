/*
 * Computes the startup view's rectangles from a look, a view size and content insets, and tells
 * which device corner or bezel a point hits. `PreviewStartupLayout::of` works from the outside in:
 * toolbar, device, the screen inside it, then what lies on the screen, so later steps read sizes
 * that earlier ones fixed. The hit tests use the finished layout and expect points in the same
 * y-up coordinates.
 */
#include "host/startup_view/preview_startup_layout.h"

#include <algorithm>

namespace trevix {

namespace {

// Lower-left, lower-right, upper-left, upper-right squares of `side` inside `rect`.
std::array<QRectF, 4> cornerSquares(const QRectF& rect, double side) {
  const double left = rect.x();
  const double right = rect.x() + rect.width() - side;
  const double bottom = rect.y();
  const double top = rect.y() + rect.height() - side;
  return {QRectF(left, bottom, side, side), QRectF(right, bottom, side, side),
          QRectF(left, top, side, side), QRectF(right, top, side, side)};
}

// Keeps an item larger than a small screen from starting outside it: at w = 100 the island, 112
// wide, would start at -6 and starts at 0.
double clampedOrigin(double value) {
  return std::max(value, 0.0);
}

}  // namespace

PreviewStartupLook PreviewStartupLook::of(std::string_view presentation,
                                          bool includesWindowChrome) {
  return {.phone = presentation == "phone", .includesWindowChrome = includesWindowChrome};
}

double PreviewStartupLook::bezelInset() const {
  if (!includesWindowChrome) return 0;
  return phone ? kPhoneBezelInset : kDesktopBezelInset;
}

double PreviewStartupLook::deviceCornerRadius() const {
  return phone ? kPhoneDeviceCornerRadius : kDesktopDeviceCornerRadius;
}

double PreviewStartupLook::screenCornerRadius() const {
  return phone ? kPhoneScreenCornerRadius : kDesktopScreenCornerRadius;
}

std::optional<PreviewResizeCorner> cornerHit(QPointF point, const QRectF& rect, double size) {
  const double minX = rect.x();
  const double minY = rect.y();
  const double maxX = rect.x() + rect.width();
  const double maxY = rect.y() + rect.height();
  // Half-open bounds: from 0 to 400, x = 0 is inside and x = 400 is not. An empty rectangle
  // therefore holds no point.
  if (point.x() < minX || point.x() >= maxX || point.y() < minY || point.y() >= maxY) {
    return std::nullopt;
  }
  // Opposite sides can both be true once `size` reaches half the rectangle: 40 wide with size 20,
  // x = 20 lies in the left and the right band.
  const PreviewResizeCorner corner{.left = point.x() <= minX + size,
                                   .right = point.x() >= maxX - size,
                                   .bottom = point.y() <= minY + size,
                                   .top = point.y() >= maxY - size};
  if ((corner.left || corner.right) && (corner.bottom || corner.top)) return corner;
  return std::nullopt;
}

PreviewStartupLayout PreviewStartupLayout::of(const PreviewStartupLook& look, QSizeF size,
                                              const QMarginsF& webContentInsets) {
  PreviewStartupLayout layout;
  const double width = size.width();
  const double height = size.height();
  const bool chrome = look.includesWindowChrome;
  const double inset = look.bezelInset();
  const double toolbarWidth = chrome ? PreviewStartupLook::kToolbarWidth : 0;
  const double gap = chrome ? PreviewStartupLook::kToolbarGap : 0;

  if (chrome) {
    const double toolbarHeight = PreviewStartupLook::kToolbarHeight;
    // On the phone the toolbar's centre sits a quarter of the height up, 101.5 being half of 203:
    // a view 800 high gives 200 - 101.5 = 98.5. Low views give 0.
    const double lower = look.phone ? std::min(std::max(0.25 * height - 101.5, 0.0),
                                               std::max(height - toolbarHeight, 0.0))
                                    : 0.0;
    layout.toolbar =
        QRectF(std::max(width - toolbarWidth, 0.0), lower, toolbarWidth, toolbarHeight);
    const double cornerSide = std::min({16.0, toolbarWidth / 2, toolbarHeight / 2});
    layout.toolbarCorners = cornerSquares(layout.toolbar, cornerSide);

    layout.grabber = QRectF(0, 0, toolbarWidth, 40);
    layout.grip = QRectF((layout.grabber.width() - kPreviewGripSize.width()) / 2,
                         (layout.grabber.height() - kPreviewGripSize.height()) / 2,
                         kPreviewGripSize.width(), kPreviewGripSize.height());
    // Grabber and controls fill the toolbar's height, 40 + 163 = 203. With gaps of 8 the controls
    // hold 8 to 48, 56 to 57, 65 to 105 and 113 to 155, leaving 8 on top; a changed size has to be
    // carried through these sums.
    layout.controls = QRectF(0, 40, 56, 163);
    layout.closeButton = QRectF(8, 8, 40, 40);
    layout.divider = QRectF((toolbarWidth - 32) / 2, layout.closeButton.bottom() + 8, 32, 1);
    layout.screenshotButton = QRectF(8, layout.divider.bottom() + 8, 40, 40);
    layout.projectIcon =
        QRectF((toolbarWidth - 42) / 2, layout.screenshotButton.bottom() + 8, 42, 42);
  }

  layout.device = QRectF(0, 0, std::max(width - toolbarWidth - gap, 0.0), height);
  // The half width and half height keep the corner squares from overlapping on a small device.
  // `deviceResizeCorner` uses the same length as its band.
  layout.deviceCornerSize =
      std::min({look.deviceCornerRadius(), layout.device.width() / 2, layout.device.height() / 2});
  layout.deviceCorners = cornerSquares(layout.device, layout.deviceCornerSize);

  // QRectF's bottom() is its larger y: in these y-up rectangles, the upper edge.
  layout.screen = QRectF(inset, inset, std::max(layout.device.width() - 2 * inset, 0.0),
                         std::max(layout.device.height() - 2 * inset, 0.0));
  const double w = layout.screen.width();
  const double h = layout.screen.height();
  layout.overlay = QRectF(0, 0, w, h);
  // In y-up coordinates the bottom inset gives y, and the top inset only shortens the height.
  layout.webContent = QRectF(webContentInsets.left(), webContentInsets.bottom(),
                             std::max(w - webContentInsets.left() - webContentInsets.right(), 0.0),
                             std::max(h - webContentInsets.top() - webContentInsets.bottom(), 0.0));

  if (look.phone) {
    layout.dynamicIsland = QRectF(clampedOrigin((w - 112) / 2), clampedOrigin(h - 43), 112, 31);
    layout.timeLabel = QRectF(18, clampedOrigin(h - 40), 58, 22);
    layout.statusLabelRight = QRectF(clampedOrigin(w - 100), clampedOrigin(h - 40), 82, 22);
    layout.homeIndicator = QRectF(clampedOrigin((w - 118) / 2), 8, 118, 5);
  }
  return layout;
}

std::optional<PreviewResizeCorner> PreviewStartupLayout::deviceResizeCorner(QPointF point) const {
  return cornerHit(point, device, deviceCornerSize);
}

bool PreviewStartupLayout::isOnDeviceBezel(QPointF point) const {
  // `QRectF::contains` would count the right and upper edges as inside; this leaves them out, as
  // `cornerHit` does.
  const auto contains = [](const QRectF& rect, QPointF p) {
    return p.x() >= rect.x() && p.x() < rect.x() + rect.width() && p.y() >= rect.y() &&
           p.y() < rect.y() + rect.height();
  };
  // The screen is in device coordinates, so it is moved into the view's first. Without chrome the
  // inset is 0, the screen covers the device and no point is on the bezel.
  return contains(device, point) && !contains(screen.translated(device.topLeft()), point);
}

std::array<QRectF, 6> previewGripDots() {
  const double x = (kPreviewGripSize.width() - 17) / 2;
  const double y = (kPreviewGripSize.height() - 9) / 2;
  std::array<QRectF, 6> dots{};
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 3; ++column) {
      // Three dots at steps of 7 span 17 and two rows at steps of 6 span 9, so the margins are 2.5
      // and 1.5. Row 0 is the lower one.
      dots[row * 3 + column] = QRectF(x + column * 7, y + row * 6, 3, 3);
    }
  }
  return dots;
}

QRectF toItemRect(const QRectF& rect, double parentHeight) {
  // The height is subtracted too, as the origin moves to the opposite edge: y 98.5 and height 203
  // in a parent of 800 give 498.5.
  return QRectF(rect.x(), parentHeight - rect.y() - rect.height(), rect.width(), rect.height());
}

QPointF toItemPoint(QPointF point, double parentHeight) {
  return QPointF(point.x(), parentHeight - point.y());
}

}  // namespace trevix
