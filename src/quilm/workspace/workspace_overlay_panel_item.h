#pragma once

// An overlay panel's state for QML (the base `WorkspaceOverlayPanelBase` of
// WorkspaceOverlayPanel): the reveal, hover peek and scrim pointer of WorkspaceOverlayPanelModel
// on the engine's frame pump, the drawer's translation, and the reports to its scaffold. Lives on
// the engine's loop; the scaffold may go first.

#include "quilm/workspace/workspace_layout.h"
#include "quilm/workspace/workspace_overlay_panel_model.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <functional>
#include <memory>

namespace trevix {

class QuilmServices;
class WorkspaceOverlayPanelModel;
class WorkspaceScaffoldItem;

class WorkspaceOverlayPanelItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceOverlayPanelBase)
  Q_MOC_INCLUDE("quilm/workspace/workspace_scaffold_item.h")
  Q_PROPERTY(int pane READ pane WRITE setPane NOTIFY paneChanged)
  Q_PROPERTY(trevix::WorkspaceScaffoldItem* scaffold READ scaffold WRITE setScaffold NOTIFY
                 scaffoldChanged)
  Q_PROPERTY(bool interactive READ interactive WRITE setInteractive NOTIFY interactiveChanged)
  Q_PROPERTY(double reveal READ reveal NOTIFY motionChanged)
  Q_PROPERTY(double translation READ translation NOTIFY motionChanged)
  Q_PROPERTY(double panelWidth READ panelWidth NOTIFY motionChanged)
  Q_PROPERTY(bool layerVisible READ layerVisible NOTIFY motionChanged)
  // The drawer is drawn (open, moving or peeking).
  Q_PROPERTY(bool drawn READ drawn NOTIFY motionChanged)
  // The margin around the drawer, the scrim's opacity when open and the width of the edge's
  // hover zone.
  Q_PROPERTY(double overlayMargin READ overlayMargin CONSTANT)
  Q_PROPERTY(double scrimOpacity READ scrimOpacity CONSTANT)
  Q_PROPERTY(double edgeZone READ edgeZone CONSTANT)

 public:
  explicit WorkspaceOverlayPanelItem(QQuickItem* parent = nullptr);
  ~WorkspaceOverlayPanelItem() override;

  int pane() const { return static_cast<int>(m_pane); }
  WorkspacePane workspacePane() const { return m_pane; }
  void setPane(int pane);
  WorkspaceScaffoldItem* scaffold() const { return m_scaffold; }
  void setScaffold(WorkspaceScaffoldItem* scaffold);
  bool interactive() const { return m_interactive; }
  void setInteractive(bool interactive);
  double reveal() const;
  double translation() const;
  double panelWidth() const;
  bool layerVisible() const;
  bool drawn() const;
  static double overlayMargin() { return workspace_metrics::kOverlayMargin; }
  static double scrimOpacity() { return workspace_overlay::kScrimOpacity; }
  static double edgeZone() { return workspace_metrics::kEdgeZone; }
  // Null before the item is complete.
  WorkspaceOverlayPanelModel* model() const { return m_model.get(); }

  void open(std::function<void()> done);
  void close(std::function<void()> done);
  Q_INVOKABLE void open(const QJSValue& done = QJSValue());
  Q_INVOKABLE void close(const QJSValue& done = QJSValue());
  Q_INVOKABLE void reset();
  Q_INVOKABLE void beginRevealDrag();
  Q_INVOKABLE void updateRevealDrag(double dx);
  Q_INVOKABLE void endRevealDrag(double velocity);
  Q_INVOKABLE void startHoverPeek();
  Q_INVOKABLE void stopHoverPeek(bool immediate = false);

 Q_SIGNALS:
  void paneChanged();
  void scaffoldChanged();
  void interactiveChanged();
  void motionChanged();

 protected:
  void componentComplete() override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  WorkspacePane m_pane = WorkspacePane::left;
  QPointer<WorkspaceScaffoldItem> m_scaffold;
  bool m_interactive = true;
  QPointer<QuilmServices> m_services;
  std::unique_ptr<WorkspaceOverlayPanelModel> m_model;
};

// The scrim of an overlay panel: follows one pointer (a horizontal drag moves the panel, a tap
// closes it) and lets nothing through while its panel shows.
class WorkspaceScrimArea : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(trevix::WorkspaceOverlayPanelItem* panel READ panel WRITE setPanel NOTIFY panelChanged)

 public:
  explicit WorkspaceScrimArea(QQuickItem* parent = nullptr);
  WorkspaceOverlayPanelItem* panel() const { return m_panel; }
  void setPanel(WorkspaceOverlayPanelItem* panel);

 Q_SIGNALS:
  void panelChanged();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseUngrabEvent() override;

 private:
  QPointer<WorkspaceOverlayPanelItem> m_panel;
  QPointF m_pressedAt;
  bool m_pressed = false;
  bool m_moved = false;
};

}  // namespace trevix
