/*
 * Queues at most one task per kind and asks the view for a frame only when the first one arrives;
 * the frame then drains the queue in order.
 */
#include "sketches/editor/design_editor_frame_scheduler.h"

#include <algorithm>

namespace trevix {

bool DesignEditorFrameScheduler::schedule(Kind kind, std::function<void()> task) {
  if (isScheduled(kind)) return false;
  const bool first = m_pending.empty();
  m_pending.push_back({kind, std::move(task)});
  if (first && m_requestFrame) m_requestFrame();
  return true;
}

bool DesignEditorFrameScheduler::isScheduled(Kind kind) const {
  return std::any_of(m_pending.begin(), m_pending.end(),
                     [kind](const Pending& pending) { return pending.kind == kind; });
}

void DesignEditorFrameScheduler::runFrame() {
  // Emptying the queue first lets a running task schedule its own kind again, which requests
  // another frame.
  std::vector<Pending> due;
  due.swap(m_pending);
  for (Pending& pending : due) pending.task();
}

}  // namespace trevix
