#pragma once

// The ticket queue of the sign-in showcase as plain state: which ticket card (by number) shows
// which title and agent, and where each of the seven card slots stands at a point of the
// 3400 ms cycle. The top card finishes, leaves to the right, and the rest move up a row while a
// planned card fades in at the bottom. Agents are drawn from an injected generator but no agent
// gets more than three cards in a row; titles walk through the active titles in order.

#include "shell/texts/user_texts.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace trevix {

class AuthTicketTitles {
 public:
  static constexpr int kCount = 21;
  static constexpr int kActiveCount = 20;
  // The title at a position of the catalogue order.
  static AuthTicketTaskString at(int position);
  // The list without `unchanged`, in the same order.
  static AuthTicketTaskString active(int index);
  static int positionOf(AuthTicketTaskString title);
  // What a card shows: `unchanged` is shown as `noMistakes`.
  static AuthTicketTaskString shown(int position);
};

struct AuthTicketListPosition {
  static constexpr std::array<double, 6> kRowOffsets = {4, 42, 79, 115, 150, 184};
  double x = 0;
  double y = 0;
  // Between two rows for a fractional row; clamped to rows 0..5.
  static AuthTicketListPosition at(double row);
};

enum class AuthTicketStatus { working, queued, planned };

struct AuthTicketSlot {
  int slot = 0;
  std::int64_t card = 0;
  int variant = 0;
  double row = 0;
  double x = 0;
  double y = 0;
  double opacity = 1;
  double progress = 0;
  bool completed = false;
  AuthTicketStatus status = AuthTicketStatus::planned;
};

class AuthTicketQueue {
 public:
  static constexpr int kCycleMs = 3400;
  static constexpr int kExitMs = 1200;
  static constexpr int kSlotCount = 7;
  static constexpr double kCardWidth = 328;
  static constexpr double kCardHeight = 76;

  // A number below the bound, evenly drawn.
  using Random = std::function<int(int bound)>;
  // A generator of its own, seeded from the system.
  AuthTicketQueue();
  explicit AuthTicketQueue(Random random);

  std::int64_t cycle() const { return m_cycle; }
  // The controller's value at a tick: a wrap (a value below the last) completes a cycle and drops
  // the variants that can no longer matter.
  void recordCycle(double value);
  // A card's variant (0..41): the title is position V mod 21, the agent Codex when V is odd.
  int variantFor(std::int64_t card);
  // Card numbers that still hold a variant, in order.
  std::vector<std::int64_t> rememberedCards() const;

  static bool isCodex(int variant) { return variant % 2 != 0; }
  static int titlePosition(int variant) { return variant % AuthTicketTitles::kCount; }
  // (value - from) / (to - from), clamped, through an ease-in-out-cubic curve.
  static double phase(double value, double from, double to);
  // How far the top card travels to leave: to the window's right edge (in the queue's x, when
  // laid out), at least the design width.
  static double completionTravel(std::optional<double> windowRightInQueue, double windowWidth);
  // The slots at controller value t, painted in order (bottom card first, top card last).
  std::vector<AuthTicketSlot> frame(double t, double completionTravel);

 private:
  Random m_random;
  std::int64_t m_cycle = 0;
  double m_lastValue = 0;
  std::map<std::int64_t, int> m_variants;
};

}  // namespace trevix
