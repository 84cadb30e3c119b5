#pragma once

// The painted layers of the design editor's canvas, each a painted item on the card (sketch
// units, under the viewport's one transform) that covers only the part of the card on screen, at
// the on-screen resolution: the card with its grid, elements and border; the overlays (selection
// frame and handle, toolbar, group frame, marquee, navigation highlight), drawn at their
// on-screen size; and the drafts (the live stroke, which repaints as its points grow, and the
// shape and placement previews). Beside them, keyed items with no content mark where each
// element and overlay lies, for the inspection hook and tests.
//
// Lifetime: items of the canvas item, which owns them and the state they read. Run on the GUI
// thread; paint on the render thread's request from the state of the last change.

#include "sketches/geometry/sketch_geometry.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickPaintedItem>

#include <functional>
#include <memory>
#include <vector>

namespace trevix {

class DesignEditorState;

struct DesignCanvasColors {
  QColor foreground = Qt::black;
  QColor secondary = QColor(0, 0, 0, 148);
  QColor accent = QColor::fromRgba(0xFFF4BF45);
  QColor onAccent = Qt::black;
  QColor fill = Qt::white;
  QColor outline = QColor(0, 0, 0, 40);
  QColor background = Qt::white;
};

// What the layers read: the engine's state and the theme.
struct DesignCanvasSource {
  std::function<const DesignEditorState*()> engine;
  std::function<const DesignCanvasColors&()> colors;
};

class DesignCanvasLayer : public QQuickPaintedItem {
  Q_OBJECT

 public:
  enum class Kind { elements, overlay, drafts };

  DesignCanvasLayer(Kind kind, DesignCanvasSource source, QQuickItem* parent);
  // Covers `rect` of the card at `scale` screen points per unit.
  void cover(const SketchRect& rect, double scale, double devicePixelRatio);
  void paint(QPainter* painter) override;
  int paintCount() const { return m_paintCount; }

 private:
  void paintElements(QPainter& painter, const DesignEditorState& engine) const;
  void paintOverlay(QPainter& painter, const DesignEditorState& engine) const;
  void paintDrafts(QPainter& painter, const DesignEditorState& engine) const;

  Kind m_kind;
  DesignCanvasSource m_source;
  SketchRect m_rect;
  int m_paintCount = 0;
};

// Named items without content at the places of elements and overlays, made and moved as they
// come and go.
class DesignCanvasKeys {
 public:
  struct Key {
    QString name;
    SketchRect rect;
  };

  explicit DesignCanvasKeys(QQuickItem* parent) : m_parent(parent) {}
  // The items of exactly these keys; the others go.
  void show(const std::vector<Key>& keys);
  QQuickItem* item(const QString& name) const { return m_items.value(name); }
  int count() const { return static_cast<int>(m_items.size()); }

 private:
  QQuickItem* m_parent;
  QHash<QString, QQuickItem*> m_items;
};

}  // namespace trevix
