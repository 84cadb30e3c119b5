#pragma once

// The text reveal of a streaming reply: the shown prefix grows every 16 ms by about a
// twenty-fourth of what is pending (at least two user-perceived characters), so arriving text
// looks typed. Once asked to reveal it keeps revealing for its whole life; while suppressed (no
// animations, off screen) it shows the whole text. Lives on the engine's loop; the clock must
// outlive it; destroying it stops its timer.

#include "base/time.h"

#include <QtCore/QString>

#include <chrono>
#include <functional>
#include <memory>

namespace trevix {

class Clock;
class Timer;

// How many user-perceived characters a tick adds when `pending` of them are left.
int textRevealStep(int pending);

class TextRevealState {
 public:
  static constexpr Duration kTick = std::chrono::milliseconds(16);

  // `onShownChanged` after every change of shown(); `onReveal` on every tick.
  TextRevealState(Clock& clock, std::function<void()> onShownChanged,
                  std::function<void()> onReveal = {});
  ~TextRevealState();
  TextRevealState(const TextRevealState&) = delete;
  TextRevealState& operator=(const TextRevealState&) = delete;

  // Takes the view's text, its reveal flag and whether reveal is suppressed now.
  void reconcile(const QString& text, bool reveal, bool suppressed);

  const QString& shown() const { return m_shown; }
  bool revealing() const { return m_revealing; }
  bool ticking() const { return m_timer != nullptr; }

 private:
  void advance();
  void show(QString text);
  void stopTimer();

  Clock& m_clock;
  std::function<void()> m_onShownChanged;
  std::function<void()> m_onReveal;
  QString m_text;
  QString m_shown;
  bool m_revealing = false;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace trevix
