#pragma once

#include <optional>

namespace trevix {

// The downward touch swipe on the phone composer that puts the on-screen keyboard away. It follows
// one touch pointer at a time; the view feeds it raw pointer events and unfocuses the field when
// a release says so.
class ComposerKeyboardSwipe {
 public:
  struct Point {
    double x = 0;
    double y = 0;
  };
  // What decides whether a swipe may collapse the keyboard, read at down and again at up.
  struct Conditions {
    bool enabled = false;
    bool holdFlag = false;
    bool fieldFocused = false;
    bool textSelected = false;
    bool scrolledToTop = true;
  };

  // A build saw the workspace's hold flag: no swipe collapses until the next pointer down.
  void observeHold(bool holdFlag);
  void pointerDown(int pointer, bool touch, Point position, const Conditions& conditions);
  void pointerMove(int pointer, Point position, bool textSelected);
  // Whether the release collapses the keyboard; the swipe is forgotten either way.
  bool pointerUp(int pointer, Point position, const Conditions& conditions);
  void pointerCancel(int pointer);
  bool tracking() const { return m_pointer.has_value(); }

 private:
  bool canCollapse(const Conditions& conditions) const;
  void forget();

  std::optional<int> m_pointer;
  std::optional<Point> m_start;
  double m_greatestTravel = 0;
  bool m_holdPending = false;
};

// A tap on the composer's field: a pointer that goes down and up without moving more than the
// slop. Drags and cancelled pointers are forgotten.
class ComposerFieldTap {
 public:
  void pointerDown(int pointer, ComposerKeyboardSwipe::Point position);
  void pointerMove(int pointer, ComposerKeyboardSwipe::Point position);
  // Whether the release is a tap that should focus the field.
  bool pointerUp(int pointer, bool fieldFocused);
  void pointerCancel(int pointer);

 private:
  std::optional<int> m_pointer;
  ComposerKeyboardSwipe::Point m_start;
};

}  // namespace trevix
