// A backend's status, best-host usage and pooled usage from what the account's hosts publish.

#include "agents/availability/host_backend_availability.h"
#include "agents/availability/host_usage_pool.h"

#include "host_capabilities_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace trevix::test {
namespace {

// Capabilities of a host serving codex with this usage report (none: no report).
Value servingCodex(std::optional<Value> report, Value more = Value::object()) {
  Value capabilities{{"healthyAgentBackends", Value::array({"codex"})}};
  // Without a report the key is left out altogether, which the tests tell apart from a report with
  // an empty window list.
  if (report) capabilities["agentBackendUsageByBackend"] = Value{{"codex", *report}};
  // Merged last, so an entry in more replaces the one above; that is how a row turns this into a
  // host that serves only claude.
  capabilities.update(more);
  return capabilities;
}

// Writes each window as id=percent, then "!" if limited and "@" with the reset if there is one,
// followed by a space. That space is why expected texts without an account count end in a blank.
std::string describeUsage(const std::optional<AgentBackendUsage>& usage) {
  // "none" means there is no usage, while a usage without windows gives an empty text.
  if (!usage) return "none";
  std::string text;
  for (const auto& w : usage->windows) {
    std::string remaining = "none";
    if (w.remainingPercent) {
      remaining = std::to_string(*w.remainingPercent);
      // Keeps one decimal without rounding, as in "60.000000" to "60.0".
      remaining = remaining.substr(0, remaining.find('.') + 2);
    }
    text += w.id + "=" + remaining + (w.limited ? "!" : "") +
            (w.resetsAtIso8601 ? "@" + *w.resetsAtIso8601 : "") + " ";
  }
  // The count is written only when set, so an expected text without it also checks that the usage
  // carries none.
  if (usage->accountCount) text += "accounts=" + std::to_string(*usage->accountCount);
  return text;
}

// Being healthy is required, and being linked or enabled does not make up for it. An enabled list,
// when there is one, must also name the backend; a host without such a list is not held back.
TEST(HostBackendAvailabilityTest, AHostServesABackendThatIsHealthyAndNotLeftOutOfItsEnabledList) {
  struct Case {
    const char* what;
    Value capabilities;
    bool ready;
  };
  const Case cases[] = {
      {"healthy, no enabled list", {{"healthyAgentBackends", Value::array({"codex"})}}, true},
      {"healthy and enabled",
       {{"healthyAgentBackends", Value::array({"codex"})},
        {"enabledAgentBackends", Value::array({"claude", "codex"})}},
       true},
      {"healthy but not enabled",
       {{"healthyAgentBackends", Value::array({"codex"})},
        {"enabledAgentBackends", Value::array({"claude"})}},
       false},
      {"only linked", {{"linkedAgentBackends", Value::array({"codex"})}}, false},
      {"enabled but not healthy",
       {{"linkedAgentBackends", Value::array({"codex"})},
        {"enabledAgentBackends", Value::array({"codex"})}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<RivuHostIdentity> hosts{hostWith("a", c.capabilities)};
    // The one ready answer fills both the installed and the signed-in field, so a host's backend
    // is never reported here as installed but signed out.
    EXPECT_EQ(HostBackendAvailability::status("codex", hosts),
              (AgentBackendStatus{"codex", c.ready, c.ready, std::nullopt}));
  }
  // The host that serves codex comes last, behind one that serves another backend and one without
  // capabilities, so the search has to pass over both. One serving host is enough.
  const std::vector<RivuHostIdentity> later{
      hostWith("a", {{"healthyAgentBackends", Value::array({"claude"})}}),
      RivuHostIdentity::fromMap(Value{{"id", "no-capabilities"}}),
      hostWith("b", servingCodex(std::nullopt))};
  EXPECT_TRUE(HostBackendAvailability::status("codex", later).isReady());
  EXPECT_FALSE(HostBackendAvailability::status("codex", {}).isReady());
}

// Among serving hosts an unlimited usage beats a limited one, then the larger headroom wins, and a
// tie keeps the earlier host. A single serving host without a usable report makes the whole answer
// none, whatever the others say.
TEST(HostBackendAvailabilityTest, TheUsageIsTheBestServingHostsAndMissingAsSoonAsOneReportsNone) {
  const Value open90 = windowsReport({{"five_hour", 90}, {"weekly", 95}});
  const Value open10 = windowsReport({{"five_hour", 10}});
  const Value limited90 = windowsReport({{"five_hour", 90}, {"weekly", 0}}, true);
  // A window without a percentage counts as a headroom of 100, so this report wins over the one
  // with 90 left.
  const Value noPercent = Value{{"windows", Value::array({Value{{"id", "weekly"}}})}};
  // The list is not empty, so it counts as a report; its entries are then skipped, which leaves a
  // usage without windows where an empty list gives none.
  const Value onlyNonMaps = Value{{"windows", Value::array({1, "two"})}};
  struct Case {
    const char* what;
    std::vector<Value> capabilities;
    std::string expected;
  };
  // Several rows swap the order of the hosts, to show that a limited usage loses both as the first
  // host and as a later one. Where a host reports nothing usable, the other host's 90 percent is
  // not used in its place.
  const Case cases[] = {
      {"one host", {servingCodex(open10)}, "five_hour=10.0 "},
      {"the larger headroom",
       {servingCodex(open10), servingCodex(open90)},
       "five_hour=90.0 weekly=95.0 "},
      {"an unlimited usage beats a limited one with more headroom elsewhere",
       {servingCodex(limited90), servingCodex(open10)},
       "five_hour=10.0 "},
      {"a limited usage never replaces an unlimited one",
       {servingCodex(open10), servingCodex(limited90)},
       "five_hour=10.0 "},
      {"a missing headroom counts as 100",
       {servingCodex(open90), servingCodex(noPercent)},
       "weekly=none "},
      {"equal headroom keeps the first",
       {servingCodex(windowsReport({{"a", 50}})), servingCodex(windowsReport({{"b", 50}}))},
       "a=50.0 "},
      {"a serving host without a report",
       {servingCodex(open90), servingCodex(std::nullopt)},
       "none"},
      {"a serving host with an empty list",
       {servingCodex(open90), servingCodex(Value{{"windows", Value::array()}})},
       "none"},
      {"a serving host whose windows are not a list",
       {servingCodex(Value{{"windows", "five_hour"}}), servingCodex(open90)},
       "none"},
      {"a list of nothing but non-maps gives a usage without windows",
       {servingCodex(onlyNonMaps)},
       ""},
      {"hosts that do not serve the backend are not asked",
       {servingCodex(std::nullopt, {{"healthyAgentBackends", Value::array({"claude"})}}),
        servingCodex(open10)},
       "five_hour=10.0 "},
      {"no serving host", {}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RivuHostIdentity> hosts;
    for (std::size_t i = 0; i < c.capabilities.size(); ++i) {
      // The hosts keep the order of the row, which decides the result when headroom is equal:
      // a=50.0 stays ahead of b=50.0.
      hosts.push_back(hostWith("h" + std::to_string(i), c.capabilities[i]));
    }
    EXPECT_EQ(describeUsage(HostBackendAvailability::usage("codex", hosts)), c.expected);
  }
}

// A report of one provider account, observed at a time.
Value accountReport(const std::string& account, std::optional<std::string> observedAt,
                    Value windows) {
  Value report{{"accountKey", account}, {"windows", std::move(windows)}};
  // Left out when not given, because a report without a time is ranked differently from one with a
  // time.
  if (observedAt) report["observedAtIso8601"] = *observedAt;
  return report;
}

// Builds one window of a report. The percentage and the reset are written only when given, so a
// missing percentage is not mistaken for 0; passing {} as the percentage gives an empty optional
// and leaves the key out.
Value window(const std::string& id, std::optional<double> remaining, bool limited = false,
             std::optional<std::string> resets = std::nullopt) {
  Value map{{"id", id}, {"limited", limited}};
  if (remaining) map["remainingPercent"] = *remaining;
  if (resets) map["resetsAtIso8601"] = *resets;
  return map;
}

// Reports are first reduced to one for each account key, where a later readable time replaces an
// earlier or missing one. The windows of the remaining accounts are then averaged, and a window
// that one account lacks, or gives without a percentage, makes the whole result none.
TEST(HostUsagePoolTest, EachAccountCountsOnceAndEveryAccountMustReportEveryWindow) {
  // Pooled with b40, the short window gives (80 + 40) / 2 = 60 and the weekly one (90 + 70) / 2 =
  // 80. The earliest resets are 14:00 from b40 and March 5 from here. Both weekly windows are
  // limited, so the pooled one is as well.
  const Value a80 = Value::array({window("five_hour", 80, false, "2026-03-01T15:00:00Z"),
                                  window("weekly", 90, true, "2026-03-05T00:00:00Z")});
  const Value b40 = Value::array({window("five_hour", 40, false, "2026-03-01T14:00:00Z"),
                                  window("weekly", 70, true, "2026-03-06T00:00:00Z")});
  struct Case {
    const char* what;
    std::vector<Value> reports;
    std::string expected;
  };
  // Keys are trimmed before they are compared, so " acct-a " and "acct-a" are one account, and a
  // report whose key is blank is left out. A limited window with 0 left and an open one with 50
  // pool to 25 and stay open, since limited needs every account.
  const Case cases[] = {
      {"two accounts average each window; the earliest reset; limited only when all are",
       {accountReport("acct-a", std::nullopt, a80), accountReport("acct-b", std::nullopt, b40)},
       "five_hour=60.0@2026-03-01T14:00:00Z weekly=80.0!@2026-03-05T00:00:00Z accounts=2"},
      {"one limited window of two is not limited",
       {accountReport("acct-a", std::nullopt, Value::array({window("weekly", 0, true)})),
        accountReport("acct-b", std::nullopt, Value::array({window("weekly", 50)}))},
       "weekly=25.0 accounts=2"},
      {"two hosts of one account: the later observation",
       {accountReport("acct-a", "2026-03-01T10:00:00Z", Value::array({window("weekly", 10)})),
        accountReport(" acct-a ", "2026-03-01T11:00:00Z", Value::array({window("weekly", 70)}))},
       "weekly=70.0 accounts=1"},
      {"an earlier observation does not replace a later one",
       {accountReport("acct-a", "2026-03-01T11:00:00Z", Value::array({window("weekly", 70)})),
        accountReport("acct-a", "2026-03-01T10:00:00Z", Value::array({window("weekly", 10)}))},
       "weekly=70.0 accounts=1"},
      {"a report with a time replaces one without",
       {accountReport("acct-a", std::nullopt, Value::array({window("weekly", 10)})),
        accountReport("acct-a", "2026-03-01T10:00:00Z", Value::array({window("weekly", 70)}))},
       "weekly=70.0 accounts=1"},
      {"a report without a readable time does not replace",
       {accountReport("acct-a", "2026-03-01T10:00:00Z", Value::array({window("weekly", 10)})),
        accountReport("acct-a", "soon", Value::array({window("weekly", 70)}))},
       "weekly=10.0 accounts=1"},
      {"only one of two accounts reports the short window",
       {accountReport("acct-a", std::nullopt, a80),
        accountReport("acct-b", std::nullopt, Value::array({window("weekly", 70)}))},
       "none"},
      {"a window without a percentage",
       {accountReport("acct-a", std::nullopt, Value::array({window("weekly", {})}))},
       "none"},
      {"reports without an account key are left out",
       {accountReport("  ", std::nullopt, Value::array({window("weekly", 10)})),
        accountReport("acct-b", std::nullopt, Value::array({window("weekly", 30)}))},
       "weekly=30.0 accounts=1"},
      {"no account", {accountReport("", std::nullopt, a80)}, "none"},
      {"windows without an id are skipped",
       {accountReport("acct-a", std::nullopt, Value::array({window("", 5), window("weekly", 30)}))},
       "weekly=30.0 accounts=1"},
      {"an account without windows",
       {accountReport("acct-a", std::nullopt, Value::array())},
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RivuHostIdentity> hosts;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      // Each report goes on a host of its own, so two reports with the same account key stand for
      // two machines signed in to one account.
      hosts.push_back(hostWith("h" + std::to_string(i), servingCodex(c.reports[i])));
    }
    // The accounts= part of the text shows how many accounts were pooled, not how many hosts
    // reported.
    EXPECT_EQ(describeUsage(HostUsagePool::combine("codex", hosts)), c.expected);
  }
}

}  // namespace
}  // namespace trevix::test
