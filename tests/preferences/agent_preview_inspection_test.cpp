// The preview-control commands: the weekly usage state's keys and defaults, the metric and week
// commands on the shared controller, one dialog however often it is opened, the performance sheet
// at its stop (and without a navigator), the live usage of working tickets, an unknown command,
// and answers that wait for two frames.

#include "preferences/usage/agent_preview_inspection.h"
#include "agents/usage/usage_aggregation.h"
#include "agents/usage/usage_provider.h"
#include "agents/usage/usage_time.h"
#include "base/async/launch.h"
#include "base/error.h"
#include "preferences/usage/usage_modal_controller.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace agent_preview_inspection_test {

using ::testing::ElementsAre;

// A meter whose records and selected week the test sets.
class PreviewUsage final : public UsageProvider {
 public:
  // The coroutines end at once and change nothing, so the data a test puts in shown and week stays
  // as set, whichever of them the code under test awaits.
  QCoro::Task<void> processCodexEvent(AgentEvent) override { co_return; }
  Value currentRateLimits() const override { return Value::object(); }
  QCoro::Task<void> refresh() override { co_return; }
  void bindProject(std::string) override {}
  void retireSourceHistoryOnAccess() override {}
  void setHostContextResolver(UsageHostContextResolver) override {}
  // The qualified name picks the base version; a plain dispose() here would call this override
  // again without end.
  void dispose() override { Listenable::dispose(); }
  // Hands back the whole list unfiltered, so the choice of records by ticket and job that the live
  // usage test checks is made by the inspection, not by this double.
  std::vector<RivuUsageRecord> records() const override { return shown; }
  UsageSelectedWeek selectedWeek() const override { return week; }

  std::vector<RivuUsageRecord> shown;
  // Left at its default it holds no snapshot, which is the state the first test reads as not
  // ready.
  UsageSelectedWeek week;
};

// The sheets the performance command opens.
class RecordedSheets final : public AgentSheetPresenter {
 public:
  // The sheet is kept for the test to read, and the future is already complete, so a command that
  // waits for the sheet ends without a user closing it.
  Future<void> showComposerSettingsSheet(AgentPresetSheet sheet) override {
    shown.push_back(sheet);
    return Future<void>::ready();
  }
  void closeTopRouteIfPossible() override {}
  std::vector<AgentPresetSheet> shown;
};

// Builds a record whose parts add up to its total. Input takes half rounded down and output the
// rest, so an odd count loses nothing: 5 tokens give 2 and 3, 1500 give 750 and 750.
RivuUsageRecord usageOf(std::string id, std::string ticketId, std::string jobId, std::string role,
                        std::int64_t tokens) {
  RivuUsageRecord record;
  record.id = std::move(id);
  record.ticketId = std::move(ticketId);
  record.jobId = std::move(jobId);
  record.role = std::move(role);
  record.inputTokens = tokens / 2;
  record.outputTokens = tokens - tokens / 2;
  record.totalTokens = tokens;
  record.ticketTokens = static_cast<double>(tokens);
  record.observedAtIso8601 = "2026-12-14T10:00:00Z";
  return record;
}

// Keeps the map's own order. The ElementsAre checks on the result therefore pin the order of the
// answer's keys as well as their names, and moving a key in an answer breaks them.
std::vector<std::string> keysOf(const Value& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

class AgentPreviewInspectionTest : public ManualClockTest {
 protected:
  void SetUp() override { make(true); }
  // Builds a fresh inspection over the same fixture data. A test may call it again after SetUp;
  // the counters, the recorded sheets and the usage carry over, while the old inspection's
  // controller state does not.
  void make(bool withNavigator) {
    // The usage, jobs and tickets callbacks capture this and read the fields when called, so a
    // test can fill those fields after SetUp and the next command sees them.
    inspection = AgentPreviewInspection::create(
        {.context = {.usage = [this] { return usage; },
                     .selectedProjectId = [] { return std::string("p1"); },
                     .jobs = [this] { return jobs; },
                     .tickets = [this] { return tickets; },
                     .ticketLabel =
                         [](const RivuTicket& ticket) {
                           return "WEB-" + std::to_string(ticket.number);
                         },
                     .identity = Value{{"project", "p1"}}},
         .clock = &clock,
         .openUsageDialog =
             [this](std::shared_ptr<UsageProvider>, std::shared_ptr<UsageModalController>) {
               // The future stays pending until the test completes dialogClosed, which is how a
               // dialog is kept open across several commands.
               ++dialogs;
               return dialogClosed.future();
             },
         .navigator = [this, withNavigator]() -> std::shared_ptr<AgentSheetPresenter> {
           // withNavigator is captured by value because the parameter is gone once make returns,
           // long before a command asks for the navigator.
           return withNavigator ? sheets : nullptr;
         },
         .endOfFrame = [this]() -> QCoro::Task<void> {
           // The outer lambda is no coroutine, so the count rises at the call itself, whether or
           // not the returned task is awaited.
           ++frames;
           // The inner lambda captures nothing on purpose: its closure is a temporary destroyed
           // when this statement ends, and a coroutine that used a capture after that would read a
           // dead object.
           return []() -> QCoro::Task<void> { co_return; }();
         }});
  }
  Value call(std::map<std::string, std::string> parameters) {
    return runTask(inspection->handleProjectPreviewControl(std::move(parameters)));
  }
  // Writes the name last, so it replaces a "command" entry that a caller had put in the other
  // parameters.
  Value command(const std::string& name, std::map<std::string, std::string> more = {}) {
    more["command"] = name;
    return call(std::move(more));
  }
  // Starts from the fixture's clock, not the real date, so the expected week is the same one the
  // inspection works out from that clock.
  std::string currentWeek() const {
    return UsageTime::calendarDate(UsageAggregation::weekStart(clock.now()));
  }

  std::shared_ptr<PreviewUsage> usage = std::make_shared<PreviewUsage>();
  std::shared_ptr<RecordedSheets> sheets = std::make_shared<RecordedSheets>();
  std::vector<RivuJob> jobs;
  std::vector<RivuTicket> tickets;
  Completer<void> dialogClosed;
  int dialogs = 0;
  int frames = 0;
  // Declared last and so destroyed first, while the doubles and lists that its callbacks reach
  // through the fixture still exist.
  std::shared_ptr<AgentPreviewInspection> inspection;
};

TEST_F(AgentPreviewInspectionTest, ACallWithoutParametersDescribesTheWeekAfterTwoFrames) {
  const Value state = call({});
  // Exactly two: an answer given after one frame, or one that waits for a third, fails here.
  EXPECT_EQ(frames, 2);
  EXPECT_THAT(keysOf(state), ElementsAre("ready", "identity", "modalOpen", "modalTitle",
                                         "selectedMetric", "weekStart", "source", "loading",
                                         "timeZone", "metricTotal", "dailyValues"));
  EXPECT_EQ(state["ready"], false);  // no week period loaded
  EXPECT_EQ(state["identity"], (Value{{"project", "p1"}}));
  EXPECT_EQ(state["modalOpen"], false);
  EXPECT_EQ(state["modalTitle"], "Weekly Usage");
  EXPECT_EQ(state["selectedMetric"], "tokens-used");
  EXPECT_EQ(state["weekStart"], currentWeek());
  EXPECT_EQ(state["source"], "selected-week-summary");
  // With no week loaded the key is still present, as the list above shows, and its value is null;
  // a reader can tell an unknown value from a missing field.
  EXPECT_TRUE(state["timeZone"].is_null());
  EXPECT_TRUE(state["metricTotal"].is_null());
  // An assertion that stops the test, because the next lines index into the list. There is one
  // entry for each day of the week even when nothing is loaded, the first being the week's start.
  ASSERT_EQ(state["dailyValues"].size(), 7u);
  EXPECT_EQ(state["dailyValues"][0]["calendarDate"], currentWeek());
  for (const Value& day : state["dailyValues"]) EXPECT_TRUE(day["value"].is_null());

  // A loaded week gives its zone and totals; a failed read adds its text.
  usage->week = {
      .snapshot = RivuUsagePeriodSnapshot{.timeZone = "Europe/Berlin"},
      .error = std::make_exception_ptr(Error("unavailable", "The week is unavailable."))};
  const Value loaded = call({});
  // The snapshot alone decides this: the error set beside it does not make the answer unready.
  EXPECT_EQ(loaded["ready"], true);
  EXPECT_EQ(loaded["timeZone"], "Europe/Berlin");
  // Zero and not null: a loaded week without usage has a known total, unlike the unloaded week
  // above.
  EXPECT_EQ(loaded["metricTotal"], 0.0);
  EXPECT_THAT(loaded["usageError"].get<std::string>(),
              ::testing::HasSubstr("The week is unavailable."));
}

TEST_F(AgentPreviewInspectionTest, MetricAndWeekCommandsSteerTheSharedController) {
  struct Step {
    const char* command;
    std::map<std::string, std::string> parameters;
    const char* metric;
    // Counted back from the clock's present week, not from the step before, so two previous-week
    // steps in a row expect 1 and then 2.
    int weeksBack;
  };
  // The steps share one inspection and depend on their order. The describe step shows that the
  // metric outlasts its command; "foo" falls back to tokens-used instead of keeping time-working;
  // and the closing next-week, sent from the present week, stays there instead of moving into the
  // future.
  const std::vector<Step> steps{
      {"select-weekly-usage-metric", {{"metric", "time-working"}}, "time-working", 0},
      {"describe", {}, "time-working", 0},
      {"select-weekly-usage-metric", {{"metric", "foo"}}, "tokens-used", 0},
      {"previous-week", {}, "tokens-used", 1},
      {"previous-week", {}, "tokens-used", 2},
      {"current-week", {}, "tokens-used", 0},
      {"next-week", {}, "tokens-used", 0}};
  for (const Step& step : steps) {
    const Value state = command(step.command, step.parameters);
    // The negated count turns steps back into a signed offset: 2 becomes -2, the start of the week
    // two weeks before the present one.
    const Instant expected =
        UsageAggregation::weeksAfter(UsageAggregation::weekStart(clock.now()), -step.weeksBack);
    EXPECT_EQ(state["selectedMetric"], step.metric) << step.command;
    EXPECT_EQ(state["weekStart"], UsageTime::calendarDate(expected)) << step.command;
  }
  // Reads the controller directly, to show that the commands changed the shared object and not
  // just the text of their answers.
  EXPECT_EQ(inspection->usageModalController()->selectedTab().id, "tokens-used");
}

TEST_F(AgentPreviewInspectionTest, TheWeeklyUsageDialogOpensOnceUntilItCloses) {
  EXPECT_EQ(command("open-weekly-usage")["modalOpen"], true);
  // The repeated command still reports an open dialog, but the count below shows that the opening
  // callback ran a single time.
  EXPECT_EQ(command("open-weekly-usage")["modalOpen"], true);
  EXPECT_EQ(dialogs, 1);
  dialogClosed.complete();
  // The inspection learns of the closing through the dialog's future, so pending events are run
  // before the state is read again.
  flushEvents();
  EXPECT_EQ(command("describe")["modalOpen"], false);
}

TEST_F(AgentPreviewInspectionTest, ThePerformanceSheetOpensAtItsStopOrSaysTheNavigatorIsMissing) {
  struct Case {
    const char* preset;
    const char* key;
    int index;
    const char* tier;
    const char* level;
  };
  // The first case shows that spaces and capitals are dropped before the lookup: " Smarter "
  // becomes "smarter", stop 3. The last shows that an unknown name falls back to balanced, stop 2,
  // and that the answer then names balanced and not "warp".
  for (const Case& c : {Case{" Smarter ", "smarter", 3, "complex", "medium"},
                        Case{"smartest", "smartest", 4, "best", "max"},
                        Case{"warp", "balanced", 2, "normal", "medium"}}) {
    const Value answer = command("open-performance", {{"preset", c.preset}});
    EXPECT_EQ(answer, (Value{{"ready", true}, {"modalOpen", true}, {"preset", c.key}})) << c.preset;
    // Calling back() on an empty vector is undefined, so the test must stop here if no sheet was
    // recorded.
    ASSERT_FALSE(sheets->shown.empty());
    EXPECT_EQ(sheets->shown.back().selectedStopIndex, c.index) << c.preset;
    EXPECT_EQ(sheets->shown.back().model, c.tier) << c.preset;
    EXPECT_EQ(sheets->shown.back().reasoningEffort, c.level) << c.preset;
    EXPECT_FALSE(sheets->shown.back().fastMode);
  }
  // A missing preset takes the same fallback as an unknown one.
  EXPECT_EQ(command("open-performance")["preset"], "balanced");

  // The sheets opened in the loop stay in the recorder, so the check that nothing more opens
  // compares against their number instead of zero.
  make(false);
  const std::size_t opened = sheets->shown.size();
  // A missing navigator comes back as an ordinary answer with a failure text, not as a failed
  // task, and it still names the preset that was asked for.
  EXPECT_EQ(command("open-performance", {{"preset", "fastest"}}),
            (Value{{"ready", false},
                   {"modalOpen", false},
                   {"preset", "fastest"},
                   {"failure", "The embedded Rivu navigator is unavailable."}}));
  EXPECT_EQ(sheets->shown.size(), opened);
}

TEST_F(AgentPreviewInspectionTest, LiveTicketUsageListsTheWorkingJobsOfKnownTicketsByLabel) {
  tickets = {RivuTicket{.id = "t-b", .projectId = "p1", .number = 12},
             RivuTicket{.id = "t-a", .projectId = "p1", .number = 3},
             RivuTicket{.id = "t-idle", .projectId = "p1", .number = 5}};
  // One job for each way in or out: working and reviewing count as active, queued does not, and
  // j-gone is working but its ticket is not in the list.
  jobs = {RivuJob{.id = "j-b", .ticketId = "t-b", .status = RivuJobStatus::working},
          RivuJob{.id = "j-a", .ticketId = "t-a", .status = RivuJobStatus::reviewing},
          RivuJob{.id = "j-idle", .ticketId = "t-idle", .status = RivuJobStatus::queued},
          RivuJob{.id = "j-gone", .ticketId = "t-gone", .status = RivuJobStatus::working}};
  // Job j-a owns r1 to r3, which add up to 1500 + 500 + 1000 = 3000. r4 has the same ticket but
  // another job, so its 9000 tokens would show up at once if cards summed by ticket.
  usage->shown = {
      usageOf("r1", "t-a", "j-a", "worker", 1500), usageOf("r2", "t-a", "j-a", "reviewer", 500),
      usageOf("r3", "t-a", "j-a", "worker", 1000), usageOf("r4", "t-a", "j-old", "worker", 9000)};
  const Value state = command("describe-live-ticket-usage");
  EXPECT_THAT(keysOf(state), ElementsAre("ready", "identity", "projectId",
                                         "authoritativeUsageRecordCount", "activeCards"));
  EXPECT_EQ(state["projectId"], "p1");
  // Counts the meter's whole list, r4 included, although no card shows that record.
  EXPECT_EQ(state["authoritativeUsageRecordCount"], 4);
  const Value& cards = state["activeCards"];
  ASSERT_EQ(cards.size(), 2u);  // neither the queued job nor the job of an unknown ticket

  // "WEB-12" sorts before "WEB-3" as text.
  const Value& waiting = cards[0];
  EXPECT_EQ(waiting["ticketLabel"], "WEB-12");
  EXPECT_EQ(waiting["jobStatus"], "working");
  // An active job without records keeps its card, with zero counts and a waiting text in place of
  // a token figure.
  EXPECT_EQ(waiting["recordCount"], 0);
  EXPECT_TRUE(waiting["roles"].empty());
  EXPECT_EQ(waiting["totalTokens"], 0);
  EXPECT_EQ(waiting["display"], "Measuring usage\u2026");
  EXPECT_EQ(waiting["nonZero"], false);

  const Value& working = cards[1];
  EXPECT_THAT(keysOf(working),
              ElementsAre("ticketId", "ticketLabel", "jobId", "jobStatus", "recordCount", "records",
                          "roles", "totalTokens", "inputTokens", "cachedInputTokens",
                          "cacheWriteInputTokens", "outputTokens", "reasoningOutputTokens",
                          "weeklyTokenAllowance", "weeklyBudgetPercent", "attributablePlanPercent",
                          "usageIsFinal", "display", "nonZero"));
  EXPECT_EQ(working["recordCount"], 3);
  // Worker appears in two of the three records but is listed once, in the order the roles are
  // first met.
  EXPECT_EQ(working["roles"], (Value{"worker", "reviewer"}));
  EXPECT_EQ(working["totalTokens"], 3000);
  // usageOf sets no weekly allowance, so there is nothing to take a percentage of and the field is
  // null instead of 0.
  EXPECT_TRUE(working["weeklyBudgetPercent"].is_null());
  EXPECT_EQ(working["nonZero"], true);
  EXPECT_THAT(working["display"].get<std::string>(), ::testing::EndsWith(" tokens recorded"));
  EXPECT_THAT(keysOf(working["records"][0]),
              ElementsAre("id", "role", "inputTokens", "cachedInputTokens", "cacheWriteInputTokens",
                          "outputTokens", "reasoningOutputTokens", "totalTokens",
                          "weeklyTokenAllowance", "observedAtIso8601"));
}

TEST_F(AgentPreviewInspectionTest, AnUnknownCommandFailsAndOpensNothing) {
  // Command names are matched with their case, unlike the preset names above: "Describe" fails
  // where "describe" works. The task goes to the matcher unrun because the failure itself is what
  // is checked.
  EXPECT_THAT(inspection->handleProjectPreviewControl({{"command", "Describe"}}),
              FailsWithCode("invalid_argument", "Unknown project preview command."));
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(sheets->shown.empty());
}

}  // namespace agent_preview_inspection_test
}  // namespace trevix::test
