#pragma once

// The region around the whole workspace scaffold that claims drags starting within 20 pixels of
// an enabled window edge, so an overlay panel can be pulled in with the finger or the mouse. It
// stays out of the way of what lies under the pointer there: text, text fields, platform views
// (web or video), buttons and other pointer handlers, and scroll views that scroll sideways.
// Lives on the engine's loop.

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

#include <memory>
#include <optional>

namespace trevix {

// Whether the items under `scenePosition` (below `region`, not counting it) hold content that
// keeps an edge drag from starting there. Walks the hit path from the innermost item outwards.
bool edgeDragBlocked(const QQuickItem* region, QPointF scenePosition);

class WorkspaceEdgeDragRegion : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool leftEnabled READ leftEnabled WRITE setLeftEnabled NOTIFY enabledEdgesChanged)
  Q_PROPERTY(bool rightEnabled READ rightEnabled WRITE setRightEnabled NOTIFY enabledEdgesChanged)

 public:
  explicit WorkspaceEdgeDragRegion(QQuickItem* parent = nullptr);
  ~WorkspaceEdgeDragRegion() override;

  bool leftEnabled() const { return m_leftEnabled; }
  void setLeftEnabled(bool enabled);
  bool rightEnabled() const { return m_rightEnabled; }
  void setRightEnabled(bool enabled);

  // The pane (0 left, 1 right) whose zone holds `x`, or -1.
  Q_INVOKABLE int paneAt(double x) const;

 Q_SIGNALS:
  void enabledEdgesChanged();
  // `pane` is 0 (left) or 1 (right); `dx` a horizontal movement; `velocity` pixels per second.
  void dragStarted(int pane);
  void dragUpdated(int pane, double dx);
  void dragEnded(int pane, double velocity);
  void dragCancelled(int pane);

 protected:
  bool childMouseEventFilter(QQuickItem* item, QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;

 private:
  bool tryBegin(QMouseEvent* event);
  void move(QPointF scenePosition);
  void end(QPointF scenePosition);
  void cancel();
  void sample(QPointF local);
  double velocity() const;

  bool m_leftEnabled = false;
  bool m_rightEnabled = false;
  std::optional<int> m_pane;
  QPointF m_down;
  QPointF m_last;
  bool m_accepted = false;
  bool m_ownsGrab = false;
  bool m_started = false;
  bool m_rejected = false;
  struct Samples;
  std::unique_ptr<Samples> m_samples;
};

}  // namespace trevix
