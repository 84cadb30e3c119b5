/*
 * Checks a proposed canvas against the stored one and turns it into a RivuSketch. decode works in
 * a fixed order: object shapes, identity fields, metadata, dimensions, then the elements one by
 * one, leaving through refuse at the first failure. Later steps lean on earlier ones: the elements
 * can be walked only once checkMetadata has shown them to be an array. One set of ids is shared
 * across the elements of a call to find duplicates.
 */
#include "gateway/core/rivu_sketch_edit.h"

#include "base/enum_names.h"
#include "base/error.h"
#include "base/text.h"
#include "base/value.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_element.h"

#include <cmath>
#include <optional>
#include <set>
#include <string>

namespace trevix {

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw Error(std::string(RivuSketchEdit::kFormatError), message);
}

// Gives a missing key as null, so callers test the type without first testing for presence. The
// reference points into the map or to the shared static, so the map must outlive it.
const Value& field(const Value& map, const char* key) {
  static const Value null;
  const auto found = map.find(key);
  return found == map.end() ? null : *found;
}

std::optional<double> finiteNumber(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

void checkMetadata(const Value& proposed) {
  const Value& name = field(proposed, "name");
  const Value& elements = field(proposed, "elements");
  const Value& theme = field(proposed, "theme");
  // The type test stands before get_ref in each case, because get_ref fails on a value of another
  // type. An empty name passes, and a character that needs a surrogate pair counts as two.
  const bool valid = name.is_string() &&
                     text::toUtf16(name.get_ref<const std::string&>()).size() <=
                         RivuSketchEdit::kMaximumNameLength &&
                     elements.is_array() && elements.size() <= RivuSketchEdit::kMaximumElements &&
                     theme.is_string() &&
                     enumFromName<RivuSketchTheme>(theme.get_ref<const std::string&>()).has_value();
  if (!valid) refuse("The canvas metadata is invalid.");
}

void checkElement(const Value& element, std::set<std::string>& ids) {
  if (!element.is_object()) refuse("Every canvas element must be an object.");
  const Value& id = field(element, "id");
  const Value& kind = field(element, "kind");
  if (!id.is_string() || id.get_ref<const std::string&>().empty() ||
      ids.contains(id.get_ref<const std::string&>()) || !kind.is_string() ||
      !enumFromName<RivuSketchElementKind>(kind.get_ref<const std::string&>())) {
    refuse("Canvas element identities or kinds are invalid.");
  }
  const std::string& elementId = id.get_ref<const std::string&>();
  ids.insert(elementId);
  for (const char* key : {"x", "y", "width", "height"}) {
    const std::optional<double> number = finiteNumber(field(element, key));
    const bool size = std::string_view(key) == "width" || std::string_view(key) == "height";
    // Positions may be zero or negative; only width and height must be above zero.
    if (!number || (size && *number <= 0)) {
      refuse("Canvas element " + elementId + " has an invalid " + key + ".");
    }
  }
  // Points are optional, but a key that is present must hold an array: null is refused, an empty
  // array passes.
  if (!element.contains("points")) return;
  const Value& points = element.at("points");
  bool valid = points.is_array();
  for (std::size_t i = 0; valid && i < points.size(); ++i) {
    const Value& point = points.at(i);
    valid = point.is_object() && finiteNumber(field(point, "x")) && finiteNumber(field(point, "y"));
  }
  if (!valid) refuse("Canvas element " + elementId + " has invalid marker points.");
}

}  // namespace

RivuSketch RivuSketchEdit::decode(const Value& proposed, const Value& stored) {
  if (!proposed.is_object() || !stored.is_object()) refuse("The canvas metadata is invalid.");
  for (const char* key : {"id", "projectId", "createdAtIso8601"}) {
    // A key missing on both sides compares null with null and passes.
    if (field(proposed, key) != field(stored, key)) {
      refuse(std::string("The sketch ") + key + " must be preserved.");
    }
  }
  checkMetadata(proposed);
  for (const char* key : {"canvasWidth", "canvasHeight"}) {
    const std::optional<double> proposedSize = finiteNumber(field(proposed, key));
    const std::optional<double> storedSize = finiteNumber(field(stored, key));
    // Sizes compare as doubles, so 800 equals 800.0. If the stored size is missing or not finite,
    // storedSize is empty and equals no proposed number, so the proposal is refused.
    if (!proposedSize || *proposedSize <= 0 || proposedSize != storedSize) {
      refuse("Preserve the canvas dimensions.");
    }
  }
  std::set<std::string> ids;
  for (const Value& element : proposed.at("elements")) checkElement(element, ids);
  // The creation fields are overwritten in a copy rather than compared: a proposal that changes
  // them is not refused for it, and the stored values win, as null where the stored sketch has
  // none.
  Value canvas = proposed;
  canvas["creationState"] = field(stored, "creationState");
  canvas["creationMessageId"] = field(stored, "creationMessageId");
  return RivuSketch::fromMap(canvas);
}

}  // namespace trevix
