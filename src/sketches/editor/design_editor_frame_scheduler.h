#pragma once

// The design editor's work after the next frame: at most one task of each kind per frame (a
// second request of a kind still waiting is dropped), run in the order they were asked for when
// the view reports the frame. Tests run frames by hand.
//
// Lifetime: owned by the editor engine; tasks scheduled when it goes, or after cancelAll(), never
// run. Runs on the engine's event loop.

#include <functional>
#include <vector>

namespace trevix {

class DesignEditorFrameScheduler {
 public:
  enum class Kind {
    viewportSync,
    looseConstraint,
    suppressionRelease,
    controllerSync,
    compactionSave,
  };

  explicit DesignEditorFrameScheduler(std::function<void()> requestFrame)
      : m_requestFrame(std::move(requestFrame)) {}

  // False when a task of the kind already waits.
  bool schedule(Kind kind, std::function<void()> task);
  bool isScheduled(Kind kind) const;
  bool hasPending() const { return !m_pending.empty(); }
  // Runs the tasks asked for before this call; those they ask for wait for the next frame.
  void runFrame();
  void cancelAll() { m_pending.clear(); }

 private:
  struct Pending {
    Kind kind;
    std::function<void()> task;
  };
  std::function<void()> m_requestFrame;
  std::vector<Pending> m_pending;
};

}  // namespace trevix
