/*
 * Joins the design editor to the Qt Quick scene in both directions. Pointer events go to m_input,
 * wheel and native gestures to the pan and zoom adapter, and shortcuts straight to the engine.
 * Changes come back through follow() as bit flags, which decide whether the viewport moves, the
 * layers cover another part, a layer repaints or the named items are placed again. setEditor()
 * sets up both directions and has to undo the old ones first. Until an editor is set engine() is
 * null, and the methods that use it return early or ignore the event.
 */
#include "design_editor_sketchpad.h"

#include "design_editor_view.h"

#include "sketches/editor/design_canvas_layout.h"
#include "sketches/editor/design_canvas_router.h"
#include "sketches/editor/design_editor_controls.h"
#include "sketches/editor/design_editor_document.h"
#include "sketches/editor/design_editor_history.h"
#include "sketches/editor/design_editor_rules.h"
#include "sketches/editor/design_editor_state.h"
#include "sketches/editor/design_editor_viewport.h"
#include "sketches/editor/design_pan_zoom_adapter.h"

#include "base/async/launch.h"
#include "quilm/engine/quilm_services.h"

#include <QtGui/QPointingDevice>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <algorithm>

namespace trevix {

namespace {

using Layout = DesignCanvasLayout;
using Change = DesignEditorChange;

// The mouse (and a pen acting as one) is one pointer; touches keep their own ids.
constexpr int kMousePointer = -1;

// An event without a device counts as the mouse. Both ends of a pen report the same device type,
// so the eraser is told apart by its pointer type.
DesignPointerKind kindOf(const QPointerEvent& event) {
  const QPointingDevice* device = event.pointingDevice();
  if (!device) return DesignPointerKind::mouse;
  switch (device->type()) {
    case QInputDevice::DeviceType::TouchScreen:
      return DesignPointerKind::touch;
    case QInputDevice::DeviceType::Stylus:
    case QInputDevice::DeviceType::Airbrush:
      return device->pointerType() == QPointingDevice::PointerType::Eraser
                 ? DesignPointerKind::invertedStylus
                 : DesignPointerKind::stylus;
    case QInputDevice::DeviceType::Mouse:
    case QInputDevice::DeviceType::TouchPad:
      return DesignPointerKind::mouse;
    default:
      return DesignPointerKind::unknown;
  }
}

// Rects that do not meet come out inverted: 0 to 10 with 20 to 30 gives left 20 and right 10.
// coverLayers() passes such a rect on, and cover() limits the item's size to zero.
SketchRect intersection(const SketchRect& a, const SketchRect& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

SketchRect shiftedBy(const SketchRect& r, double dx, double dy) {
  return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

QString key(const char* prefix, const std::string& id) {
  return QString::fromLatin1(prefix) + QString::fromStdString(id);
}

// The parent owns the child, which takes no buttons, so presses fall through to the sketchpad.
QQuickItem* namedChild(QQuickItem* parent, const char* name) {
  auto* item = new QQuickItem(parent);
  item->setObjectName(QString::fromLatin1(name));
  item->setAcceptedMouseButtons(Qt::NoButton);
  return item;
}

DesignPanZoomAdapter::ScrollPhase phaseOf(Qt::ScrollPhase phase) {
  switch (phase) {
    case Qt::ScrollBegin:
      return DesignPanZoomAdapter::ScrollPhase::begin;
    case Qt::ScrollUpdate:
      return DesignPanZoomAdapter::ScrollPhase::update;
    case Qt::ScrollEnd:
      return DesignPanZoomAdapter::ScrollPhase::end;
    case Qt::ScrollMomentum:
      return DesignPanZoomAdapter::ScrollPhase::momentum;
    // Wheels that report no phase, as ordinary mouse wheels do, end up here.
    default:
      return DesignPanZoomAdapter::ScrollPhase::none;
  }
}

}  // namespace

DesignEditorSketchpad::DesignEditorSketchpad(QQuickItem* parent) : QQuickItem(parent) {
  // A zoomed or panned card can be larger than the pad and would otherwise paint over the
  // neighbouring items.
  setClip(true);
  setAcceptedMouseButtons(Qt::LeftButton);
  setAcceptTouchEvents(true);
  setAcceptHoverEvents(true);
  setFlag(ItemIsFocusScope, false);
  setActiveFocusOnTab(false);
  // Siblings stack in the order they are made, so the outside area lies behind the viewport, and
  // the overlay and drafts lie above the elements. Moving these lines changes what covers what.
  m_outside = namedChild(this, "trevix-code-design-outside");
  m_viewport = namedChild(this, "trevix-code-design-sketchpad");
  // The viewport's matrix scales from the top left corner; with the default centre origin each
  // zoom would also shift the card.
  m_viewport->setTransformOrigin(QQuickItem::TopLeft);
  m_viewport->setSize(QSizeF(DesignEditorRules::kCanvas, DesignEditorRules::kCanvas));
  m_card = namedChild(m_viewport, "trevix-code-design-canvas-card");
  m_card->setSize(m_viewport->size());
  m_background = namedChild(m_card, "trevix-code-design-canvas");
  m_background->setSize(m_card->size());
  // The layers ask through these callables at paint time, so they follow setEditor() and
  // setColor() without being told of a new engine or palette.
  const DesignCanvasSource source{
      .engine = [this]() -> const DesignEditorState* { return engine().get(); },
      .colors = [this]() -> const DesignCanvasColors& { return m_colors; }};
  m_elements = new DesignCanvasLayer(DesignCanvasLayer::Kind::elements, source, m_card);
  m_elementKeys = std::make_unique<DesignCanvasKeys>(m_card);
  m_overlay = new DesignCanvasLayer(DesignCanvasLayer::Kind::overlay, source, m_card);
  m_drafts = new DesignCanvasLayer(DesignCanvasLayer::Kind::drafts, source, m_card);
  m_overlayKeys = std::make_unique<DesignCanvasKeys>(m_card);
}

DesignEditorSketchpad::~DesignEditorSketchpad() = default;

QObject* DesignEditorSketchpad::editorObject() const {
  return m_editor;
}

std::shared_ptr<DesignEditorState> DesignEditorSketchpad::engine() const {
  return m_editor ? m_editor->engine() : nullptr;
}

// Detaches the old view completely before attaching the new one, so that no signal, gesture or
// pointer still reaches the old engine. An object that is not a DesignEditorView casts to null and
// leaves the pad without an editor.
void DesignEditorSketchpad::setEditor(QObject* editor) {
  auto* view = qobject_cast<DesignEditorView*>(editor);
  if (view == m_editor) return;
  if (m_editor) disconnect(m_editor, nullptr, this, nullptr);
  m_editor = view;
  m_panZoom.reset();
  m_input.setEditor({});
  if (m_editor) {
    m_editor->setCanvas(this);
    connect(m_editor, &DesignEditorView::editorChanged, this,
            [this](unsigned changes) { follow(changes); });
    // Input and gesture handlers hold the engine weakly, so the pad does not keep it alive. Each
    // gesture handler locks it for the length of the call and does nothing once the engine is gone
    // or not shown.
    const std::weak_ptr<DesignEditorState> weak = m_editor->engine();
    m_input.setEditor(weak);
    m_panZoom = std::make_unique<DesignPanZoomAdapter>(
        m_editor->engine()->clock(),
        DesignPanZoomAdapter::Handlers{
            .start = [weak](const DesignPanZoomEvent& e) {
              if (auto engine = weak.lock(); engine && engine->isShown()) engine->viewport().trackpadPanZoomStart(e);
            },
            .update = [weak](const DesignPanZoomEvent& e) {
              if (auto engine = weak.lock(); engine && engine->isShown()) engine->viewport().trackpadPanZoomUpdate(e);
            },
            .end = [weak] {
              if (auto engine = weak.lock(); engine && engine->isShown()) engine->viewport().trackpadPanZoomEnd();
            }});
    // The signal reports later changes only, so the pad hands over its size and then brings the
    // viewport, layers and named items in line with the state the engine already has.
    reportSize();
    follow(Change::all);
  }
  Q_EMIT editorChanged();
}

void DesignEditorSketchpad::setColor(QColor& field, const QColor& color) {
  // An unchanged colour causes no repaint and no signal. A changed one repaints all three layers,
  // since they share the one palette.
  if (field == color) return;
  field = color;
  m_elements->update();
  m_overlay->update();
  m_drafts->update();
  Q_EMIT colorsChanged();
}

int DesignEditorSketchpad::elementsPaintCount() const {
  return m_elements->paintCount();
}

int DesignEditorSketchpad::draftsPaintCount() const {
  return m_drafts->paintCount();
}

int DesignEditorSketchpad::overlayPaintCount() const {
  return m_overlay->paintCount();
}

void DesignEditorSketchpad::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  m_outside->setSize(newGeometry.size());
  // A mere move keeps the engine's transform; only another size is reported. The layers are
  // covered again at once with the present matrix, so a newly exposed strip does not wait for the
  // engine's answer.
  if (newGeometry.size() != oldGeometry.size()) reportSize();
  coverLayers(Change::viewport);
}

void DesignEditorSketchpad::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // Another screen or window can change the pixel ratio, and with it the texture sizes, without
  // any change in the model. The zoom flag is passed to get past the check in coverLayers().
  if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) coverLayers(Change::zoom);
}

void DesignEditorSketchpad::reportSize() {
  const std::shared_ptr<DesignEditorState> state = engine();
  if (state && state->isShown()) state->viewport().scheduleViewportTransform(size());
}

// A plain pan repaints nothing by itself: it moves the viewport item, and cover() asks for a
// repaint only if another part of the card comes into view. A zoom repaints the elements and the
// overlay, whose stroke widths and controls depend on it.
void DesignEditorSketchpad::follow(unsigned changes) {
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state) return;
  if (changes & (Change::viewport | Change::zoom)) placeViewport();
  coverLayers(changes);
  // Selection is included because the card's border, drawn in this layer, changes when the canvas
  // itself is selected.
  if (changes & (Change::document | Change::selection | Change::zoom)) m_elements->update();
  // Gestures touch only this layer, which shows the navigation target.
  if (changes & (Change::document | Change::selection | Change::gesture | Change::zoom)) {
    m_overlay->update();
  }
  if (changes & (Change::drafts | Change::tool)) m_drafts->update();
  placeKeys(changes);
}

void DesignEditorSketchpad::placeViewport() {
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state) return;
  // Card units become pad positions through this one item transform, so the layers and named items
  // beneath move along without being placed again.
  const DesignViewportMatrix& matrix = state->model().viewport.matrix;
  m_viewport->setPosition(matrix.translation);
  m_viewport->setScale(matrix.scale);
}

void DesignEditorSketchpad::coverLayers(unsigned changes) {
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state || !(changes & (Change::viewport | Change::zoom))) return;
  const DesignViewportMatrix& matrix = state->model().viewport.matrix;
  // Maps the pad's corners back to card units. With a translation of (100, 50) and scale 2, a pad
  // of 800 by 600 sees the card from (-50, -25) to (350, 275).
  const SketchPointF topLeft = matrix.toCanvas(QPointF(0, 0));
  const SketchPointF bottomRight = matrix.toCanvas(QPointF(width(), height()));
  const SketchRect visible{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
  const double canvas = DesignEditorRules::kCanvas;
  // Has to stay equal to kShadowReach in the layers; a smaller value could cut off the card's
  // shadow.
  const double reach = 24;
  // Outside a window a ratio of 1 stands in; itemChange() covers again once the item enters a
  // scene.
  const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  m_elements->cover(intersection(visible, {-reach, -reach, canvas + reach, canvas + reach}),
                    matrix.scale, ratio);
  // The overlay gets the whole visible area because handles and the toolbar can lie beyond the
  // card, while the drafts are cut to the card.
  m_overlay->cover(visible, matrix.scale, ratio);
  m_drafts->cover(intersection(visible, {0, 0, canvas, canvas}), matrix.scale, ratio);
}

// Names the places of elements and overlays with the same layout functions the layers paint with,
// so an item and its picture stay together. A change in one of the two has to be made in the
// other.
void DesignEditorSketchpad::placeKeys(unsigned changes) {
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state) return;
  const DesignEditorModel& model = state->model();
  // Lists all elements, on screen or not, and only when the document changes; panning and zooming
  // act through the parent's transform.
  if (changes & Change::document) {
    std::vector<DesignCanvasKeys::Key> elements;
    elements.reserve(model.sketch().elements.size());
    for (const RivuSketchElement& element : model.sketch().elements) {
      elements.push_back({key("trevix-code-sketch-element-", element.id), Layout::drawnRect(element)});
    }
    m_elementKeys->show(elements);
  }
  // A viewport change alone leaves the overlays' card positions as they are. A zoom does not,
  // because the handles and toolbar are sized by the control scales.
  if (!(changes & (Change::document | Change::selection | Change::gesture | Change::zoom |
                   Change::drafts | Change::tool))) {
    return;
  }
  const double cs = state->viewport().controlScale();
  const double as = state->viewport().actionControlScale();
  // The list is built from nothing each time, so an overlay that no longer applies is simply left
  // out and show() deletes its item.
  std::vector<DesignCanvasKeys::Key> overlays;
  const std::optional<std::string> single = model.selectedElementId();
  if (const RivuSketchElement* selected = single ? model.element(*single) : nullptr) {
    overlays.push_back({key("trevix-code-sketch-selection-", selected->id),
                        shiftedBy(Layout::selectionFrame(*selected), selected->x, selected->y)});
    overlays.push_back({key("trevix-code-sketch-resize-", selected->id), Layout::resizeHandle(*selected, cs)});
    overlays.push_back({key("trevix-code-sketch-actions-", selected->id), Layout::toolbarRect(*selected, as)});
    const std::vector<Layout::Button> buttons = Layout::toolbarButtons(selected->kind);
    const std::vector<SketchRect> targets = Layout::toolbarTargets(*selected, as);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      // The prefix is passed with its length, so it need not be null-terminated.
      overlays.push_back({QString::fromUtf8(buttons[i].keyPrefix.data(),
                                            static_cast<qsizetype>(buttons[i].keyPrefix.size())) +
                              QString::fromStdString(selected->id),
                          targets[i]});
    }
  }
  if (const std::optional<SketchRect> group = DesignCanvasRouter::groupRect(model)) {
    overlays.push_back({QStringLiteral("trevix-code-design-group-move"), *group});
    overlays.push_back({QStringLiteral("trevix-code-design-group-scale"), Layout::groupScaleHandle(*group, cs)});
  }
  if (const std::optional<SketchRect> marquee = model.marqueeRect()) {
    overlays.push_back({QStringLiteral("trevix-code-design-marquee-selection"), *marquee});
  }
  if (model.gestures.navigationTargetId) {
    if (const RivuSketchElement* target = model.element(*model.gestures.navigationTargetId)) {
      // Marks the element's drawn box, not the selection frame that the overlay paints around it.
      overlays.push_back({key("trevix-code-sketch-navigation-target-", target->id), Layout::drawnRect(*target)});
    }
  }
  const SketchTool tool = model.tools.activeTool;
  // The same condition as in paintDrafts(), so the item exists just when a preview is drawn.
  if (model.tools.placementPoint && tool != SketchTool::select && tool != SketchTool::navigate) {
    const SketchRect preview = Layout::placementPreview(tool, *model.tools.placementPoint);
    if (!preview.isEmpty()) overlays.push_back({QStringLiteral("trevix-code-design-placement-preview"), preview});
  }
  if (model.tools.shapeStart && model.tools.shapeEnd) {
    overlays.push_back({QStringLiteral("trevix-code-design-shape-preview"),
                        Layout::shapePreview(*model.tools.shapeStart, *model.tools.shapeEnd)});
  }
  m_overlayKeys->show(overlays);
}

// Phase 0 is a press, 1 a move and anything else a release. Positions are passed on in scene
// coordinates, as touches, hovers and gestures are here too.
void DesignEditorSketchpad::mouseEvent(QMouseEvent* event, int phase) {
  const DesignPointerEvent pointer{.pointer = kMousePointer,
                                   .kind = kindOf(*event),
                                   .position = event->scenePosition()};
  switch (phase) {
    case 0:
      m_mouseDown = true;
      m_input.pointerDown(pointer);
      break;
    case 1:
      // Drops moves that belong to no press, such as those after a lost grab has cancelled the
      // drag.
      if (m_mouseDown) m_input.pointerMove(pointer);
      break;
    default:
      // Cleared before the release is passed on, so that losing the grab afterwards is not taken
      // for a cancelled drag in mouseUngrabEvent().
      m_mouseDown = false;
      m_input.pointerUp(pointer);
      break;
  }
  event->accept();
}

void DesignEditorSketchpad::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    event->ignore();
    return;
  }
  // Keeps an enclosing item, such as a flickable, from taking over the drag; the release gives
  // this up again.
  setKeepMouseGrab(true);
  mouseEvent(event, 0);
}

void DesignEditorSketchpad::mouseMoveEvent(QMouseEvent* event) {
  mouseEvent(event, 1);
}

void DesignEditorSketchpad::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  mouseEvent(event, 2);
  setKeepMouseGrab(false);
}

// The grab was lost in mid-drag, so the pointer is cancelled instead of released. After an
// ordinary release the flag is already down and nothing happens.
void DesignEditorSketchpad::mouseUngrabEvent() {
  if (!m_mouseDown) return;
  m_mouseDown = false;
  m_input.pointerCancel({.pointer = kMousePointer, .kind = DesignPointerKind::mouse});
}

void DesignEditorSketchpad::touchEvent(QTouchEvent* event) {
  const DesignPointerKind kind = DesignPointerKind::touch;
  // A cancelled sequence ends each of its points as cancelled, so none is handled as a normal
  // release.
  if (event->type() == QEvent::TouchCancel) {
    for (const QEventPoint& point : event->points()) {
      m_input.pointerCancel({.pointer = point.id(), .kind = kind, .position = point.scenePosition()});
    }
    event->accept();
    return;
  }
  for (const QEventPoint& point : event->points()) {
    const DesignPointerEvent pointer{.pointer = point.id(), .kind = kind,
                                     .position = point.scenePosition()};
    switch (point.state()) {
      case QEventPoint::State::Pressed:
        m_input.pointerDown(pointer);
        break;
      case QEventPoint::State::Updated:
        m_input.pointerMove(pointer);
        break;
      case QEventPoint::State::Released:
        m_input.pointerUp(pointer);
        break;
      // One event also lists fingers that have not moved; they need no call.
      default:
        break;
    }
  }
  // Stops an enclosing item from taking the touches while a stroke or pinch is under way.
  setKeepTouchGrab(true);
  event->accept();
}

void DesignEditorSketchpad::touchUngrabEvent() {
  // Does nothing when no pointer is being followed, as after an ordinary release.
  if (!m_input.isTracking()) return;
  // The toolkit took the touches away: what they began ends without a result.
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state) return;
  // Works on a copy, since the loop would break if cancelling a pointer changed the list it runs
  // over.
  std::vector<int> touches(state->model().tools.touchOrder.begin(),
                           state->model().tools.touchOrder.end());
  for (const int id : touches) m_input.pointerCancel({.pointer = id, .kind = DesignPointerKind::touch});
}

void DesignEditorSketchpad::wheelEvent(QWheelEvent* event) {
  // Without an editor the event is ignored, which leaves it to the items behind or around the pad.
  if (!m_panZoom) {
    event->ignore();
    return;
  }
  m_panZoom->scroll(phaseOf(event->phase()), event->scenePosition(), event->pixelDelta(),
                    event->angleDelta());
  event->accept();
}

// Turns native trackpad gestures into zoom stages. Only the zoom steps carry a value, while begin
// and end pass 0. Other gesture types, and gestures without an editor, go to the base class.
bool DesignEditorSketchpad::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture && m_panZoom) {
    const auto* gesture = static_cast<QNativeGestureEvent*>(event);
    switch (gesture->gestureType()) {
      case Qt::BeginNativeGesture:
        m_panZoom->zoom(DesignPanZoomAdapter::Stage::begin, gesture->scenePosition(), 0);
        break;
      case Qt::ZoomNativeGesture:
        m_panZoom->zoom(DesignPanZoomAdapter::Stage::update, gesture->scenePosition(),
                        gesture->value());
        break;
      case Qt::EndNativeGesture:
        m_panZoom->zoom(DesignPanZoomAdapter::Stage::end, gesture->scenePosition(), 0);
        break;
      default:
        return QQuickItem::event(event);
    }
    event->accept();
    return true;
  }
  return QQuickItem::event(event);
}

// Shows a tooltip only over a toolbar button: the hit gives the element and the action, and the
// layout is asked again for the button's text and place. Elsewhere the tooltip is cleared.
void DesignEditorSketchpad::hoverMoveEvent(QHoverEvent* event) {
  const DesignCanvasHit hit = m_input.hitAt(event->scenePosition());
  const std::shared_ptr<DesignEditorState> state = engine();
  if (!state || hit.target != DesignCanvasHit::Target::toolbarButton) {
    setTooltip({}, {});
    return;
  }
  const RivuSketchElement* element = state->model().element(hit.elementId);
  if (!element) return;
  const double as = state->viewport().actionControlScale();
  const std::vector<Layout::Button> buttons = Layout::toolbarButtons(element->kind);
  const std::vector<SketchRect> targets = Layout::toolbarTargets(*element, as);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].action != hit.action) continue;
    const QRectF local(QPointF(targets[i].left, targets[i].top),
                       QPointF(targets[i].right, targets[i].bottom));
    // The target is in card units; mapping it through the card applies the present pan and zoom,
    // so the tooltip's rect fits the button as seen on screen.
    setTooltip(QString::fromUtf8(buttons[i].tooltip.data(),
                                 static_cast<qsizetype>(buttons[i].tooltip.size())),
               m_card->mapRectToScene(local));
  }
}

void DesignEditorSketchpad::hoverLeaveEvent(QHoverEvent*) {
  setTooltip({}, {});
}

void DesignEditorSketchpad::setTooltip(QString text, QRectF rect) {
  // Hover events come with each movement, so the signal is sent only when the text or the rect
  // differs.
  if (text == m_tooltip && rect == m_tooltipRect) return;
  m_tooltip = std::move(text);
  m_tooltipRect = rect;
  Q_EMIT tooltipChanged();
}

void DesignEditorSketchpad::keyPressEvent(QKeyEvent* event) {
  const std::shared_ptr<DesignEditorState> state = engine();
  const auto shortcut = DesignEditorControls::shortcutFor(
      event->key(), event->modifiers().testFlag(Qt::ControlModifier),
      event->modifiers().testFlag(Qt::ShiftModifier));
  // Keys that are no shortcut, and all keys while the editor is missing or not shown, are ignored
  // and travel on to the parent items.
  if (!state || !state->isShown() || shortcut == DesignEditorControls::Shortcut::none) {
    event->ignore();
    return;
  }
  switch (shortcut) {
    case DesignEditorControls::Shortcut::undo:
      state->history().designUndo();
      break;
    case DesignEditorControls::Shortcut::redo:
      state->history().designRedo();
      break;
    case DesignEditorControls::Shortcut::deleteSelection:
      state->document().deleteSelection();
      break;
    case DesignEditorControls::Shortcut::copy:
      state->document().copySelection();
      break;
    case DesignEditorControls::Shortcut::paste:
      // Pasting is handed to launch() as a task, so it may finish after this handler has returned.
      launch(state->document().pasteSelection(), "paste into the sketch");
      break;
    case DesignEditorControls::Shortcut::none:
      break;
  }
  // A recognised shortcut is consumed even if there was nothing to undo, copy or delete, so no
  // outer item acts on it as well.
  event->accept();
}

}  // namespace trevix
