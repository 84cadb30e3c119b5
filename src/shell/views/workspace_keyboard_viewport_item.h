#pragma once

// The workspace's keyboard viewport in QML (`WorkspaceKeyboardViewport`): it takes the
// environment's keyboard inset and bottom padding and whether another route (a sheet) covers the
// workspace, and publishes the insets the workspace lays out with; views below read them as
// `WorkspaceKeyboardGeometry.bottomInset` (and `bottomPadding`, `keyboardShown`) from the nearest
// viewport, with `present` false and zeros without one.
//
// `WorkspaceChromeInsets { topInset; bottomInset }` is the space the workspace chrome takes over the body;
// views below read `WorkspaceChromeInsets.top` / `.bottom` (zero without one) and `.present`.

#include "quilm/scope/scope_attached.h"
#include "shell/workspace/workspace_keyboard_viewport.h"

#include <QtQml/qqmlregistration.h>
#include <QtQuick/QQuickItem>

namespace trevix {

class WorkspaceKeyboardViewportItem;

class WorkspaceKeyboardGeometryAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool present READ present NOTIFY geometryChanged)
  Q_PROPERTY(double bottomInset READ bottomInset NOTIFY geometryChanged)
  Q_PROPERTY(double bottomPadding READ bottomPadding NOTIFY geometryChanged)
  Q_PROPERTY(bool keyboardShown READ keyboardShown NOTIFY geometryChanged)

 public:
  explicit WorkspaceKeyboardGeometryAttached(QObject* attachee);
  bool present() const { return m_present; }
  double bottomInset() const { return m_geometry.bottomInset; }
  double bottomPadding() const { return m_geometry.bottomPadding; }
  bool keyboardShown() const { return m_geometry.keyboardShown; }

 Q_SIGNALS:
  void geometryChanged();

 protected:
  void resolve() override;

 private:
  void take(bool present, const WorkspaceKeyboardGeometry& geometry);
  bool m_present = false;
  WorkspaceKeyboardGeometry m_geometry;
};

// Only the name views read the geometry by: `WorkspaceKeyboardGeometry.bottomInset`.
class WorkspaceKeyboardGeometryName : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceKeyboardGeometry)
  QML_UNCREATABLE("Read the nearest viewport's geometry through the attached properties.")
  QML_ATTACHED(trevix::WorkspaceKeyboardGeometryAttached)

 public:
  static WorkspaceKeyboardGeometryAttached* qmlAttachedProperties(QObject* object);
};

class WorkspaceKeyboardViewportItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceKeyboardViewport)
  Q_PROPERTY(double keyboardInset READ keyboardInset WRITE setKeyboardInset NOTIFY inputsChanged)
  Q_PROPERTY(double padding READ padding WRITE setPadding NOTIFY inputsChanged)
  Q_PROPERTY(bool covered READ covered WRITE setCovered NOTIFY inputsChanged)
  Q_PROPERTY(double bottomInset READ bottomInset NOTIFY geometryChanged)
  Q_PROPERTY(double bottomPadding READ bottomPadding NOTIFY geometryChanged)

 public:
  explicit WorkspaceKeyboardViewportItem(QQuickItem* parent = nullptr);

  double keyboardInset() const { return m_keyboardInset; }
  void setKeyboardInset(double inset);
  double padding() const { return m_padding; }
  void setPadding(double padding);
  bool covered() const { return m_covered; }
  void setCovered(bool covered);

  const WorkspaceKeyboardGeometry& geometry() const { return m_geometry; }
  double bottomInset() const { return m_geometry.bottomInset; }
  double bottomPadding() const { return m_geometry.bottomPadding; }

 Q_SIGNALS:
  void inputsChanged();
  void geometryChanged();

 private:
  void recompute();

  WorkspaceKeyboardViewportState m_state;
  WorkspaceKeyboardGeometry m_geometry;
  double m_keyboardInset = 0.0;
  double m_padding = 0.0;
  bool m_covered = false;
};

class WorkspaceChromeInsetsItem;

class WorkspaceChromeInsetsAttached : public ScopeAttached {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(bool present READ present NOTIFY insetsChanged)
  Q_PROPERTY(double top READ top NOTIFY insetsChanged)
  Q_PROPERTY(double bottom READ bottom NOTIFY insetsChanged)

 public:
  explicit WorkspaceChromeInsetsAttached(QObject* attachee);
  bool present() const { return m_present; }
  double top() const { return m_edges.top; }
  double bottom() const { return m_edges.bottom; }

 Q_SIGNALS:
  void insetsChanged();

 protected:
  void resolve() override;

 private:
  void take(WorkspaceChromeInsetsItem* scope);
  bool m_present = false;
  WorkspaceChromeEdges m_edges;
};

class WorkspaceChromeInsetsItem : public QQuickItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(WorkspaceChromeInsets)
  QML_ATTACHED(trevix::WorkspaceChromeInsetsAttached)
  // Not `top` and `bottom`: an item's anchor lines hold those names.
  Q_PROPERTY(double topInset READ topInset WRITE setTopInset NOTIFY insetsChanged)
  Q_PROPERTY(double bottomInset READ bottomInset WRITE setBottomInset NOTIFY insetsChanged)

 public:
  explicit WorkspaceChromeInsetsItem(QQuickItem* parent = nullptr) : QQuickItem(parent) {}
  static WorkspaceChromeInsetsAttached* qmlAttachedProperties(QObject* object);

  double topInset() const { return m_top; }
  void setTopInset(double inset);
  double bottomInset() const { return m_bottom; }
  void setBottomInset(double inset);

 Q_SIGNALS:
  void insetsChanged();

 private:
  double m_top = 0.0;
  double m_bottom = 0.0;
};

}  // namespace trevix
