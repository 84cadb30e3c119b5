/*
 * Covers the per-section windows that hold the loaded part of a board. Entries come in through
 * retain, applyPage or seed; the digit before "#" in the board order picks the section, and the
 * board sequence decides whether an incoming read or removal is newer than the held card. Sections
 * opened by a page are live, and seeding from cached data leaves them alone. The state flags then
 * decide whether there is a snapshot and whether more can be loaded.
 */
#include "tickets/board/ticket_board_windows.h"

#include "board_test_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using Section = RivuTicketBoardSection;

// The ticket is planned whatever order is passed, so a card that lands in another section got
// there by its board order and not by its status.
RivuTicketBoardEntry windowEntry(std::string ticketId, std::string boardOrder,
                                 std::int64_t sequence = 1) {
  return RivuTicketBoardEntry{.ticket = ticket(std::move(ticketId), RivuTicketStatus::planned),
                              .boardOrder = std::move(boardOrder),
                              .boardSequence = sequence};
}

std::vector<std::string> windowIdsOf(const TicketBoardSectionWindow& window) {
  std::vector<std::string> ids;
  for (const auto& entry : window.entries) ids.push_back(entry.ticket.id);
  return ids;
}

std::vector<std::string> boardTicketIdsOf(const TicketBoardWindows& windows) {
  std::vector<std::string> ids;
  for (const RivuTicket& t : windows.tickets()) ids.push_back(t.id);
  return ids;
}

TEST(TicketBoardWindowsTest, IgnoresEntriesWhoseOrderHasNoSection) {
  TicketBoardWindows windows(kProject);
  // One case for each way to fail: no separator, nothing before it, a digit that belongs to no
  // section, a letter, and an empty text.
  for (const char* order : {"30001", "#0001", "9#0001", "x#0001", ""}) {
    windows.retain(windowEntry("t", order));
    EXPECT_FALSE(windows.entryFor("t")) << order;
  }
}

TEST(TicketBoardWindowsTest, ANewerReadMovesATicketBetweenSectionsAndAnOlderOneIsIgnored) {
  TicketBoardWindows windows(kProject);
  windows.retain(windowEntry("t", "2#0001", 3));
  windows.retain(windowEntry("t", "0#0001", 4));
  EXPECT_TRUE(windows.windowFor(Section::queued).entries.empty());
  EXPECT_THAT(windowIdsOf(windows.windowFor(Section::active)), ElementsAre("t"));

  windows.retain(windowEntry("t", "2#0001", 3));
  EXPECT_EQ(windows.entryFor("t")->boardOrder, "0#0001");
  windows.retain(windowEntry("t", "1#0001", 4));  // an equal sequence: the later read wins
  EXPECT_EQ(windows.entryFor("t")->boardOrder, "1#0001");
}

TEST(TicketBoardWindowsTest, ARemovalLeavesNewerEntries) {
  TicketBoardWindows windows(kProject);
  windows.retain(windowEntry("t", "3#0001", 7));
  // A removal takes effect from the card's own sequence on: 6 is older than 7 and changes nothing,
  // while 7 removes it.
  windows.remove("t", 6);
  EXPECT_TRUE(windows.entryFor("t"));
  windows.remove("t", 7);
  EXPECT_FALSE(windows.entryFor("t"));
}

TEST(TicketBoardWindowsTest, PagesEstablishTheirWindowAndKeepTheCursorWhenEmpty) {
  TicketBoardWindows windows(kProject);
  const std::size_t added = windows.applyPage(RivuTicketBoardWindow{
      .section = Section::planned,
      .changes = {{"b", windowEntry("b", "3#0001")}, {"a", windowEntry("a", "3#0001")}},
      .lastBoardOrder = "3#0001",
      .reachedEnd = false});
  EXPECT_EQ(added, 2u);
  // This page has no entries and names no last order. It marks the section as exhausted, but the
  // cursor must stay at the order that the first page reached.
  windows.applyPage(RivuTicketBoardWindow{.section = Section::planned, .reachedEnd = true});
  const TicketBoardSectionWindow& planned = windows.windowFor(Section::planned);
  EXPECT_TRUE(planned.loaded && planned.live && planned.exhausted);
  EXPECT_EQ(planned.cursor, "3#0001");
  // Equal board orders are listed by ticket id.
  EXPECT_THAT(boardTicketIdsOf(windows), ElementsAre("a", "b"));
}

TEST(TicketBoardWindowsTest, SnapshotAndLoadMoreFollowTheWindows) {
  TicketBoardWindows windows(kProject);
  // With errors left out, one section has not been loaded, and that is enough to deny a snapshot.
  // The seeded flag grants it regardless.
  for (Section section : TicketBoardWindows::kSections) {
    if (section != Section::errors) {
      windows.applyPage(RivuTicketBoardWindow{.section = section, .reachedEnd = false});
    }
  }
  EXPECT_FALSE(windows.hasSnapshot());
  windows.seededSnapshot = true;
  EXPECT_TRUE(windows.hasSnapshot());

  EXPECT_TRUE(windows.sectionState(Section::planned).canLoadMore);
  EXPECT_FALSE(windows.sectionState(Section::errors).canLoadMore);  // not loaded
  windows.awaitingConnection = true;
  EXPECT_FALSE(windows.sectionState(Section::planned).canLoadMore);
  windows.awaitingConnection = false;
  windows.windowFor(Section::planned).exhausted = true;
  EXPECT_FALSE(windows.sectionState(Section::planned).canLoadMore);
}

TEST(TicketBoardWindowsTest, SeedPlacesCachedTicketsWithoutTouchingLiveWindows) {
  TicketBoardWindows windows(kProject);
  windows.applyPage(RivuTicketBoardWindow{.section = Section::active,
                                          .changes = {{"live", windowEntry("live", "0#0001")}}});
  // Three ways to be placed: "working" belongs to active, which is live, and is left out; "plain"
  // follows its cached order; "done" has no entry, so its merged status gives section 4 and the
  // order "4#" with no position after it.
  const std::vector<RivuTicket> tickets = {
      ticket("working", RivuTicketStatus::working), ticket("done", RivuTicketStatus::merged),
      ticket("plain", RivuTicketStatus::planned), ticket("unordered", RivuTicketStatus::queued)};
  const std::vector<RivuReviewItem> records = {record("r-working", "working", "x"),
                                               record("r-done", "done", "x")};
  std::map<std::string, RivuTicketBoardEntry> entries = {
      {"plain", windowEntry("plain", "3#0007")}, {"unordered", windowEntry("unordered", "")}};
  windows.seed(entries, records, tickets);

  EXPECT_THAT(windowIdsOf(windows.windowFor(Section::active)), ElementsAre("live"));
  EXPECT_EQ(windows.entryFor("done")->boardOrder, "4#");
  // The review record is joined to the card by ticket id, since no cached entry was given for this
  // ticket.
  EXPECT_EQ(windows.entryFor("done")->reviewItem->id, "r-done");
  EXPECT_EQ(windows.entryFor("plain")->boardOrder, "3#0007");
  // An empty cached order is placed by status and kept as it was.
  EXPECT_THAT(windowIdsOf(windows.windowFor(Section::queued)), ElementsAre("unordered"));
  EXPECT_EQ(windows.entryFor("unordered")->boardOrder, "");
  // Two records were passed in, but one counts as terminal.
  EXPECT_THAT(windows.terminalRecords(), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace trevix
