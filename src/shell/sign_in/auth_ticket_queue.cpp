/*
 * Computes the showcase's moving cards from a cycle counter and a position t within the cycle.
 * recordCycle() advances the counter when the value wraps, and frame() numbers its slots from that
 * counter and asks variantFor() for each card's title and agent. Variants are remembered in
 * m_variants, so a card keeps its look as it moves up. Record a new value before asking for its
 * frame, or a wrapped t is drawn with the previous cycle's cards.
 */
#include "shell/sign_in/auth_ticket_queue.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace trevix {

namespace {

constexpr double kTicketFillEnd = 0.34;
constexpr double kTicketMoveStart = 0.38;
constexpr double kTicketMoveEnd = 0.96;
// Starting progress of slots 0 to 5. Each slot ends the cycle at the value before its own, so a
// card continues unbroken in its next slot.
constexpr std::array<double, 6> kTicketSlotProgress = {0.52, 0.32, 0.14, 0, 0, 0};
constexpr double kTicketListX = 26;
constexpr double kTicketRowCentre = 14;

double ticketEaseInOutCubic(double t) {
  return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2;
}

}  // namespace

AuthTicketTaskString AuthTicketTitles::at(int position) {
  return static_cast<AuthTicketTaskString>(position);
}

// Steps over `unchanged`: if that were position 5, index 4 would give 4 and index 5 would give 6.
AuthTicketTaskString AuthTicketTitles::active(int index) {
  const int unchanged = positionOf(AuthTicketTaskString::unchanged);
  return at(index < unchanged ? index : index + 1);
}

int AuthTicketTitles::positionOf(AuthTicketTaskString title) {
  return static_cast<int>(title);
}

AuthTicketTaskString AuthTicketTitles::shown(int position) {
  const AuthTicketTaskString title = at(position);
  return title == AuthTicketTaskString::unchanged ? AuthTicketTaskString::noMistakes : title;
}

AuthTicketListPosition AuthTicketListPosition::at(double row) {
  const double r = std::clamp(row, 0.0, 5.0);
  const auto low = static_cast<std::size_t>(std::floor(r));
  const auto high = static_cast<std::size_t>(std::ceil(r));
  // Row 1.5 gives 42 + 37 * 0.5 = 60.5, then 74.5 with the row centre added. On a whole row both
  // indices agree and the difference is 0.
  const double y = kRowOffsets[low] + (kRowOffsets[high] - kRowOffsets[low]) * (r - std::floor(r));
  return {kTicketListX, y + kTicketRowCentre};
}

// The engine is shared, so copies of the function continue one random sequence rather than
// repeating it.
AuthTicketQueue::AuthTicketQueue()
    : AuthTicketQueue([engine = std::make_shared<std::mt19937>(std::random_device{}())](int bound) {
        return std::uniform_int_distribution<int>(0, bound - 1)(*engine);
      }) {}

AuthTicketQueue::AuthTicketQueue(Random random) : m_random(std::move(random)) {}

void AuthTicketQueue::recordCycle(double value) {
  if (m_lastValue > value) {
    ++m_cycle;
    // variantFor() looks back three cards from the current cycle, so those must survive the erase
    // for the run limit to hold across a wrap.
    m_variants.erase(m_variants.begin(), m_variants.lower_bound(m_cycle - 3));
  }
  m_lastValue = value;
}

int AuthTicketQueue::variantFor(std::int64_t card) {
  const auto stored = [this](std::int64_t b) -> std::optional<int> {
    const auto found = m_variants.find(b);
    return found == m_variants.end() ? std::nullopt : std::optional<int>(found->second);
  };
  // Fills cards in ascending order up to the requested one, because each choice depends on the
  // three before it. Asking for a far card therefore also settles the ones between.
  for (std::int64_t b = std::min(m_cycle, card); b <= card; ++b) {
    const std::optional<int> existing = stored(b);
    const std::optional<int> previous = stored(b - 1);
    bool codex = false;
    const auto sameAgentAsPrevious = [&](std::int64_t c) {
      const std::optional<int> v = stored(c);
      return v && isCodex(*v) == isCodex(*previous);
    };
    // The check on previous must come first, since the lambda dereferences it. A forgotten or
    // never drawn card counts as no match.
    if (previous && sameAgentAsPrevious(b - 2) && sameAgentAsPrevious(b - 3)) {
      // Three in a row already: the fourth goes to the other agent.
      codex = !isCodex(*previous);
    } else if (existing) {
      codex = isCodex(*existing);
    } else {
      codex = m_random(2) == 0;
    }
    const int position =
        existing ? titlePosition(*existing)
                 : AuthTicketTitles::positionOf(AuthTicketTitles::active(
                       static_cast<int>(b % AuthTicketTitles::kActiveCount)));
    // Parity carries the agent and the remainder by 21 carries the title. Adding the odd 21 flips
    // the parity but keeps the title: position 4 stays 4 for an even variant and becomes 25 for
    // Codex.
    m_variants[b] = (position % 2 != 0) == codex ? position : position + AuthTicketTitles::kCount;
  }
  return m_variants.at(card);
}

std::vector<std::int64_t> AuthTicketQueue::rememberedCards() const {
  std::vector<std::int64_t> cards;
  for (const auto& [card, variant] : m_variants) cards.push_back(card);
  return cards;
}

double AuthTicketQueue::phase(double value, double from, double to) {
  return ticketEaseInOutCubic(std::clamp((value - from) / (to - from), 0.0, 1.0));
}

double AuthTicketQueue::completionTravel(std::optional<double> windowRightInQueue,
                                         double windowWidth) {
  const double design = 380;
  if (!windowRightInQueue) return std::max(windowWidth, design);
  // Measured from the card's own x plus 14: a right edge at 1000 gives 988.
  return std::max(*windowRightInQueue - kTicketListX + 14, design);
}

std::vector<AuthTicketSlot> AuthTicketQueue::frame(double t, double travel) {
  const double fill = phase(t, 0, kTicketFillEnd);
  const double move = phase(t, kTicketMoveStart, kTicketMoveEnd);
  // The exit runs on its own 1200 ms, from t = 0.38 to about 0.73, while the other cards move
  // until 0.96. Cubing makes it start slowly: halfway through, the card has gone an eighth of the
  // travel.
  const double exitRaw =
      std::clamp((t - kTicketMoveStart) * kCycleMs / kExitMs, 0.0, 1.0);
  const double exit = exitRaw * exitRaw * exitRaw * travel;
  std::vector<AuthTicketSlot> slots;
  for (int i = kSlotCount - 1; i >= 0; --i) {
    // Once the top card has left, the frame holds six slots instead of seven.
    if (i == 0 && exitRaw >= 1) continue;
    AuthTicketSlot slot;
    slot.slot = i;
    slot.card = m_cycle + i;
    slot.variant = variantFor(slot.card);
    // Slot 6 waits on row 5 while it fades in, and slots 1 to 5 each rise one row. They end where
    // the next lower slot number starts, so the wrap causes no jump.
    slot.row = i == 0 ? 0 : i == kSlotCount - 1 ? 5 : i - move;
    const AuthTicketListPosition at = AuthTicketListPosition::at(slot.row);
    slot.x = at.x + (i == 0 ? exit : 0);
    slot.y = at.y;
    slot.opacity = i == kSlotCount - 1 ? move : 1;
    if (i == 0) {
      slot.progress = kTicketSlotProgress[0] + (1 - kTicketSlotProgress[0]) * fill;
    } else if (i < kSlotCount - 1) {
      const auto k = static_cast<std::size_t>(i);
      slot.progress =
          kTicketSlotProgress[k] + (kTicketSlotProgress[k - 1] - kTicketSlotProgress[k]) * t;
    }
    slot.completed = i == 0 && fill >= 1;
    if (i <= 3) {
      slot.status = AuthTicketStatus::working;
    } else if (i == 4 || (i == 5 && t >= kTicketMoveStart)) {
      // Slot 5 turns queued as the move begins, matching the status it will have as slot 4 after
      // the wrap.
      slot.status = AuthTicketStatus::queued;
    } else {
      slot.status = AuthTicketStatus::planned;
    }
    slots.push_back(slot);
  }
  return slots;
}

}  // namespace trevix
