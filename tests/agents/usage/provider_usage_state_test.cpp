/*
 * Covers the per-backend record of provider usage: when a backend was last read, what the reading
 * said, whether the provider ran out, and which models it offers. Readings and events go in with
 * explicit times, and the tests ask what is stored, what would be published and when the next read
 * is due. Since the state takes the current time as an argument, the tests need no clock and can
 * hit limits such as 5 and 600 seconds exactly. The order of calls matters for an exhaustion mark,
 * which only a later observation can lift.
 */
#include "agents/usage/provider_usage_state.h"

#include "base/value.h"
#include "support/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace trevix {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test::ThrowsCode;

// The origin for the times in these tests, which are mostly written as offsets from it so that
// intervals can be read off directly.
const Instant kStateStart = Instant::fromMicrosecondsSinceEpoch(1'772'366'400'000'000);

// A usage map observed at `observedAt`, one window per percentage.
Value usageWith(Instant observedAt, const std::vector<Value>& windows) {
  Value usage = Value::object();
  // Stays claude even when a test stores the map under codex; the lookups show that the state
  // files it by the backend named in the reading.
  usage["backend"] = "claude";
  usage["accountKey"] = Value();
  usage["windows"] = windows;
  usage["observedAtIso8601"] = observedAt.toIso8601();
  return usage;
}

// The percentage and the limited flag are set independently, so a test can build a window that
// still shows 20 left and is limited all the same.
Value windowWith(Value remaining, bool limited = false, Value resetsAt = Value()) {
  return Value{{"id", "five_hour"},
               {"remainingPercent", std::move(remaining)},
               {"limited", limited},
               {"resetsAtIso8601", std::move(resetsAt)}};
}

// The remaining percentage is handed over separately and is not worked out from the windows, so a
// test that checks it must choose a matching value.
ProviderCapacityReading readingOf(const std::string& backend, Value usage, double remaining = 50) {
  return {backend, remaining, std::nullopt, std::move(usage)};
}

TEST(ProviderUsageStateTest, TheLatestCheckIsTheLaterOfReadAndObservation) {
  ProviderUsageState state;
  EXPECT_EQ(state.latestProviderUsageCheck("codex"), std::nullopt);
  state.markUsageRead("codex", kStateStart + seconds(10));
  EXPECT_EQ(state.latestProviderUsageCheck("codex"), kStateStart + seconds(10));
  // Observed (by the provider) before the read began.
  state.storeCapacityReading(readingOf("codex", usageWith(kStateStart, {windowWith(50)})),
                             kStateStart + seconds(20));
  // The provider's own time is kept, not the time of storing 20 seconds later.
  EXPECT_EQ(state.usageObservedAt("codex"), kStateStart);
  // The read at 10 s is later than the observation at 0 s, so it stands; storing at 20 s does not
  // count as a check.
  EXPECT_EQ(state.latestProviderUsageCheck("codex"), kStateStart + seconds(10));
  state.storeCapacityReading(
      readingOf("codex", usageWith(kStateStart + seconds(30), {windowWith(50)})),
      kStateStart + seconds(40));
  // Now the observation at 30 s is later than the read at 10 s. The storing time of 40 s again
  // plays no part.
  EXPECT_EQ(state.latestProviderUsageCheck("codex"), kStateStart + seconds(30));
}

TEST(ProviderUsageStateTest, AReadingWithoutAnObservationTimeIsObservedWhenStored) {
  ProviderUsageState state;
  Value usage = usageWith(kStateStart, {windowWith(50)});
  // Unreadable text is treated as a missing time, so the time of storing takes its place.
  usage["observedAtIso8601"] = "not a time";
  state.storeCapacityReading(readingOf("codex", usage), kStateStart + seconds(3));
  EXPECT_EQ(state.usageObservedAt("codex"), kStateStart + seconds(3));
  EXPECT_EQ(state.remainingUsagePercentByBackend().at("codex"), 50);
  // The reading named no reset, so the backend has no entry at all rather than an empty one.
  EXPECT_FALSE(state.usageResetsAtIso8601ByBackend().count("codex"));
}

TEST(ProviderUsageStateTest, ABackendIsReadWhenItsCheckIsOldForcedOrAWindowReset) {
  const Instant checked = kStateStart;
  const Instant reset = checked + minutes(3);
  struct Case {
    const char* what;
    Duration after;
    bool forced;
    bool due;
  };
  // A forced read is held back until 5 s after the last check, and exactly 5 s is enough. The
  // window resets at 3 minutes, which makes the backend due from that moment on without being
  // forced.
  const Case cases[] = {
      {"just checked", seconds(1), false, false},
      {"forced within 5 s", seconds(4), true, false},
      {"forced after 5 s", seconds(5), true, true},
      {"not forced after 5 s", seconds(5), false, false},
      {"a window reset since", minutes(3), false, true},
      {"599 s", seconds(599), false, true},  // the reset at 3 minutes has passed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderUsageState state;
    // The read and the observation share one time, so the offsets in the table count from a single
    // check.
    state.markUsageRead("claude", checked);
    state.storeCapacityReading(
        readingOf("claude", usageWith(checked, {windowWith(50, false, reset.toIso8601())})),
        checked);
    const std::set<std::string> forced =
        c.forced ? std::set<std::string>{"claude"} : std::set<std::string>{};
    EXPECT_EQ(state.isUsageReadDue("claude", forced, checked + c.after), c.due);
  }

  // Without a stored window only age decides: a backend that was not read is due at once, and a
  // read one is due again at exactly 600 s.
  ProviderUsageState plain;
  EXPECT_TRUE(plain.isUsageReadDue("codex", {}, checked));
  plain.markUsageRead("codex", checked);
  EXPECT_FALSE(plain.isUsageReadDue("codex", {}, checked + seconds(599)));
  EXPECT_TRUE(plain.isUsageReadDue("codex", {}, checked + seconds(600)));
}

TEST(ProviderUsageStateTest, TheNextReadComesTwoSecondsAfterAResetOrTenMinutesAfterTheCheck) {
  ProviderUsageState state;
  // With no check on record, the ten minutes count from the time passed in.
  EXPECT_EQ(state.usageRefreshDueAt("codex", kStateStart), kStateStart + minutes(10));
  state.markUsageRead("codex", kStateStart);
  // Only the first window should matter: its reset lies ahead and is the nearest. The others reset
  // at 30 minutes, reset before the check, or carry unreadable text. It also has the most left, so
  // the choice goes by time and not by tightness.
  const Value windows = Value::array(
      {windowWith(40, false, (kStateStart + minutes(3)).toIso8601()),
       windowWith(10, false, (kStateStart + minutes(30)).toIso8601()),
       windowWith(10, false, (kStateStart - minutes(1)).toIso8601()), windowWith(10, false, "x")});
  state.storeCapacityReading(readingOf("codex", usageWith(kStateStart, windows)), kStateStart);
  // 3 min 2 s comes before the 10 minutes after the check, so the reset decides.
  EXPECT_EQ(state.usageRefreshDueAt("codex", kStateStart + minutes(1)),
            kStateStart + minutes(3) + seconds(2));
  // Once read after the reset, that window's reset is behind the check.
  state.markUsageRead("codex", kStateStart + minutes(3) + seconds(2));
  // The last check is now at 3 min 2 s, and ten minutes later is 13 min 2 s. That is earlier than
  // the remaining reset at 30 minutes.
  EXPECT_EQ(state.usageRefreshDueAt("codex", kStateStart + minutes(4)),
            kStateStart + minutes(13) + seconds(2));
}

TEST(ProviderUsageStateTest, ForgettingABackendKeepsItsExhaustionMarkAndModels) {
  ProviderUsageState state;
  // Both backends are filled in the same way, so a difference afterwards can only come from the
  // claude mark and models or from the forgetting.
  for (const char* backend : {"codex", "claude"}) {
    state.markUsageRead(backend, kStateStart);
    state.storeCapacityReading(
        {backend, 30, "2026-03-01T12:00:00.000Z", usageWith(kStateStart, {windowWith(30)})},
        kStateStart);
  }
  state.recordProviderExhaustion("claude", kStateStart + seconds(1));
  state.acceptModelList("claude", {Value{{"id", "fable"}}});
  // The argument names the backends to keep, not those to drop.
  state.forgetBackendsOtherThan({"codex"});
  EXPECT_FALSE(state.providerUsageByBackend().count("claude"));
  EXPECT_FALSE(state.remainingUsagePercentByBackend().count("claude"));
  EXPECT_FALSE(state.usageResetsAtIso8601ByBackend().count("claude"));
  // The check time goes with the usage, so claude looks as if it had not been read.
  EXPECT_EQ(state.latestProviderUsageCheck("claude"), std::nullopt);
  EXPECT_TRUE(state.providerExhaustedAt().count("claude"));
  EXPECT_TRUE(state.providerModels().count("claude"));
  EXPECT_TRUE(state.providerUsageByBackend().count("codex"));
}

TEST(ProviderUsageStateTest, AnExhaustionMarkLiftsOnlyOnANewerObservationWithCapacityEverywhere) {
  const Instant mark = kStateStart;
  struct Case {
    const char* what;
    Value usage;
    bool lifted;
  };
  // Lifting needs proof of capacity in each window, and 0.5 left is enough. A missing percentage
  // or an empty list proves nothing, so the mark stays. An observation at the very time of the
  // mark does not count as newer.
  const Case cases[] = {
      {"capacity everywhere, observed later",
       usageWith(mark + seconds(1), {windowWith(20), windowWith(0.5)}), true},
      {"observed at the mark", usageWith(mark, {windowWith(20)}), false},
      {"observed before the mark", usageWith(mark - seconds(1), {windowWith(20)}), false},
      {"a limited window", usageWith(mark + seconds(1), {windowWith(20), windowWith(20, true)}),
       false},
      {"a window at 0 %", usageWith(mark + seconds(1), {windowWith(20), windowWith(0)}), false},
      {"a window without a percentage", usageWith(mark + seconds(1), {windowWith(Value())}), false},
      {"no windows", usageWith(mark + seconds(1), {}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProviderUsageState state;
    // The mark has to be set first, since the observation is what may remove it.
    state.recordProviderExhaustion("claude", mark);
    state.acceptProviderUsageObservation("claude", c.usage);
    // A lifted mark is removed from the map, so presence alone tells whether the backend is
    // exhausted.
    EXPECT_EQ(!state.providerExhaustedAt().count("claude"), c.lifted);
  }
}

TEST(ProviderUsageStateTest, PublishedUsageCarriesTheExhaustionMarks) {
  ProviderUsageState state;
  state.storeCapacityReading(readingOf("codex", usageWith(kStateStart, {windowWith(50)})),
                             kStateStart);
  // No usage was stored for claude, so its mark has no map to be added to.
  state.recordProviderExhaustion("claude", kStateStart);
  state.recordProviderExhaustion("codex", kStateStart);
  const BackendMap<Value> published = state.agentBackendUsageByBackend();
  ASSERT_EQ(published.size(), 2u);
  // The published map is not sorted by name, or claude would come first.
  EXPECT_EQ(published.begin()->first, "codex");
  EXPECT_EQ(published.at("codex")["exhausted"], true);
  EXPECT_EQ(published.at("codex")["windows"].size(), 1u);
  // A backend known only by its mark is still published, with nothing but that mark.
  EXPECT_EQ(published.at("claude"), (Value{{"exhausted", true}}));
}

TEST(ProviderUsageStateTest, UsageEventsUpdateTheTightestWindowAndTellWhetherUsageChanged) {
  ProviderUsageState state;
  // The window has no id and the event is turned down: the answer is nullopt rather than false,
  // and nothing is stored.
  const Value empty = Value::parse(R"({"windows": [{"remainingPercent": 10}]})");
  EXPECT_EQ(state.applyUsageEvent("claude", empty, kStateStart), std::nullopt);
  EXPECT_TRUE(state.providerUsageByBackend().empty());

  Value reading = Value::parse(R"({"accountKey": "claude:a", "windows": [
      {"id": "five_hour", "remainingPercent": 30, "resetsAtIso8601": "2026-03-01T13:00:00Z"},
      {"id": "weekly", "remainingPercent": 60}]})");
  reading["observedAtIso8601"] = kStateStart.toIso8601();
  EXPECT_EQ(state.applyUsageEvent("claude", reading, kStateStart), true);
  // The windows have 30 and 60 left. The tighter one supplies both the percentage and the reset
  // time.
  EXPECT_EQ(state.remainingUsagePercentByBackend().at("claude"), 30);
  EXPECT_EQ(state.usageResetsAtIso8601ByBackend().at("claude"), "2026-03-01T13:00:00.000Z");
  EXPECT_EQ(state.usageObservedAt("claude"), kStateStart);

  reading["observedAtIso8601"] = (kStateStart + minutes(1)).toIso8601();
  // Only the observation time differs, so usage counts as unchanged, yet the newer time is still
  // recorded.
  EXPECT_EQ(state.applyUsageEvent("claude", reading, kStateStart + minutes(1)), false);
  EXPECT_EQ(state.usageObservedAt("claude"), kStateStart + minutes(1));

  // A later event without an account keeps the known one; one without percentages clears them.
  const Value bare = Value::parse(R"({"windows": [{"id": "five_hour", "limited": false}]})");
  // The windows differ from the stored ones, so this is a change. The event names neither an
  // account nor an observation time.
  EXPECT_EQ(state.applyUsageEvent("claude", bare, kStateStart + minutes(2)), true);
  EXPECT_EQ(state.providerUsageByBackend().at("claude")["accountKey"], "claude:a");
  EXPECT_FALSE(state.remainingUsagePercentByBackend().count("claude"));
  EXPECT_FALSE(state.usageResetsAtIso8601ByBackend().count("claude"));

  const Value broken = Value::parse(R"({"windows": [{"id": "a", "remainingPercent": "x"}]})");
  EXPECT_THAT([&] { state.applyUsageEvent("claude", broken, kStateStart); },
              ThrowsCode("invalid_record"));
  // The failed event must not leave a half-applied state: the windows of the event before it are
  // still there.
  EXPECT_EQ(state.providerUsageByBackend().at("claude")["windows"][0]["id"], "five_hour");
}

TEST(ProviderUsageStateTest, ModelCatalogsKeepUsableModelsAndFailuresWithoutOne) {
  ProviderUsageState state;
  EXPECT_TRUE(state.isModelReadDue("codex", kStateStart));
  // Model reads follow a 600 s limit of their own, here with no usage read on record.
  state.markModelsRead("codex", kStateStart);
  EXPECT_FALSE(state.isModelReadDue("codex", kStateStart + seconds(599)));
  EXPECT_TRUE(state.isModelReadDue("codex", kStateStart + seconds(600)));

  // A blank id and a map without an id are both dropped, which leaves one usable model.
  state.acceptModelList("codex", {Value{{"id", "  "}}, Value{{"id", "sol"}}, Value::object()});
  ASSERT_EQ(state.providerModels().at("codex").size(), 1u);
  EXPECT_EQ(state.providerModels().at("codex")[0].id, "sol");

  // An empty list later keeps the earlier catalog: the backend is failed but not unavailable.
  state.acceptModelList("codex", {});
  state.recordModelCatalogFailure("claude");
  state.recordModelCatalogFailure("claude");
  // The repeated failure of claude is listed once, and the backends appear in the order in which
  // they first failed.
  EXPECT_EQ(state.modelCatalogFailures(), (std::vector<std::string>{"codex", "claude"}));
  // Codex failed as well but still has its earlier models, so only claude has nothing to offer.
  EXPECT_EQ(state.unavailableModelCatalogBackends(), std::vector<std::string>{"claude"});
  EXPECT_EQ(state.providerModels().at("codex")[0].id, "sol");

  // A list with a usable model clears the failure of its own backend; the one for codex stays.
  state.acceptModelList("claude", {Value{{"id", "fable"}}});
  EXPECT_EQ(state.modelCatalogFailures(), std::vector<std::string>{"codex"});
  EXPECT_TRUE(state.unavailableModelCatalogBackends().empty());
}

}  // namespace
}  // namespace trevix
