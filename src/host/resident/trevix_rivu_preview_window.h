#pragma once

// A resident preview's window: frameless with a transparent surface (transparency needs a
// compositing window manager on X11), a phone resized proportionally at its grip or a desktop
// resized at its edges through the window system, both dragged by their frame areas (followed by
// the window itself where the desktop has no move or resize of its own) and kept on their screen,
// also when the desktop moved or resized them. On Wayland a client cannot place its windows:
// placement then does nothing.
//
// Lifetime: owned by its record; the items placed in it belong to their owners, who take them
// out before the window goes. GUI thread only.

#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtQuick/QQuickWindow>

#include <optional>
#include <string>

class QQuickItem;

namespace trevix {

class TrevixRivuPreviewWindow : public QQuickWindow {
  Q_OBJECT

 public:
  static constexpr const char* kGripName = "trevix-code-preview-resize-grip";

  // Hidden, with the content size the presentation's rule gives `width` × `height`, placed at
  // the top right of its screen.
  TrevixRivuPreviewWindow(std::string presentation, double width, double height);
  ~TrevixRivuPreviewWindow() override;

  const std::string& presentation() const { return m_presentation; }
  QSizeF minimumContentSize() const;
  QSizeF maximumContentSize() const;

  // The content size by the presentation's rule; the top-left corner stays.
  void setContentSize(double width, double height);
  // At `requested` (top-left, global) or at the screen's top right, held inside the screen.
  void place(std::optional<QPointF> requested);
  // At a frame origin given as the desktop's bottom-up screen coordinates (x from the left, y
  // from the primary screen's bottom edge to the window's), held inside the screen.
  void placeAtScreenPoint(double x, double y);
  // Adds the phone's resize grip once; desktop windows get none.
  void installResizeGrip();
  QQuickItem* grip() const { return m_grip; }
  bool isResizingPhone() const { return m_resizeStartFrame.has_value(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // Pulls a frame the desktop moved or resized (a drag, an edge resize, a window manager's own
  // placement) back inside the screen's margin, as the window's own moves are.
  void holdOnScreen();
  void track(QMouseEvent* event, Qt::Edges edges);
  // The screen's available area to hold the window in, or none.
  std::optional<QRectF> availableArea() const;
  void layoutGrip();

  std::string m_presentation;
  std::optional<QRectF> m_resizeStartFrame;
  std::optional<double> m_resizeStartY;
  // A drag (no edges) or an edge resize that the window follows itself, where the desktop has no
  // move or resize of its own: the frame and the mouse's global position when it began.
  std::optional<QRectF> m_trackStartFrame;
  QPointF m_trackStartPoint;
  Qt::Edges m_trackEdges{};
  QQuickItem* m_grip = nullptr;
  QQuickItem* m_gripArea = nullptr;
};

}  // namespace trevix
