/*
 * Feeds a fixed set of probe findings and a usage snapshot through build() and checks the host
 * record that comes out, down to the order of its keys. That record is then the starting point for
 * the other steps: its fingerprint, which must ignore mere passing of time, and
 * withCurrentUsage(), which renews usage on a record that already exists. The small functions that
 * read the worker setting, merge repository lists and pick remote repositories are checked by
 * tables.
 */
#include "agents/host/host_capabilities.h"

#include "models/rivu_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trevix {
namespace host_capabilities_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A fixed moment in microseconds, so no expectation depends on when the test runs.
const Instant kNow = Instant::fromMicrosecondsSinceEpoch(1'800'000'000'000'000);

RivuModelOption model(const std::string& id) {
  return RivuModelOption{.id = id, .displayName = id};
}

// The given time goes in twice, as the observation time inside claude's usage record and as the
// snapshot's own time. Two snapshots made for different moments differ in nothing else, which the
// fingerprint test depends on.
host_capabilities::HostUsageSnapshot usageAt(Instant now) {
  host_capabilities::HostUsageSnapshot usage;
  usage.remainingUsagePercentByBackend = BackendMap<double>{{"claude", 42.5}};
  usage.usageResetsAtIso8601ByBackend =
      BackendMap<std::string>{{"claude", "2027-01-15T08:00:00.000Z"}};
  usage.providerUsageByBackend = BackendMap<Value>{
      {"claude", Value{{"backend", "claude"},
                       {"windows", Value::array({Value{{"id", "five_hour"}, {"limited", false}}})},
                       {"observedAtIso8601", now.toIso8601()}}}};
  usage.availableModelsByBackend =
      BackendMap<std::vector<RivuModelOption>>{{"claude", {model("opus")}}};
  usage.maxConcurrentRuns = 4;
  usage.now = now;
  return usage;
}

// Uneven on purpose: codex is linked but not healthy and comes before claude, and the repository
// ids are unsorted with "repo-b" twice. Sorting or filtering in the wrong place would show up in
// the built record.
host_capabilities::HostCapabilityFindings findings() {
  return {.hostId = "host-1",
          .accountId = "account-1",
          .statuses = {AgentBackendStatus{"codex", true, false, {}},
                       AgentBackendStatus::ready("claude")},
          .settings = RivuWorkspaceSettings::fromMap(Value::object()),
          .materializedRepositoryIds = {"repo-b", "repo-a", "repo-b"}};
}

// Text that is not a whole number gives the default of 10, as a missing variable does, so "7.5" is
// not cut to 7. Whole numbers are held between 1 and 16: "-3" gives 1 and "40" gives 16. The
// twenty-digit value is too large for 64 bits yet still counts as a big number, so it gives 16 and
// not 10.
TEST(HostCapabilitiesTest, SourceWorkersAreReadAsAnIntegerAndClamped) {
  const struct {
    std::optional<std::string> variable;
    int workers;
  } cases[] = {
      {std::nullopt, 10}, {"0", 1},  {"40", 16}, {"abc", 10}, {"7", 7},
      {" 12 ", 12},       {"-3", 1}, {"", 10},   {"7.5", 10}, {"99999999999999999999", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_capabilities::sourceWorkerCapacity(c.variable), c.workers)
        << c.variable.value_or("(missing)");
  }
}

TEST(HostCapabilitiesTest, ABuiltRecordListsBackendsByTheirProbeAndEveryKeyInOrder) {
  const RivuHostCapabilities built = host_capabilities::build(findings(), usageAt(kNow));

  // Backends keep the order they were probed in, whereas the repository ids below are sorted and
  // lose their duplicate.
  EXPECT_THAT(built.linkedAgentBackends, ElementsAre("codex", "claude"));
  EXPECT_THAT(built.healthyAgentBackends, ElementsAre("claude"));
  EXPECT_THAT(built.materializedRepositoryIds, ElementsAre("repo-a", "repo-b"));
  const Value map = built.toMap();
  std::vector<std::string> keys;
  // Collected by walking the map, so the comparison below covers the order of the keys as well as
  // their presence.
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  EXPECT_THAT(
      keys, ElementsAre("hostId", "accountId", "capabilityKeys", "linkedAgentBackends",
                        "healthyAgentBackends", "enabledAgentBackends", "materializedRepositoryIds",
                        "previewAdapterKeys", "remainingUsagePercentByBackend",
                        "usageResetsAtIso8601ByBackend", "agentBackendUsageByBackend",
                        "availableModelsByBackend", "modelCatalogUnavailableBackends",
                        "canExecuteRuns", "canIntegrate", "canPublish", "canHostPreviews",
                        "canDeployPreviews", "maxConcurrentRuns", "updatedAtIso8601"));
  EXPECT_EQ(map["capabilityKeys"].size(), 13u);
  EXPECT_EQ(map["capabilityKeys"].front(), "fenced-run-leases-v1");
  EXPECT_EQ(map["previewAdapterKeys"], Value::array({"flutter", "flutterWeb", "web"}));
  // The settings are empty and switch nothing off; codex is missing because it is not healthy.
  EXPECT_EQ(map["enabledAgentBackends"], Value::array({"claude"}));
  EXPECT_EQ(map["canExecuteRuns"], true);
  EXPECT_EQ(map["canIntegrate"], true);
  EXPECT_EQ(map["canPublish"], true);
  EXPECT_EQ(map["canHostPreviews"], true);
  EXPECT_EQ(map["canDeployPreviews"], false);
  EXPECT_EQ(map["maxConcurrentRuns"], 4);
  EXPECT_EQ(map["updatedAtIso8601"], kNow.toIso8601());
}

// The signed-out case tells the flags apart: with a repository but no healthy backend the host
// cannot execute runs and can still integrate. The codex case shows that a setting takes a healthy
// backend off the enabled list.
TEST(HostCapabilitiesTest, FlagsFollowTheHealthyBackendsAndRepositories) {
  const struct {
    const char* name;
    std::vector<AgentBackendStatus> statuses;
    std::vector<std::string> repositories;
    Value settings;
    bool canExecuteRuns;
    bool canIntegrate;
    std::vector<std::string> enabled;
  } cases[] = {
      {"nothing healthy",
       {AgentBackendStatus::unavailable("codex")},
       {},
       Value::object(),
       false,
       false,
       {}},
      {"both healthy, codex switched off",
       {AgentBackendStatus::ready("codex"), AgentBackendStatus::ready("claude")},
       {"r"},
       Value{{"codexBackendEnabled", false}},
       true,
       true,
       {"claude"}},
      {"signed out only",
       {AgentBackendStatus{"claude", true, false, {}}},
       {"r"},
       Value::object(),
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    // Starts from the common findings and replaces the three inputs a case names, leaving the ids
    // as they were.
    auto input = findings();
    input.statuses = c.statuses;
    input.materializedRepositoryIds = c.repositories;
    input.settings = RivuWorkspaceSettings::fromMap(c.settings);
    const RivuHostCapabilities built = host_capabilities::build(input, usageAt(kNow));
    EXPECT_EQ(built.canExecuteRuns, c.canExecuteRuns) << c.name;
    EXPECT_EQ(built.canIntegrate, c.canIntegrate) << c.name;
    // Publishing has no column of its own, because it is expected to match integrating in each
    // case.
    EXPECT_EQ(built.canPublish, c.canIntegrate) << c.name;
    EXPECT_EQ(built.enabledAgentBackends, c.enabled) << c.name;
  }
}

TEST(HostCapabilitiesTest, TimesOfUpdateAndObservationNeverChangeTheFingerprint) {
  const RivuHostCapabilities first = host_capabilities::build(findings(), usageAt(kNow));
  const RivuHostCapabilities later =
      host_capabilities::build(findings(), usageAt(kNow + std::chrono::minutes(5)));
  // Without this the equality below would prove little: the two records must really differ before
  // their matching fingerprints mean anything.
  ASSERT_NE(first.toMap(), later.toMap());
  EXPECT_EQ(host_capabilities::fingerprint(first), host_capabilities::fingerprint(later));

  const struct {
    const char* name;
    std::function<void(RivuHostCapabilities&)> change;
  } changes[] = {
      {"a new model",
       [](RivuHostCapabilities& c) { c.availableModelsByBackend["claude"].push_back(model("x")); }},
      {"a new backend", [](RivuHostCapabilities& c) { c.healthyAgentBackends.push_back("codex"); }},
      {"a usage window",
       [](RivuHostCapabilities& c) {
         // Sits in the same usage record as the ignored observation time, which shows that only
         // the time is left out of the fingerprint and not the record around it.
         c.agentBackendUsageByBackend["claude"]["windows"][0]["limited"] = true;
       }},
      {"an exhaustion mark",
       [](RivuHostCapabilities& c) { c.agentBackendUsageByBackend["claude"]["exhausted"] = true; }},
      {"the capacity", [](RivuHostCapabilities& c) { c.maxConcurrentRuns = 3; }},
  };
  for (const auto& c : changes) {
    // Each change is made to a new copy of first, so a difference comes from that change alone.
    RivuHostCapabilities changed = first;
    c.change(changed);
    EXPECT_NE(host_capabilities::fingerprint(changed), host_capabilities::fingerprint(first))
        << c.name;
  }
}

TEST(HostCapabilitiesTest, CurrentUsageKeepsWhatTheHostOffersAndRenewsTheRest) {
  RivuHostCapabilities given = host_capabilities::build(findings(), usageAt(kNow));
  // One key the build does not list and one it does. The given keys stay in front and the build's
  // missing ones follow: 2 given plus 13 built, less the one in both, makes the 14 expected below.
  given.capabilityKeys = {"legacy-v0", "git-worktrees-v1"};
  // With no enabled list given, the healthy backends are used in its place; an unset canIntegrate,
  // by contrast, stays unset.
  given.enabledAgentBackends.reset();
  given.canIntegrate = std::nullopt;

  auto usage = usageAt(kNow + 30s);
  // Only claude has a usage record in the snapshot, so this covers both ways of marking: added to
  // an existing record, and on its own for codex.
  usage.exhaustedBackends = {"codex", "claude"};
  usage.remainingUsagePercentByBackend = BackendMap<double>{{"claude", 3.0}};
  usage.maxConcurrentRuns = 16;
  const RivuHostCapabilities current = host_capabilities::withCurrentUsage(given, usage);

  // Fatal, because the lines after it index into the list.
  ASSERT_EQ(current.capabilityKeys.size(), 14u);
  EXPECT_EQ(current.capabilityKeys[0], "legacy-v0");
  EXPECT_EQ(current.capabilityKeys[1], "git-worktrees-v1");
  EXPECT_EQ(current.capabilityKeys[2], "fenced-run-leases-v1");
  EXPECT_EQ(current.enabledAgentBackends, given.healthyAgentBackends);
  EXPECT_EQ(current.canIntegrate, std::nullopt);
  EXPECT_EQ(current.materializedRepositoryIds, given.materializedRepositoryIds);
  EXPECT_EQ(current.remainingUsagePercentByBackend.at("claude"), 3.0);
  EXPECT_EQ(current.maxConcurrentRuns, 16);
  EXPECT_EQ(current.updatedAtIso8601, (kNow + 30s).toIso8601());
  // Usage records first, then backends that are only marked; the mark added to each.
  std::vector<std::string> backends;
  for (const auto& [backend, record] : current.agentBackendUsageByBackend) {
    backends.push_back(backend);
    EXPECT_EQ(record["exhausted"], true) << backend;
  }
  EXPECT_THAT(backends, ElementsAre("claude", "codex"));
  EXPECT_EQ(current.agentBackendUsageByBackend.at("codex"), (Value{{"exhausted", true}}));
  // The mark was added to claude's record without replacing what it already held.
  EXPECT_EQ(current.agentBackendUsageByBackend.at("claude")["backend"], "claude");
}

// "repo-1" is in both lists under different organizations. The entry keeps its place from the
// first list but takes the organization of the second, so org-2's pair comes out at the front and
// org-1's is gone.
TEST(HostCapabilitiesTest, ARepositoryBothAttachedAndRemoteIsListedOnce) {
  const auto pairs = host_capabilities::repositoryPairs({{"org-1", "repo-1"}, {"org-1", "repo-2"}},
                                                        {{"org-2", "repo-1"}, {"org-2", "repo-3"}});
  EXPECT_THAT(pairs, ElementsAre(host_capabilities::RepositoryPair{"org-2", "repo-1"},
                                 host_capabilities::RepositoryPair{"org-1", "repo-2"},
                                 host_capabilities::RepositoryPair{"org-2", "repo-3"}));
  // Duplicates are dropped and the comparison is by character code, so the capital "C" comes
  // before "a".
  EXPECT_THAT(host_capabilities::sortedRepositoryIds({"b", "a", "b", "C"}),
              ElementsAre("C", "a", "b"));
}

// Each case changes one field of a repository that passes, so a refusal can be put down to that
// field. A null and a text of spaces both count as missing.
TEST(HostCapabilitiesTest, OnlyLiveGitHubRepositoriesWithTheirInstallationAreRemote) {
  const Value live{{"id", "repo-1"},
                   {"organizationId", "org-1"},
                   {"remoteUrl", "https://github.com/o/r.git"},
                   {"sourceControlProvider", "github"},
                   {"providerRepositoryId", "11"},
                   {"providerInstallationId", "22"}};
  const struct {
    const char* name;
    Value changes;
    bool accessible;
  } cases[] = {
      {"live", Value::object(), true},
      {"archived", Value{{"archivedAtIso8601", "2026-01-01T00:00:00.000Z"}}, false},
      {"local", Value{{"sourceControlProvider", "local"}}, false},
      {"blank remote", Value{{"remoteUrl", "  "}}, false},
      {"no repository id", Value{{"providerRepositoryId", nullptr}}, false},
      {"blank installation", Value{{"providerInstallationId", " "}}, false},
  };
  for (const auto& c : cases) {
    // Works on a copy, so one case's change does not carry over into the next; the empty change of
    // the first case leaves the passing record as it is.
    Value map = live;
    for (const auto& [key, value] : c.changes.items()) map[key] = value;
    EXPECT_EQ(host_capabilities::isAccessibleRemoteRepository(RivuRepository::fromMap(map)),
              c.accessible)
        << c.name;
  }
}

}  // namespace host_capabilities_test
}  // namespace trevix
