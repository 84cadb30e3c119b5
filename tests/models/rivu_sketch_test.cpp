/*
 * Checks that sketches and their elements survive decoding and encoding, and fixes which bad input
 * is repaired, skipped or refused. Maps go through fromMap, where odd numbers and unknown names
 * take fallbacks while wrong containers throw; toMap then writes a form that depends on the
 * element's kind. The copyWith tests separate a field left out, which keeps its value, from one
 * given as empty, which clears it. The full sample map feeds both the round trip and the copy
 * tests.
 */
#include "models/rivu_sketch.h"
#include "base/field_reader.h"

#include "round_trip.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevix {
namespace {

// Written in the form that toMap produces, with sizes as floats and metadata last. The elements
// carry just the optional keys that belong to their kind, such as markerStrength on the marker and
// tone on the text and icon. An extra key that the encoder drops would break the round trip.
Value sketchSample() {
  return parseJson(R"({"schemaVersion":5,"creationState":"creating","creationMessageId":"m1",
    "id":"sketch-1","projectId":"p1","name":"Home","theme":"dark","canvasWidth":2200.0,
    "canvasHeight":2200.0,"elements":[
      {"id":"e1","kind":"marker","x":1.5,"y":2.0,"width":1.0,"height":1.0,
       "points":[{"x":0.0,"y":1.0},{"x":2.5,"y":3.0}],"markerStrength":"bold"},
      {"id":"e2","kind":"text","x":0.0,"y":0.0,"width":100.0,"height":20.0,"text":"Hello",
       "tone":"accent"},
      {"id":"e3","kind":"icon","x":0.0,"y":0.0,"width":24.0,"height":24.0,"tone":"primary",
       "iconSet":"material","iconName":"home","iconRivuPoint":58136,
       "iconFontFamily":"MaterialIcons","iconFontPackage":"icons"},
      {"id":"e4","kind":"surface","x":10.0,"y":10.0,"width":400.0,"height":800.0}],
    "createdAtIso8601":"2026-01-01T00:00:00.000Z","updatedAtIso8601":"2026-01-02T00:00:00.000Z",
    "archivedAtIso8601":"2026-01-03T00:00:00.000Z","metadata":{"editor":"trevix_rivu_sketchpad",
    "coordinateSpace":"absolute","elementRelationship":"independent",
    "surfaceMovement":"overlap-group","markerColor":"theme-contrast","supportsAiEditing":true}})");
}

}  // namespace

namespace testing {
// Registered inside trevix::testing so that the round-trip helpers are found without using
// declarations. The leading colons on ::testing::Values are needed here, because a plain testing::
// would find the inner namespace instead of the GoogleTest one.
INSTANTIATE_TEST_SUITE_P(
    Sketches, RecordRoundTrip,
    ::testing::Values(roundTripCase<RivuSketch>("sketch", sketchSample()),
                      roundTripCase<RivuSketch>("new sketch",
                                                RivuSketch::create("t", "s", "p").toMap())),
    roundTripCaseName);
}  // namespace testing

namespace {

RivuSketchElement element(const char* json) {
  return RivuSketchElement::fromMap(parseJson(json));
}

TEST(RivuSketchTest, CanvasIsFixed) {
  // Neither the number 1000 nor the text "abc" changes the canvas, and the wrong kinds for
  // metadata and schemaVersion do not throw. Encoding writes 2200.0 for both sides and the
  // standard metadata in place of 3.
  const auto sketch =
      RivuSketch::fromMap(parseJson(R"({"canvasWidth": 1000, "canvasHeight": "abc", "metadata": 3,
                    "schemaVersion": "x"})"));
  EXPECT_EQ(sketch.canvasWidth, 2200.0);
  const Value map = sketch.toMap();
  EXPECT_TRUE(map["canvasWidth"].is_number_float());
  EXPECT_EQ(map["canvasWidth"], 2200.0);
  EXPECT_EQ(map["canvasHeight"], 2200.0);
  // Key order is part of the output: schemaVersion comes first and metadata last, so the map type
  // must keep insertion order.
  EXPECT_EQ(map.begin().key(), "schemaVersion");
  EXPECT_EQ(map.back(), sketchSample()["metadata"]);
}

TEST(RivuSketchTest, ElementsListAndCreationState) {
  const auto sketch = RivuSketch::fromMap(
      parseJson(R"({"elements": [{"kind": "ellipse"}, 3, {"id": "a"}], "creationState": ""})"));
  // The ellipse has no id and 3 is not a map, so both are dropped. A missing kind is no reason to
  // drop an element, which is why "a" remains.
  ASSERT_EQ(sketch.elements.size(), 1u);
  EXPECT_EQ(sketch.elements[0].id, "a");
  EXPECT_FALSE(sketch.creationState.has_value());
  EXPECT_TRUE(sketch.canOpen());
  EXPECT_FALSE(sketch.isCreating());
  EXPECT_FALSE(sketch.toMap().contains("creationState"));

  // An absent state or "ready" lets a sketch open, while "creating" and "queued" keep it closed.
  const auto creating = RivuSketch::fromMap({{"creationState", "creating"}});
  EXPECT_FALSE(creating.canOpen());
  EXPECT_TRUE(creating.isCreating());
  EXPECT_FALSE(RivuSketch::fromMap({{"creationState", "queued"}}).canOpen());
  EXPECT_TRUE(RivuSketch::fromMap({{"creationState", "ready"}}).canOpen());

  // A bad entry inside the list is skipped, but a map in place of the list throws, as does a
  // number for the name. An unknown theme spelling is milder and falls back to light.
  EXPECT_THROW(RivuSketch::fromMap(parseJson(R"({"elements": {}})")), RecordDecodeError);
  EXPECT_THROW(RivuSketch::fromMap(parseJson(R"({"name": 3})")), RecordDecodeError);
  EXPECT_EQ(RivuSketch::fromMap({{"theme", "Dark"}}).theme, RivuSketchTheme::light);
}

TEST(RivuSketchTest, ElementGeometryReaders) {
  // Geometry readers parse numeric text but not booleans. The fallback is 0 for a position and 1
  // for a size, so an element without dimensions still has an area.
  EXPECT_EQ(element(R"({"x": "12.5"})").x, 12.5);
  EXPECT_EQ(element(R"({"x": true})").x, 0.0);
  EXPECT_EQ(element("{}").width, 1.0);
  EXPECT_EQ(element(R"({"width": 30})").width, 30.0);
  // Non-finite geometry takes the fallback instead of being carried into JSON and painting.
  EXPECT_EQ(element(R"({"width": "NaN"})").width, 1.0);
  EXPECT_EQ(element(R"({"height": "Infinity", "y": "-Infinity"})").height, 1.0);
  EXPECT_EQ(element(R"({"y": "-Infinity"})").y, 0.0);
  // Text with a 0x prefix is read as hexadecimal, and 0xE3AF is 58287, the same number that
  // 58287.9 yields below once its fraction is cut off. "abc" has no prefix, so it is not read as
  // hexadecimal digits and the field stays empty.
  EXPECT_EQ(element(R"({"iconRivuPoint": "0xE3AF"})").iconCodePoint, 0xE3AF);
  EXPECT_EQ(element(R"({"iconRivuPoint": "abc"})").iconCodePoint, std::nullopt);
  EXPECT_EQ(element(R"({"iconRivuPoint": 58287.9})").iconCodePoint, 58287);
  EXPECT_EQ(element(R"({"iconFontFamily": ""})").iconFontFamily, std::nullopt);
  EXPECT_THROW(element(R"({"points": {}})"), RecordDecodeError);
  EXPECT_THROW(element(R"({"text": 1})"), RecordDecodeError);
  // The bare 2 is skipped, but a point that lacks one coordinate is kept, so three entries give
  // two points.
  EXPECT_EQ(element(R"({"points": [{"x": "1"}, 2, {"y": 3}]})").points.size(), 2u);
}

TEST(RivuSketchTest, ElementEncodingDependsOnKind) {
  // The kind decides which style key is written, whatever the input held: marker and ellipse write
  // markerStrength, text writes tone, annotation writes neither. A missing style is filled in as
  // "regular" or "primary", while empty points and absent text are left out.
  const Value marker = element(R"({"id": "m", "kind": "marker"})").toMap();
  EXPECT_FALSE(marker.contains("points"));
  EXPECT_EQ(marker["markerStrength"], "regular");
  EXPECT_FALSE(marker.contains("tone"));
  const Value text = element(R"({"id": "t", "kind": "text", "markerStrength": "bold"})").toMap();
  EXPECT_EQ(text["tone"], "primary");
  EXPECT_FALSE(text.contains("markerStrength"));
  EXPECT_FALSE(text.contains("text"));
  const Value ellipse = element(R"({"id": "e", "kind": "ellipse", "tone": "accent"})").toMap();
  EXPECT_TRUE(ellipse.contains("markerStrength"));
  EXPECT_FALSE(ellipse.contains("tone"));
  EXPECT_TRUE(ellipse["x"].is_number_float());
  const Value annotation = element(R"({"kind": "annotation"})").toMap();
  EXPECT_FALSE(annotation.contains("markerStrength"));
  EXPECT_FALSE(annotation.contains("tone"));
}

TEST(RivuSketchTest, CopyWith) {
  const auto original = RivuSketch::fromMap(sketchSample());
  const auto kept = original.copyWith({.name = "Renamed"});
  EXPECT_EQ(kept.name, "Renamed");
  EXPECT_EQ(kept.archivedAtIso8601, original.archivedAtIso8601);
  EXPECT_EQ(kept.creationState, "creating");
  EXPECT_EQ(kept.elements.size(), original.elements.size());
  // The change holds an empty optional, which counts as given and clears the date. Leaving the
  // field out, as in the rename above, keeps it.
  const auto cleared = original.copyWith({.archivedAtIso8601 = std::optional<std::string>()});
  EXPECT_FALSE(cleared.archivedAtIso8601.has_value());
  const auto set = cleared.copyWith({.archivedAtIso8601 = std::optional<std::string>("t")});
  EXPECT_EQ(set.archivedAtIso8601, "t");
  EXPECT_EQ(set.theme, RivuSketchTheme::dark);

  const auto created = RivuSketch::create("2026-01-01T00:00:00.000Z", "sketch-1", "p1");
  EXPECT_EQ(created.name, "");
  EXPECT_EQ(created.theme, RivuSketchTheme::light);
  EXPECT_EQ(created.createdAtIso8601, created.updatedAtIso8601);
  EXPECT_TRUE(created.elements.empty());
  // A new sketch can be opened at once, unlike the sample, whose "creating" state blocks it.
  EXPECT_TRUE(created.canOpen());

  // This reference points into the original's element list, so the original must outlive it.
  const auto& marker = original.elements[0];
  const auto moved = marker.copyWith({.x = 50.0, .width = std::nan("")});
  EXPECT_EQ(moved.x, 50.0);
  EXPECT_EQ(moved.width, marker.width);  // a non-finite change is not taken
  EXPECT_EQ(moved.markerStrength, RivuSketchMarkerStrength::bold);
  EXPECT_EQ(moved.points.size(), 2u);
  // An empty list is a real change and removes both points, whereas the move above left the list
  // out and kept them.
  EXPECT_EQ(marker.copyWith({.points = std::vector<RivuSketchPoint>{}}).points.size(), 0u);
}

}  // namespace
}  // namespace trevix
