/*
 * Checks how a cache retention policy is put together from defaults, JSON and outside sources.
 * Values are laid over a fallback key by key, so one bad value costs only itself, while a wrong
 * schema version discards the whole input. The same rules are then tried through the environment
 * variable and through a document reader driven by a manual clock, where the result also names its
 * source.
 */
#include "platform/cache/rivu_cache_retention_policy.h"

#include "base/clock.h"
#include "platform/cache/cache_test_support.h"
#include "platform/cache/fake_policy_reader.h"
#include "platform/cache/cache_retention_policy_source.h"
#include "platform/scoped_environment.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace trevix {
namespace {

using namespace std::chrono_literals;
using Policy = RivuCacheRetentionPolicy;

TEST(CacheRetentionPolicyTest, DefaultsAndTheirMapForm) {
  const Policy policy = Policy::defaults();
  // The limits are 20 GiB overall and 12, 6 and 4 GiB for the families. The family limits add up
  // to 22 GiB, so the global limit can be exceeded while each family is still within its own.
  EXPECT_EQ(policy.globalMaximumBytes(), 21'474'836'480);
  EXPECT_EQ(policy.minimumEntryAge(), 6h);
  EXPECT_EQ(policy.maintenanceInterval(), 360min);
  EXPECT_EQ(policy.family(RivuCacheFamily::repositoryLaneBuilds).maximumBytes, 12'884'901'888);
  EXPECT_EQ(policy.family(RivuCacheFamily::agentPreviewBuilds).timeToLive, 336h);
  EXPECT_EQ(policy.family(RivuCacheFamily::hostedPreviewDependencies).maximumBytes, 4'294'967'296);
  EXPECT_EQ(toJson(policy.toMap()),
            R"({"schemaVersion":1,"globalMaximumBytes":21474836480,"minimumEntryAgeHours":6,)"
            R"("maintenanceIntervalMinutes":360,"families":{"repositoryLaneBuilds":)"
            R"({"maximumBytes":12884901888,"timeToLiveHours":720},"agentPreviewBuilds":)"
            R"({"maximumBytes":6442450944,"timeToLiveHours":336},"hostedPreviewDependencies":)"
            R"({"maximumBytes":4294967296,"timeToLiveHours":168}}})");
  EXPECT_EQ(Policy::fromConfiguration(policy.toMap()), policy);
  EXPECT_EQ(toString(RivuCacheFamily::agentPreviewBuilds), "RivuCacheFamily.agentPreviewBuilds");
}

TEST(CacheRetentionPolicyTest, EachKeyIsTakenOnlyWithinItsBounds) {
  struct Case {
    const char* json;
    std::int64_t minutes;
  };
  // Both ends of the range 15 to 1440 are accepted and their neighbours 14 and 1441 give the
  // default 360. A number must be whole, not written without a point: 30.0 passes and 30.5 does
  // not. The string "30" is not converted.
  for (const Case& c :
       {Case{"14", 360}, Case{"1441", 360}, Case{"15", 15}, Case{"1440", 1440}, Case{"30.0", 30},
        Case{"30.5", 360}, Case{"\"30\"", 360}, Case{"null", 360}, Case{"true", 360}}) {
    const Value map = parseJson(std::string(R"({"maintenanceIntervalMinutes":)") + c.json + "}");
    EXPECT_EQ(Policy::fromConfiguration(map).maintenanceInterval().count(), c.minutes) << c.json;
  }
  // Each field is judged apart from its neighbours. 268435455 is one byte under 256 MiB and is
  // dropped, but the age of 8760 hours beside it is kept. In agentPreviewBuilds the size of 1 MiB
  // holds while the zero lifetime returns to 336 hours; in hostedPreviewDependencies it is the
  // other way round. An unknown family does no harm, and a family given as 7 keeps its defaults.
  const Policy bytes = Policy::fromConfiguration(
      parseJson(R"({"globalMaximumBytes":268435455,"minimumEntryAgeHours":8760,)"
                R"("families":{"agentPreviewBuilds":{"maximumBytes":1048576,"timeToLiveHours":0},)"
                R"("hostedPreviewDependencies":{"maximumBytes":1048575,"timeToLiveHours":2},)"
                R"("unknownFamily":{"maximumBytes":2000000},"repositoryLaneBuilds":7}})"));
  EXPECT_EQ(bytes.globalMaximumBytes(), 21'474'836'480);
  EXPECT_EQ(bytes.minimumEntryAge(), 8760h);
  EXPECT_EQ(bytes.family(RivuCacheFamily::agentPreviewBuilds),
            (RivuCacheFamilyPolicy{1'048'576, 336h}));
  EXPECT_EQ(bytes.family(RivuCacheFamily::hostedPreviewDependencies),
            (RivuCacheFamilyPolicy{4'294'967'296, 2h}));
  EXPECT_EQ(bytes.family(RivuCacheFamily::repositoryLaneBuilds),
            Policy::defaults().family(RivuCacheFamily::repositoryLaneBuilds));
}

TEST(CacheRetentionPolicyTest, AWrongSchemaVersionKeepsTheWholeFallback) {
  // Two hours differs from the default of 6, so a result built on the defaults instead of this
  // fallback would show.
  const Policy fallback = Policy::fromConfiguration(parseJson(R"({"minimumEntryAgeHours":2})"));
  EXPECT_EQ(Policy::fromConfiguration(parseJson(R"({"schemaVersion":2,"minimumEntryAgeHours":9})"),
                                      fallback),
            fallback);
  EXPECT_EQ(Policy::fromConfiguration(parseJson(R"({"schemaVersion":1,"minimumEntryAgeHours":9})"),
                                      fallback)
                .minimumEntryAge(),
            9h);
  // Missing keys keep the fallback's values, not the defaults.
  EXPECT_EQ(Policy::fromConfiguration(parseJson("{}"), fallback).minimumEntryAge(), 2h);
}

TEST(CacheRetentionPolicyTest, TheEnvironmentVariable) {
  test::ScopedEnvironment environment;
  struct Case {
    std::optional<std::string> value;
    std::int64_t hours;
  };
  // Unset, blank, broken and non-object values all end at the default 6 hours without an
  // exception. Blanks around a valid object do not matter, so the last case gives 3.
  for (const Case& c : {Case{std::nullopt, 6}, Case{"   ", 6}, Case{"{not json", 6},
                        Case{"[1,2]", 6}, Case{R"( {"minimumEntryAgeHours":3} )", 3}}) {
    if (c.value) {
      environment.set(Policy::kEnvironmentVariable, *c.value);
    } else {
      environment.unset(Policy::kEnvironmentVariable);
    }
    EXPECT_EQ(Policy::fromEnvironment().minimumEntryAge().count(), c.hours)
        << c.value.value_or("(unset)");
  }
}

// Resolves a policy through a fake reader. The source is a local of resolve() and lives until
// driveWithClock returns, so the task never outlasts it there. The fallback asks for 2 hours where
// the defaults say 6, which tells the two apart in the assertions.
class CachePolicySourceTest : public ::testing::Test {
 protected:
  RivuCachePolicyResolution resolve(std::shared_ptr<test::FakePolicyReader> reader) {
    RivuFirestoreCacheRetentionPolicySource source(clock, reader);
    return test::driveWithClock(clock, source.resolve(fallback), 100ms);
  }

  ManualClock clock;
  Policy fallback = Policy::fromConfiguration(parseJson(R"({"minimumEntryAgeHours":2})"));
};

TEST_F(CachePolicySourceTest, ADocumentWithDataIsTheServersPolicy) {
  auto reader = std::make_shared<test::FakePolicyReader>(
      test::FakePolicyReader::Mode::present, parseJson(R"({"maintenanceIntervalMinutes":20})"));
  const RivuCachePolicyResolution resolution = resolve(reader);
  EXPECT_EQ(resolution.source, "server");
  EXPECT_EQ(resolution.policy.maintenanceInterval(), 20min);
  EXPECT_EQ(resolution.policy.minimumEntryAge(), 2h);  // from the fallback
  EXPECT_EQ(reader->lastPath, "ostrel/v2/configuration/cacheRetention");
  EXPECT_EQ(reader->reads, 1);
}

TEST_F(CachePolicySourceTest, AWrongSchemaInTheDocumentStillCountsAsTheServers) {
  // The source label says where the answer came from, not whether its values were used: the 20
  // minutes are thrown away with the wrong schema version, yet the label stays "server".
  const RivuCachePolicyResolution resolution = resolve(std::make_shared<test::FakePolicyReader>(
      test::FakePolicyReader::Mode::present,
      parseJson(R"({"schemaVersion":2,"maintenanceIntervalMinutes":20})")));
  EXPECT_EQ(resolution.source, "server");
  EXPECT_EQ(resolution.policy, fallback);
}

TEST_F(CachePolicySourceTest, AbsenceFailureAndTimeOutFallBack) {
  for (const auto mode :
       {test::FakePolicyReader::Mode::absent, test::FakePolicyReader::Mode::failing}) {
    const RivuCachePolicyResolution resolution =
        resolve(std::make_shared<test::FakePolicyReader>(mode));
    EXPECT_EQ(resolution.source, "builtIn");
    EXPECT_EQ(resolution.policy, fallback);
  }
  // This reader gives no answer, so only the time limit can end the wait, after exactly 3 seconds
  // on the manual clock. The answer completed at the end arrives when resolve() has returned and
  // its source is destroyed.
  auto silent = std::make_shared<test::FakePolicyReader>(test::FakePolicyReader::Mode::silent);
  const Instant start = clock.now();
  const RivuCachePolicyResolution resolution = resolve(silent);
  EXPECT_EQ(resolution.source, "builtIn");
  EXPECT_EQ(resolution.policy, fallback);
  EXPECT_EQ(clock.now() - start, Duration(3s));
  // A late answer changes nothing.
  silent->silence.complete(parseJson(R"({"minimumEntryAgeHours":9})"));
}

}  // namespace
}  // namespace trevix
