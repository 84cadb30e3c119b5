/*
 * Turns a sketch's ids, name and times into the texts by which it is told apart, shown and
 * ordered. A sketch without a usable name is named by its creation time, and contextFor() joins
 * that display name with the revision and a source reference built from the ids.
 */
#include "sketches/catalog/sketch_identity.h"

#include "base/text.h"
#include "base/time.h"
#include "gateway/workspace/rivu_sketch_reference.h"

#include <array>
#include <compare>
#include <cstdio>

namespace trevix {

std::string SketchIdentity::key(std::string_view projectId, std::string_view sketchId) {
  std::string key(projectId);
  key += '/';
  key += sketchId;
  return key;
}

std::string SketchIdentity::localTimeName(std::string_view createdAtIso8601) {
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::optional<Instant> created = parseIso8601(createdAtIso8601);
  // An unreadable time gives an empty name, which displayName() replaces with kUntitled.
  if (!created) return {};
  const LocalDateTime local = toLocal(*created);
  char buffer[48];
  // Months count from 1, hence the subtraction: month 3 reads kMonths[2], "Mar".
  std::snprintf(buffer, sizeof buffer, "%d %s %d, %02d:%02d", local.day, kMonths[local.month - 1],
                local.year, local.hour, local.minute);
  return buffer;
}

std::string SketchIdentity::displayName(const RivuSketch& sketch) {
  std::string name = text::trim(sketch.name);
  if (!name.empty()) return name;
  name = localTimeName(sketch.createdAtIso8601);
  return name.empty() ? std::string(kUntitled) : name;
}

bool SketchIdentity::revisionAtLeast(std::string_view a, std::string_view b) {
  // Equal revisions count as "at least" but not as "after": for two equal times this is true and
  // revisionAfter() is false.
  return compareIso8601Times(a, b) != std::strong_ordering::less;
}

bool SketchIdentity::revisionAfter(std::string_view a, std::string_view b) {
  return compareIso8601Times(a, b) == std::strong_ordering::greater;
}

RivuSketchContext SketchIdentity::contextFor(const RivuSketch& sketch) {
  return RivuSketchContext{
      .projectId = sketch.projectId,
      .sketchId = sketch.id,
      .sketchName = displayName(sketch),
      .revision = sketch.updatedAtIso8601,
      .jsonPath = RivuSketchReference::logicalSourceReference(sketch.projectId, sketch.id),
  };
}

}  // namespace trevix
