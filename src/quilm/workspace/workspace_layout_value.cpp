/*
 * Converts the record's overlay and padding for QML, giving -1 and zero insets when no record is
 * held.
 */
#include "quilm/workspace/workspace_layout_value.h"

namespace trevix {

int WorkspaceLayoutValue::activeOverlay() const {
  if (!m_layout || !m_layout->activeOverlay) return -1;
  // Relies on the enum's order: left is 0, right 1.
  return static_cast<int>(*m_layout->activeOverlay);
}

QVariantMap WorkspaceLayoutValue::bodyPadding() const {
  const WorkspaceInsets padding = m_layout ? m_layout->bodyPadding() : WorkspaceInsets{};
  return {{QStringLiteral("left"), padding.left},
          {QStringLiteral("top"), padding.top},
          {QStringLiteral("right"), padding.right},
          {QStringLiteral("bottom"), padding.bottom}};
}

}  // namespace trevix
