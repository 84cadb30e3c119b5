#pragma once

// The field lists of a sketch, its elements and their points, read through `Fields`: a reader of
// one map, either `SketchMapFields` over a map of text values or a stored document's own values.
// One list serves every reader, so their reads cannot drift apart. A reader gives `text`,
// `nonEmptyText`, `enumByName`, `real`, `integer` and `records<T>(key, decode)`, where `decode`
// reads one map of the list through a reader of the same kind.

#include "base/field_reader.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_decoding.h"
#include "models/rivu_sketch_element.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

// A map of text values read as the records' own readers read it.
class SketchMapFields {
 public:
  SketchMapFields(const Value& map, const ValuePath& path) : m_reader(map, path) {}

  std::string text(const char* key) const { return m_reader.text(key); }
  std::optional<std::string> nonEmptyText(const char* key) const {
    return RivuSketchDecoding::nonEmptyText(m_reader, key);
  }
  template <typename E>
  E enumByName(const char* key, E fallback) const {
    return m_reader.enumByName(key, fallback);
  }
  double real(const char* key, double fallback = 0.0) const {
    return RivuSketchDecoding::doubleValue(m_reader.value(key), fallback);
  }
  std::optional<std::int64_t> integer(const char* key) const {
    return RivuSketchDecoding::intValue(m_reader.value(key), m_reader.path().child(key));
  }
  // Each map through T::fromMap, which reads it with the same field list.
  template <typename T, typename Decode>
  std::vector<T> records(const char* key, Decode) const {
    return m_reader.recordList<T>(key);
  }

 private:
  FieldReader m_reader;
};

template <typename Fields>
RivuSketchPoint sketchPointFrom(const Fields& r) {
  return RivuSketchPoint{.x = r.real("x"), .y = r.real("y")};
}

template <typename Fields>
RivuSketchElement sketchElementFrom(const Fields& r) {
  return RivuSketchElement{
      .id = r.text("id"),
      .kind = r.enumByName("kind", RivuSketchElementKind::marker),
      .x = r.real("x"),
      .y = r.real("y"),
      .width = r.real("width", 1.0),
      .height = r.real("height", 1.0),
      .points = r.template records<RivuSketchPoint>(
          "points", [](const Fields& point) { return sketchPointFrom(point); }),
      .markerStrength = r.enumByName("markerStrength", RivuSketchMarkerStrength::regular),
      .text = r.text("text"),
      .tone = r.enumByName("tone", RivuSketchTone::primary),
      .iconSet = r.text("iconSet"),
      .iconName = r.text("iconName"),
      .iconCodePoint = r.integer("iconRivuPoint"),
      .iconFontFamily = r.nonEmptyText("iconFontFamily"),
      .iconFontPackage = r.nonEmptyText("iconFontPackage"),
  };
}

// Elements without an id are dropped.
inline std::vector<RivuSketchElement> sketchElementsWithIds(
    std::vector<RivuSketchElement> elements) {
  std::erase_if(elements, [](const RivuSketchElement& element) { return element.id.empty(); });
  return elements;
}

// "canvasWidth" and "canvasHeight" are not read: the canvas size is fixed.
template <typename Fields>
RivuSketch sketchFrom(const Fields& r) {
  return RivuSketch{
      .creationState = r.nonEmptyText("creationState"),
      .creationMessageId = r.nonEmptyText("creationMessageId"),
      .id = r.text("id"),
      .projectId = r.text("projectId"),
      .name = r.text("name"),
      .theme = r.enumByName("theme", RivuSketchTheme::light),
      .elements = sketchElementsWithIds(r.template records<RivuSketchElement>(
          "elements", [](const Fields& element) { return sketchElementFrom(element); })),
      .createdAtIso8601 = r.text("createdAtIso8601"),
      .updatedAtIso8601 = r.text("updatedAtIso8601"),
      .archivedAtIso8601 = r.nonEmptyText("archivedAtIso8601"),
  };
}

}  // namespace trevix
