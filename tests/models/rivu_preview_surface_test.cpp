/*
 * Covers three records around previews: the surface that describes what can be previewed, the
 * request for a live preview, and the running instance. The surface tests separate stored values
 * from getters that combine them, such as hot reload support, which depends on the adapter as well
 * as on the declared flag. The request tests fix which states are final and what an unreadable
 * state becomes. The instance test checks how ids are built from a time and which fields decide
 * that two records belong to the same run.
 */
#include "models/rivu_preview_surface.h"
#include "base/field_reader.h"

#include "models/rivu_live_preview_request.h"
#include "models/rivu_preview_instance.h"

#include <gtest/gtest.h>

namespace trevix {
namespace {

TEST(RivuPreviewSurfaceTest, DefaultsAndKinds) {
  const auto surface = RivuPreviewSurface::fromMap(Value::object());
  EXPECT_EQ(surface.adapterKey, "custom");
  EXPECT_FALSE(surface.resolvedSupportsHotReload());
  EXPECT_FALSE(surface.isBrowserSurface());
  EXPECT_FALSE(surface.isArchived());
  EXPECT_EQ(surface.configuration, nullptr);
  EXPECT_TRUE(surface.environmentVariableKeys.empty());

  // Shows the lenient side of decoding: 390.7 is cut to 390, the number among the variable keys is
  // skipped, and a configuration that is a list is treated as absent. An empty archive time does
  // not make the surface archived.
  const auto decoded = RivuPreviewSurface::fromMap(
      parseJson(R"({"preferredViewportWidth": 390.7, "environmentVariableKeys": ["A", 1, "B"],
                    "configuration": [1], "archivedAtIso8601": ""})"));
  EXPECT_EQ(decoded.preferredViewportWidth, 390);
  EXPECT_EQ(decoded.environmentVariableKeys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(decoded.configuration, nullptr);
  EXPECT_FALSE(decoded.isArchived());

  const auto configured = RivuPreviewSurface::fromMap(parseJson(R"({"configuration": {"a": 1}})"));
  // Stops the test here on a null pointer, since the next check dereferences it.
  ASSERT_NE(configured.configuration, nullptr);
  EXPECT_EQ(toJson(*configured.configuration), R"({"a":1})");

  // These mistyped values throw instead of falling back. The list of variable keys may contain a
  // bad element, as shown above, but must itself be a list.
  for (const char* bad : {R"({"preferredViewportWidth": "390"})", R"({"supportsHotReload": 1})",
                          R"({"automaticDeployment": "no"})", R"({"createdAtIso8601": 1})",
                          R"({"environmentVariableKeys": "A"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(RivuPreviewSurface::fromMap(parseJson(bad)), RecordDecodeError);
  }
}

// The adapters web, flutterWeb and flutter support hot reload even if the map declares false; for
// custom the declared flag decides, and no flag means false. Just web and flutterWeb count as
// browser surfaces here. "Web" with a capital is not recognized, so its declared false stands.
TEST(RivuPreviewSurfaceTest, HotReloadAndBrowserSurfaces) {
  const struct {
    const char* adapter;
    std::optional<bool> declared;
    bool hotReload;
    bool browser;
  } cases[] = {
      {"web", false, true, true},
      {"flutterWeb", std::nullopt, true, true},
      {"flutter", false, true, false},
      {"custom", true, true, false},
      {"custom", std::nullopt, false, false},
      {"Web", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    Value map = {{"adapterKey", c.adapter}};
    // Leaves the key out when nothing is declared, so that the unset cases test a missing key and
    // not a null one.
    if (c.declared) map["supportsHotReload"] = *c.declared;
    const auto surface = RivuPreviewSurface::fromMap(map);
    EXPECT_EQ(surface.resolvedSupportsHotReload(), c.hotReload);
    EXPECT_EQ(surface.isBrowserSurface(), c.browser);
  }
}

// A missing, wrongly cased or numeric state becomes failed. As failed is a final state, an
// unreadable request does not look as if it were still in progress.
TEST(RivuLivePreviewRequestTest, StateIsByNameWithFailedDefault) {
  EXPECT_EQ(RivuLivePreviewRequest::fromMap(Value::object()).state,
            RivuLivePreviewRequestState::failed);
  EXPECT_EQ(RivuLivePreviewRequest::fromMap({{"state", "Ready"}}).state,
            RivuLivePreviewRequestState::failed);
  EXPECT_EQ(RivuLivePreviewRequest::fromMap({{"state", "ready"}}).state,
            RivuLivePreviewRequestState::ready);
  EXPECT_EQ(RivuLivePreviewRequest::fromMap({{"state", 3}}).state,
            RivuLivePreviewRequestState::failed);
  // An empty expiry time is kept as empty text and not turned into nullopt, so code that reads it
  // has to handle both.
  const auto request = RivuLivePreviewRequest::fromMap(
      {{"expiresAtIso8601", ""}, {"startupPhase", "waitingForApp"}, {"keepAlive", true}});
  EXPECT_EQ(request.expiresAtIso8601, "");
  EXPECT_EQ(request.startupPhase, "waitingForApp");
  EXPECT_EQ(request.keepAlive, true);
  EXPECT_THROW(RivuLivePreviewRequest::fromMap({{"surfaceRevision", "3"}}), RecordDecodeError);
  EXPECT_THROW(RivuLivePreviewRequest::fromMap({{"publicUrl", 3}}), RecordDecodeError);

  using S = RivuLivePreviewRequestState;
  // Runs over the enum's listed values, so a state added there is checked too and is expected to
  // be not final unless it joins the list below.
  for (const S state : enumValues<S>()) {
    SCOPED_TRACE(enumDebugText(state));
    const bool final =
        state == S::ready || state == S::failed || state == S::stopped || state == S::expired;
    EXPECT_EQ(RivuLivePreviewRequest::isFinal(state), final);
  }
  EXPECT_EQ(enumFromName<RivuPreviewStartupPhase>("configuringSurface"),
            RivuPreviewStartupPhase::configuringSurface);
  EXPECT_EQ(enumDebugText(RivuPreviewRelayState::stopped), "RivuPreviewRelayState.stopped");
}

TEST(RivuPreviewInstanceTest, NewIdAndSameRun) {
  // 1_800_000_000_000_000 microseconds in base 36.
  std::int64_t us = 1'800'000'000'000'000;
  // Works out the expected base 36 text independently of newId. The remainder yields the lowest
  // digit first, so every digit is inserted at the front: 36 gives '0', then '1', and reads "10".
  // A value of 0 would leave the text empty, but the time used here is positive.
  std::string digits;
  for (std::int64_t v = us; v > 0; v /= 36)
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
  EXPECT_EQ(RivuPreviewInstance::newId("p1", "s1", Instant::fromMicrosecondsSinceEpoch(us)),
            "primary-p1-s1-" + digits);
  // 35 is the highest single digit in base 36, so the time part is just "z", without padding.
  EXPECT_EQ(RivuPreviewInstance::newId("p", "s", Instant::fromMicrosecondsSinceEpoch(35)),
            "primary-p-s-z");

  const RivuPreviewInstance a{.id = "i",
                              .organizationId = "o",
                              .projectId = "p",
                              .surfaceId = "s",
                              .hostId = "h",
                              .sourceRevision = "r",
                              .viewportWidth = 390,
                              .viewportHeight = 844,
                              .createdAtIso8601 = "t1"};
  // Differs from the first instance in the viewport, which is unset, and in the creation time.
  // Neither may affect whether two records are the same run.
  const RivuPreviewInstance sameRun{.id = "i",
                                    .organizationId = "o",
                                    .projectId = "p",
                                    .surfaceId = "s",
                                    .hostId = "h",
                                    .sourceRevision = "r",
                                    .viewportWidth = std::nullopt,
                                    .viewportHeight = std::nullopt,
                                    .createdAtIso8601 = "t2"};
  // Differs from the first instance in the source revision alone, so a false result below can have
  // no other cause.
  const RivuPreviewInstance otherRevision{.id = "i",
                                          .organizationId = "o",
                                          .projectId = "p",
                                          .surfaceId = "s",
                                          .hostId = "h",
                                          .sourceRevision = "r2",
                                          .viewportWidth = 390,
                                          .viewportHeight = 844,
                                          .createdAtIso8601 = "t1"};
  EXPECT_TRUE(a.isSameRunAs(sameRun));
  EXPECT_FALSE(a.isSameRunAs(otherRevision));
  // The source kind was not set in the initializer, so this reads the member's default.
  EXPECT_EQ(a.sourceKind, "integratedMain");
}

}  // namespace
}  // namespace trevix
