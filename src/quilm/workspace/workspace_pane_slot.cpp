/*
 * Blends a slot's width from a start to a target by an animated progress.
 */
#include "quilm/workspace/workspace_pane_slot.h"

namespace trevix {

WorkspacePaneSlot::WorkspacePaneSlot(FramePump& pump) : m_progress(pump, 1.0) {
  m_progress.setOnChanged([this] {
    if (m_onChanged) m_onChanged();
  });
}

double WorkspacePaneSlot::width() const {
  return m_from + (m_to - m_from) * m_progress.value();
}

void WorkspacePaneSlot::moveTo(double target, Duration duration) {
  if (target == m_to) return;
  // Read before m_to changes, since width() uses it: halfway from 0 to 300, a new target of 0
  // starts at 150.
  const double shown = width();
  m_to = target;
  if (duration <= Duration::zero() || shown == target) {
    m_from = target;
    m_progress.setValue(1.0);
    if (m_onChanged) m_onChanged();
    return;
  }
  m_from = shown;
  m_progress.setValue(0.0);
  m_progress.animateTo(1.0, duration, AnimationCurve::easeOutCubic);
  if (m_onChanged) m_onChanged();
}

}  // namespace trevix
