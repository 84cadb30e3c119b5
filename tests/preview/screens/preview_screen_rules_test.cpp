// The preview screens' plain rules: the opening phase labels, the three-tap exit series, the
// stage's drag geometry and its shared positions, and the dismiss hint's preference with a slow
// or refusing store.

#include "backend/api/preferences_store.h"
#include "preview/screens/panel_preview_presentation.h"
#include "preview/screens/preview_dismiss_hint.h"
#include "preview/screens/preview_drag_geometry.h"
#include "preview/screens/preview_opening_labels.h"
#include "preview/screens/preview_tap_sequence.h"
#include "support/error_matchers.h"
#include "support/manual_clock_fixture.h"
#include "support/run_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace trevix {
namespace preview_screen_rules_test {

using std::chrono::milliseconds;
using test::FailsWithCode;

// Several phase words share a text: "startingRuntime" shows buildingApp and "ready" shows
// connectingDevice, because the device still has to connect at that point. An unknown word and a
// missing phase both fall back to checkingConnection.
TEST(PreviewOpeningLabels, EachPhaseWordNamesItsLoadingText) {
  using L = PreviewLoadingString;
  const std::vector<std::pair<std::optional<std::string_view>, L>> cases = {
      {"waitingForHost", L::waitingForHost},     {"preparingWorkspace", L::preparingWorkspace},
      {"preparingRuntime", L::preparingRuntime}, {"startingRuntime", L::buildingApp},
      {"waitingForApp", L::waitingForApp},       {"connectingRelay", L::connectingRelay},
      {"ready", L::connectingDevice},            {"connectingDevice", L::connectingDevice},
      {"loadingPage", L::loadingPage},           {"configuringSurface", L::loadingPage},
      {"checkingConnection", L::checkingConnection}, {"somethingNew", L::checkingConnection},
      {std::nullopt, L::checkingConnection},
  };
  for (const auto& [phase, label] : cases) {
    EXPECT_EQ(PreviewOpeningLabels::label(phase), label) << phase.value_or("(none)");
  }
}

// Taps build a count that falls back to 0 on the third one, when pointerUp returns true. The cases
// mark each limit from both sides without pinning its exact value.
TEST(PreviewTapSequence, ThreeQuickNearbyTapsCompleteTheSeries) {
  const Instant t0 = Instant::fromMillisecondsSinceEpoch(1'000'000);
  struct Tap {
    std::int64_t pointer;
    double x;
    double downAtMs;
    double upAtMs;
    double upDx;
  };
  struct Case {
    const char* name;
    std::vector<Tap> taps;
    // The series has already reset when it completes, so the closing tap reads 0 here, not 3.
    std::vector<int> counts;  // after each tap
    bool closes;
  };
  // A 320 ms pause between taps (380 to 700) continues the series, while 600 ms (100 to 700)
  // restarts it at one. Holding for 320 ms or moving 30 within a press resets to 0. A tap 60 away
  // counts as a new first tap, while 10 away still continues.
  const Case cases[] = {
      {"three quick taps", {{1, 100, 0, 100, 0}, {1, 110, 300, 380, 0}, {1, 120, 700, 760, 0}},
       {1, 2, 0}, true},
      {"a slow second tap restarts at one",
       {{1, 100, 0, 100, 0}, {1, 100, 700, 750, 0}, {1, 100, 900, 950, 0}}, {1, 1, 2}, false},
      {"a long press resets", {{1, 100, 0, 100, 0}, {1, 100, 200, 520, 0}}, {1, 0}, false},
      {"a moving press resets", {{1, 100, 0, 100, 0}, {1, 100, 200, 250, 30}}, {1, 0}, false},
      {"a far tap starts again", {{1, 100, 0, 100, 0}, {1, 160, 200, 250, 0}}, {1, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewTapSequence sequence;
    bool closed = false;
    for (std::size_t i = 0; i < c.taps.size(); ++i) {
      const Tap& tap = c.taps[i];
      sequence.pointerDown(tap.pointer, {tap.x, 50},
                           t0 + milliseconds(static_cast<int>(tap.downAtMs)));
      // Each tap overwrites the result, so the check after the loop sees the last tap's answer
      // alone.
      closed = sequence.pointerUp(tap.pointer, {tap.x + tap.upDx, 50},
                                  t0 + milliseconds(static_cast<int>(tap.upAtMs)));
      EXPECT_EQ(sequence.count(), c.counts[i]) << "tap " << i;
    }
    EXPECT_EQ(closed, c.closes);
  }

  // A second finger neither starts nor spoils the series; a cancel resets it.
  PreviewTapSequence sequence;
  // Pointer 2 goes down and up inside pointer 1's press. Its release adds nothing, and pointer 1
  // still completes its own 50 ms tap, so the count is 1.
  sequence.pointerDown(1, {100, 50}, t0);
  sequence.pointerDown(2, {300, 50}, t0 + milliseconds(10));
  EXPECT_FALSE(sequence.pointerUp(2, {300, 50}, t0 + milliseconds(20)));
  EXPECT_FALSE(sequence.pointerUp(1, {100, 50}, t0 + milliseconds(50)));
  EXPECT_EQ(sequence.count(), 1);
  // The cancel drops the tap already counted as well as the open press, so the count goes from 1
  // to 0.
  sequence.pointerDown(3, {100, 50}, t0 + milliseconds(100));
  sequence.pointerCancel(3);
  EXPECT_EQ(sequence.count(), 0);
}

TEST(PreviewDragGeometry, TheDeviceTravelsWithinTheCanvasAndClampsAtItsEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PreviewSize device{400, 800};
  // The tighter side decides: 1000/400 is 2.5 and 400/800 is 0.5, so the device is drawn at half
  // size. A zero, infinite or NaN canvas width gives scale 0 instead of spreading into later
  // sizes.
  EXPECT_DOUBLE_EQ(PreviewDragGeometry::scaleFor({1000, 400}, device), 0.5);
  EXPECT_DOUBLE_EQ(PreviewDragGeometry::scaleFor({0, 400}, device), 0);
  EXPECT_DOUBLE_EQ(PreviewDragGeometry::scaleFor({inf, 400}, device), 0);
  EXPECT_DOUBLE_EQ(PreviewDragGeometry::scaleFor({nan, 400}, device), 0);
  const PreviewSize canvas{1000, 400};
  const PreviewSize scaled = PreviewDragGeometry::scaledDeviceSize(canvas, device);
  EXPECT_EQ(scaled, (PreviewSize{200, 400}));
  // Travel is the canvas minus the scaled device: 1000 - 200 leaves 800 across, and 400 - 400
  // leaves none down. The default position then puts the left edge at 400, half of that travel.
  EXPECT_EQ(PreviewDragGeometry::availableTravel(canvas, scaled), (PreviewSize{800, 0}));
  EXPECT_EQ(PreviewDragGeometry::topLeftFor(canvas, {}, scaled), (PreviewOffset{400, 0}));

  struct Case {
    PreviewOffset topLeft;
    NormalizedPreviewPosition expected;
  };
  // The fraction is the left edge over the travel: 200/800 is 0.25, -50 clamps to 0 and 1200/800
  // clamps from 1.5 to 1. With zero vertical travel there is nothing to divide by, so y keeps 0.3
  // even for a drag to 90.
  const Case cases[] = {
      {{200, 0}, {0.25, 0.3}},  // no vertical travel: the stored fraction stays
      {{-50, 90}, {0, 0.3}},    // dragged past the left edge
      {{1200, 0}, {1, 0.3}},    // past the right edge
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PreviewDragGeometry::positionForTopLeft(canvas, {0.5, 0.3}, scaled, c.topLeft),
              c.expected);
  }
  // NaN cannot be clamped, so it becomes the centre 0.5, while the finite 7 clamps to 1.
  EXPECT_EQ(PreviewDragGeometry::normalize(NormalizedPreviewPosition{nan, 7}),
            (NormalizedPreviewPosition{0.5, 1}));

  PreviewPositionRegistry registry;
  EXPECT_EQ(registry.read("resource-preview:design:x"), NormalizedPreviewPosition{});
  // An unwritten key reads as the default position. A stored position comes back normalised, so
  // the -1 written here reads as 0.
  registry.write("resource-preview:design:x", {-1, 0.2});
  EXPECT_EQ(registry.read("resource-preview:design:x"), (NormalizedPreviewPosition{0, 0.2}));
}

// A preferences store whose load and writes the test holds or answers.
class HeldPreferences final : public PreferencesStore {
 public:
  QCoro::Task<void> load() override {
    // With loadNever set, the coroutine stays suspended on a gate that no test here completes, so
    // loaded remains false.
    if (loadNever) co_await loadGate.future();
    loaded = true;
  }
  bool isLoaded() const override { return loaded; }
  std::optional<std::string> getString(std::string_view) const override { return std::nullopt; }
  std::optional<bool> getBool(std::string_view key) const override {
    const auto found = bools.find(std::string(key));
    return found == bools.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::vector<std::string>> getStringList(std::string_view) const override {
    return std::nullopt;
  }
  bool containsKey(std::string_view key) const override { return getBool(key).has_value(); }
  std::vector<std::string> keys(std::string_view) const override { return {}; }
  QCoro::Task<bool> setString(std::string, std::string) override { co_return false; }
  QCoro::Task<bool> setBool(std::string key, bool value) override {
    // A refusal is reported as false, not thrown, and leaves the stored value as it was.
    if (!saves) co_return false;
    bools[key] = value;
    co_return true;
  }
  QCoro::Task<bool> setStringList(std::string, std::vector<std::string>) override {
    co_return false;
  }
  QCoro::Task<bool> remove(std::string) override { co_return false; }

  Completer<void> loadGate;
  bool loadNever = false;
  bool loaded = false;
  bool saves = true;
  std::map<std::string, bool> bools;
};

class PreviewDismissHintTest : public test::ManualClockTest {};

// Reading fails open and writing fails loudly: a store that cannot answer leaves the hint showing,
// but a preference that was not saved must reach the caller as an error.
TEST_F(PreviewDismissHintTest, ASlowOrRefusingStoreNeverSuppressesTheHint) {
  const auto preferences = std::make_shared<HeldPreferences>();
  const PreviewDismissHint hint(preferences, clock);
  EXPECT_FALSE(test::runTask(hint.isSuppressed()));
  test::runTask(hint.suppress());
  EXPECT_TRUE(test::runTask(hint.isSuppressed()));

  preferences->saves = false;
  // The store's false answer has to become an error here, or the caller would believe the choice
  // was kept.
  EXPECT_THAT(hint.suppress(),
              FailsWithCode("state_error", "The Preview reminder preference was not saved."));

  const auto slow = std::make_shared<HeldPreferences>();
  slow->loadNever = true;
  // The stored value is true, so the false expected below can only come from the load timing out,
  // not from an empty store.
  slow->bools[std::string(PreviewDismissHint::kSuppressedKey)] = true;
  const PreviewDismissHint slowHint(slow, clock);
  // A QCoro task runs up to its first suspension when called, so the wait is already under way
  // before the clock advances. Advancing first would leave nothing to expire.
  QCoro::Task<bool> reading = slowHint.isSuppressed();
  advance(PreviewDismissHint::kStoreTimeout);
  EXPECT_FALSE(test::runTask(std::move(reading)));
  QCoro::Task<void> writing = slowHint.suppress();
  advance(PreviewDismissHint::kStoreTimeout);
  EXPECT_THAT(std::move(writing), FailsWithCode("timed_out"));
}

}  // namespace preview_screen_rules_test
}  // namespace trevix
