#pragma once

// The text field's rules without the view: the caption it shows, the quick downward swipe that
// dismisses the keyboard, and the keyboard request repeated over the frames after focus arrives.

#include "base/time.h"

#include <QtCore/QPointF>
#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace trevix {

// The floating label (or, without decoration, the placeholder): the hint when it is not blank,
// else the label.
QString textFieldCaption(const QString& label, const QString& hint);

// The swipe that dismisses the keyboard: a touch that goes down on content at its top, without a
// selection and at least 400 ms after the previous release, and moves 32 down (at least as far
// as sideways) within 300 ms.
class KeyboardSwipeTracker {
 public:
  static constexpr double kDistance = 32;
  static constexpr Duration kWithin = std::chrono::milliseconds(300);
  static constexpr Duration kQuietAfterRelease = std::chrono::milliseconds(400);

  struct Down {
    std::int64_t pointer = 0;
    QPointF position;
    Instant time;
    bool touch = false;
    bool atTop = true;
    bool hasSelection = false;
  };

  void pointerDown(const Down& down);
  // True when this move completes the swipe: the field then gives up its focus.
  bool pointerMove(std::int64_t pointer, QPointF position, Instant time, bool hasSelection);
  void pointerUp(std::int64_t pointer, Instant time);
  void pointerCancel(std::int64_t pointer);

  bool isTracking() const { return m_tracking; }

 private:
  void reset(std::int64_t pointer);

  std::optional<std::int64_t> m_pointer;
  QPointF m_downPosition;
  Instant m_downTime;
  std::optional<Instant> m_lastUp;
  bool m_tracking = false;
};

// Asks for the keyboard while a field keeps the focus: at once when it has it, then after each of
// the next three frames while it is still the primary focus.
class KeyboardRequestSequence {
 public:
  static constexpr int kFrames = 3;

  struct Hooks {
    std::function<bool()> hasPrimaryFocus;
    std::function<void()> showKeyboard;
    // Runs the callback after the next frame.
    std::function<void(std::function<void()>)> afterNextFrame;
  };

  explicit KeyboardRequestSequence(Hooks hooks) : m_hooks(std::move(hooks)) {}
  void show();

 private:
  void showOnFrame(int attempt);

  Hooks m_hooks;
};

}  // namespace trevix
