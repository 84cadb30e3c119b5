// Which backends are eligible, offered and unavailable, which one a conversation or ticket uses,
// and the settings actions behind the backend choice.

#include "availability_fixture.h"

#include "gateway/workspace/rivu_release_gateway.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A report of one weekly window with this much left (none: no percentage), limited or not.
Value weekly(std::optional<double> remaining, bool limited = false) {
  Value window{{"id", "weekly"}, {"limited", limited}};
  if (remaining) window["remainingPercent"] = *remaining;
  return Value{{"windows", Value::array({window})}};
}
// An empty object has no windows at all. The tables below expect such a backend to be ineligible,
// yet neither out of usage nor at its limit.
const Value kNoUsage = Value::object();
// 40 percent is left, but the window is flagged as limited. The rows that use it show that the
// flag outweighs the percentage.
const Value kLimited = weekly(40, true);

// The preference is what the user asked for, the thread backend is where a Codex or Claude thread
// already lives. They are separate inputs to the rule, so a test can set either one alone.
RivuConversation conversationWith(std::optional<std::string> preference,
                                  std::optional<std::string> threadBackend = std::nullopt) {
  RivuConversation conversation;
  conversation.id = "c1";
  conversation.agentBackendPreference = std::move(preference);
  // The thread id and its backend are set together; without a thread backend the conversation
  // holds no thread, which the row "without a thread" depends on.
  if (threadBackend) {
    conversation.codexThreadId = "thread-1";
    conversation.agentBackend = *threadBackend;
  }
  return conversation;
}

class AgentBackendChoiceTest : public AvailabilityTest {
 protected:
  // Both clients adopted and probed ready, with these usage reports.
  void adoptWithUsage(const Value& codexReport, const Value& claudeReport) {
    // The reports go in before adoptBoth, so that whatever adoption reads from the clients is
    // already the usage of the case.
    codex->rateLimitsReport = codexReport;
    claude->rateLimitsReport = claudeReport;
    // A provider that the test has already made is kept, along with its state. Tests that need a
    // fresh one per row must dispose and reset it before calling this.
    if (!provider) makeProvider(false);
    adoptBoth();
  }
};

// Each row sets up claude one way and asks six questions about it, so that the answers can be told
// apart: a backend may be ineligible without being out of usage, and out of usage under the
// reserve without having reached a limit.
TEST_F(AgentBackendChoiceTest, EligibilityFollowsSwitchStatusUsageLimitAndReserve) {
  struct Case {
    const char* what;
    Value settings;
    // The probe's answer; none: the probe has not answered yet.
    std::optional<AgentBackendStatus> status;
    bool client;
    Value report;
    bool eligible;
    // The answer when the reserve is left out of account. It differs from the previous field only
    // in the row where the headroom equals the reserve.
    bool eligibleIgnoringReserve;
    bool usesReserve;
    // With the reserve counted, a headroom that has sunk to the reserve is out of usage too; the
    // next field asks the same without the reserve.
    bool outOfUsage;
    bool outOfUsageIgnoringReserve;
    bool reachedLimit;
  };
  const AgentBackendStatus ready = AgentBackendStatus::ready("claude");
  const Value reserve10{{"agentBackendReservePercent", 10}};
  // The reserve's edge is inclusive. With a reserve of 10, a headroom of 10 is inside it: not
  // eligible, and out of usage unless the reserve is ignored. At 10.5 the backend is eligible
  // again. A report without a percentage has nothing to compare with the reserve, so it stays
  // eligible.
  const Case cases[] = {
      {"ready with headroom", {}, ready, true, weekly(50), true, true, false, false, false, false},
      {"switched off",
       {{"claudeBackendEnabled", false}},
       ready,
       true,
       weekly(50),
       false,
       false,
       false,
       false,
       false,
       false},
      {"signed out",
       {},
       AgentBackendStatus{"claude", true, false, std::nullopt},
       true,
       weekly(50),
       false,
       false,
       false,
       false,
       false,
       false},
      {"no status yet, but a client",
       {},
       std::nullopt,
       true,
       weekly(50),
       true,
       true,
       false,
       false,
       false,
       false},
      {"neither a status nor a client",
       {},
       std::nullopt,
       false,
       weekly(50),
       false,
       false,
       false,
       false,
       false,
       false},
      {"no usage", {}, ready, true, kNoUsage, false, false, false, false, false, false},
      {"a limited window", {}, ready, true, kLimited, false, false, false, true, true, true},
      {"headroom equal to the reserve", reserve10, ready, true, weekly(10), false, true, true, true,
       false, false},
      {"headroom above the reserve", reserve10, ready, true, weekly(10.5), true, true, false, false,
       false, false},
      {"a reserve without a headroom", reserve10, ready, true, weekly(std::nullopt), true, true,
       false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New fakes for each row, since the probe's answer and delay are set on the client and would
    // otherwise carry over into the next row.
    codex = std::make_shared<FakeAgentClient>("codex", clock);
    claude = std::make_shared<FakeAgentClient>("claude", clock);
    // Rows without settings hold a null value, which is replaced by an empty object; this also
    // clears the settings of the row before.
    setSettings(c.settings.is_null() ? Value::object() : c.settings);
    claude->rateLimitsReport = c.report;
    if (c.status) {
      claude->probeAnswer = *c.status;
    } else {
      // An hour's delay keeps the probe unanswered while the expectations run, so eligibility has
      // to be judged without a status.
      claude->probeDelay = 1h;
    }
    // The previous row's provider is disposed before its replacement is made, so that it does not
    // go on working alongside the new one.
    if (provider) provider->dispose();
    makeProvider(false);
    // Codex is connected in both branches, so a row without a claude client still has a non-empty
    // client list.
    provider->connectFoundationAgentClients(
        c.client ? std::vector<std::shared_ptr<AgentClient>>{codex, claude}
                 : std::vector<std::shared_ptr<AgentClient>>{codex});
    flushEvents();
    // The capital letter is deliberate: the query has to match the backend whatever the case of
    // its name.
    EXPECT_EQ(provider->agentBackendEligible("Claude"), c.eligible);
    EXPECT_EQ(provider->agentBackendEligible("claude", false), c.eligibleIgnoringReserve);
    EXPECT_EQ(provider->agentBackendUsesUsageReserve("claude"), c.usesReserve);
    EXPECT_EQ(provider->agentBackendOutOfUsage("claude", true), c.outOfUsage);
    EXPECT_EQ(provider->agentBackendOutOfUsage("claude", false), c.outOfUsageIgnoringReserve);
    EXPECT_EQ(provider->agentBackendReachedUsageLimit("claude"), c.reachedLimit);
  }
}

// No local client is connected here, so eligibility can come only from what the host reports.
// Being offered is stricter: the backend stays out of offeredAgentBackends even while it is
// eligible.
TEST_F(AgentBackendChoiceTest, ARemoteHostsReadyStatusMakesABackendEligibleWhenItHasUsage) {
  makeProvider(false);
  EXPECT_FALSE(provider->agentBackendEligible("claude"));
  provider->reconcileAvailableHosts(
      {hostWith("h1", {{"healthyAgentBackends", Value::array({"claude"})},
                       {"agentBackendUsageByBackend", {{"claude", weekly(30)}}}})});
  EXPECT_TRUE(provider->agentBackendEligible("claude"));
  EXPECT_TRUE(provider->offeredAgentBackends().empty());
  // The same host reports again, still healthy but without usage. The earlier 30 percent must not
  // linger, so eligibility ends.
  provider->reconcileAvailableHosts(
      {hostWith("h1", {{"healthyAgentBackends", Value::array({"claude"})}})});
  EXPECT_FALSE(provider->agentBackendEligible("claude"));
}

// A plain stored number is the reserve of both backends. From 1'000'000 on, the number holds two:
// what exceeds the million is codex's reserve times 1000 plus claude's. So 1'020'015 leaves
// 20'015, which is 20 for codex and 15 for claude.
TEST_F(AgentBackendChoiceTest, OneStoredReserveServesBothBackendsOrHoldsEachPacked) {
  struct Case {
    std::int64_t stored;
    const char* backend;
    double headroom;
    bool usesReserve;
  };
  // The pairs sit on both sides of each edge, as in 20 and 21 for codex. 999'999 is still a plain
  // number, and even a full headroom of 100 falls within it. 1'000'000 packs two zeros: 0.5 is
  // above the reserve, while a headroom of 0 equals it and counts as using it.
  const Case cases[] = {
      {30, "codex", 30, true},          {30, "claude", 30, true},
      {30, "claude", 31, false},        {999'999, "claude", 100, true},
      {1'020'015, "codex", 20, true},   {1'020'015, "codex", 21, false},
      {1'020'015, "claude", 15, true},  {1'020'015, "claude", 16, false},
      {1'000'000, "codex", 0.5, false}, {1'000'000, "claude", 0, true},
  };
  makeProvider(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.stored) + " " + c.backend + " " + std::to_string(c.headroom));
    setSettings({{"agentBackendReservePercent", c.stored}});
    // The client carries the row's report and is connected after the settings are stored, so the
    // reserve is compared with this row's headroom.
    const auto client = std::make_shared<FakeAgentClient>(c.backend, clock);
    client->rateLimitsReport = weekly(c.headroom);
    provider->connectFoundationAgentClients({client});
    flushEvents();
    EXPECT_EQ(provider->agentBackendUsesUsageReserve(c.backend), c.usesReserve);
  }
}

// With both headrooms known, the larger wins and codex takes a tie, so repeated calls give the
// same answer. When one is missing there is nothing to compare, and unpreferred calls take turns,
// starting with codex.
TEST_F(AgentBackendChoiceTest, TheChoiceGoesByHeadroomAndAlternatesWhileAHeadroomIsMissing) {
  struct Call {
    std::optional<std::string> preferred;
    std::optional<std::string> expected;
  };
  struct Case {
    const char* what;
    Value codexReport;
    Value claudeReport;
    // Made in this order on one provider, because the turn is remembered from call to call.
    std::vector<Call> calls;
  };
  // In the row on preferred answers, the first call gives codex, so claude is next. The two
  // preferred calls answer codex and claude without taking a turn, and the last call still gets
  // claude; had they counted, it could have been codex's turn again.
  const Case cases[] = {
      {"equal headroom: codex", weekly(40), weekly(40), {{{}, "codex"}, {{}, "codex"}}},
      {"the larger headroom", weekly(30), weekly(55), {{{}, "claude"}, {{}, "claude"}}},
      {"codex's headroom missing: alternate",
       weekly(std::nullopt),
       weekly(55),
       {{{}, "codex"}, {{}, "claude"}, {{}, "codex"}, {{}, "claude"}}},
      {"a preferred answer leaves the alternation as it was",
       weekly(std::nullopt),
       weekly(55),
       {{{}, "codex"}, {"codex", "codex"}, {" Claude ", "claude"}, {{}, "claude"}}},
      {"an ineligible preference gives way",
       weekly(30),
       kNoUsage,
       {{"claude", "codex"}, {"gemini", "codex"}}},
      {"one eligible backend", kLimited, weekly(10), {{{}, "claude"}, {{}, "claude"}}},
      {"none eligible", kLimited, kNoUsage, {{{}, std::nullopt}, {"claude", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (provider) provider->dispose();
    // Dropping the pointer makes adoptWithUsage build a new provider, so the alternation starts
    // over with codex in each row.
    provider.reset();
    adoptWithUsage(c.codexReport, c.claudeReport);
    for (const Call& call : c.calls) {
      EXPECT_EQ(provider->chooseAgentBackend(false, call.preferred), call.expected)
          << "preferred " << call.preferred.value_or("none");
    }
  }
}

// A known, switched-on preference holds, even without usage, until it reaches a limit and another
// backend can take over. Failing that, the workspace's backend is used while eligible, and further
// rows cover the thread's backend, the choice by headroom and the first backend switched on. Codex
// is the answer when both are off.
TEST_F(AgentBackendChoiceTest, AConversationsBackendFollowsEachStepOfItsRule) {
  struct Case {
    const char* what;
    Value settings;
    Value codexReport;
    Value claudeReport;
    std::optional<RivuConversation> conversation;
    std::string expected;
  };
  // Claude has 20 percent left against a reserve of 30. Barred from the reserve, the chat goes to
  // codex with its 60; the row after it omits the bar, and claude is kept on the same numbers.
  const Value noReserveForChat{{"managerChatMayUseUsageReserve", false},
                               {"agentBackendReservePercent", 30},
                               {"agentBackend", "claude"}};
  // The thread row shows why out of usage and ineligible are kept apart: claude has no report, so
  // it is not eligible, but it is not out of usage either and keeps its thread. The same reports
  // without a thread give codex, although codex is limited.
  const Case cases[] = {
      {"the preference while its backend has usage left",
       {},
       weekly(50),
       weekly(50),
       conversationWith("claude"),
       "claude"},
      {"the preference whose backend has no usage yet",
       {},
       weekly(50),
       kNoUsage,
       conversationWith(" CLAUDE "),
       "claude"},
      {"another backend once the preferred one reached a limit",
       {},
       weekly(50),
       kLimited,
       conversationWith("claude"),
       "codex"},
      {"the preference when nothing else can take over",
       {},
       kLimited,
       kLimited,
       conversationWith("claude"),
       "claude"},
      {"a switched-off preference gives way to the workspace's",
       {{"claudeBackendEnabled", false}, {"agentBackend", "codex"}},
       weekly(50),
       weekly(90),
       conversationWith("claude"),
       "codex"},
      {"an unknown preference gives way to the workspace's",
       {{"agentBackend", "claude"}},
       weekly(50),
       weekly(50),
       conversationWith("gemini"),
       "claude"},
      {"the workspace's backend while eligible",
       {{"agentBackend", " Claude"}},
       weekly(60),
       weekly(10),
       std::nullopt,
       "claude"},
      {"the backend that holds the thread while it is not out of usage",
       {{"agentBackend", "codex"}},
       kLimited,
       kNoUsage,
       conversationWith({}, "claude"),
       "claude"},
      {"without a thread: the first backend switched on",
       {{"agentBackend", "codex"}},
       kLimited,
       kNoUsage,
       conversationWith({}),
       "codex"},
      {"the chat respects the reserve when it may not use it", noReserveForChat, weekly(60),
       weekly(20), conversationWith({}), "codex"},
      {"and uses it when it may",
       {{"agentBackendReservePercent", 30}, {"agentBackend", "claude"}},
       weekly(60),
       weekly(20),
       conversationWith({}),
       "claude"},
      {"the choice by headroom", {}, weekly(30), weekly(55), std::nullopt, "claude"},
      {"everything switched off",
       {{"codexBackendEnabled", false}, {"claudeBackendEnabled", false}},
       weekly(50),
       weekly(50),
       conversationWith("claude"),
       "codex"},
      {"nothing eligible: the first switched on",
       {{"codexBackendEnabled", false}},
       weekly(50),
       kNoUsage,
       std::nullopt,
       "claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (provider) provider->dispose();
    provider.reset();
    // Settings are in force before the clients are adopted, so switches and reserve already apply
    // when the backends are first judged.
    setSettings(c.settings.is_null() ? Value::object() : c.settings);
    adoptWithUsage(c.codexReport, c.claudeReport);
    EXPECT_EQ(provider->currentAgentBackendForConversation(c.conversation), c.expected);
    // The same conversation is now given as the selected one, and the call without an argument
    // must reach the same answer.
    selectedConversation = c.conversation;
    EXPECT_EQ(provider->currentAgentBackend(), c.expected);
  }
}

// This is the wish as stored, not what can run: no client is connected, yet names are returned.
// They are trimmed and lowercased, and an unknown name is passed over, giving way to the
// workspace's or, if that is unknown too, to none.
TEST_F(AgentBackendChoiceTest, TheRequestedBackendIsTheConversationsElseTheWorkspaces) {
  makeProvider(false);
  EXPECT_EQ(provider->requestedAgentBackendForConversation(std::nullopt), std::nullopt);
  setSettings({{"agentBackend", "Claude "}});
  EXPECT_EQ(provider->requestedAgentBackendForConversation(std::nullopt), "claude");
  EXPECT_EQ(provider->requestedAgentBackendForConversation(conversationWith(" codex")), "codex");
  EXPECT_EQ(provider->requestedAgentBackendForConversation(conversationWith("gemini")), "claude");
  setSettings({{"agentBackend", "gemini"}});
  EXPECT_EQ(provider->requestedAgentBackendForConversation(conversationWith({})), std::nullopt);
  selectedConversation = conversationWith("claude");
  EXPECT_EQ(provider->requestedAgentBackend(), "claude");
}

// The choice is shown while two backends are offered and hidden with one or none. Usage plays no
// part, which is why both can be offered and unavailable at once.
TEST_F(AgentBackendChoiceTest, OfferedBackendsHaveAClientAReadyStatusAndTheirSwitchOn) {
  makeProvider(false);
  EXPECT_TRUE(provider->offeredAgentBackends().empty());
  EXPECT_FALSE(provider->showsAgentBackendChoice());
  adoptWithUsage(kNoUsage, kNoUsage);
  EXPECT_THAT(provider->offeredAgentBackends(), ElementsAre("codex", "claude"));
  EXPECT_TRUE(provider->showsAgentBackendChoice());
  // Offered is not eligible: neither has usage.
  EXPECT_THAT(provider->unavailableAgentBackends(), ElementsAre("codex", "claude"));

  setSettings({{"claudeBackendEnabled", false}});
  EXPECT_THAT(provider->offeredAgentBackends(), ElementsAre("codex"));
  EXPECT_FALSE(provider->showsAgentBackendChoice());
  // The switches are cleared first, so that the status recorded next is the sole reason for codex
  // to drop out.
  setSettings(Value::object());
  provider->recordAgentBackendStatus({"codex", true, false, std::nullopt});
  EXPECT_THAT(provider->offeredAgentBackends(), ElementsAre("claude"));
}

// Codex's 20 percent lies within the reserve of 30 and claude's 60 does not. Passing false leaves
// the reserve out, and then neither is unavailable.
TEST_F(AgentBackendChoiceTest, UnavailableBackendsAreThoseNotEligibleUnderTheReserveRuleAsked) {
  setSettings({{"agentBackendReservePercent", 30}});
  adoptWithUsage(weekly(20), weekly(60));
  EXPECT_THAT(provider->unavailableAgentBackends(), ElementsAre("codex"));
  EXPECT_TRUE(provider->unavailableAgentBackends(false).empty());
}

TEST_F(AgentBackendChoiceTest, ATicketsBackendIsItsCurrentJobsElseItsOwn) {
  // Every job gets the same update time, so a row's outcome cannot hinge on which job is newer.
  const auto job = [](std::string id, std::string ticketId, RivuJobStatus status,
                      std::optional<std::string> backend) {
    RivuJob j;
    j.id = std::move(id);
    j.ticketId = std::move(ticketId);
    j.status = status;
    j.agentBackend = std::move(backend);
    j.updatedAtIso8601 = "2026-03-01T12:00:00.000Z";
    return j;
  };
  RivuTicket ticket;
  // Jobs are matched to the ticket by this id; the row with "t2" relies on the mismatch.
  ticket.id = "t1";
  struct Case {
    const char* what;
    std::vector<RivuJob> jobs;
    std::optional<std::string> ticketBackend;
    std::optional<std::string> expected;
  };
  // In the first row the working job outweighs both the completed one and the ticket's own codex.
  // Names are trimmed and lowercased, and a name that is blank after trimming counts as absent.
  // Unlike a conversation's preference, an unknown name is returned rather than passed over.
  const Case cases[] = {
      {"the working job's",
       {job("j1", "t1", RivuJobStatus::complete, "codex"),
        job("j2", "t1", RivuJobStatus::working, " Claude ")},
       "codex",
       "claude"},
      {"a blank job backend: the ticket's",
       {job("j1", "t1", RivuJobStatus::working, "  ")},
       "Codex",
       "codex"},
      {"another ticket's job is not asked",
       {job("j1", "t2", RivuJobStatus::working, "claude")},
       std::nullopt,
       std::nullopt},
      {"an unknown backend is told as stored", {}, "Gemini", "gemini"},
  };
  makeProvider(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    selectedProjectJobs = c.jobs;
    ticket.agentBackend = c.ticketBackend;
    EXPECT_EQ(provider->currentAgentBackendForTicket(ticket), c.expected);
  }
}

// Selecting tidies the name before checking it, so " Claude " is stored as claude, whereas the
// switch takes exact names. Both check first, so a refused name leaves no preference call behind.
TEST_F(AgentBackendChoiceTest, SettingsActionsTakeOnlyCodexOrClaudeAndCheckBeforeWriting) {
  makeProvider(false);
  runTask(provider->selectBackend(" Claude "));
  runTask(provider->setBackendEnabled("claude", false));
  runTask(provider->setBackendEnabled("codex", true));
  EXPECT_THAT(preferenceCalls,
              ElementsAre("select claude", "enable claude false", "enable codex true"));

  // The empty and the blank name are refused like an unknown one; they do not mean "no choice".
  for (const char* refused : {"gemini", "", " "}) {
    SCOPED_TRACE(refused);
    EXPECT_THAT(provider->selectBackend(refused),
                FailsWithCode<RivuArgumentError>("invalid_argument", "Choose Codex or Claude."));
  }
  // Enabling takes the name exactly as written.
  for (const char* refused : {"Claude", " codex", "gemini"}) {
    SCOPED_TRACE(refused);
    EXPECT_THAT(provider->setBackendEnabled(refused, true),
                FailsWithCode<RivuArgumentError>("invalid_argument"));
  }
  // Still the three calls from the start: none of the refusals got as far as writing a preference.
  EXPECT_EQ(preferenceCalls.size(), 3u);
}

}  // namespace
}  // namespace trevix::test
