/*
 * Covers editing a ticket in its settings sheet, in two parts. TicketSettingsSheetState collects
 * edits and gives them out once through takeEdits, laid over the sheet's own copy or over a newer
 * ticket. TicketSettingsSheetFlow does the work before that: it reads the ticket, offers a retry
 * when the read fails and then opens the sheet. The flow reaches the outside only through its
 * Steps, which ScriptedSheet answers from prepared queues.
 */
#include "tickets/settings/ticket_settings_sheet_flow.h"
#include "tickets/settings/ticket_settings_sheet_state.h"

#include "base/error.h"
#include "board_test_records.h"
#include "shell/texts/app_string_resolver.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <deque>

namespace trevix {
namespace {

using namespace board_test;

// Every field the tests compare has a set value. needsPreview starts as true so that its clearing
// can be seen, and priority is 1 so that it differs from the 3 of a newer ticket.
RivuTicket sheetTicket(RivuTicketStatus status = RivuTicketStatus::planned) {
  RivuTicket t = ticket("t1", status, "2026-12-16T10:00:00.000Z");
  t.title = "Old title";
  t.description = "Old description";
  t.agentBackend = "codex";
  t.needsPreview = true;
  t.priority = 1;
  return t;
}

// Opening and closing without a change must not produce a save, not even one equal to the ticket.
TEST(TicketSettingsSheetStateTest, NothingIsSavedWithoutAnEdit) {
  TicketSettingsSheetState sheet(sheetTicket(), std::nullopt);
  EXPECT_FALSE(sheet.takeEdits(std::nullopt));
  EXPECT_FALSE(sheet.applied());
}

TEST(TicketSettingsSheetStateTest, EditsAreSavedOnceHoweverTheSheetCloses) {
  TicketSettingsSheetState sheet(sheetTicket(), std::nullopt);
  sheet.setTitle("   ");
  sheet.setDescription("  New description  ");
  // The name is not stored as given: what is saved is whatever resolveWorkerModel makes of it.
  sheet.changeWorkTier("gpt-whatever");
  const auto saved = sheet.takeEdits(std::nullopt);
  ASSERT_TRUE(saved);
  // A title cleared to spaces keeps the old one; every save clears needsPreview.
  EXPECT_EQ(saved->title, "Old title");
  EXPECT_EQ(saved->description, "New description");
  EXPECT_FALSE(saved->needsPreview);
  EXPECT_EQ(saved->workerModel, resolveWorkerModel(std::string("gpt-whatever")));
  EXPECT_EQ(saved->agentBackend, "codex");
  // The second way out (the barrier after the close button) saves nothing.
  EXPECT_FALSE(sheet.takeEdits(std::nullopt));
}

// Which backend the sheet shows depends on the status. A queued ticket shows its own and lets it
// be changed, while a working one shows the value passed as second argument and locks the choice.
TEST(TicketSettingsSheetStateTest, TheBackendIsSavedOnlyWhenChangedAndMayBeCleared) {
  TicketSettingsSheetState sheet(sheetTicket(RivuTicketStatus::queued), "claude");
  EXPECT_EQ(sheet.agentBackend(), "codex");
  EXPECT_TRUE(sheet.backendChoiceEnabled());
  // Choosing no backend is an edit of its own, not the lack of one, so a save follows and its
  // backend is empty.
  sheet.changeAgentBackend(std::nullopt);
  const auto saved = sheet.takeEdits(std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->agentBackend);

  TicketSettingsSheetState working(sheetTicket(RivuTicketStatus::working), "claude");
  EXPECT_EQ(working.agentBackend(), "claude");
  EXPECT_FALSE(working.backendChoiceEnabled());
}

TEST(TicketSettingsSheetStateTest, TheNewerTicketIsChosenByInstantNotByText) {
  struct Case {
    const char* name;
    std::string latestUpdatedAt;
    bool onTopOfLatest;
  };
  // The sheet's copy is "2026-12-16T10:00:00.000Z".
  const Case cases[] = {
      {"later", "2026-12-16T10:00:01.000Z", true},
      {"earlier", "2026-12-16T09:59:59.000Z", false},
      // The same instant with more digits sorts after as text, but is not newer.
      {"same instant, six digits", "2026-12-16T10:00:00.000000Z", false},
      // Later as an instant, earlier as text: an offset.
      {"later with an offset", "2026-12-16T11:30:00.000+01:00", true},
  };
  for (const Case& c : cases) {
    TicketSettingsSheetState sheet(sheetTicket(), std::nullopt);
    sheet.setTitle("Edited");
    RivuTicket latest = sheetTicket();
    latest.updatedAtIso8601 = c.latestUpdatedAt;
    // The sheet does not edit the priority here, so the saved value tells which ticket the edits
    // were laid over: 3 for the latest, 1 for the sheet's copy. The edited title must survive in
    // both cases.
    latest.priority = 3;
    const auto saved = sheet.takeEdits(latest);
    ASSERT_TRUE(saved) << c.name;
    EXPECT_EQ(saved->priority, c.onTopOfLatest ? 3 : 1) << c.name;
    EXPECT_EQ(saved->title, "Edited") << c.name;
  }
}

// Steps whose reads answer from a script and whose dialogs answer from another.
struct ScriptedSheet {
  // Reads are functions and not plain results, so that one of them can throw from inside the
  // flow's own call.
  std::deque<std::function<std::optional<RivuTicket>()>> reads;
  std::deque<bool> answers;
  std::vector<std::string> dialogs;
  std::vector<RivuTicket> opened;
  bool applying = false;
  bool mounted = true;

  // The steps point back to this object, so it must outlive the flow. The tests ensure that by
  // running the flow to its end while the object is in scope.
  TicketSettingsSheetFlow::Steps steps() {
    TicketSettingsSheetFlow::Steps s;
    s.isApplyingTicketEdits = [this](const std::string&) { return applying; };
    s.readTicket = [this](RivuTicket) -> QCoro::Task<std::optional<RivuTicket>> {
      // There is no check for an empty queue, so a test must prepare as many reads as the flow
      // will make. The entry is removed before it runs, so a read that throws is used up too.
      auto next = reads.front();
      reads.pop_front();
      co_return next();
    };
    s.ticketLabel = [](const RivuTicket&) { return std::string("RIVU-1"); };
    s.confirmRetry = [this](StringValue message) -> QCoro::Task<bool> {
      static const AppStringResolver resolver;
      // The resolved text is kept, so the tests compare what a user would read.
      dialogs.push_back(message.resolve(resolver));
      const bool answer = answers.front();
      answers.pop_front();
      co_return answer;
    };
    s.mounted = [this] { return mounted; };
    s.openSheet = [this](RivuTicket t) -> QCoro::Task<void> {
      opened.push_back(std::move(t));
      co_return;
    };
    return s;
  }
};

// The first read throws and the second finds no ticket. Each leads to its own dialog, answered
// with yes, and the third read opens the sheet.
TEST(TicketSettingsSheetFlowTest, AFailedReadOffersARetryUntilTheUserGivesUp) {
  ScriptedSheet sheet;
  sheet.reads = {[]() -> std::optional<RivuTicket> { throw Error("unavailable", "down"); },
                 []() -> std::optional<RivuTicket> { return std::nullopt; },
                 [] { return std::optional<RivuTicket>(sheetTicket()); }};
  sheet.answers = {true, true};
  test::runTask(TicketSettingsSheetFlow::show(sheet.steps(), sheetTicket()));
  ASSERT_EQ(sheet.dialogs.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the rest open.
  EXPECT_EQ(sheet.dialogs[0].rfind("Could not update RIVU-1.", 0), 0u);
  EXPECT_EQ(sheet.dialogs[1], "Workspace data is temporarily unavailable.");
  EXPECT_EQ(sheet.opened.size(), 1u);

  ScriptedSheet abandoned;
  abandoned.reads = {[] { return std::optional<RivuTicket>(); }};
  // After a no the flow must end at once: a further read would find the queue empty.
  abandoned.answers = {false};
  test::runTask(TicketSettingsSheetFlow::show(abandoned.steps(), sheetTicket()));
  EXPECT_TRUE(abandoned.opened.empty());
}

// No read is prepared, so the flow has to stop at the check for an edit in progress, before it
// reads the ticket.
TEST(TicketSettingsSheetFlowTest, NothingOpensWhileAnEditIsApplied) {
  ScriptedSheet sheet;
  sheet.applying = true;
  test::runTask(TicketSettingsSheetFlow::show(sheet.steps(), sheetTicket()));
  EXPECT_TRUE(sheet.opened.empty());
  EXPECT_TRUE(sheet.dialogs.empty());
}

}  // namespace
}  // namespace trevix
