/*
 * Checks the decoding of host identities, capabilities and model options, and the rules that
 * decide whether a host is online or can serve work. Capabilities and model options also go
 * through the round trip suite, with a full sample and with maps encoded from sparse input. The
 * time checks work from a fixed noon instant instead of the clock, so the 120-second edge can be
 * hit exactly. Across the tests, a wrongly typed container tends to throw, while a bad entry
 * inside a backend map is skipped; the exceptions are tested one by one.
 */
#include "models/rivu_host_identity.h"
#include "base/field_reader.h"

#include "models/rivu_host_capabilities.h"
#include "models/rivu_host_presence.h"
#include "models/rivu_model_option.h"
#include "round_trip.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

using std::chrono::seconds;

// Percentages are written as 40.0 and 12.5 because encoding produces floating-point numbers; a
// plain 40 would not come back in the same form. The empty enabledAgentBackends is deliberate
// input too: a present list stays empty, while a missing one would be encoded from the healthy
// backends.
Value capabilitiesSample() {
  return parseJson(R"({"hostId":"h1","accountId":"a1","capabilityKeys":["git-worktrees-v1"],
    "linkedAgentBackends":["codex","claude"],"healthyAgentBackends":["codex"],
    "enabledAgentBackends":[],"materializedRepositoryIds":["r1"],"previewAdapterKeys":["web"],
    "remainingUsagePercentByBackend":{"codex":40.0,"claude":12.5},
    "usageResetsAtIso8601ByBackend":{"codex":"2026-01-01T00:00:00.000Z"},
    "agentBackendUsageByBackend":{"codex":{"exhausted":false,"windows":[{"usedPercent":3}]}},
    "availableModelsByBackend":{"codex":[{"id":"gpt","displayName":"GPT","description":"d",
      "supportedReasoningEfforts":["low","high"],"defaultReasoningEffort":"low","isDefault":true,
      "aliases":["g"],"defaultServiceTier":"fast","serviceTiers":[{"id":"fast","name":"Fast",
      "description":"quick"}]}]},
    "modelCatalogUnavailableBackends":["claude"],"canExecuteRuns":true,"canIntegrate":false,
    "canPublish":true,"canHostPreviews":false,"canDeployPreviews":true,"maxConcurrentRuns":4,
    "updatedAtIso8601":"2026-01-01T00:00:00.000Z"})");
}

}  // namespace

namespace testing {
// Here testing::roundTripCase finds trevix::testing, while ::testing::Values needs its leading
// colons to reach GoogleTest. The sparse inputs are encoded before use, since a decode and encode
// pass adds the default keys.
INSTANTIATE_TEST_SUITE_P(
    Hosts, RecordRoundTrip,
    ::testing::Values(
        testing::roundTripCase<RivuHostCapabilities>("capabilities", capabilitiesSample()),
        testing::roundTripCase<RivuHostCapabilities>(
            "default capabilities", RivuHostCapabilities::fromMap(Value::object()).toMap()),
        testing::roundTripCase<RivuModelOption>(
            "model option",
            RivuModelOption::fromMap(parseJson(R"({"id":"m","aliases":["x"]})")).toMap())),
    testing::roundTripCaseName);
}  // namespace testing

namespace {

// The parse result is dereferenced without a check, so callers must pass a valid ISO 8601 literal.
Instant identityInstantAt(const char* iso) {
  return *parseIso8601(iso);
}

TEST(RivuHostIdentityTest, IdentityFallbacks) {
  // deviceId stands in when id is absent or null. An empty id is a present value and blocks the
  // fallback.
  EXPECT_EQ(RivuHostIdentity::fromMap({{"deviceId", "d1"}}).id, "d1");
  EXPECT_EQ(RivuHostIdentity::fromMap({{"id", nullptr}, {"deviceId", "d1"}}).id, "d1");
  EXPECT_EQ(RivuHostIdentity::fromMap({{"id", ""}, {"deviceId", "d1"}}).id, "");
  EXPECT_EQ(RivuHostIdentity::fromMap({{"name", "Mac"}}).displayName, "Mac");
  // Wrong types throw in both directions: text for a number here, a number for text in the next
  // check.
  EXPECT_THROW(RivuHostIdentity::fromMap({{"identityGeneration", "1"}}), RecordDecodeError);
  EXPECT_THROW(RivuHostIdentity::fromMap({{"osVersion", 14}}), RecordDecodeError);
  // liveRunLeases may be a list or a map, and its odd contents do not disturb the decode.
  EXPECT_NO_THROW(RivuHostIdentity::fromMap(parseJson(R"({"liveRunLeases": [1, 2]})")));
  EXPECT_NO_THROW(RivuHostIdentity::fromMap(parseJson(R"({"liveRunLeases": {"a": 1}})")));
  // Capabilities that are not a map leave the pointer null, so readers of an identity have to
  // expect a null here.
  EXPECT_EQ(RivuHostIdentity::fromMap({{"capabilities", "x"}}).capabilities, nullptr);
}

TEST(RivuHostIdentityTest, OnlineWithinTheWindow) {
  const Instant now = identityInstantAt("2026-03-01T12:00:00Z");
  // Builds a host from its last check-in, with a revocation added on request, so that each case
  // differs in one input.
  const auto seenAt = [](Instant instant, bool revoked = false) {
    Value map = {{"lastSeenAtIso8601", instant.toIso8601()}};
    if (revoked) map["revokedAtIso8601"] = "2026-01-01T00:00:00Z";
    return RivuHostIdentity::fromMap(map);
  };
  // The window is open at its far end: exactly 120 seconds is offline, 119 is still online.
  EXPECT_FALSE(seenAt(now - seconds(120)).isOnlineAt(now));
  EXPECT_TRUE(seenAt(now - seconds(119)).isOnlineAt(now));
  // Revocation outweighs a check-in one second old.
  EXPECT_FALSE(seenAt(now - seconds(1), true).isOnlineAt(now));
  // A time that cannot be parsed counts as offline and does not throw.
  EXPECT_FALSE(RivuHostIdentity::fromMap({{"lastSeenAtIso8601", "recently"}}).isOnlineAt(now));
  // Compared as instants: an offset form of the same check-in counts the same.
  EXPECT_TRUE(RivuHostIdentity::fromMap({{"lastSeenAtIso8601", "2026-03-01T13:59:30+02:00"}})
                  .isOnlineAt(now));
}

// An active session takes three things together: the exact lowercase status, a session id that is
// not empty and no revocation. Each failing case breaks one of them.
TEST(RivuHostIdentityTest, ActiveSessionAndReconciliation) {
  const auto host = [](Value map) { return RivuHostIdentity::fromMap(map); };
  EXPECT_TRUE(host({{"status", "active"}, {"activeSessionId", "s"}}).hasActiveExecutionSession());
  EXPECT_FALSE(host({{"status", "Active"}, {"activeSessionId", "s"}}).hasActiveExecutionSession());
  EXPECT_FALSE(host({{"status", "active"}, {"activeSessionId", ""}}).hasActiveExecutionSession());
  // The revocation text need not be a valid time; "x" is enough. An empty one, as in the next
  // check, means not revoked.
  EXPECT_FALSE(host({{"status", "active"}, {"activeSessionId", "s"}, {"revokedAtIso8601", "x"}})
                   .hasActiveExecutionSession());
  EXPECT_FALSE(host({{"revokedAtIso8601", ""}}).isRevoked());
  // Reconciliation compares the two stored texts, so "t" matches "t" without being a time. Two
  // empty texts do not match, otherwise a host that never checked in would seem reconciled.
  EXPECT_TRUE(host({{"lastSeenAtIso8601", "t"}, {"livenessReconciledLastSeenAtIso8601", "t"}})
                  .hasReconciledCurrentCheckIn());
  EXPECT_FALSE(host({{"lastSeenAtIso8601", ""}, {"livenessReconciledLastSeenAtIso8601", ""}})
                   .hasReconciledCurrentCheckIn());
  EXPECT_FALSE(host({{"lastSeenAtIso8601", "t"}}).hasReconciledCurrentCheckIn());
}

// A missing enabled list and a null one mean different things. Missing stays an empty optional and
// is encoded as the healthy backends; null becomes an empty list and is encoded as such, so
// nothing gets enabled.
TEST(RivuHostCapabilitiesTest, EnabledBackendsAndEncodedDefaults) {
  const auto missing = RivuHostCapabilities::fromMap({{"healthyAgentBackends", {"codex"}}});
  EXPECT_FALSE(missing.enabledAgentBackends.has_value());
  EXPECT_EQ(missing.toMap()["enabledAgentBackends"], Value({"codex"}));

  const auto nullList = RivuHostCapabilities::fromMap(
      {{"healthyAgentBackends", {"codex"}}, {"enabledAgentBackends", nullptr}});
  ASSERT_TRUE(nullList.enabledAgentBackends.has_value());
  EXPECT_TRUE(nullList.enabledAgentBackends->empty());
  EXPECT_EQ(nullList.toMap()["enabledAgentBackends"], Value::array());

  const Value defaults = RivuHostCapabilities::fromMap(Value::object()).toMap();
  // The flag name is added to the message because a failure inside the loop would not show which
  // flag was wrong.
  for (const char* flag :
       {"canExecuteRuns", "canIntegrate", "canPublish", "canHostPreviews", "canDeployPreviews"}) {
    EXPECT_EQ(defaults[flag], false) << flag;
  }
  EXPECT_EQ(defaults["maxConcurrentRuns"], 1);
  // Zero runs are not kept: the encoded limit is 1, the same as the default. Fractions are cut, so
  // 3.9 gives 3.
  EXPECT_EQ(RivuHostCapabilities::fromMap({{"maxConcurrentRuns", 0}}).toMap()["maxConcurrentRuns"],
            1);
  EXPECT_EQ(RivuHostCapabilities::fromMap({{"maxConcurrentRuns", 3.9}}).maxConcurrentRuns, 3);
}

// Each map holds one usable backend and one whose value has the wrong type. Only the bad entry is
// lost, so one faulty backend does not hide the others.
TEST(RivuHostCapabilitiesTest, BackendMapsSkipBadEntries) {
  const auto capabilities = RivuHostCapabilities::fromMap(parseJson(R"({
    "remainingUsagePercentByBackend": {"codex": 40, "claude": "50"},
    "usageResetsAtIso8601ByBackend": {"codex": 1, "claude": "t"},
    "agentBackendUsageByBackend": {"codex": [], "claude": {"exhausted": true}},
    "availableModelsByBackend": {"codex": [{"id": "  "}, "x", {"model": "m1"}], "claude": "none"}
  })"));
  ASSERT_EQ(capabilities.remainingUsagePercentByBackend.size(), 1u);
  // The input was the integer 40; it must be encoded as a floating-point number even though the
  // value is whole.
  const Value encodedPercent = capabilities.toMap()["remainingUsagePercentByBackend"]["codex"];
  EXPECT_TRUE(encodedPercent.is_number_float());
  EXPECT_EQ(encodedPercent.get<double>(), 40.0);
  EXPECT_EQ(capabilities.usageResetsAtIso8601ByBackend.size(), 1u);
  EXPECT_EQ(capabilities.usageResetsAtIso8601ByBackend.at("claude"), "t");
  EXPECT_EQ(capabilities.agentBackendUsageByBackend.size(), 1u);
  ASSERT_EQ(capabilities.availableModelsByBackend.size(), 1u);
  // Of the three catalogue entries, the blank id and the text "x" are dropped. The third has no id
  // and takes it from its model key.
  const auto& codex = capabilities.availableModelsByBackend.at("codex");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_EQ(codex[0].id, "m1");

  // These errors sit one level higher than the skipped entries above: the container or the flag
  // itself has the wrong type, and that throws.
  for (const char* bad :
       {R"({"remainingUsagePercentByBackend": []})", R"({"availableModelsByBackend": "x"})",
        R"({"capabilityKeys": "x"})", R"({"canPublish": 1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RivuHostCapabilities::fromMap(parseJson(bad)), RecordDecodeError);
  }
  // A model that fails inside the catalogue fails the whole decode.
  EXPECT_THROW(RivuHostCapabilities::fromMap(
                   parseJson(R"({"availableModelsByBackend": {"codex": [{"id": 1}]}})")),
               RecordDecodeError);
}

// Backend names are matched exactly, so "Codex" is not healthy although "codex" is.
TEST(RivuHostCapabilitiesTest, HealthAndRepositories) {
  const auto capabilities = RivuHostCapabilities::fromMap(capabilitiesSample());
  EXPECT_TRUE(capabilities.backendIsHealthy("codex"));
  EXPECT_FALSE(capabilities.backendIsHealthy("claude"));
  EXPECT_FALSE(capabilities.backendIsHealthy("Codex"));
  EXPECT_TRUE(capabilities.canServeRepository("r1"));
  EXPECT_FALSE(capabilities.canServeRepository("r2"));
  // Listing a repository is not enough to serve it. This host lists r1, but its other fields have
  // their defaults, with no healthy backend and its flags false.
  EXPECT_FALSE(RivuHostCapabilities::fromMap({{"materializedRepositoryIds", {"r1"}}})
                   .canServeRepository("r1"));
}

TEST(RivuModelOptionTest, DecodingTraps) {
  // An effort may be plain text or a map with a reasoningEffort key. The null and the map without
  // that key are skipped, which leaves "low" and "high".
  const auto option = RivuModelOption::fromMap(
      parseJson(R"({"id": "  ", "supportedReasoningEfforts": ["low", {"reasoningEffort": "high"},
                    null, {"other": 1}], "serviceTiers": [{"id": ""}, 3, {"id": "flex"}]})"));
  EXPECT_EQ(option.id, "  ");  // kept at the top level, dropped inside a catalogue
  EXPECT_EQ(option.supportedReasoningEfforts, (std::vector<std::string>{"low", "high"}));
  ASSERT_EQ(option.serviceTiers.size(), 1u);
  EXPECT_EQ(option.serviceTiers[0].id, "flex");
  EXPECT_EQ(option.defaultReasoningEffort, "medium");
  // Absent aliases remain distinguishable after decoding, but that difference ends on encoding,
  // where they become an empty list.
  EXPECT_FALSE(option.aliases.has_value());
  EXPECT_EQ(option.toMap()["aliases"], Value::array());
  // A number is an error, not a skipped entry, both directly in the list and under
  // reasoningEffort.
  EXPECT_THROW(RivuModelOption::fromMap(parseJson(R"({"supportedReasoningEfforts": [1]})")),
               RecordDecodeError);
  EXPECT_THROW(RivuModelOption::fromMap(
                   parseJson(R"({"supportedReasoningEfforts": [{"reasoningEffort": 2}]})")),
               RecordDecodeError);
  EXPECT_THROW(RivuModelOption::fromMap(parseJson(R"({"serviceTiers": {}})")), RecordDecodeError);
}

// Both sides are trimmed and compared without regard to case, against the id and the aliases. The
// whole text must match, so the prefix "gpt" does not select "GPT-5".
TEST(RivuModelOptionTest, Matches) {
  const auto option =
      RivuModelOption::fromMap(parseJson(R"({"id": " GPT-5 ", "aliases": ["Fast One"]})"));
  EXPECT_TRUE(option.matches("gpt-5"));
  EXPECT_TRUE(option.matches("  fast one "));
  EXPECT_FALSE(option.matches("gpt"));
}

TEST(RivuHostPresenceTest, RealtimeAnswerWins) {
  const Instant now = identityInstantAt("2026-03-01T12:00:00Z");
  // An empty optional means that no realtime answer exists, which is different from an answer of
  // false. The designated initializers must follow the order in which the members are declared.
  const auto presence = [&](std::optional<bool> online, Instant seen) {
    return RivuHostPresence{.hostId = "h",
                            .lastSeenAtIso8601 = seen.toIso8601(),
                            .hasEligibleSession = true,
                            .capabilities = nullptr,
                            .sessionOnline = online};
  };
  // An answer of false beats a check-in at this very moment, and true beats one an hour old.
  EXPECT_FALSE(presence(false, now).isOnline(now));
  EXPECT_TRUE(presence(true, now - seconds(3600)).isOnline(now));
  // Without an answer the check-in decides, with the same 119 and 120 second edge as for the host
  // identity.
  EXPECT_TRUE(presence(std::nullopt, now - seconds(119)).isOnline(now));
  EXPECT_FALSE(presence(std::nullopt, now - seconds(120)).isOnline(now));
}

}  // namespace
}  // namespace trevix
