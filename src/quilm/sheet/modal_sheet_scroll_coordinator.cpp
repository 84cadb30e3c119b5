/*
 * Runs one pointer's gesture at a time through fixed stages. begin collects scroll positions and
 * folds their edge state into two flags, beginScrollDrag records that the content moved,
 * canStartModalDrag turns the flags into a lasting decision, and claimModalDrag fills m_holds. end
 * releases those holds and clears the rest, ready for the next pointer.
 */
#include "quilm/sheet/modal_sheet_scroll_coordinator.h"

#include <algorithm>

namespace trevix {

ModalSheetScrollCoordinator::ModalSheetScrollCoordinator()
    : m_generation(std::make_shared<int>(0)) {}

ModalSheetScrollCoordinator::~ModalSheetScrollCoordinator() {
  // A sheet that goes away mid-gesture leaves nothing frozen behind.
  if (m_pointer) end(*m_pointer);
}

void ModalSheetScrollCoordinator::begin(PointerId pointer,
                                        const std::shared_ptr<ModalSheetScrollPosition>& position) {
  // The first pointer to arrive owns the coordinator; a begin for another one is ignored until end
  // is called for the owner.
  if (!m_pointer) {
    reset();
    m_pointer = pointer;
  }
  if (m_pointer != pointer || !position) return;
  const bool listed = std::any_of(m_positions.begin(), m_positions.end(),
                                  [&](const auto& weak) { return weak.lock() == position; });
  if (listed) return;
  m_positions.push_back(position);
  // Sampled once here, so scrolling later in the gesture cannot change the answer; one position
  // away from its edge clears the flag for all.
  m_allAtTop = m_allAtTop && position->isAtTop();
  m_allAtBottom = m_allAtBottom && position->isAtBottom();
}

void ModalSheetScrollCoordinator::beginScrollDrag() {
  if (m_pointer) m_scrollDragStarted = true;
}

void ModalSheetScrollCoordinator::end(PointerId pointer) {
  if (m_pointer != pointer) return;
  // Taken out first: a release may run code that calls back in.
  auto holds = std::move(m_holds);
  m_holds.clear();
  // Holds taken under the old number see a mismatch in their cancel callback and leave m_holds
  // alone.
  ++*m_generation;
  for (auto& [position, hold] : holds) {
    if (hold) hold->release();
  }
  reset();
}

bool ModalSheetScrollCoordinator::canStartModalDrag(bool downward, PointerId pointer) {
  if (m_pointer != pointer) return false;
  if (!m_decision) {
    m_direction = downward ? Direction::down : Direction::up;
    m_decision = downward ? m_allAtTop : m_allAtBottom;
  }
  // Only the edge decision is latched. A first call before the scroll drag starts returns false,
  // yet a later one can still return true.
  return *m_decision && m_scrollDragStarted;
}

void ModalSheetScrollCoordinator::claimModalDrag() {
  if (!m_holds.empty()) return;
  const std::weak_ptr<int> generation = m_generation;
  const int current = *m_generation;
  for (const auto& weak : m_positions) {
    const auto position = weak.lock();
    if (!position || !position->isMeasured()) continue;
    ModalSheetScrollPosition* key = position.get();
    auto hold = position->hold([this, generation, current, key] {
      // The expired weak pointer shows that the coordinator is gone, so this must be checked
      // before m_holds is touched.
      const auto alive = generation.lock();
      if (!alive || *alive != current) return;
      std::erase_if(m_holds, [key](const auto& entry) { return entry.first == key; });
    });
    m_holds.emplace_back(key, std::move(hold));
  }
}

void ModalSheetScrollCoordinator::reset() {
  m_pointer.reset();
  m_positions.clear();
  m_allAtTop = true;
  m_allAtBottom = true;
  m_scrollDragStarted = false;
  m_decision.reset();
  m_direction.reset();
}

}  // namespace trevix
