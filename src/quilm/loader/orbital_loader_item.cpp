/*
 * Paints the loader and connects its QML properties to the motion that drives it. The motion is
 * created once the component is complete and calls back on each change, which emits motionChanged
 * and schedules a repaint; paint then reads the current values through the getters. Mode changes
 * and the engine's animations switch both go through synchronize, which does nothing until the
 * motion exists.
 */
#include "quilm/loader/orbital_loader_item.h"

#include "quilm/engine/quilm_services.h"
#include "quilm/loader/orbital_loader_motion.h"
#include "quilm/loader/orbital_loader_palette.h"
#include "quilm/theme/app_theme_item.h"

#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtQml/QQmlEngine>

#include <algorithm>
#include <numbers>

namespace trevix {

namespace {

// The side of the square that the radii and stroke widths in paint are given for. An item 68 wide
// and high is drawn at scale 0.5, so a 2.25 stroke becomes 1.125.
constexpr double kDesignSide = 136;

OrbitalLoaderMode motionModeOf(OrbitalLoaderItem::Mode mode) {
  switch (mode) {
    case OrbitalLoaderItem::Complete:
      return OrbitalLoaderMode::complete;
    case OrbitalLoaderItem::Stopped:
      return OrbitalLoaderMode::stopped;
    case OrbitalLoaderItem::Working:
      // Leaves the switch, so a value outside the enum also counts as working.
      break;
  }
  return OrbitalLoaderMode::working;
}

// QPainter counts sixteenths of a degree counter-clockwise; the drawing's angles run clockwise.
int sixteenthsClockwise(double radians) {
  // A quarter turn, pi / 2, becomes about -1440 and a full ring about -5760; the minus sign turns
  // the direction round.
  return static_cast<int>(-radians * 180.0 / std::numbers::pi * 16.0);
}

// Draws around the origin, so the painter must already be moved to the item's centre.
void strokeArc(QPainter& painter, double radius, double start, double sweep, QColor color) {
  QPen pen(color, 2.25);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawArc(QRectF(-radius, -radius, 2 * radius, 2 * radius), sixteenthsClockwise(start),
                  sixteenthsClockwise(sweep));
}

QColor fadedBy(QColor color, double presence) {
  // Multiplies the colour's own alpha instead of replacing it: 0.8 at presence 0.5 gives 0.4.
  color.setAlphaF(static_cast<float>(color.alphaF() * presence));
  return color;
}

}  // namespace

OrbitalLoaderItem::OrbitalLoaderItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  setImplicitSize(m_size, m_size);
}

// Defined where OrbitalLoaderMotion is a full type, as the unique_ptr member needs.
OrbitalLoaderItem::~OrbitalLoaderItem() = default;

void OrbitalLoaderItem::setSize(double size) {
  if (size == m_size) return;
  m_size = size;
  // Only the implicit size changes; a width or height set from outside still wins, and paint
  // scales to the actual size.
  setImplicitSize(size, size);
  Q_EMIT sizeChanged();
}

void OrbitalLoaderItem::setColor(const QColor& color) {
  if (color == m_color) return;
  m_color = color;
  Q_EMIT colorChanged();
  update();
}

void OrbitalLoaderItem::setMode(Mode mode) {
  if (mode == m_mode) return;
  m_mode = mode;
  Q_EMIT modeChanged();
  // Before completion this has no effect; componentComplete applies the stored mode later.
  synchronize();
}

double OrbitalLoaderItem::progress() const {
  return m_motion ? m_motion->progress() : 0.0;
}
double OrbitalLoaderItem::completion() const {
  return m_motion ? m_motion->completion() : 0.0;
}
double OrbitalLoaderItem::presence() const {
  // The fallback is 1, the same as the motion's starting value, so the arcs are visible before the
  // motion exists.
  return m_motion ? m_motion->presence() : 1.0;
}
bool OrbitalLoaderItem::orbiting() const {
  return m_motion && m_motion->orbiting();
}

void OrbitalLoaderItem::componentComplete() {
  QQuickPaintedItem::componentComplete();
  m_theme = qobject_cast<AppThemeAttached*>(qmlAttachedPropertiesObject<AppThemeItem>(this));
  // Connected before the engine check, so a palette change repaints even an item without motion.
  if (m_theme) connect(m_theme, &AppThemeAttached::paletteChanged, this, [this] { update(); });
  QQmlEngine* engine = qmlEngine(this);
  if (!engine) return;
  // Must be set before m_motion, because synchronize takes an existing motion as its sign that
  // m_services is valid.
  m_services = &QuilmServices::of(*engine);
  connect(m_services, &QuilmServices::animationsDisabledChanged, this, [this] { synchronize(); });
  m_motion = std::make_unique<OrbitalLoaderMotion>(m_services->framePump(), [this] {
    Q_EMIT motionChanged();
    update();
  });
  synchronize();
}

void OrbitalLoaderItem::synchronize() {
  if (!m_motion) return;
  m_motion->synchronize(motionModeOf(m_mode), m_services->animationsDisabled());
}

void OrbitalLoaderItem::paint(QPainter* painter) {
  const AppThemeDataPtr palette =
      m_theme ? m_theme->palette().data() : AppThemeData::fallbackTheme();
  const OrbitalLoaderColors colors = orbitalLoaderColors(
      *palette, m_color.isValid() ? std::optional<QColor>(m_color) : std::nullopt);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->translate(width() / 2, height() / 2);
  const double scale = std::min(width(), height()) / kDesignSide;
  painter->scale(scale, scale);

  QRadialGradient glow(QPointF(0, 0), 62);
  // The rim keeps the glow's own colour with alpha 0, so the gradient changes only in opacity.
  QColor clearGlow = colors.glow;
  clearGlow.setAlpha(0);
  glow.setColorAt(0, colors.glow);
  glow.setColorAt(1, clearGlow);
  painter->setPen(Qt::NoPen);
  painter->setBrush(glow);
  painter->drawEllipse(QPointF(0, 0), 62, 62);

  QPen track(colors.track, 2.25);
  painter->setPen(track);
  painter->setBrush(Qt::NoBrush);
  painter->drawEllipse(QPointF(0, 0), 60, 60);
  painter->drawEllipse(QPointF(0, 0), 45, 45);

  const double presenceNow = presence();
  if (presenceNow > 0) {
    const OrbitalLoaderArcs arcs = orbitalLoaderArcs(progress(), completion());
    // The arcs use the same radii as the track rings, 60 and 45, and are painted later so that
    // they cover them.
    strokeArc(*painter, 60, arcs.outerStart, arcs.outerSweep, fadedBy(colors.base, presenceNow));
    strokeArc(*painter, 45, arcs.innerStart, arcs.innerSweep, fadedBy(colors.inner, presenceNow));
  }

  painter->setPen(Qt::NoPen);
  painter->setBrush(colors.core);
  painter->drawEllipse(QPointF(0, 0), 7, 7);
}

}  // namespace trevix
