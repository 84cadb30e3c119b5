#pragma once

// A workspace layout as QML sees it (the value type `workspaceLayout`). Equal only when it holds
// the same record: every layout pass makes a new one, so every pass reaches bindings.

#include "quilm/workspace/workspace_layout.h"

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>

namespace trevix {

class WorkspaceLayoutValue {
  Q_GADGET
  QML_VALUE_TYPE(workspaceLayout)
  Q_PROPERTY(bool valid READ valid CONSTANT)
  Q_PROPERTY(bool wide READ wide CONSTANT)
  Q_PROPERTY(bool leftDocked READ leftDocked CONSTANT)
  Q_PROPERTY(bool rightDocked READ rightDocked CONSTANT)
  Q_PROPERTY(bool resizingLeft READ resizingLeft CONSTANT)
  Q_PROPERTY(bool resizingRight READ resizingRight CONSTANT)
  Q_PROPERTY(bool resizingEnabled READ resizingEnabled CONSTANT)
  Q_PROPERTY(bool leftOpensAsOverlay READ leftOpensAsOverlay CONSTANT)
  // -1 for none, else the pane (0 left, 1 right).
  Q_PROPERTY(int activeOverlay READ activeOverlay CONSTANT)
  Q_PROPERTY(QVariantMap bodyPadding READ bodyPadding CONSTANT)

 public:
  WorkspaceLayoutValue() = default;
  explicit WorkspaceLayoutValue(WorkspaceLayoutPtr layout) : m_layout(std::move(layout)) {}

  const WorkspaceLayoutPtr& layout() const { return m_layout; }
  bool valid() const { return m_layout != nullptr; }
  bool wide() const { return m_layout && m_layout->wide; }
  bool leftDocked() const { return m_layout && m_layout->leftDocked; }
  bool rightDocked() const { return m_layout && m_layout->rightDocked; }
  bool resizingLeft() const { return m_layout && m_layout->resizingLeft; }
  bool resizingRight() const { return m_layout && m_layout->resizingRight; }
  bool resizingEnabled() const { return m_layout && m_layout->resizingEnabled; }
  bool leftOpensAsOverlay() const { return m_layout && m_layout->leftOpensAsOverlay; }
  int activeOverlay() const;
  QVariantMap bodyPadding() const;

  friend bool operator==(const WorkspaceLayoutValue& a, const WorkspaceLayoutValue& b) {
    return a.m_layout == b.m_layout;
  }

 private:
  WorkspaceLayoutPtr m_layout;
};

}  // namespace trevix
