#pragma once

// Decides, per pointer, whether a drag that starts over scroll content inside a modal sheet may
// move the sheet: only when every scroll position under the pointer was at its edge (top for a
// downward pull, bottom for an upward one) when the pointer went down, and the content has itself
// started to scroll. The decision is made once and holds until the pointer lifts. While the sheet
// follows the pointer, the positions are held (their scrolling frozen) and released at the end.
// One per sheet; lives on the engine's loop. Positions are shared with their scroll views, which
// may go away first.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace trevix {

using PointerId = std::int64_t;

// A frozen scroll position; released by release(), or dropped when the position cancels it.
class ScrollHold {
 public:
  virtual ~ScrollHold() = default;
  // Lets the position scroll again, settling ballistically from velocity 0.
  virtual void release() = 0;
};

class ModalSheetScrollPosition {
 public:
  virtual ~ModalSheetScrollPosition() = default;
  // Has an offset and known dimensions.
  virtual bool isMeasured() const = 0;
  virtual double pixels() const = 0;
  virtual double minScrollExtent() const = 0;
  virtual double maxScrollExtent() const = 0;
  // Freezes the position; `onCancelled` runs when the toolkit drops the hold on its own, as the
  // hold's last act (it may destroy the hold).
  virtual std::unique_ptr<ScrollHold> hold(std::function<void()> onCancelled) = 0;

  // Not measured counts as at the edge.
  bool isAtTop() const { return !isMeasured() || pixels() <= minScrollExtent(); }
  bool isAtBottom() const { return !isMeasured() || pixels() >= maxScrollExtent(); }
};

class ModalSheetScrollCoordinator {
 public:
  enum class Direction { down, up };

  ModalSheetScrollCoordinator();
  ~ModalSheetScrollCoordinator();
  ModalSheetScrollCoordinator(const ModalSheetScrollCoordinator&) = delete;
  ModalSheetScrollCoordinator& operator=(const ModalSheetScrollCoordinator&) = delete;

  // For scroll content: a pointer went down over it (innermost content first), with the content's
  // scroll position or none.
  void begin(PointerId pointer, const std::shared_ptr<ModalSheetScrollPosition>& position);
  // The content's own scrollable started a drag for the tracked pointer.
  void beginScrollDrag();
  // The pointer lifted or was cancelled: holds are released, everything is forgotten.
  void end(PointerId pointer);

  // For the drag effect: whether a drag of this pointer may move the sheet now. The first call
  // fixes the direction and the decision for the rest of the pointer's life.
  bool canStartModalDrag(bool downward, PointerId pointer);
  // The sheet takes the drag: every measured position is held, once.
  void claimModalDrag();

  bool tracks(PointerId pointer) const { return m_pointer == pointer; }
  std::optional<Direction> direction() const { return m_direction; }
  std::size_t activePositionCount() const { return m_positions.size(); }
  std::size_t holdCount() const { return m_holds.size(); }

 private:
  void reset();

  std::optional<PointerId> m_pointer;
  std::vector<std::weak_ptr<ModalSheetScrollPosition>> m_positions;
  bool m_allAtTop = true;
  bool m_allAtBottom = true;
  bool m_scrollDragStarted = false;
  std::optional<bool> m_decision;
  std::optional<Direction> m_direction;
  // In insertion order; an entry whose hold the toolkit cancelled is removed.
  std::vector<std::pair<ModalSheetScrollPosition*, std::unique_ptr<ScrollHold>>> m_holds;
  // Tells the cancel callbacks of older holds that they are stale.
  std::shared_ptr<int> m_generation;
};

}  // namespace trevix
