#pragma once

// The state of the workspace scaffold (the QML base `WorkspaceScaffoldBase` of WorkspaceScaffold):
// runs a layout pass on every width or state change and publishes it to QML, to the attached
// controller and to `WorkspaceScope`; opens, closes and toggles panes, docked or as overlay
// panels, and runs the gutter's resize drags. Lives on the engine's loop; the overlay panels
// register with it and may go first.

#include "quilm/scope/scope_attached.h"
#include "quilm/workspace/workspace_controller.h"
#include "quilm/workspace/workspace_layout_value.h"
#include "quilm/workspace/workspace_pane_slot.h"
#include "quilm/workspace/workspace_scaffold_model.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QPointer>
#include <QtQml/QJSValue>
#include <QtQuick/QQuickItem>

#include <array>
#include <functional>
#include <memory>

namespace trevix {

class WorkspaceController;
class WorkspaceOverlayPanelItem;
class WorkspaceScopeAttached;

class WorkspaceScaffoldItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceScaffoldBase)
  Q_PROPERTY(trevix::WorkspaceController* controller READ controller WRITE setController NOTIFY
                 controllerChanged)
  Q_PROPERTY(trevix::WorkspaceLayoutValue layout READ layoutValue NOTIFY layoutChanged)
  Q_PROPERTY(bool leftDocked READ leftDocked NOTIFY layoutChanged)
  Q_PROPERTY(bool rightDocked READ rightDocked NOTIFY layoutChanged)
  Q_PROPERTY(double leftShownWidth READ leftShownWidth NOTIFY layoutChanged)
  Q_PROPERTY(double rightShownWidth READ rightShownWidth NOTIFY layoutChanged)
  Q_PROPERTY(bool resizingLeft READ resizingLeft NOTIFY layoutChanged)
  Q_PROPERTY(bool resizingRight READ resizingRight NOTIFY layoutChanged)
  Q_PROPERTY(int activeOverlay READ activeOverlay NOTIFY layoutChanged)
  // Milliseconds of the docking animation of this pass (0: snap).
  Q_PROPERTY(int paneAnimation READ paneAnimation NOTIFY layoutChanged)
  // The docked slots' widths (shown width + the gutter while docked, else 0), moving over the
  // pass's animation time: a pane that leaves the dock slides out before its content moves on.
  Q_PROPERTY(double leftSlotWidth READ leftSlotWidth NOTIFY slotsChanged)
  Q_PROPERTY(double rightSlotWidth READ rightSlotWidth NOTIFY slotsChanged)
  // The margin around a docked pane and the width of its resize handle.
  Q_PROPERTY(double gutter READ gutter CONSTANT)
  Q_PROPERTY(double resizerWidth READ resizerWidth CONSTANT)

 public:
  explicit WorkspaceScaffoldItem(QQuickItem* parent = nullptr);
  ~WorkspaceScaffoldItem() override;

  WorkspaceController* controller() const { return m_controller; }
  void setController(WorkspaceController* controller);
  const WorkspaceLayoutPtr& layout() const { return m_pass.layout; }
  WorkspaceLayoutValue layoutValue() const { return WorkspaceLayoutValue(m_pass.layout); }
  bool leftDocked() const { return m_pass.docked.left; }
  bool rightDocked() const { return m_pass.docked.right; }
  double leftShownWidth() const { return m_pass.shown.left; }
  double rightShownWidth() const { return m_pass.shown.right; }
  bool resizingLeft() const { return m_model.resizing(WorkspacePane::left); }
  bool resizingRight() const { return m_model.resizing(WorkspacePane::right); }
  int activeOverlay() const;
  int paneAnimation() const;
  double leftSlotWidth() const;
  double rightSlotWidth() const;
  const WorkspaceScaffoldModel& model() const { return m_model; }
  static double gutter() { return workspace_metrics::kGutter; }
  static double resizerWidth() { return workspace_metrics::kResizerWidth; }

  // Each `done` runs once the change has finished.
  void togglePane(WorkspacePane pane, std::function<void()> done);
  void openPane(WorkspacePane pane, std::function<void()> done);
  void openOverlay(WorkspacePane pane, std::function<void()> done);
  void closePane(WorkspacePane pane, std::function<void()> done);

  Q_INVOKABLE void togglePane(int pane, const QJSValue& done = QJSValue());
  Q_INVOKABLE void openPane(int pane, const QJSValue& done = QJSValue());
  Q_INVOKABLE void closePane(int pane, const QJSValue& done = QJSValue());
  Q_INVOKABLE void beginResize(int pane);
  Q_INVOKABLE void updateResize(int pane, double dx);
  Q_INVOKABLE void endResize(int pane);
  // The overlay panels' reports.
  Q_INVOKABLE void activateOverlay(int pane);
  Q_INVOKABLE void overlayClosed(int pane);
  // The edge drag region's reports, sent on to the panel of that side.
  Q_INVOKABLE void edgeDragStarted(int pane);
  Q_INVOKABLE void edgeDragUpdated(int pane, double dx);
  Q_INVOKABLE void edgeDragEnded(int pane, double velocity);
  Q_INVOKABLE void edgeDragCancelled(int pane);

  void registerPanel(WorkspaceOverlayPanelItem* panel);

 Q_SIGNALS:
  void controllerChanged();
  void layoutChanged();
  void slotsChanged();

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void componentComplete() override;

 private:
  void relayout();
  void scheduleResponsiveReset();
  void moveSlots();
  WorkspaceOverlayPanelItem* panel(WorkspacePane pane) const;
  std::function<void()> callback(const QJSValue& done) const;

  WorkspaceScaffoldModel m_model;
  WorkspaceScaffoldModel::Pass m_pass;
  QPointer<WorkspaceController> m_controller;
  std::array<QPointer<WorkspaceOverlayPanelItem>, 2> m_panels;
  // Made with the first pass, once the engine (and its FramePump) is known.
  std::array<std::unique_ptr<WorkspacePaneSlot>, 2> m_slots;
};

// `WorkspaceScope.layout` and `WorkspaceScope.controller` of the nearest scaffold above an item;
// `present` is false outside any scaffold (where `layout.valid` is false and the controller null).
// Told of every layout pass: layouts compare by identity.
class WorkspaceScopeAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool present READ present NOTIFY changed)
  Q_PROPERTY(trevix::WorkspaceLayoutValue layout READ layout NOTIFY changed)
  Q_PROPERTY(trevix::WorkspaceController* controller READ controller NOTIFY changed)

 public:
  explicit WorkspaceScopeAttached(QObject* attachee);
  bool present() const { return m_scaffold != nullptr; }
  WorkspaceLayoutValue layout() const;
  WorkspaceController* controller() const;
  // What a pane control shows here: {icon: "none" | "close" | "toggleGlyph" | "menu" | "task",
  // open: bool}.
  Q_INVOKABLE QVariantMap paneControlLook(int pane, bool closeOnly, bool allowsToggleIcon) const;

 Q_SIGNALS:
  void changed();

 protected:
  void resolve() override;

 private:
  QPointer<WorkspaceScaffoldItem> m_scaffold;
};

// Registers the attached scope as `WorkspaceScope`.
class WorkspaceScopeForeign : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceScope)
  QML_UNCREATABLE("WorkspaceScope is read as an attached property")
  QML_ATTACHED(trevix::WorkspaceScopeAttached)

 public:
  static WorkspaceScopeAttached* qmlAttachedProperties(QObject* object);
};

}  // namespace trevix
