/*
 * Paints a rounded tile in the base colour and lays the next colour over the part that the
 * carousel's sweep gives for the current size and progress. Each setter ignores an equal value;
 * otherwise it stores the new one and goes through changedValue(), which schedules a repaint and
 * notifies QML.
 */
#include "project_active_color_tile.h"

#include "projects/appearance/project_color_carousel.h"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace trevix {

ProjectActiveColorTile::ProjectActiveColorTile(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
}

void ProjectActiveColorTile::paint(QPainter* painter) {
  const double w = width();
  const double h = height();
  painter->setRenderHint(QPainter::Antialiasing, true);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, w, h), m_radius, m_radius);
  // Set before any mirroring, so both fills are cut to the same rounded corners.
  painter->setClipPath(clip);
  painter->fillRect(QRectF(0, 0, w, h), m_baseColor);
  const ProjectColorCarousel::Sweep sweep = ProjectColorCarousel::sweep(w, h, m_progress);
  if (sweep.empty) return;
  if (!m_forward) {
    // Together these map x to w - x: on a tile 100 wide, 30 lands at 70. Scaling first would put
    // the shape outside the tile.
    painter->translate(w, 0);
    painter->scale(-1, 1);
  }
  QPainterPath next;
  next.moveTo(w, 0);
  next.lineTo(sweep.edgeX, 0);
  // The two curves meet at the middle point and form the moving edge; the lines around the right
  // side close the area.
  next.cubicTo(sweep.c1x, sweep.c1y, sweep.c2x, sweep.c2y, sweep.midX, sweep.midY);
  next.cubicTo(sweep.c3x, sweep.c3y, sweep.c4x, sweep.c4y, sweep.edgeX, h);
  next.lineTo(w, h);
  next.closeSubpath();
  painter->fillPath(next, m_nextColor);
}

void ProjectActiveColorTile::changedValue() {
  update();
  Q_EMIT changed();
}

void ProjectActiveColorTile::setBaseColor(const QColor& color) {
  if (color == m_baseColor) return;
  m_baseColor = color;
  changedValue();
}

void ProjectActiveColorTile::setNextColor(const QColor& color) {
  if (color == m_nextColor) return;
  m_nextColor = color;
  changedValue();
}

void ProjectActiveColorTile::setProgress(double progress) {
  if (progress == m_progress) return;
  m_progress = progress;
  changedValue();
}

void ProjectActiveColorTile::setForward(bool forward) {
  if (forward == m_forward) return;
  m_forward = forward;
  changedValue();
}

void ProjectActiveColorTile::setRadius(double radius) {
  if (radius == m_radius) return;
  m_radius = radius;
  changedValue();
}

}  // namespace trevix
