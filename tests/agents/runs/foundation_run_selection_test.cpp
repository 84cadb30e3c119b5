/*
 * Checks how a host picks its next run: the order of runs, the claimable phases, the rule that a
 * queued ticket waits for its project's active one, the eligibility tests, and the capacity and
 * choice of a provider. Contexts come from contextOf and hosts from capableHost, a pair that is
 * accepted as it stands, so a table row changes just the fields it is about and a refusal can be
 * laid to that change. Rows are functions applied to objects built anew inside the loop, so one
 * row's changes do not reach the next. kNow and kIdentity are shared by the whole suite, and the
 * lease rows are written against their values.
 */
#include "agents/runs/foundation_run_selection.h"

#include "agents/runs/claim_ready_capabilities.h"
#include "models/rivu_host_capabilities.h"
#include "models/rivu_workspace_settings.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <gtest/gtest.h>

#include <functional>

namespace trevix {
namespace run_selection_test {

// The lease rows sit one second on either side of this instant, so moving it means moving them as
// well. The dereference relies on the text being parsable, as reading an empty optional is
// undefined.
const Instant kNow = *parseIso8601("2026-12-17T12:00:00Z");
// The lease rows are read against these values: host-1 with session-1 is an earlier launch of this
// host, host-1 with session-2 is the current launch, and host-9 is a different host.
const RivuHostLaunchIdentity kIdentity("host-1", "session-2", "proof");

// Gives a usage map with a single window, meant to replace whatever the host fixture holds for a
// provider. The default weekly window does not count as Claude's five-hour window; that needs the
// id "five_hour". A true first argument marks the window as limited, which takes the provider's
// capacity away.
Value usageOf(bool limited = false, const char* windowId = "weekly") {
  // The explicit array call keeps the one window a list with one element instead of leaving the
  // nested braces to be read as something else.
  return Value{{"windows", Value::array({Value{{"id", windowId}, {"limited", limited}}})}};
}

// Holds repo-1, the repository contextOf gives its project, and exactly one capability key. That
// is why the row requiring git-worktrees-v1 passes and the one requiring previews-v2 does not.
RivuHostCapabilities capableHost() {
  RivuHostCapabilities capabilities = test::claimReadyCapabilities("repo-1");
  capabilities.capabilityKeys = {"git-worktrees-v1"};
  return capabilities;
}

// Builds a run that capableHost may take, setting no lease, requested host or control request. The
// ticket id is derived from the run id, so contexts with different run ids belong to different
// tickets. They share a project unless a second argument is passed, which is what brings the
// project rule into play.
FoundationRunContext contextOf(const std::string& runId, const std::string& project = "project-1") {
  FoundationRunContext context;
  context.project.id = project;
  context.project.organizationId = "org-1";
  context.project.repositoryId = "repo-1";
  // The ticket's lifecycle and the run's phase are two separate states. The project rule turns on
  // the lifecycle, claimablePhase on the phase, and both have to allow the run.
  context.ticket.lifecycle = RivuTicketLifecycle::queued;
  context.ticket.ticket.id = "ticket-" + runId;
  context.run.id = runId;
  context.run.organizationId = "org-1";
  context.run.phase = RivuRunPhase::queued;
  // The same for contexts built here, so runs of equal priority tie on time and are ordered by id
  // unless a test changes this.
  context.run.createdAtIso8601 = "2026-12-17T10:00:00Z";
  return context;
}

// Takes its argument by value because it sorts in place. The comparison must be "< 0": std::sort
// requires that equal elements are not reported as less than each other, and "<= 0" would break
// that.
std::vector<std::string> idsInOrder(std::vector<FoundationRunContext> contexts) {
  std::sort(contexts.begin(), contexts.end(),
            [](const auto& a, const auto& b) { return FoundationRunSelection::compare(a, b) < 0; });
  std::vector<std::string> ids;
  for (const FoundationRunContext& context : contexts) ids.push_back(context.run.id);
  return ids;
}

// The ids are chosen so that sorting by id alone gives another list. m-urgent leads through its
// priority of 100 although it was created last. The rest follow by instant: b-twin and z-early at
// 10:00:00 exactly, split by id, then y-micro 0.0001 seconds later and a-late 0.5 seconds later.
TEST(FoundationRunSelectionTest, OrdersByPriorityThenCreationInstantThenId) {
  FoundationRunContext late = contextOf("a-late");
  late.run.createdAtIso8601 = "2026-12-17T10:00:00.5Z";
  FoundationRunContext early = contextOf("z-early");
  early.run.createdAtIso8601 = "2026-12-17T10:00:00Z";  // text order puts it after "…00.5Z"
  FoundationRunContext urgent = contextOf("m-urgent");
  urgent.run.priority = 100;
  urgent.run.createdAtIso8601 = "2026-12-17T11:00:00Z";
  FoundationRunContext micro = contextOf("y-micro");
  // A hundred microseconds past the full second. If the order rounded to milliseconds, this run
  // would tie with the two at 10:00:00 and land between b-twin and z-early by its id.
  micro.run.createdAtIso8601 = "2026-12-17T10:00:00.000100Z";
  FoundationRunContext twin = contextOf("b-twin");
  twin.run.createdAtIso8601 = "2026-12-17T10:00:00.000Z";  // the same instant as "early"
  EXPECT_EQ(idsInOrder({late, early, urgent, micro, twin}),
            (std::vector<std::string>{"m-urgent", "b-twin", "z-early", "y-micro", "a-late"}));
  EXPECT_EQ(FoundationRunSelection::compare(early, early), 0);
}

// A working or publishing run is claimable by its phase alone, since whether somebody still holds
// it is a separate question that the lease rows of the eligibility test cover.
TEST(FoundationRunSelectionTest, ClaimablePhasesLeaveOutTheFinishedPausedAndUnauthorized) {
  for (const RivuRunPhase phase :
       {RivuRunPhase::awaitingMergeAuthorization, RivuRunPhase::paused, RivuRunPhase::completed,
        RivuRunPhase::failed, RivuRunPhase::cancelled}) {
    EXPECT_FALSE(FoundationRunSelection::claimablePhase(phase)) << enumName(phase);
  }
  for (const RivuRunPhase phase : {RivuRunPhase::queued, RivuRunPhase::waitingForHost,
                                   RivuRunPhase::working, RivuRunPhase::publishing}) {
    EXPECT_TRUE(FoundationRunSelection::claimablePhase(phase)) << enumName(phase);
  }
}

// Rows change just the second context, while run-1 stays a queued ticket of project-1. The list
// handed to the rule holds the candidate itself as well, as it does when next works through its
// runs.
TEST(FoundationRunSelectionTest, AQueuedTicketWaitsForItsProjectsActiveTicket) {
  struct Case {
    const char* name;
    // The signature fixes the parameter type, which lets the rows write their lambdas with auto&.
    std::function<void(FoundationRunContext&)> other;
    bool claimable;
  };
  const Case cases[] = {
      {"another active ticket blocks",
       [](auto& c) { c.ticket.lifecycle = RivuTicketLifecycle::active; }, false},
      {"an archived active ticket does not",
       [](auto& c) {
         c.ticket.lifecycle = RivuTicketLifecycle::active;
         // Archiving is a timestamp beside the lifecycle. The ticket still reads as active, so the
         // rule has to look at this field too before it lets the ticket block others.
         c.ticket.archivedAtIso8601 = "2026-12-01T00:00:00Z";
       },
       true},
      {"another project's active ticket does not",
       [](auto& c) {
         c.ticket.lifecycle = RivuTicketLifecycle::active;
         // The repository stays repo-1, so this row also shows that the rule goes by project and
         // not by repository.
         c.project.id = "project-2";
       },
       true},
      {"a review ticket does not",
       [](auto& c) { c.ticket.lifecycle = RivuTicketLifecycle::review; }, true},
  };
  for (const Case& c : cases) {
    const FoundationRunContext queued = contextOf("run-1");
    FoundationRunContext other = contextOf("run-2");
    c.other(other);
    EXPECT_EQ(FoundationRunSelection::canClaimForProject(queued, {queued, other}), c.claimable)
        << c.name;
    // The rule holds back only queued tickets.
    EXPECT_TRUE(FoundationRunSelection::canClaimForProject(other, {queued, other})) << c.name;
    // The choice of the next run keeps the same rule.
    const auto chosen = FoundationRunSelection::next(capableHost(), {queued, other}, kIdentity,
                                                     kNow, {}, RivuWorkspaceSettings{});
    // Asks for run-1 by id, because a result alone would prove nothing: in the blocking row run-2
    // belongs to an active ticket and can be chosen itself. Where run-2 is in another project and
    // equally eligible, run-1 still comes first, as priority and time are equal and its id is
    // lower.
    EXPECT_EQ(chosen && chosen->run.id == "run-1", c.claimable) << c.name;
  }
}

// The first row proves that the unchanged base is eligible. Later rows that expect a refusal alter
// one condition, and rows that expect success mark where a condition stops applying.
TEST(FoundationRunSelectionTest, EachEligibilityTestCanRefuseARun) {
  // Sets up a combination that passes in spite of a pending control request: an integration
  // authorization with this host as its integrator and no merge record. The rows after the first
  // use of it break one part at a time.
  const auto ownIntegration = [](FoundationRunContext& c) {
    c.run.controlRequest = RivuRunControlAction::pause;
    c.run.localIntegrationAuthorizationId = "auth-1";
    c.run.localIntegrationHostId = "host-1";
  };
  struct Case {
    const char* name;
    // The set holds the ids of recovery runs. It starts empty, and a row that wants its run
    // treated as one inserts the id itself.
    std::function<void(FoundationRunContext&, RivuHostCapabilities&, std::set<std::string>&)>
        change;
    bool eligible;
  };
  const Case cases[] = {
      {"a plain queued run", [](auto&, auto&, auto&) {}, true},
      {"a failed run", [](auto& c, auto&, auto&) { c.run.phase = RivuRunPhase::failed; }, false},
      {"an archived ticket",
       [](auto& c, auto&, auto&) { c.ticket.archivedAtIso8601 = "2026-12-01T00:00:00Z"; }, false},
      {"a control request",
       [](auto& c, auto&, auto&) { c.run.controlRequest = RivuRunControlAction::pause; }, false},
      {"this host's unrecorded local integration under a control request",
       [&](auto& c, auto&, auto&) { ownIntegration(c); }, true},
      {"another host's local integration under a control request",
       [&](auto& c, auto&, auto&) {
         // Has to follow ownIntegration, which would otherwise set the host back to host-1.
         ownIntegration(c);
         c.run.localIntegrationHostId = "host-9";
       },
       false},
      {"a recorded local integration under a control request",
       [&](auto& c, auto&, auto&) {
         ownIntegration(c);
         // With the merge recorded there is no integration left to finish, so the exception ends
         // and the pending pause refuses the run again.
         c.run.mergeRecordId = "merge-1";
       },
       false},
      {"a paused phase", [](auto& c, auto&, auto&) { c.run.phase = RivuRunPhase::paused; }, false},
      {"a working phase", [](auto& c, auto&, auto&) { c.run.phase = RivuRunPhase::working; }, true},
      {"a session lease of an earlier launch of this host",
       [](auto& c, auto&, auto&) {
         // Same host but another session: the launch that took the lease is over, so its lease no
         // longer holds the run.
         c.run.sessionBoundLease = true;
         c.run.leaseHostId = "host-1";
         c.run.leaseSessionId = "session-1";
       },
       true},
      {"a session lease of this launch",
       [](auto& c, auto&, auto&) {
         c.run.sessionBoundLease = true;
         c.run.leaseHostId = "host-1";
         // Equal to the session in kIdentity, so the run counts as held by the launch that is
         // asking and is not handed out twice.
         c.run.leaseSessionId = "session-2";
       },
       false},
      {"a session lease of this launch, as a recovery run",
       [](auto& c, auto&, auto& recovery) {
         c.run.sessionBoundLease = true;
         c.run.leaseHostId = "host-1";
         c.run.leaseSessionId = "session-2";
         // Recovery lifts the block that comes from this launch's own lease. It does not lift
         // another host's, as the next row shows with the same insertion.
         recovery.insert(c.run.id);
       },
       true},
      {"another host's session lease, even as a recovery run",
       [](auto& c, auto&, auto& recovery) {
         c.run.sessionBoundLease = true;
         c.run.leaseHostId = "host-9";
         c.run.leaseSessionId = "session-9";
         recovery.insert(c.run.id);
       },
       false},
      {"a session lease without its session",
       [](auto& c, auto&, auto&) {
         // The flag and a foreign host are set but no session id. A session lease counts only with
         // its session, so even host-9 does not hold the run here.
         c.run.sessionBoundLease = true;
         c.run.leaseHostId = "host-9";
       },
       true},
      {"a lease that expired a second ago",
       [](auto& c, auto&, auto&) { c.run.leaseExpiresAtIso8601 = "2026-12-17T11:59:59Z"; }, true},
      {"a lease that expires later",
       [](auto& c, auto&, auto&) { c.run.leaseExpiresAtIso8601 = "2026-12-17T12:00:01Z"; }, false},
      {"a run requested for another host",
       [](auto& c, auto&, auto&) { c.run.requestedHostId = "host-9"; }, false},
      {"a blank requested host", [](auto& c, auto&, auto&) { c.run.requestedHostId = "  "; }, true},
      {"a host that cannot execute runs",
       [](auto&, auto& caps, auto&) { caps.canExecuteRuns = false; }, false},
      {"a repository the host does not hold",
       [](auto& c, auto&, auto&) { c.project.repositoryId = "repo-2"; }, false},
      {"a required capability the host lacks",
       [](auto& c, auto&, auto&) { c.run.requiredHostCapabilities = {{"previews-v2"}}; }, false},
      {"a required capability the host has",
       [](auto& c, auto&, auto&) { c.run.requiredHostCapabilities = {{"git-worktrees-v1"}}; },
       true},
      {"no provider with capacity",
       [](auto&, auto& caps, auto&) { caps.healthyAgentBackends.clear(); }, false},
      {"a ticket in review",
       [](auto& c, auto&, auto&) { c.ticket.lifecycle = RivuTicketLifecycle::review; }, false},
      {"an active ticket",
       [](auto& c, auto&, auto&) { c.ticket.lifecycle = RivuTicketLifecycle::active; }, true},
  };
  for (const Case& c : cases) {
    FoundationRunContext context = contextOf("run-1");
    RivuHostCapabilities capabilities = capableHost();
    std::set<std::string> recovery;
    // The row's change must run before the call below, as isEligible is given the context, the
    // host and the recovery set in their changed state.
    c.change(context, capabilities, recovery);
    EXPECT_EQ(FoundationRunSelection::isEligible(capabilities, context, kIdentity, kNow, recovery,
                                                 RivuWorkspaceSettings{}),
              c.eligible)
        << c.name;
  }
}

// By order the runs stand as run-a with priority 100, then run-b and run-c from 10:00, then run-d
// from 11:00. run-a is eligible but queued behind run-b's active ticket in project-1, and run-b is
// paused. That makes run-c the first to pass both the eligibility test and the project rule.
TEST(FoundationRunSelectionTest, NextTakesTheFirstEligibleRunTheProjectRuleAdmits) {
  FoundationRunContext blocked = contextOf("run-a");
  blocked.run.priority = 100;
  FoundationRunContext active = contextOf("run-b");
  active.ticket.lifecycle = RivuTicketLifecycle::active;
  active.run.phase = RivuRunPhase::paused;  // not eligible itself, still holds its project
  FoundationRunContext elsewhere = contextOf("run-c", "project-2");
  FoundationRunContext later = contextOf("run-d", "project-2");
  later.run.createdAtIso8601 = "2026-12-17T11:00:00Z";
  // run-d is passed ahead of run-c, so the expected answer cannot come from the order of the
  // input.
  const auto chosen =
      FoundationRunSelection::next(capableHost(), {blocked, active, later, elsewhere}, kIdentity,
                                   kNow, {}, RivuWorkspaceSettings{});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->run.id, "run-c");
  // Without project-2 nothing is left: run-a is still blocked and run-b still paused, so next
  // gives an empty result and does not fall back on a blocked run.
  EXPECT_FALSE(FoundationRunSelection::next(capableHost(), {blocked, active}, kIdentity, kNow, {},
                                            RivuWorkspaceSettings{}));
}

// The first row shows that codex passes unchanged. The refusing rows then take away one condition,
// so a row that fails points at the condition that is no longer looked at.
TEST(FoundationRunSelectionTest, CapacityNeedsEveryConditionAndMoreThanTheReserve) {
  struct Case {
    const char* name;
    std::function<void(RivuHostCapabilities&, RivuWorkspaceSettings&)> change;
    bool capacity;
  };
  const Case cases[] = {
      {"a healthy provider with windows", [](auto&, auto&) {}, true},
      {"switched off in the settings", [](auto&, auto& s) { s.codexBackendEnabled = false; },
       false},
      {"left out of the enabled list",
       [](auto& c, auto&) { c.enabledAgentBackends = std::vector<std::string>{"claude"}; }, false},
      {"not linked", [](auto& c, auto&) { c.linkedAgentBackends = {"claude"}; }, false},
      {"marked exhausted",
       [](auto& c, auto&) { c.agentBackendUsageByBackend["codex"]["exhausted"] = true; }, false},
      {"without usage windows, even with everything left",
       [](auto& c, auto&) {
         // The percentage is raised to 100 on purpose: a high remainder is no proof of capacity
         // when the provider reports no windows to measure it by.
         c.agentBackendUsageByBackend["codex"]["windows"] = Value::array();
         c.remainingUsagePercentByBackend["codex"] = 100;
       },
       false},
      {"without a usage map", [](auto& c, auto&) { c.agentBackendUsageByBackend.erase("codex"); },
       false},
      {"a limited window",
       [](auto& c, auto&) { c.agentBackendUsageByBackend["codex"] = usageOf(true); }, false},
      {"no remaining percent",
       [](auto& c, auto&) { c.remainingUsagePercentByBackend.erase("codex"); }, false},
      {"20 percent left over a reserve of 20",
       [](auto& c, auto& s) {
         // The comparison is strict. 20 left over a reserve of 20 leaves nothing to spend, while
         // 20.5 in the next row passes, so the percentage must not be rounded to a whole number on
         // the way.
         c.remainingUsagePercentByBackend["codex"] = 20;
         s.agentBackendReservePercent = 20;
       },
       false},
      {"20.5 percent left over a reserve of 20",
       [](auto& c, auto& s) {
         c.remainingUsagePercentByBackend["codex"] = 20.5;
         s.agentBackendReservePercent = 20;
       },
       true},
  };
  for (const Case& c : cases) {
    RivuHostCapabilities capabilities = capableHost();
    RivuWorkspaceSettings settings;
    c.change(capabilities, settings);
    EXPECT_EQ(FoundationRunSelection::backendHasCapacity("codex", capabilities, settings),
              c.capacity)
        << c.name;
  }
}

// The order of choice is the run's provider, the ticket's, Claude while its five-hour window is
// open, the settings' provider, and at last the one with the most usage remaining. A provider that
// is unknown, excluded or without capacity is passed over and the next step decides.
TEST(FoundationRunSelectionTest, ProviderChoiceFollowsTheAskedProvidersThenClaudesWindowThenUsage) {
  struct Case {
    const char* name;
    // Provider names are compared after trimming and lowering their case: " Claude " on the run
    // and " CLAUDE" in the settings both come out as "claude".
    std::optional<std::string> runBackend;
    std::optional<std::string> ticketBackend;
    std::function<void(RivuHostCapabilities&, RivuWorkspaceSettings&)> change;
    // Takes a provider out of the choice altogether. With codex asked for by the run and also
    // excluded, the answer is claude.
    std::optional<std::string> excluded;
    std::optional<std::string> expected;
  };
  // Takes Claude's capacity away through a limited window and leaves codex alone, so the rows show
  // where the choice falls next.
  const auto claudeOut = [](RivuHostCapabilities& c, RivuWorkspaceSettings&) {
    c.agentBackendUsageByBackend["claude"] = usageOf(true);
  };
  const Case cases[] = {
      {"the run's provider", " Claude ", "codex", [](auto&, auto&) {}, std::nullopt, "claude"},
      {"the ticket's provider when the run's has none left", "claude", "codex", claudeOut,
       std::nullopt, "codex"},
      {"an unknown provider is skipped", "gemini", std::nullopt, [](auto&, auto&) {}, std::nullopt,
       "codex"},
      {"Claude asked without capacity falls to the settings' Codex", "claude", std::nullopt,
       claudeOut, std::nullopt, "codex"},
      {"Claude's open five-hour window before the settings' Codex", std::nullopt, std::nullopt,
       [](auto& c, auto& s) {
         // Both providers have capacity and the settings name codex, so claude can win here just
         // through its open window.
         c.agentBackendUsageByBackend["claude"] = usageOf(false, "five_hour");
         s.agentBackend = "codex";
       },
       std::nullopt, "claude"},
      {"a limited five-hour window leaves the settings' choice", std::nullopt, std::nullopt,
       [](auto& c, auto&) {
         c.agentBackendUsageByBackend["claude"] =
             Value{{"windows", Value::array({Value{{"id", "five_hour"}, {"limited", true}}})}};
       },
       std::nullopt, "codex"},
      {"the settings' Claude", std::nullopt, std::nullopt,
       [](auto&, auto& s) { s.agentBackend = " CLAUDE"; }, std::nullopt, "claude"},
      {"the most remaining when the settings' choice has none", std::nullopt, std::nullopt,
       [](auto& c, auto& s) {
         s.agentBackend = "codex";
         // Adds the mark to the existing usage map and keeps its windows, so it is the mark that
         // takes the settings' choice out.
         c.agentBackendUsageByBackend["codex"]["exhausted"] = true;
       },
       std::nullopt, "claude"},
      {"an exclusion beats the run's own provider", "codex", std::nullopt, [](auto&, auto&) {},
       "codex", "claude"},
      {"nothing with capacity", std::nullopt, std::nullopt,
       [](auto& c, auto&) { c.healthyAgentBackends.clear(); }, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    FoundationRunContext context = contextOf("run-1");
    // An empty optional means that the run or ticket asks for no provider; its step is skipped and
    // does not end the choice.
    context.run.agentBackend = c.runBackend;
    context.ticket.ticket.agentBackend = c.ticketBackend;
    RivuHostCapabilities capabilities = capableHost();
    RivuWorkspaceSettings settings;
    c.change(capabilities, settings);
    EXPECT_EQ(FoundationRunSelection::backendFor(capabilities, context, settings, c.excluded),
              c.expected)
        << c.name;
  }
}

// Two things are needed together: a window with the id "five_hour" that is not limited, and
// Claude's ordinary capacity. The last row has the open window but 0 percent remaining, which
// cannot exceed a reserve.
TEST(FoundationRunSelectionTest, ClaudesFiveHourAllowanceNeedsAnOpenWindowAndCapacity) {
  struct Case {
    const char* name;
    Value usage;
    double remaining;
    bool available;
  };
  const Case cases[] = {
      {"an open five-hour window", usageOf(false, "five_hour"), 60, true},
      {"no five-hour window", usageOf(false, "weekly"), 60, false},
      {"a limited five-hour window", usageOf(true, "five_hour"), 60, false},
      {"an open window without capacity left", usageOf(false, "five_hour"), 0, false},
  };
  for (const Case& c : cases) {
    RivuHostCapabilities capabilities = capableHost();
    // Changes Claude's entries and leaves codex usable, so the refusals also show that another
    // provider's capacity does not stand in for Claude's.
    capabilities.agentBackendUsageByBackend["claude"] = c.usage;
    capabilities.remainingUsagePercentByBackend["claude"] = c.remaining;
    EXPECT_EQ(
        FoundationRunSelection::fiveHourAllowanceAvailable(capabilities, RivuWorkspaceSettings{}),
        c.available)
        << c.name;
  }
}

}  // namespace run_selection_test
}  // namespace trevix
