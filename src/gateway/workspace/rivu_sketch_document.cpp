#include "gateway/workspace/rivu_sketch_document.h"

#include "base/enum_names.h"
#include "models/rivu_sketch.h"
#include "models/rivu_sketch_element.h"

#include <string>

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
  if (!element.points.empty()) {
    BackendValue::List points;
    points.reserve(element.points.size());
    for (const RivuSketchPoint& point : element.points) {
      points.emplace_back(BackendValue::Map{{"x", BackendValue(point.x)}, {"y", BackendValue(point.y)}});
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
  if (element.iconCodePoint) map.emplace("iconRivuPoint", BackendValue(*element.iconCodePoint));
  if (element.iconFontFamily) map.emplace("iconFontFamily", BackendValue(*element.iconFontFamily));
  if (element.iconFontPackage) {
    map.emplace("iconFontPackage", BackendValue(*element.iconFontPackage));
  }
  return BackendValue(std::move(map));
}

}  // namespace

DocumentData RivuSketchDocument::dataOf(const RivuSketch& sketch) {
  // Field by field as RivuSketch::toMap writes them.
  BackendValue::List elements;
  elements.reserve(sketch.elements.size());
  for (const RivuSketchElement& element : sketch.elements) elements.push_back(elementValue(element));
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
      {"archivedAtIso8601", sketch.archivedAtIso8601 ? BackendValue(*sketch.archivedAtIso8601)
                                                     : BackendValue()},
      {"metadata", BackendValue(BackendValue::Map{
                       {"editor", BackendValue("trevix_rivu_sketchpad")},
                       {"coordinateSpace", BackendValue("absolute")},
                       {"elementRelationship", BackendValue("independent")},
                       {"surfaceMovement", BackendValue("overlap-group")},
                       {"markerColor", BackendValue("theme-contrast")},
                       {"supportsAiEditing", BackendValue(true)},
                   })},
  };
  if (sketch.creationState) data.emplace("creationState", BackendValue(*sketch.creationState));
  if (sketch.creationMessageId) {
    data.emplace("creationMessageId", BackendValue(*sketch.creationMessageId));
  }
  return data;
}

}  // namespace trevix
