/*
 * Passes constants and calculations from the appearance code on to QML, converting types on the
 * way. Colours held as ARGB numbers become QColor, glyph code points become int, and the
 * carousel's result structs become maps that QML reads by key. Nothing is cached or stored, so
 * each answer depends on the arguments and on the appearance code alone. A change to a measure or
 * to the carousel's arithmetic therefore belongs in those classes and not here.
 */
#include "project_look_object.h"

#include "projects/appearance/project_color_carousel.h"
#include "projects/appearance/project_icon_catalog.h"
#include "projects/appearance/project_marks.h"
#include "projects/appearance/project_visuals.h"
#include "quilm/press/icon_catalog.h"

namespace trevix {

namespace {

// Keeps the alpha byte: 0x80FF0000 becomes red with alpha 128. Constructing a QColor directly from
// the number would ignore that byte and give opaque red.
QColor lookColor(std::uint32_t argb) {
  return QColor::fromRgba(argb);
}

}  // namespace

double ProjectLookObject::rowTile() { return ProjectMarks::kRowTile; }
double ProjectLookObject::rowGlyph() { return ProjectMarks::kRowGlyph; }
double ProjectLookObject::headerTile() { return ProjectMarks::kHeaderTile; }
double ProjectLookObject::headerGlyph() { return ProjectMarks::kHeaderGlyph; }
QColor ProjectLookObject::placeholderColor() { return lookColor(ProjectMarks::kPlaceholderColor); }
double ProjectLookObject::placeholderRadius() { return ProjectMarks::kPlaceholderRadius; }
// The code point crosses to QML as an int, since a property needs a type that QML can handle; the
// other glyph getters do the same.
int ProjectLookObject::defaultGlyph() {
  return static_cast<int>(ProjectIconCatalog::defaultGlyph());
}
QColor ProjectLookObject::completeColor() { return lookColor(ProjectMarks::kCompleteColor); }
QColor ProjectLookObject::failedColor() { return lookColor(ProjectMarks::kFailedColor); }
// In milliseconds, the unit QML animations take for their duration, so it can be bound without
// conversion.
int ProjectLookObject::spinnerPeriod() { return ProjectMarks::kSpinnerPeriodMilliseconds; }
double ProjectLookObject::spinnerSize() { return ProjectMarks::kSpinnerSize; }
double ProjectLookObject::spinnerDot() { return ProjectMarks::kSpinnerDot; }
double ProjectLookObject::queuedIconSize() { return ProjectMarks::kQueuedIconSize; }
double ProjectLookObject::completeIconSize() { return ProjectMarks::kCompleteIconSize; }
double ProjectLookObject::stateIconSize() { return ProjectMarks::kStateIconSize; }
double ProjectLookObject::indicatorDot() { return ProjectMarks::kIndicatorDot; }
// The state glyphs are looked up by icon name on every call, so the spelling of the name must
// match the icon catalogue's.
int ProjectLookObject::queuedGlyph() { return static_cast<int>(iconGlyph("schedule")); }
int ProjectLookObject::completeGlyph() { return static_cast<int>(iconGlyph("check_circle")); }
int ProjectLookObject::blockedGlyph() { return static_cast<int>(iconGlyph("pause_circle")); }
int ProjectLookObject::failedGlyph() { return static_cast<int>(iconGlyph("error")); }
double ProjectLookObject::carouselHeight() { return ProjectColorCarousel::kHeight; }
double ProjectLookObject::orbitWidth() { return ProjectColorCarousel::kOrbitWidth; }
// Also in milliseconds, as is the press duration below.
int ProjectLookObject::settleDuration() { return ProjectColorCarousel::kSettleMilliseconds; }
int ProjectLookObject::pressDuration() { return ProjectColorCarousel::kPressMilliseconds; }
double ProjectLookObject::pressedScale() { return ProjectColorCarousel::kPressedScale; }
double ProjectLookObject::centerFrame() { return ProjectColorCarousel::kCenterFrame; }
double ProjectLookObject::centerFrameRadius() { return ProjectColorCarousel::kCenterFrameRadius; }
double ProjectLookObject::centerFrameBorder() { return ProjectColorCarousel::kCenterFrameBorder; }
double ProjectLookObject::centerTile() { return ProjectColorCarousel::kCenterTile; }
double ProjectLookObject::centerTileRadius() { return ProjectColorCarousel::kCenterTileRadius; }
double ProjectLookObject::centerGlyph() { return ProjectColorCarousel::kCenterGlyph; }
double ProjectLookObject::centerImageRadius() { return ProjectColorCarousel::kCenterImageRadius; }
double ProjectLookObject::badge() { return ProjectColorCarousel::kBadge; }
double ProjectLookObject::badgeBorder() { return ProjectColorCarousel::kBadgeBorder; }
double ProjectLookObject::badgeIcon() { return ProjectColorCarousel::kBadgeIcon; }
double ProjectLookObject::badgeOverlap() { return ProjectColorCarousel::kBadgeOverlap; }
double ProjectLookObject::centerMargin() { return ProjectColorCarousel::kCenterMargin; }
int ProjectLookObject::editGlyph() { return static_cast<int>(iconGlyph("edit")); }

// The radius depends on the tile's size, so it is a call with an argument and not a constant
// property like the fixed radii above.
double ProjectLookObject::tileRadius(double size) const {
  return ProjectVisuals::tileRadius(size);
}

QColor ProjectLookObject::color(const QString& colorKey) const {
  return lookColor(ProjectVisuals::color(colorKey.toStdString()));
}

// The colour is packed back into an ARGB number, which undoes lookColor: a value such as
// 0xFF336699 from color() returns here unchanged, and the choice is made on the same number the
// C++ code uses.
bool ProjectLookObject::wantsDarkGlyph(const QColor& color) const {
  return ProjectVisuals::wantsDarkGlyph(color.rgba());
}

// Goes from a colour key to its place in the ring; pageKey goes the other way, from a page to a
// key.
int ProjectLookObject::ringIndex(const QString& colorKey) const {
  return ProjectVisuals::ringIndex(colorKey.toStdString());
}

QString ProjectLookObject::pageKey(int page) const {
  // The length is passed explicitly because the key's characters need not end in a null. Both
  // calls must name the same page, or the pointer and the length would belong to different keys.
  return QString::fromUtf8(ProjectVisuals::ringKey(page).data(),
                           static_cast<qsizetype>(ProjectVisuals::ringKey(page).size()));
}

// Goes through the ring key, so it gives the same colour as color(pageKey(page)) while sparing QML
// the string between the two calls.
QColor ProjectLookObject::pageColor(int page) const {
  return lookColor(ProjectVisuals::color(ProjectVisuals::ringKey(page)));
}

double ProjectLookObject::pageWidth(double availableWidth) const {
  return ProjectColorCarousel::pageWidth(availableWidth);
}

int ProjectLookObject::nearestPage(double value) const {
  return ProjectColorCarousel::nearestPage(value);
}

// Unlike nearestPage, this takes the velocity too, so the page chosen at the end of a drag can
// depend on how fast it was moving.
int ProjectLookObject::settlePage(double value, double velocity) const {
  return ProjectColorCarousel::settlePage(value, velocity);
}

int ProjectLookObject::wrapPage(int page) const {
  return ProjectColorCarousel::wrapPage(page);
}

int ProjectLookObject::firstDrawnPage(double value) const {
  return ProjectColorCarousel::firstDrawnPage(value);
}

int ProjectLookObject::lastDrawnPage(double value) const {
  return ProjectColorCarousel::lastDrawnPage(value);
}

// The caller keeps the last direction and passes it in again, because this object remembers
// nothing between calls.
int ProjectLookObject::direction(double previous, double value, int lastDirection) const {
  return ProjectColorCarousel::direction(previous, value, lastDirection);
}

QVariantMap ProjectLookObject::swatch(int page, double value) const {
  const ProjectColorCarousel::Swatch swatch = ProjectColorCarousel::swatch(page, value);
  // QML finds these by spelling alone: a renamed key would read as undefined there without an
  // error in C++.
  return {{QStringLiteral("visible"), swatch.visible}, {QStringLiteral("scale"), swatch.scale},
          {QStringLiteral("dx"), swatch.dx},           {QStringLiteral("dy"), swatch.dy},
          {QStringLiteral("side"), swatch.side},       {QStringLiteral("radius"), swatch.radius}};
}

QVariantMap ProjectLookObject::turn(double value, int direction) const {
  // The direction is an input, so the same value can describe a different turn depending on which
  // way the carousel is moving.
  const ProjectColorCarousel::Turn turn = ProjectColorCarousel::turn(value, direction);
  return {{QStringLiteral("fromPage"), turn.fromPage},
          {QStringLiteral("toPage"), turn.toPage},
          {QStringLiteral("progress"), turn.progress},
          {QStringLiteral("forward"), turn.forward},
          {QStringLiteral("fromColor"), lookColor(turn.fromColor)},
          {QStringLiteral("toColor"), lookColor(turn.toColor)},
          {QStringLiteral("ringColor"), lookColor(turn.ringColor)}};
}

}  // namespace trevix
