/*
 * Converts sketches between stored maps and RivuSketch values, and builds new and edited ones.
 * Reading goes through the shared field list sketchFrom, while toMap spells out the keys itself,
 * so a new field must be added in both places or it is lost on a round trip. The schema version,
 * canvas size and metadata are written but not read back.
 */
#include "models/rivu_sketch.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "models/rivu_sketch_fields.h"

namespace trevix {
namespace {

// The editor's conventions, stated for the agents that read and write sketches.
Value metadata() {
  return FieldWriter(6)
      .text("editor", "trevix_rivu_sketchpad")
      .text("coordinateSpace", "absolute")
      .text("elementRelationship", "independent")
      .text("surfaceMovement", "overlap-group")
      .text("markerColor", "theme-contrast")
      .flag("supportsAiEditing", true)
      .take();
}

}  // namespace

RivuSketch RivuSketch::fromMap(const Value& map, const ValuePath& path) {
  return sketchFrom(SketchMapFields(map, path));
}

// The time is copied into both fields rather than moved, because the first use would otherwise
// leave nothing for the second.
RivuSketch RivuSketch::create(std::string nowIso8601, std::string id, std::string projectId,
                              std::string name) {
  return RivuSketch{
      .creationState = std::nullopt,
      .creationMessageId = std::nullopt,
      .id = std::move(id),
      .projectId = std::move(projectId),
      .name = std::move(name),
      .theme = RivuSketchTheme::light,
      .elements = {},
      .createdAtIso8601 = nowIso8601,
      .updatedAtIso8601 = nowIso8601,
      .archivedAtIso8601 = std::nullopt,
  };
}

Value RivuSketch::toMap() const {
  // 14 is the number of keys this method can write, counting the optional ones and "metadata".
  FieldWriter w(14);
  w.integer("schemaVersion", kSchemaVersion)
      .textIfPresent("creationState", creationState)
      .textIfPresent("creationMessageId", creationMessageId)
      .text("id", id)
      .text("projectId", projectId)
      .text("name", name)
      .enumName("theme", theme)
      .value("canvasWidth", canvasWidth)
      .value("canvasHeight", canvasHeight)
      .recordList("elements", elements)
      .text("createdAtIso8601", createdAtIso8601)
      .text("updatedAtIso8601", updatedAtIso8601);
  // Written as null when the sketch is not archived: the backend merges the map into the stored
  // document, where an absent key would leave a restored sketch archived.
  if (archivedAtIso8601) {
    w.text("archivedAtIso8601", *archivedAtIso8601);
  } else {
    w.null("archivedAtIso8601");
  }
  return w.value("metadata", metadata()).take();
}

RivuSketch RivuSketch::copyWith(Changes changes) const {
  // Edits land on a copy, so the source sketch stays as it was. An absent change keeps the old
  // value, which means the creation fields can be replaced here but not cleared.
  RivuSketch copy = *this;
  if (changes.creationState) copy.creationState = changes.creationState;
  if (changes.creationMessageId) copy.creationMessageId = std::move(changes.creationMessageId);
  if (changes.name) copy.name = std::move(*changes.name);
  if (changes.elements) copy.elements = std::move(*changes.elements);
  if (changes.updatedAtIso8601) copy.updatedAtIso8601 = std::move(*changes.updatedAtIso8601);
  // The dereference strips only the outer optional. An outer value holding an empty inner one
  // clears the time, and toMap then writes null; a plain std::nullopt leaves the outer optional
  // empty and keeps the time.
  if (changes.archivedAtIso8601) copy.archivedAtIso8601 = std::move(*changes.archivedAtIso8601);
  return copy;
}

bool RivuSketch::canOpen() const {
  // Sketches without a creation state open. Any state other than "ready" blocks opening, even one
  // that isCreating does not recognise.
  return !creationState || *creationState == "ready";
}

bool RivuSketch::isCreating() const {
  return creationState == "creating";
}

}  // namespace trevix
