#pragma once

// The design editor's canvas (`DesignEditorSketchpad` in QML): a clipped viewport over the
// 2200 × 2200 card under the engine's one transform, with the card's painted layers (elements,
// overlays, drafts) and keyed items at every element and overlay. It takes every pointer over it
// (mouse, pen and touch; the device's kind from its QPointingDevice), hands each to the canvas
// input (the editor's raw routing, then the layer under it), turns two-finger scrolls and native
// pinches into the editor's trackpad pan-zoom, and maps the editor's keyboard shortcuts. It
// reports its size to the engine at every layout and follows every change the engine tells.
//
// Lifetime: a QML item of the editor page; the editor view it shows is the page's too, and
// either may go first (each holds the other weakly). Runs on the GUI thread.

#include "sketches/canvas/design_canvas_layers.h"
#include "sketches/editor/design_canvas_input.h"

#include <QtCore/QPointer>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>

class QPointerEvent;

namespace trevix {

class DesignEditorState;
class DesignEditorView;
class DesignPanZoomAdapter;

class DesignEditorSketchpad : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* editor READ editorObject WRITE setEditor NOTIFY editorChanged)
  Q_PROPERTY(QColor foregroundColor READ foregroundColor WRITE setForegroundColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor secondaryColor READ secondaryColor WRITE setSecondaryColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor accentColor READ accentColor WRITE setAccentColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor onAccentColor READ onAccentColor WRITE setOnAccentColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor fillColor READ fillColor WRITE setFillColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor NOTIFY colorsChanged)
  // The tooltip of the toolbar button under the hovering pointer, and where it is (scene).
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY tooltipChanged)
  Q_PROPERTY(QRectF tooltipRect READ tooltipRect NOTIFY tooltipChanged)

 public:
  explicit DesignEditorSketchpad(QQuickItem* parent = nullptr);
  ~DesignEditorSketchpad() override;

  QObject* editorObject() const;
  void setEditor(QObject* editor);
  QColor foregroundColor() const { return m_colors.foreground; }
  QColor secondaryColor() const { return m_colors.secondary; }
  QColor accentColor() const { return m_colors.accent; }
  QColor onAccentColor() const { return m_colors.onAccent; }
  QColor fillColor() const { return m_colors.fill; }
  QColor backgroundColor() const { return m_colors.background; }
  void setForegroundColor(const QColor& color) { setColor(m_colors.foreground, color); }
  void setSecondaryColor(const QColor& color) { setColor(m_colors.secondary, color); }
  void setAccentColor(const QColor& color) { setColor(m_colors.accent, color); }
  void setOnAccentColor(const QColor& color) { setColor(m_colors.onAccent, color); }
  void setFillColor(const QColor& color) { setColor(m_colors.fill, color); }
  void setBackgroundColor(const QColor& color) { setColor(m_colors.background, color); }
  QString tooltip() const { return m_tooltip; }
  QRectF tooltipRect() const { return m_tooltipRect; }

  // How often each layer painted (tests and benchmarks watch them).
  Q_INVOKABLE int elementsPaintCount() const;
  Q_INVOKABLE int draftsPaintCount() const;
  Q_INVOKABLE int overlayPaintCount() const;

 Q_SIGNALS:
  void editorChanged();
  void colorsChanged();
  void tooltipChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;
  void touchEvent(QTouchEvent* event) override;
  void touchUngrabEvent() override;
  void wheelEvent(QWheelEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;

 private:
  std::shared_ptr<DesignEditorState> engine() const;
  void setColor(QColor& field, const QColor& color);
  void follow(unsigned changes);
  void placeViewport();
  void coverLayers(unsigned changes);
  void placeKeys(unsigned changes);
  void reportSize();
  void mouseEvent(QMouseEvent* event, int phase);
  void setTooltip(QString text, QRectF rect);

  QPointer<DesignEditorView> m_editor;
  DesignCanvasColors m_colors;
  QQuickItem* m_outside = nullptr;
  QQuickItem* m_viewport = nullptr;
  QQuickItem* m_card = nullptr;
  QQuickItem* m_background = nullptr;
  DesignCanvasLayer* m_elements = nullptr;
  DesignCanvasLayer* m_overlay = nullptr;
  DesignCanvasLayer* m_drafts = nullptr;
  std::unique_ptr<DesignCanvasKeys> m_elementKeys;
  std::unique_ptr<DesignCanvasKeys> m_overlayKeys;
  DesignCanvasInput m_input;
  std::unique_ptr<DesignPanZoomAdapter> m_panZoom;
  bool m_mouseDown = false;
  QString m_tooltip;
  QRectF m_tooltipRect;
};

}  // namespace trevix
