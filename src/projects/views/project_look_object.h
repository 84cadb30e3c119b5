/*
 * Declares a stateless bridge between the appearance code and QML. Fixed values are CONSTANT
 * properties with static getters, which C++ can also call without an instance, while values that
 * depend on an argument are invokable methods. QML usually feeds a changing position through the
 * invokables and paints from the answers. A new fixed value needs both a Q_PROPERTY line and a
 * getter, and its getter must not start to vary, since CONSTANT properties have no change signal.
 */
#pragma once

// The numbers and colours of the projects' marks and of the appearance editor's carousel for QML,
// as the singleton `ProjectLook` of the module TrevixProjects (one per engine). QML binds these
// and lays out, animates and paints; it repeats none of them.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

namespace trevix {

// The engine creates the singleton itself, which needs a constructor callable without arguments;
// the inherited QObject constructor, with its optional parent, provides it.
class ProjectLookObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ProjectLook)
  QML_SINGLETON
  // The marks.
  Q_PROPERTY(double rowTile READ rowTile CONSTANT)
  Q_PROPERTY(double rowGlyph READ rowGlyph CONSTANT)
  Q_PROPERTY(double headerTile READ headerTile CONSTANT)
  Q_PROPERTY(double headerGlyph READ headerGlyph CONSTANT)
  Q_PROPERTY(QColor placeholderColor READ placeholderColor CONSTANT)
  Q_PROPERTY(double placeholderRadius READ placeholderRadius CONSTANT)
  Q_PROPERTY(int defaultGlyph READ defaultGlyph CONSTANT)
  Q_PROPERTY(QColor completeColor READ completeColor CONSTANT)
  Q_PROPERTY(QColor failedColor READ failedColor CONSTANT)
  Q_PROPERTY(int spinnerPeriod READ spinnerPeriod CONSTANT)
  Q_PROPERTY(double spinnerSize READ spinnerSize CONSTANT)
  Q_PROPERTY(double spinnerDot READ spinnerDot CONSTANT)
  Q_PROPERTY(double queuedIconSize READ queuedIconSize CONSTANT)
  Q_PROPERTY(double completeIconSize READ completeIconSize CONSTANT)
  Q_PROPERTY(double stateIconSize READ stateIconSize CONSTANT)
  Q_PROPERTY(double indicatorDot READ indicatorDot CONSTANT)
  Q_PROPERTY(int queuedGlyph READ queuedGlyph CONSTANT)
  Q_PROPERTY(int completeGlyph READ completeGlyph CONSTANT)
  Q_PROPERTY(int blockedGlyph READ blockedGlyph CONSTANT)
  Q_PROPERTY(int failedGlyph READ failedGlyph CONSTANT)
  // The carousel.
  Q_PROPERTY(double carouselHeight READ carouselHeight CONSTANT)
  Q_PROPERTY(double orbitWidth READ orbitWidth CONSTANT)
  Q_PROPERTY(int settleDuration READ settleDuration CONSTANT)
  Q_PROPERTY(int pressDuration READ pressDuration CONSTANT)
  Q_PROPERTY(double pressedScale READ pressedScale CONSTANT)
  Q_PROPERTY(double centerFrame READ centerFrame CONSTANT)
  Q_PROPERTY(double centerFrameRadius READ centerFrameRadius CONSTANT)
  Q_PROPERTY(double centerFrameBorder READ centerFrameBorder CONSTANT)
  Q_PROPERTY(double centerTile READ centerTile CONSTANT)
  Q_PROPERTY(double centerTileRadius READ centerTileRadius CONSTANT)
  Q_PROPERTY(double centerGlyph READ centerGlyph CONSTANT)
  Q_PROPERTY(double centerImageRadius READ centerImageRadius CONSTANT)
  Q_PROPERTY(double badge READ badge CONSTANT)
  Q_PROPERTY(double badgeBorder READ badgeBorder CONSTANT)
  Q_PROPERTY(double badgeIcon READ badgeIcon CONSTANT)
  Q_PROPERTY(double badgeOverlap READ badgeOverlap CONSTANT)
  Q_PROPERTY(double centerMargin READ centerMargin CONSTANT)
  Q_PROPERTY(int editGlyph READ editGlyph CONSTANT)

 public:
  using QObject::QObject;

  // Getters for the marks. The tile and glyph sizes come in pairs, one for rows and one for
  // headers.
  static double rowTile();
  static double rowGlyph();
  static double headerTile();
  static double headerGlyph();
  static QColor placeholderColor();
  static double placeholderRadius();
  // Glyphs are Unicode code points as int, so QML must turn them into text before drawing them.
  static int defaultGlyph();
  static QColor completeColor();
  static QColor failedColor();
  // Milliseconds for one period of the spinner.
  static int spinnerPeriod();
  static double spinnerSize();
  static double spinnerDot();
  static double queuedIconSize();
  static double completeIconSize();
  static double stateIconSize();
  static double indicatorDot();
  // One glyph for each of four states; only complete and failed also have a colour of their own
  // here.
  static int queuedGlyph();
  static int completeGlyph();
  static int blockedGlyph();
  static int failedGlyph();
  // Getters for the carousel, down to the edit glyph.
  static double carouselHeight();
  static double orbitWidth();
  static int settleDuration();
  static int pressDuration();
  // A factor and not a length, unlike the sizes around it.
  static double pressedScale();
  static double centerFrame();
  static double centerFrameRadius();
  static double centerFrameBorder();
  static double centerTile();
  static double centerTileRadius();
  static double centerGlyph();
  static double centerImageRadius();
  static double badge();
  static double badgeBorder();
  static double badgeIcon();
  static double badgeOverlap();
  static double centerMargin();
  static int editGlyph();

  // The methods from here on compute from their arguments and emit no signal, so a QML binding
  // runs again only when something it passes in changes.
  Q_INVOKABLE double tileRadius(double size) const;
  Q_INVOKABLE QColor color(const QString& colorKey) const;
  // A glyph on `color` is black rather than white.
  Q_INVOKABLE bool wantsDarkGlyph(const QColor& color) const;
  // Takes a colour key and gives its index in the ring, for instance to open the carousel at a
  // project's present colour.
  Q_INVOKABLE int ringIndex(const QString& colorKey) const;
  // The key of the colour on a page, in the form that color() accepts.
  Q_INVOKABLE QString pageKey(int page) const;
  Q_INVOKABLE QColor pageColor(int page) const;
  Q_INVOKABLE double pageWidth(double availableWidth) const;
  // Takes a continuous position and gives a whole page.
  Q_INVOKABLE int nearestPage(double value) const;
  Q_INVOKABLE int settlePage(double value, double velocity) const;
  // Maps a page number to one within the ring, for counting that runs past either end.
  Q_INVOKABLE int wrapPage(int page) const;
  // Together with lastDrawnPage this bounds the pages to draw around a position, so QML need not
  // create a swatch for others.
  Q_INVOKABLE int firstDrawnPage(double value) const;
  Q_INVOKABLE int lastDrawnPage(double value) const;
  // Compares two successive positions; the last direction is passed in because the object stores
  // none. The result is what turn() takes as its direction.
  Q_INVOKABLE int direction(double previous, double value, int lastDirection) const;
  // {visible, scale, dx, dy, side, radius}.
  Q_INVOKABLE QVariantMap swatch(int page, double value) const;
  // {fromPage, toPage, progress, forward, fromColor, toColor, ringColor}.
  Q_INVOKABLE QVariantMap turn(double value, int direction) const;
};

}  // namespace trevix
