/*
 * Paints the three canvas layers from the editor's current model and maintains the empty named
 * items beside them. cover() decides which part of the card a layer's item spans and how many
 * texture pixels it gets; paint() then shifts the painter by that same rect, so the three paint
 * methods work in card units throughout. They read the model without changing it. cover() asks for
 * a repaint when the rect or texture size changes, so a change of content needs a separate
 * update() from the owner.
 */
#include "design_canvas_layers.h"

#include "quilm/press/icon_catalog.h"
#include "sketches/editor/design_canvas_layout.h"
#include "sketches/editor/design_canvas_router.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/geometry/sketch_hit_test_utils.h"
#include "sketches/rendering/sketch_drawing.h"
#include "sketches/rendering/sketch_element_painters.h"
#include "sketches/rendering/sketch_painter.h"
#include "sketches/rendering/sketch_text_layout.h"

#include <QtGui/QPainter>
#include <QtGui/QPen>

#include <algorithm>
#include <cmath>

namespace trevix {

namespace {

using Layout = DesignCanvasLayout;
using Rules = DesignEditorRules;

// The card's soft shadow reaches this far, and the layer with it.
constexpr double kShadowReach = 24;
constexpr int kShadowSteps = 6;
constexpr double kPlacementTextSize = 24;
constexpr double kPlacementIconSize = 44;
constexpr double kPlacementAnnotationFill = 0.2;
constexpr double kToolbarShadowOpacity = 0.18;

QRectF qRect(const SketchRect& r) {
  return QRectF(QPointF(r.left, r.top), QPointF(r.right, r.bottom));
}

QColor faded(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(opacity));
  return color;
}

SketchRect shifted(const SketchRect& r, double dx, double dy) {
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// The comparisons are strict, so boxes that merely share an edge do not count as meeting.
bool intersects(const SketchRect& a, const SketchRect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// A border drawn inside its box, as the toolkit's borders are.
void strokeInside(QPainter& painter, const QRectF& box, double radius, const QColor& color,
                  double width, bool ellipse = false) {
  // A pen is centred on its path, so the path moves in by half the width: a stroke of 2 on a box
  // from 0 to 100 runs along 1 and 99, and its outer edge lands on the box.
  const QRectF inner = box.adjusted(width / 2, width / 2, -width / 2, -width / 2);
  painter.setPen(QPen(color, width));
  painter.setBrush(Qt::NoBrush);
  if (ellipse) {
    painter.drawEllipse(inner);
  } else {
    // The radius shrinks by the same half width, so the outer curve keeps the radius asked for;
    // the floor stops a wide stroke on a small radius from going negative.
    const double r = std::max(0.0, radius - width / 2);
    painter.drawRoundedRect(inner, r, r);
  }
}

void glyph(QPainter& painter, const char* name, double size, QPointF center, const QColor& color) {
  SketchDrawing::paintIconGlyph(painter, iconGlyph(name), size, center, color);
}

void paintCardShadow(QPainter& painter) {
  painter.setPen(Qt::NoPen);
  // Stacks faint rectangles, so the darkness builds up towards the card, where all six overlap,
  // and thins to a single one at the rim. The largest has a spread of 24: it stands out 12 units
  // at the sides, 6 above and 18 below, which makes the shadow hang downwards and stay within
  // kShadowReach.
  for (int i = kShadowSteps; i > 0; --i) {
    const double spread = kShadowReach * i / kShadowSteps;
    painter.setBrush(QColor(0, 0, 0, 5));
    painter.drawRoundedRect(QRectF(-spread / 2, -spread / 4, Rules::kCanvas + spread,
                                   Rules::kCanvas + spread),
                            spread, spread);
  }
}

}  // namespace

// The source is kept as callables and asked again at each paint, so a layer outlives a change of
// editor or colours without being rebuilt.
DesignCanvasLayer::DesignCanvasLayer(Kind kind, DesignCanvasSource source, QQuickItem* parent)
    : QQuickPaintedItem(parent), m_kind(kind), m_source(std::move(source)) {
  setAntialiasing(true);
  setAcceptedMouseButtons(Qt::NoButton);
}

void DesignCanvasLayer::cover(const SketchRect& rect, double scale, double devicePixelRatio) {
  const double pixels = scale * devicePixelRatio;
  // Rounds up so that the texture has no fewer pixels than the screen shows: 33.4 units at scale
  // 1.5 and ratio 2 make 100.2, hence 101. The floor of 1 covers a rect with no width or a
  // negative one, which arises when the card is out of view.
  const QSize texture(std::max(1, static_cast<int>(std::ceil(rect.width() * pixels))),
                      std::max(1, static_cast<int>(std::ceil(rect.height() * pixels))));
  // A pan that keeps the same part of the card in view repaints nothing.
  if (rect == m_rect && texture == textureSize()) return;
  m_rect = rect;
  // Position and size are in card units, as the parent applies the zoom. The texture size changes
  // only the resolution, not the coordinates that paint() draws in.
  setPosition(QPointF(rect.left, rect.top));
  setSize(QSizeF(std::max(0.0, rect.width()), std::max(0.0, rect.height())));
  setTextureSize(texture);
  update();
}

void DesignCanvasLayer::paint(QPainter* painter) {
  const DesignEditorState* engine = m_source.engine ? m_source.engine() : nullptr;
  // Without an engine or a covered part nothing is drawn, and the paint count stays as it was.
  if (!engine || m_rect.isEmpty()) return;
  ++m_paintCount;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  // From here on the painter takes card coordinates: with a rect starting at 300, card position
  // 310 lands 10 units into the item. The clip below is in card units too, so it has to come after
  // this shift.
  painter->translate(-m_rect.left, -m_rect.top);
  painter->setClipRect(qRect(m_rect));
  switch (m_kind) {
    case Kind::elements:
      paintElements(*painter, *engine);
      break;
    case Kind::overlay:
      paintOverlay(*painter, *engine);
      break;
    case Kind::drafts:
      paintDrafts(*painter, *engine);
      break;
  }
  painter->restore();
}

// Works from back to front: shadow, ground, grid, elements, and the card's border last, so that an
// element reaching the edge cannot hide it.
void DesignCanvasLayer::paintElements(QPainter& painter, const DesignEditorState& engine) const {
  const DesignCanvasColors& colors = m_source.colors();
  const DesignEditorModel& model = engine.model();
  const QRectF card(0, 0, Rules::kCanvas, Rules::kCanvas);
  paintCardShadow(painter);
  painter.fillRect(card, colors.background);
  SketchGridPainter::paint(painter, card.size(), faded(colors.foreground, Layout::kGridOpacity));
  const SketchColors sketchColors{.canvas = colors.background,
                                  .foreground = colors.foreground,
                                  .secondary = colors.secondary,
                                  .accent = colors.accent};
  const double zoom = model.viewport.zoomScale;
  for (const RivuSketchElement* element : SketchHitTestUtils::paintOrder(model.sketch().elements)) {
    const SketchRect box = Layout::drawnRect(*element);
    // Skips elements outside the covered part. Markers are drawn whatever their box says, and the
    // clip set in paint() cuts off what lies outside.
    if (!intersects(box, m_rect) && element->kind != RivuSketchElementKind::marker) continue;
    const double width = sketch_geometry::markerWidth(element->markerStrength);
    switch (element->kind) {
      case RivuSketchElementKind::marker:
        SketchDrawing::paintStroke(painter, element->points, colors.foreground, width,
                                   {element->x, element->y});
        break;
      case RivuSketchElementKind::roundedRectangle:
      case RivuSketchElementKind::ellipse: {
        ShapeOutlinePainter outline(colors.foreground, width,
                                    element->kind == RivuSketchElementKind::ellipse,
                                    Rules::hitTolerance(*element, zoom));
        // The outline paints from its own origin, so the painter moves to the box's corner and is
        // restored before the next element, which expects card units again.
        painter.save();
        painter.translate(box.left, box.top);
        outline.paint(painter, QSizeF(box.width(), box.height()));
        painter.restore();
        break;
      }
      default:
        SketchPainter::paintElement(painter, *element, sketchColors);
        break;
    }
  }
  // The card has one border at a time: the accent frame while the canvas itself is selected,
  // otherwise the faint one. This is why a change of selection has to repaint this layer as well
  // as the overlay.
  if (model.document.canvasSelected) {
    strokeInside(painter, card, 0, colors.accent, engine.viewport().selectionStrokeWidth());
  } else {
    strokeInside(painter, card, 0, faded(colors.foreground, Layout::kCardBorderOpacity),
                 Layout::kCardBorder);
  }
}

// Draws the navigation highlight, the single selection with its toolbar, the group frame and the
// marquee in that order, later ones on top. The sizes passed to the layout carry the viewport's
// control scales, so a change of zoom needs a repaint here even when the model's elements stay
// put.
void DesignCanvasLayer::paintOverlay(QPainter& painter, const DesignEditorState& engine) const {
  const DesignCanvasColors& colors = m_source.colors();
  const DesignEditorModel& model = engine.model();
  const double cs = engine.viewport().controlScale();
  const double frameWidth = engine.viewport().selectionStrokeWidth();
  if (model.gestures.navigationTargetId) {
    // The id may name an element that is no longer in the sketch; the lookup then gives null and
    // no highlight is drawn.
    if (const RivuSketchElement* target = model.element(*model.gestures.navigationTargetId)) {
      // The selection frame is relative to the element's origin and has to be shifted by its
      // position, whereas the icon, handle and toolbar rects below are already in card units.
      const SketchRect frame = shifted(Layout::selectionFrame(*target), target->x, target->y);
      strokeInside(painter, qRect(frame), Layout::frameRadius(target->kind),
                   faded(colors.accent, Layout::kNavigationOpacity), frameWidth);
      const SketchRect icon = Layout::navigationIcon(*target, cs);
      glyph(painter, "ads_click_rounded", icon.width(), qRect(icon).center(), colors.accent);
    }
  }
  const std::optional<std::string> single = model.selectedElementId();
  if (const RivuSketchElement* selected = single ? model.element(*single) : nullptr) {
    const SketchRect frame = shifted(Layout::selectionFrame(*selected), selected->x, selected->y);
    strokeInside(painter, qRect(frame), Layout::frameRadius(selected->kind), colors.accent,
                 frameWidth);
    const SketchRect handle = Layout::resizeHandle(*selected, cs);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    painter.drawEllipse(qRect(handle));
    glyph(painter, "open_in_full_rounded", Layout::kResizeIcon * cs, qRect(handle).center(),
          colors.onAccent);

    // The toolbar has a scale of its own, separate from the one for the handles; its radius,
    // shadow offsets and icons must all use it to stay in proportion.
    const double as = engine.viewport().actionControlScale();
    const QRectF bar = qRect(Layout::toolbarRect(*selected, as));
    const double radius = Layout::kToolbarRadius * as;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, static_cast<int>(255 * kToolbarShadowOpacity)));
    // At scale 1 the shadow starts 2 units below the bar's top, sticks out 1 at each side and ends
    // 4 below the bar. The bar is filled over it afterwards.
    painter.drawRoundedRect(bar.translated(0, 2 * as).adjusted(-as, 0, as, 2 * as), radius, radius);
    painter.setBrush(colors.fill);
    painter.drawRoundedRect(bar, radius, radius);
    const std::vector<Layout::Button> buttons = Layout::toolbarButtons(selected->kind);
    const std::vector<SketchRect> targets = Layout::toolbarTargets(*selected, as);
    const SketchColors tones{.canvas = colors.background, .foreground = colors.foreground,
                             .secondary = colors.secondary, .accent = colors.accent};
    // Buttons and targets are paired by index, so the layout must return them in the same order,
    // with a target for each button.
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // glyph() takes a null-terminated name, which the copy guarantees.
      const std::string icon(buttons[i].icon);
      glyph(painter, icon.c_str(), buttons[i].iconSize * as, qRect(targets[i]).center(),
            buttons[i].toneColored ? tones.tone(selected->tone) : colors.foreground);
    }
  }
  if (const std::optional<SketchRect> group = DesignCanvasRouter::groupRect(model)) {
    painter.fillRect(qRect(*group), faded(colors.accent, Layout::kGroupFill));
    strokeInside(painter, qRect(*group), 0, colors.accent, frameWidth);
    const SketchRect handle = Layout::groupScaleHandle(*group, cs);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colors.accent);
    painter.drawEllipse(qRect(handle));
    glyph(painter, "zoom_out_map_rounded", Layout::kGroupIcon * cs, qRect(handle).center(),
          colors.onAccent);
  }
  // Comes last, so the marquee's tint lies over the frames it crosses.
  if (const std::optional<SketchRect> marquee = model.marqueeRect()) {
    painter.fillRect(qRect(*marquee), faded(colors.accent, Layout::kMarqueeFill));
    strokeInside(painter, qRect(*marquee), 0, colors.accent, frameWidth);
  }
}

// The stroke, the shape and the placement preview are independent of each other. The placement
// part leaves early for tools that place nothing, so anything that must always be drawn belongs
// before it.
void DesignCanvasLayer::paintDrafts(QPainter& painter, const DesignEditorState& engine) const {
  const DesignCanvasColors& colors = m_source.colors();
  const DesignEditorModel& model = engine.model();
  const double width = sketch_geometry::markerWidth(model.tools.brushStrength);
  // The pointer is read without a check, so the tools must hold a list of points even when no
  // stroke is under way; an empty one draws nothing.
  if (!model.tools.strokePoints->empty()) {
    LiveStrokePainter(model.tools.strokePoints.get(), colors.foreground, width).paint(painter);
  }
  if (model.tools.shapeStart && model.tools.shapeEnd) {
    const SketchRect rect = Layout::shapePreview(*model.tools.shapeStart, *model.tools.shapeEnd);
    ShapeOutlinePainter outline(colors.foreground, width,
                                model.tools.activeTool == SketchTool::ellipse, 0);
    painter.save();
    // The opacity lasts until the restore below, so the placement preview starts again from the
    // painter's own.
    painter.setOpacity(Layout::kShapePreviewOpacity);
    painter.translate(rect.left, rect.top);
    outline.paint(painter, QSizeF(rect.width(), rect.height()));
    painter.restore();
  }
  const SketchTool tool = model.tools.activeTool;
  if (!model.tools.placementPoint || tool == SketchTool::select || tool == SketchTool::navigate) {
    return;
  }
  const SketchRect rect = Layout::placementPreview(tool, *model.tools.placementPoint);
  // An empty rect means there is nothing to preview for this tool. Leaving before the save keeps
  // save and restore paired.
  if (rect.isEmpty()) return;
  painter.save();
  painter.setOpacity(Layout::kPlacementOpacity);
  const QRectF box = qRect(rect);
  if (tool == SketchTool::icon) {
    glyph(painter, "favorite_border_rounded", kPlacementIconSize, box.center(), colors.foreground);
  } else if (tool == SketchTool::annotation) {
    painter.setBrush(faded(colors.accent, kPlacementAnnotationFill));
    painter.setPen(QPen(colors.accent, 1));
    painter.drawRoundedRect(box, sketch_geometry::kRoundedRectangleRadius,
                            sketch_geometry::kRoundedRectangleRadius);
    const SketchTextBlock block = SketchTextMeasure::measure(QStringLiteral("Annotation"), 13);
    // The text is drawn from its top left corner, so half the block is taken off the box's centre:
    // a block 60 wide around 100 starts at 70.
    SketchTextMeasure::paint(painter, block,
                             {box.center().x() - block.width / 2, box.center().y() - block.height / 2},
                             colors.foreground, QFont::Normal);
  } else {
    // Serves the text tool and whatever other tool has a preview rect; the text keeps to the box's
    // left edge and is centred only vertically.
    const SketchTextBlock block = SketchTextMeasure::measure(QStringLiteral("Text"), kPlacementTextSize);
    SketchTextMeasure::paint(painter, block, {box.left(), box.center().y() - block.height / 2},
                             colors.foreground);
  }
  painter.restore();
}

// Moves each reused item out of the old map, so what is left there afterwards is what has gone.
// Going from a and b to b and c moves b, makes c and deletes a. The names within one call must
// differ, since the map holds one item per name.
void DesignCanvasKeys::show(const std::vector<Key>& keys) {
  QHash<QString, QQuickItem*> next;
  next.reserve(static_cast<qsizetype>(keys.size()));
  for (const Key& key : keys) {
    QQuickItem* item = m_items.take(key.name);
    if (!item) {
      // The parent item owns the new one; the map only finds it again by name.
      item = new QQuickItem(m_parent);
      item->setObjectName(key.name);
      item->setAcceptedMouseButtons(Qt::NoButton);
    }
    item->setPosition(QPointF(key.rect.left, key.rect.top));
    item->setSize(QSizeF(key.rect.width(), key.rect.height()));
    next.insert(key.name, item);
  }
  // Deletes at once, so a pointer obtained from item() must not be kept across a call to show().
  for (QQuickItem* gone : std::as_const(m_items)) delete gone;
  m_items = std::move(next);
}

}  // namespace trevix
