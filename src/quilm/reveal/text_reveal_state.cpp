/*
 * Grows m_shown towards m_text on a periodic timer. reconcile() takes new input and either shows
 * it whole or makes sure the timer runs; advance() adds some characters on each tick and stops the
 * timer once both texts match.
 */
#include "quilm/reveal/text_reveal_state.h"

#include "base/clock.h"

#include <QtCore/QTextBoundaryFinder>

#include <algorithm>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// The code-unit offsets where user-perceived characters (extended grapheme clusters) end.
std::vector<qsizetype> clusterEnds(const QString& text) {
  std::vector<qsizetype> ends;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  // toNextBoundary() gives -1 when no boundary is left, which ends the loop.
  for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
    ends.push_back(at);
  }
  return ends;
}

}  // namespace

int textRevealStep(int pending) {
  if (pending <= 0) return 0;
  // Adding 23 rounds the division up: 100 pending give 5. With 1 pending, the minimum of 2 is cut
  // back to 1.
  const int step = std::max(2, (pending + 23) / 24);
  return std::min(step, pending);
}

TextRevealState::TextRevealState(Clock& clock, std::function<void()> onShownChanged,
                                 std::function<void()> onReveal)
    : m_clock(clock),
      m_onShownChanged(std::move(onShownChanged)),
      m_onReveal(std::move(onReveal)) {}

TextRevealState::~TextRevealState() {
  stopTimer();
}

void TextRevealState::reconcile(const QString& text, bool reveal, bool suppressed) {
  m_text = text;
  if (reveal) m_revealing = true;
  if (!m_revealing || suppressed) {
    stopTimer();
    show(text);
    return;
  }
  // Replaced rather than extended: show the new text at once.
  if (!text.startsWith(m_shown)) show(text);
  // A running timer is kept, so text arriving during a reveal does not delay the next tick.
  if (m_shown != text && !m_timer) {
    m_timer = m_clock.periodic(kTick, [this] { advance(); });
  }
}

void TextRevealState::advance() {
  const QString rest = m_text.mid(m_shown.size());
  const std::vector<qsizetype> ends = clusterEnds(rest);
  const int step = textRevealStep(static_cast<int>(ends.size()));
  if (m_onReveal) m_onReveal();
  // Cuts at a cluster's end, so an emoji or combined accent is not shown in halves.
  if (step > 0) show(m_shown + rest.left(ends[static_cast<std::size_t>(step) - 1]));
  if (m_shown == m_text) stopTimer();
}

void TextRevealState::show(QString text) {
  if (text == m_shown) return;
  m_shown = std::move(text);
  if (m_onShownChanged) m_onShownChanged();
}

void TextRevealState::stopTimer() {
  if (!m_timer) return;
  m_timer->cancel();
  m_timer.reset();
}

}  // namespace trevix
