/*
 * Covers reordering of tickets at two levels. The first tests call TicketReordering directly: it
 * finds the single move behind a requested order, deals out a section's sort keys again and
 * renumbers positions. The provider tests then send whole requested orders through reorderTickets
 * and compare what the board shows with the commands that reach the gateway, including a held
 * reply, refused requests and a failure.
 */
#include "tickets/actions/ticket_reordering.h"

#include "support/error_matchers.h"
#include "ticket_provider_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Command = FakeTicketBoardGateway::Command;
using Move = TicketReordering::Move;
using Section = RivuTicketBoardSection;

// Turns "abc" into the ids a, b and c, so an order can be written as one short word.
std::vector<std::string> reorderSplit(const std::string& text) {
  std::vector<std::string> ids;
  for (char c : text) ids.emplace_back(1, c);
  return ids;
}

// A move names the ticket, the one it now follows and the one it now precedes, with no value where
// the list ends. From abcd to bcad, a lands after c and before d.
TEST(TicketReorderingTest, OneMoveIsFoundWithItsNeighboursAndMoreIsRefused) {
  struct Case {
    const char* current;
    const char* requested;
    std::optional<Move> move;
  };
  // An order counts as one move only if taking out a single id and putting it back explains it. In
  // badc two pairs have changed places, and abcd asks for an id that abc does not have, so both
  // give no move.
  const Case cases[] = {
      {"abcd", "bcda", Move{"a", "d", std::nullopt}},  // first to the end
      {"abcd", "dabc", Move{"d", std::nullopt, "a"}},  // last to the top
      {"abcd", "acbd", Move{"c", "a", "b"}},           // adjacent: the first id that explains it
      {"abcd", "bcad", Move{"a", "c", "d"}},
      {"abcd", "dbca", std::nullopt},  // two non-adjacent tickets swapped
      {"abcd", "badc", std::nullopt},
      {"abc", "abcd", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + c.requested);
    EXPECT_EQ(TicketReordering::singleMove(reorderSplit(c.current), reorderSplit(c.requested)),
              c.move);
  }
}

// No new keys are made. The three keys of the planned section are handed to its tickets in the
// order in which the request names them.
TEST(TicketReorderingTest, TheSectionsKeysAreDealtOutAgainInTheRequestedOrder) {
  const auto entry = [](const std::string& id, Section section, int position) {
    return RivuTicketBoardEntry{.ticket = ticket(id, RivuTicketStatus::planned),
                                .boardOrder = FakeBoardProjection::orderFor(section, position),
                                .boardSequence = 4};
  };
  const TicketBoardEntries entries = {{"a", entry("a", Section::planned, 1)},
                                      {"b", entry("b", Section::planned, 2)},
                                      {"c", entry("c", Section::planned, 3)},
                                      {"q", entry("q", Section::queued, 1)}};
  // "q" is named but lies in another section: it keeps its key, and so does "x", unknown.
  const TicketBoardEntries reordered =
      TicketReordering::reorderedBoardEntries(entries, {"c", "q", "a", "x", "b"}, Section::planned);
  // The request is c, q, a, x, b. Without q and x the order is c, a, b, so a gets the second key
  // although it is named third.
  EXPECT_EQ(reordered.at("c").boardOrder, FakeBoardProjection::orderFor(Section::planned, 1));
  EXPECT_EQ(reordered.at("a").boardOrder, FakeBoardProjection::orderFor(Section::planned, 2));
  EXPECT_EQ(reordered.at("b").boardOrder, FakeBoardProjection::orderFor(Section::planned, 3));
  EXPECT_EQ(reordered.at("q").boardOrder, entries.at("q").boardOrder);
  // Only the order key changes. The sequence stays at 4, and the unknown x adds no entry.
  EXPECT_EQ(reordered.at("a").boardSequence, 4);
  EXPECT_EQ(reordered.size(), entries.size());
}

// Positions of the project's tickets are numbered again from 0, with the tickets the request
// leaves out included. The vector itself is not sorted.
TEST(TicketReorderingTest, TheProjectsTicketsAreRenumberedAndOtherProjectsKeepTheirPlaces) {
  std::vector<RivuTicket> tickets;
  const auto add = [&tickets](const std::string& id, std::int64_t position, bool other) {
    RivuTicket t = other ? otherProjectTicket(id) : ticket(id, RivuTicketStatus::planned);
    t.position = position;
    tickets.push_back(t);
  };
  // The tickets are added out of position order on purpose, so a result that relied on the order
  // of the vector would show.
  add("c", 7, false);
  add("o", 3, true);
  add("a", 2, false);
  add("d", 9, false);
  add("b", 5, false);
  // By position: a(2) b(5) c(7) d(9); the request moves c before a, and leaves d alone.
  const std::vector<RivuTicket> result =
      TicketReordering::reorderTicketValues(tickets, kProject, {"c", "a", "b"});
  std::vector<std::pair<std::string, std::int64_t>> shown;
  for (const RivuTicket& t : result) shown.emplace_back(t.id, t.position);
  // The pairs follow the order of the input: c, o, a, d, b. Ticket o keeps its 3 although d now
  // has 3 as well, because positions are renumbered within one project.
  EXPECT_THAT(shown, ElementsAre(std::pair<std::string, std::int64_t>{"c", 0},
                                 std::pair<std::string, std::int64_t>{"o", 3},
                                 std::pair<std::string, std::int64_t>{"a", 1},
                                 std::pair<std::string, std::int64_t>{"b", 2},
                                 std::pair<std::string, std::int64_t>{"d", 3}));
}

// The four planned tickets a to d form the order to change, and the queued q is there for a
// request that crosses sections.
class TicketReorderProviderTest : public TicketProviderTest {
 protected:
  void SetUp() override {
    for (const char* id : {"a", "b", "c", "d"}) {
      // Gives a to d the positions 10, 20, 30 and 40. The gaps leave room to place a ticket
      // between two others later.
      gateway->board->put(id, Section::planned, (*id - 'a' + 1) * 10);
    }
    gateway->board->put("q", Section::queued, 1);
    makeProvider();
    openBoard();
  }
  // Reads the order from the provider's state, predictions included, and not from the gateway's
  // board.
  std::vector<std::string> plannedShown() const {
    std::vector<const RivuTicketBoardEntry*> entries;
    // This copy needs a name of its own: the pointers collected below lead into it and are used
    // until the ids are read.
    const auto board = provider->state().boardEntriesByTicketId().value_or(TicketBoardEntries{});
    for (const auto& [id, entry] : board) {
      // The section is told by the start of the order key, not by the ticket's status.
      if (entry.boardOrder.starts_with(RivuSurfaceProjectionValues::sectionStart(Section::planned)))
        entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto* l, const auto* r) { return l->boardOrder < r->boardOrder; });
    std::vector<std::string> ids;
    for (const auto* entry : entries) ids.push_back(entry->ticket.id);
    return ids;
  }
};

TEST_F(TicketReorderProviderTest, AMoveShowsAtOnceAndStaysUntilTheProjectionListsIt) {
  // Holding the reply keeps the command under way, so the checks up to the release see the
  // prediction alone.
  gateway->holdCommands("reorder");
  auto reordering = provider->reorderTickets({"b", "c", "a", "d"});
  EXPECT_THAT(plannedShown(), ElementsAre("b", "c", "a", "d"));
  // The whole list is asked for, but only one move is sent: a, after c and before d.
  ASSERT_EQ(gateway->moves.size(), 1u);
  EXPECT_EQ(gateway->moves[0].ticketId, "a");
  EXPECT_EQ(gateway->moves[0].afterTicketId, "c");
  EXPECT_EQ(gateway->moves[0].beforeTicketId, "d");
  EXPECT_EQ(gateway->moves[0].projectId, kProject);
  gateway->releaseCommands("reorder");
  test::runTask(std::move(reordering));

  // The projection has not caught up yet: the prediction still shows.
  gateway->board->publish();
  EXPECT_THAT(plannedShown(), ElementsAre("b", "c", "a", "d"));
  EXPECT_EQ(provider->predictedState().pendingCount(), 1u);
  // Position 35 lies between c at 30 and d at 40, so the projection itself now reads b, c, a, d.
  // The prediction is dropped and the order shown does not change.
  gateway->board->put("a", Section::planned, 35);
  gateway->board->publish();
  EXPECT_EQ(provider->predictedState().pendingCount(), 0u);
  EXPECT_THAT(plannedShown(), ElementsAre("b", "c", "a", "d"));
}

// Each request is turned down before a command is sent, so there is no prediction to take back.
TEST_F(TicketReorderProviderTest, RequestsThatAreNotOneMoveAreRefusedAndPredictNothing) {
  for (const std::vector<std::string>& request :
       std::vector<std::vector<std::string>>{{"d", "b", "c", "a"},  // two swapped
                                             {"a", "q"},            // planned and queued
                                             {"a", "a", "b"},       // repeated
                                             {"a", "zz"}}) {        // not on the board
    EXPECT_THAT(provider->reorderTickets(request),
                test::FailsWithCode("invalid_state", "The ticket order changed. Try again."));
  }
  // Asking for the present order, or for no tickets at all, succeeds without sending a command.
  test::runTask(provider->reorderTickets({"a", "b", "c", "d"}));  // nothing moved
  test::runTask(provider->reorderTickets({}));
  EXPECT_THAT(gateway->commands, IsEmpty());
  EXPECT_EQ(provider->predictedState().pendingCount(), 0u);
}

TEST_F(TicketReorderProviderTest, AFailedMoveGivesBackTheBoardsOrder) {
  // The failure waits in the list until the next reorder command takes it.
  gateway->failures["reorder"].push_back(providerBackendFailure("unavailable"));
  EXPECT_THAT(provider->reorderTickets({"d", "a", "b", "c"}), test::FailsWithCode("unavailable"));
  // The command did reach the gateway before it failed, so the order checked next comes from
  // withdrawing the prediction, not from a refusal.
  EXPECT_THAT(gateway->commands, ElementsAre(Command{"reorder", "d"}));
  EXPECT_THAT(plannedShown(), ElementsAre("a", "b", "c", "d"));
}

}  // namespace
}  // namespace trevix
