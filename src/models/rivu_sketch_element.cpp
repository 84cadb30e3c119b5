/*
 * Converts sketch elements and points to and from maps and makes edited copies. Reading uses the
 * shared field lists, whose fallbacks let toMap leave out empty text and fields that do not apply
 * to the element's kind.
 */
#include "models/rivu_sketch_element.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/rivu_sketch_fields.h"

#include <cmath>

namespace trevix {
namespace {

// A copy never takes a non-finite coordinate: it could be neither stored nor painted.
double finiteOr(const std::optional<double>& change, double current) {
  // Absent and non-finite changes are treated alike: with a current width of 40, a change to NaN
  // leaves 40.
  return change && std::isfinite(*change) ? *change : current;
}

}  // namespace

RivuSketchPoint RivuSketchPoint::fromMap(const Value& map, const ValuePath& path) {
  return sketchPointFrom(SketchMapFields(map, path));
}

Value RivuSketchPoint::toMap() const {
  return FieldWriter(2).value("x", x).value("y", y).take();
}

RivuSketchElement RivuSketchElement::fromMap(const Value& map, const ValuePath& path) {
  return sketchElementFrom(SketchMapFields(map, path));
}

Value RivuSketchElement::toMap() const {
  FieldWriter w(15);
  w.text("id", id)
      .enumName("kind", kind)
      .value("x", x)
      .value("y", y)
      .value("width", width)
      .value("height", height);
  if (!points.empty()) w.recordList("points", points);
  // The kind decides, not the value: a bold strength held by a text element is not written, so it
  // does not survive storage. The tone below follows the same rule.
  if (hasMarkerStrength()) w.enumName("markerStrength", markerStrength);
  if (!text.empty()) w.text("text", text);
  if (hasTone()) w.enumName("tone", tone);
  if (!iconSet.empty()) w.text("iconSet", iconSet);
  if (!iconName.empty()) w.text("iconName", iconName);
  // The code point is stored under "iconRivuPoint", the key sketchElementFrom reads; both must
  // change together.
  return w.integerIfPresent("iconRivuPoint", iconCodePoint)
      .textIfPresent("iconFontFamily", iconFontFamily)
      .textIfPresent("iconFontPackage", iconFontPackage)
      .take();
}

RivuSketchElement RivuSketchElement::copyWith(Changes changes) const {
  RivuSketchElement copy = *this;
  copy.x = finiteOr(changes.x, x);
  copy.y = finiteOr(changes.y, y);
  copy.width = finiteOr(changes.width, width);
  copy.height = finiteOr(changes.height, height);
  // A given but empty list erases the stroke, while an absent one keeps it.
  if (changes.points) copy.points = std::move(*changes.points);
  if (changes.text) copy.text = std::move(*changes.text);
  if (changes.tone) copy.tone = *changes.tone;
  if (changes.iconSet) copy.iconSet = std::move(*changes.iconSet);
  if (changes.iconName) copy.iconName = std::move(*changes.iconName);
  // The three optional icon fields can be replaced but not cleared, because an absent change means
  // keep.
  if (changes.iconCodePoint) copy.iconCodePoint = changes.iconCodePoint;
  if (changes.iconFontFamily) copy.iconFontFamily = std::move(changes.iconFontFamily);
  if (changes.iconFontPackage) copy.iconFontPackage = std::move(changes.iconFontPackage);
  return copy;
}

bool RivuSketchElement::hasMarkerStrength() const {
  return kind == RivuSketchElementKind::marker || kind == RivuSketchElementKind::roundedRectangle ||
         kind == RivuSketchElementKind::ellipse;
}

bool RivuSketchElement::hasTone() const {
  // Annotations and surfaces appear in neither predicate, so they are written without tone and
  // marker strength.
  return kind == RivuSketchElementKind::text || kind == RivuSketchElementKind::icon;
}

}  // namespace trevix
