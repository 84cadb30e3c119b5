/*
 * Builds a sketch's stored document directly from backend values and reads stored maps through a
 * typed field reader. dataOf writes the sketch's own fields and calls elementValue for each
 * element. For reading, sketchOf wraps the document in a StoredFields, whose records method gives
 * each map in a list a reader of its own. Every reader carries its path, so a decoding error can
 * name the field that failed.
 */
#include "gateway/workspace/rivu_sketch_document.h"

#include "backend/api/backend_value_conversion.h"
#include "base/enum_names.h"
#include "base/field_reader.h"
#include "base/value.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_decoding.h"
#include "models/rivu_sketch_element.h"
#include "models/rivu_sketch_fields.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trevix {

namespace {

// Field by field as RivuSketchElement::toMap writes them.
BackendValue elementValue(const RivuSketchElement& element) {
  BackendValue::Map map{
      {"id", BackendValue(element.id)},
      {"kind", BackendValue(std::string(enumName(element.kind)))},
      {"x", BackendValue(element.x)},
      {"y", BackendValue(element.y)},
      {"width", BackendValue(element.width)},
      {"height", BackendValue(element.height)},
  };
  // Empty points are left out, not written as an empty list; StoredFields::records reads a missing
  // field as an empty list anyway.
  if (!element.points.empty()) {
    BackendValue::List points;
    points.reserve(element.points.size());
    for (const RivuSketchPoint& point : element.points) {
      points.emplace_back(
          BackendValue::Map{{"x", BackendValue(point.x)}, {"y", BackendValue(point.y)}});
    }
    map.emplace("points", BackendValue(std::move(points)));
  }
  if (element.hasMarkerStrength()) {
    map.emplace("markerStrength", BackendValue(std::string(enumName(element.markerStrength))));
  }
  if (!element.text.empty()) map.emplace("text", BackendValue(element.text));
  if (element.hasTone()) map.emplace("tone", BackendValue(std::string(enumName(element.tone))));
  if (!element.iconSet.empty()) map.emplace("iconSet", BackendValue(element.iconSet));
  if (!element.iconName.empty()) map.emplace("iconName", BackendValue(element.iconName));
  // These three are tested for presence and not for content: a code point of 0 or an empty font
  // family is written if it is set, whereas an empty iconSet or iconName above is left out.
  if (element.iconCodePoint) map.emplace("iconRivuPoint", BackendValue(*element.iconCodePoint));
  if (element.iconFontFamily) map.emplace("iconFontFamily", BackendValue(*element.iconFontFamily));
  if (element.iconFontPackage) {
    map.emplace("iconFontPackage", BackendValue(*element.iconFontPackage));
  }
  return BackendValue(std::move(map));
}

// The fields of one stored map, read as a FieldReader reads the map's text conversion: texts and
// numbers straight from the backend values, the rare kinds (bytes, times, references, places)
// through that conversion, so that both reads agree on every document.
class StoredFields {
 public:
  // Only a reference to the map is kept, so the map must outlive the reader and every pointer that
  // find returns.
  StoredFields(const BackendValue::Map& map, ValuePath path)
      : m_map(map), m_path(std::move(path)) {}

  // Present and not null (a server time not yet set reads as null).
  const BackendValue* find(std::string_view key) const {
    const auto found = m_map.find(key);
    if (found == m_map.end()) return nullptr;
    const BackendValue::Kind kind = found->second.kind();
    if (kind == BackendValue::Kind::Null || kind == BackendValue::Kind::ServerTimestamp)
      return nullptr;
    return &found->second;
  }

  // Missing and wrong are kept apart: an absent or null field gives nullopt, while a value that is
  // still no string after the conversion throws with the field's path.
  std::optional<std::string> optionalText(std::string_view key) const {
    const BackendValue* value = find(key);
    if (value == nullptr) return std::nullopt;
    if (value->kind() == BackendValue::Kind::String) return value->asString();
    Value converted = toValue(*value);
    if (!converted.is_string()) throw RecordDecodeError("text", m_path.child(key));
    return converted.get<std::string>();
  }
  std::string text(std::string_view key) const { return optionalText(key).value_or(std::string()); }
  // An empty stored text counts as absent here, but a value of the wrong kind still throws through
  // optionalText.
  std::optional<std::string> nonEmptyText(std::string_view key) const {
    std::optional<std::string> value = optionalText(key);
    if (value && value->empty()) return std::nullopt;
    return value;
  }

  // More lenient than optionalText: a missing field, a value that converts to something other than
  // a string and a name the enum does not know all give the fallback, so one unknown name does not
  // fail the whole decode.
  template <typename E>
  E enumByName(std::string_view key, E fallback) const {
    const BackendValue* value = find(key);
    if (value == nullptr) return fallback;
    if (value->kind() == BackendValue::Kind::String) {
      return enumFromName<E>(value->asString()).value_or(fallback);
    }
    const Value converted = toValue(*value);
    if (!converted.is_string()) return fallback;
    return enumFromName<E>(converted.get_ref<const std::string&>()).value_or(fallback);
  }

  double real(std::string_view key, double fallback = 0.0) const {
    const BackendValue* value = find(key);
    if (value == nullptr) return fallback;
    if (value->isNumber()) {
      // A stored NaN or infinity is replaced by the fallback, so no such number gets from this
      // branch into a coordinate or a size.
      const double number = value->asReal();
      return std::isfinite(number) ? number : fallback;
    }
    return RivuSketchDecoding::doubleValue(toValue(*value), fallback);
  }

  // Even plain integers take the conversion here, which leaves the rules for what counts as an
  // integer to intValue. The path goes along for its errors; only an absent or null field is
  // settled before that.
  std::optional<std::int64_t> integer(std::string_view key) const {
    const BackendValue* value = find(key);
    if (value == nullptr) return std::nullopt;
    return RivuSketchDecoding::intValue(toValue(*value), m_path.child(key));
  }

  // Each map of the list through `decode` (a reader of its own), a place (which converts to a
  // map) through the conversion; any other kind is skipped, as a list reader skips what is not a
  // map. A missing or null field is an empty list; anything but a list fails the decode.
  template <typename T, typename Decode>
  std::vector<T> records(std::string_view key, Decode decode) const {
    std::vector<T> records;
    const BackendValue* value = find(key);
    if (value == nullptr) return records;
    if (value->kind() != BackendValue::Kind::List)
      throw RecordDecodeError("list", m_path.child(key));
    const BackendValue::List& list = value->asList();
    const ValuePath listPath = m_path.child(key);
    // An upper bound, since skipped elements add no record.
    records.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      const BackendValue& element = list[i];
      if (element.kind() == BackendValue::Kind::Map) {
        // The index is the position in the stored list, not in the result: for a map, a string and
        // a map, the two records get the paths of 0 and 2. The reader is a temporary over a map
        // inside the list, so decode has to take its values out before it returns.
        records.push_back(decode(StoredFields(element.asMap(), listPath.index(i))));
      } else if (element.kind() == BackendValue::Kind::GeoPoint) {
        records.push_back(T::fromMap(toValue(element), listPath.index(i)));
      }
    }
    return records;
  }

 private:
  // Borrowed, not owned: sketchOf passes the caller's document, and records passes maps that lie
  // inside that same document.
  const BackendValue::Map& m_map;
  ValuePath m_path;
};

}  // namespace

// The schema version, the canvas size and the metadata are constants and not state of this sketch,
// so each save writes them anew with the same values. The element order of the sketch is kept in
// the list.
DocumentData RivuSketchDocument::dataOf(const RivuSketch& sketch) {
  // Field by field as RivuSketch::toMap writes them.
  BackendValue::List elements;
  elements.reserve(sketch.elements.size());
  for (const RivuSketchElement& element : sketch.elements)
    elements.push_back(elementValue(element));
  DocumentData data{
      {"schemaVersion", BackendValue(RivuSketch::kSchemaVersion)},
      {"id", BackendValue(sketch.id)},
      {"projectId", BackendValue(sketch.projectId)},
      {"name", BackendValue(sketch.name)},
      {"theme", BackendValue(std::string(enumName(sketch.theme)))},
      {"canvasWidth", BackendValue(RivuSketch::canvasWidth)},
      {"canvasHeight", BackendValue(RivuSketch::canvasHeight)},
      {"elements", BackendValue(std::move(elements))},
      {"createdAtIso8601", BackendValue(sketch.createdAtIso8601)},
      {"updatedAtIso8601", BackendValue(sketch.updatedAtIso8601)},
      // Null when not archived: the merge into the stored document must clear an earlier one.
      {"archivedAtIso8601",
       sketch.archivedAtIso8601 ? BackendValue(*sketch.archivedAtIso8601) : BackendValue()},
      {"metadata", BackendValue(BackendValue::Map{
                       {"editor", BackendValue("trevix_rivu_sketchpad")},
                       {"coordinateSpace", BackendValue("absolute")},
                       {"elementRelationship", BackendValue("independent")},
                       {"surfaceMovement", BackendValue("overlap-group")},
                       {"markerColor", BackendValue("theme-contrast")},
                       {"supportsAiEditing", BackendValue(true)},
                   })},
  };
  // Unlike archivedAtIso8601, these two are left out when unset instead of being written as null,
  // so a merge keeps whatever the stored document already has for them. Each is tested by itself,
  // so one may be present without the other.
  if (sketch.creationState) data.emplace("creationState", BackendValue(*sketch.creationState));
  if (sketch.creationMessageId) {
    data.emplace("creationMessageId", BackendValue(*sketch.creationMessageId));
  }
  return data;
}

// The path starts at "sketch", and the paths of nested fields and list elements are built below
// it. The reader borrows data only for the length of this call.
RivuSketch RivuSketchDocument::sketchOf(const DocumentData& data) {
  return sketchFrom(StoredFields(data, ValuePath("sketch")));
}

}  // namespace trevix
