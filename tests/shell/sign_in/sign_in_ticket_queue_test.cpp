#include "shell/sign_in/auth_ticket_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace trevix {
namespace {

// Generators to draw the agents from, the worst ones included.
struct ScriptedDraws {
  const char* name;
  std::function<int(int)> draw;
};

std::vector<ScriptedDraws> ticketDraws() {
  auto seeded = std::make_shared<std::mt19937>(7);
  auto counter = std::make_shared<int>(0);
  return {
      {"always Codex", [](int) { return 0; }},
      {"always Claude", [](int) { return 1; }},
      {"seeded", [seeded](int bound) { return static_cast<int>((*seeded)() % bound); }},
      {"two and one", [counter](int) { return (*counter)++ % 3 == 2 ? 1 : 0; }},
  };
}

TEST(SignInTicketQueueTest, NoAgentGetsFourCardsInARowAndTitlesWalkTheActiveList) {
  for (const auto& draws : ticketDraws()) {
    SCOPED_TRACE(draws.name);
    AuthTicketQueue queue(draws.draw);
    std::map<std::int64_t, int> firstSeen;
    // Many cycles, each showing the seven slots, as the view asks for them.
    for (int cycle = 0; cycle < 60; ++cycle) {
      for (const double t : {0.1, 0.5, 0.9}) {
        queue.recordCycle(t);
        for (const AuthTicketSlot& slot : queue.frame(t, 380)) {
          // A card keeps its title and agent from the bottom slot to the top one.
          const auto [seen, fresh] = firstSeen.emplace(slot.card, slot.variant);
          EXPECT_EQ(seen->second, slot.variant) << "card " << slot.card;
          (void)fresh;
        }
      }
    }
    ASSERT_GT(firstSeen.size(), 60u);
    int run = 0;
    bool lastCodex = false;
    for (const auto& [card, variant] : firstSeen) {
      ASSERT_GE(variant, 0);
      ASSERT_LT(variant, 42);
      const bool codex = AuthTicketQueue::isCodex(variant);
      run = card > 0 && codex == lastCodex ? run + 1 : 1;
      lastCodex = codex;
      EXPECT_LE(run, 3) << "card " << card;
      EXPECT_EQ(AuthTicketTitles::at(AuthTicketQueue::titlePosition(variant)),
                AuthTicketTitles::active(static_cast<int>(card % 20)))
          << "card " << card;
      EXPECT_NE(AuthTicketTitles::at(AuthTicketQueue::titlePosition(variant)),
                AuthTicketTaskString::unchanged);
    }
    // Only the current cycle's cards and the three before it are remembered.
    EXPECT_GE(queue.rememberedCards().front(), queue.cycle() - 3);
  }
}

TEST(SignInTicketQueueTest, TheGeneratorDecidesTheAgentUnlessThreeInARowForbidIt) {
  // Codex on every draw: three Codex cards, then Claude, then three more Codex cards.
  AuthTicketQueue queue([](int bound) {
    EXPECT_EQ(bound, 2);
    return 0;
  });
  std::string agents;
  for (std::int64_t card = 0; card < 8; ++card) {
    agents += AuthTicketQueue::isCodex(queue.variantFor(card)) ? 'x' : 'c';
  }
  EXPECT_EQ(agents, "xxxcxxxc");
  // The title's parity follows the agent: position 0 is shown by Codex as variant 21.
  EXPECT_EQ(queue.variantFor(0), 21);
  EXPECT_EQ(queue.variantFor(1), 1);
  EXPECT_EQ(AuthTicketTitles::shown(9), AuthTicketTaskString::noMistakes);
  EXPECT_EQ(AuthTicketTitles::active(9), AuthTicketTaskString::noMistakes);
  EXPECT_EQ(AuthTicketTitles::active(19), AuthTicketTaskString::mobile);
}

TEST(SignInTicketQueueTest, ACycleCompletesWhenTheControllerWraps) {
  AuthTicketQueue queue([](int) { return 1; });
  for (const double value : {0.0, 0.3, 0.7, 0.99}) queue.recordCycle(value);
  EXPECT_EQ(queue.cycle(), 0);
  queue.recordCycle(0.02);
  EXPECT_EQ(queue.cycle(), 1);
  queue.recordCycle(0.5);
  queue.recordCycle(0.1);
  EXPECT_EQ(queue.cycle(), 2);
  // Card N shows in slot N - cycle.
  const auto slots = queue.frame(0.1, 380);
  ASSERT_EQ(slots.back().slot, 0);
  EXPECT_EQ(slots.back().card, 2);
}

TEST(SignInTicketQueueTest, FramesAcrossTheCycle) {
  using S = AuthTicketStatus;
  const struct {
    double t;
    std::vector<int> order;  // slots in paint order
    std::vector<double> progress;
    std::vector<S> status;
    bool topCompleted;
  } cases[] = {
      // The still picture of reduced motion: 52 %, 32 %, 14 %, a planned card at the bottom.
      {0,
       {6, 5, 4, 3, 2, 1, 0},
       {0, 0, 0, 0, 0.14, 0.32, 0.52},
       {S::planned, S::planned, S::queued, S::working, S::working, S::working, S::working},
       false},
      {0.34,
       {6, 5, 4, 3, 2, 1, 0},
       {0, 0, 0, 0.14 * 0.34, 0.14 + 0.18 * 0.34, 0.32 + 0.2 * 0.34, 1},
       {S::planned, S::planned, S::queued, S::working, S::working, S::working, S::working},
       true},
      {0.5,
       {6, 5, 4, 3, 2, 1, 0},
       {0, 0, 0, 0.07, 0.14 + 0.09, 0.32 + 0.1, 1},
       {S::planned, S::queued, S::queued, S::working, S::working, S::working, S::working},
       true},
      // The top card has left after 1.2 s.
      {0.96,
       {6, 5, 4, 3, 2, 1},
       {0, 0, 0, 0.14 * 0.96, 0.14 + 0.18 * 0.96, 0.32 + 0.2 * 0.96},
       {S::planned, S::queued, S::queued, S::working, S::working, S::working},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    AuthTicketQueue queue([](int) { return 0; });
    const auto slots = queue.frame(c.t, 500);
    ASSERT_EQ(slots.size(), c.order.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
      EXPECT_EQ(slots[k].slot, c.order[k]);
      EXPECT_NEAR(slots[k].progress, c.progress[k], 1e-9) << "slot " << slots[k].slot;
      EXPECT_EQ(slots[k].status, c.status[k]) << "slot " << slots[k].slot;
      EXPECT_EQ(slots[k].completed, slots[k].slot == 0 && c.topCompleted);
    }
    EXPECT_DOUBLE_EQ(slots.front().opacity, AuthTicketQueue::phase(c.t, 0.38, 0.96));
  }

  AuthTicketQueue queue([](int) { return 0; });
  // Before 38 % nothing moves; then the list moves up a row by 96 % and the top card slides out.
  const auto still = queue.frame(0.37, 500);
  EXPECT_DOUBLE_EQ(still.back().x, 26);
  EXPECT_DOUBLE_EQ(still[1].row, 5);
  const auto moving = queue.frame(0.5, 500);
  const double exit = (0.5 - 0.38) * 3400 / 1200;
  EXPECT_NEAR(moving.back().x, 26 + exit * exit * exit * 500, 1e-9);
  EXPECT_DOUBLE_EQ(moving.back().y, 18);
  const auto moved = queue.frame(0.96, 500);
  EXPECT_DOUBLE_EQ(moved[1].row, 4);
  EXPECT_DOUBLE_EQ(moved[1].y, 150 + 14);
  EXPECT_DOUBLE_EQ(moved.front().row, 5);
  EXPECT_DOUBLE_EQ(moved.front().opacity, 1);
}

TEST(SignInTicketQueueTest, RowPositionsAndTravel) {
  const struct {
    double row, y;
  } rows[] = {{0, 18}, {0.5, 37}, {4.5, 181}, {5, 198}, {-1, 18}, {7, 198}};
  for (const auto& c : rows) {
    const auto at = AuthTicketListPosition::at(c.row);
    EXPECT_DOUBLE_EQ(at.x, 26) << c.row;
    EXPECT_DOUBLE_EQ(at.y, c.y) << c.row;
  }
  EXPECT_DOUBLE_EQ(AuthTicketQueue::completionTravel(std::nullopt, 300), 380);
  EXPECT_DOUBLE_EQ(AuthTicketQueue::completionTravel(std::nullopt, 900), 900);
  EXPECT_DOUBLE_EQ(AuthTicketQueue::completionTravel(500, 900), 488);
  EXPECT_DOUBLE_EQ(AuthTicketQueue::completionTravel(100, 900), 380);
  EXPECT_DOUBLE_EQ(AuthTicketQueue::phase(0.17, 0, 0.34), 0.5);
  EXPECT_DOUBLE_EQ(AuthTicketQueue::phase(0.5, 0, 0.34), 1);
}

}  // namespace
}  // namespace trevix
