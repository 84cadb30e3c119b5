/*
 * Makes changed copies of one project's sketch list: nothing here alters the state it is called
 * on, so a changed list goes into a new state through withSketches().
 */
#include "sketches/catalog/sketch_collection_state.h"

#include "sketches/catalog/sketch_identity.h"

#include <algorithm>

namespace trevix {

SketchCollectionState SketchCollectionState::withSketches(
    std::vector<RivuSketch> list, std::optional<std::int64_t> revision) const {
  // Without a revision the source revision is carried over, so a list changed that way does not
  // count as an observed one.
  return SketchCollectionState{.projectId = projectId,
                               .sketches = std::move(list),
                               .sourceRevision = revision.value_or(sourceRevision)};
}

const RivuSketch* SketchCollectionState::find(const std::string& sketchId) const {
  const auto found = std::find_if(sketches.begin(), sketches.end(),
                                  [&sketchId](const RivuSketch& s) { return s.id == sketchId; });
  return found == sketches.end() ? nullptr : &*found;
}

std::vector<RivuSketch> SketchCollectionState::replaceSketch(std::vector<RivuSketch> list,
                                                             RivuSketch sketch) {
  const auto same = std::find_if(list.begin(), list.end(),
                                 [&sketch](const RivuSketch& s) { return s.id == sketch.id; });
  if (same == list.end()) {
    list.push_back(std::move(sketch));
  } else {
    *same = std::move(sketch);
  }
  // Stable, so sketches of equal revision keep their order: a new one appended with the same time
  // as another stays behind it.
  std::stable_sort(list.begin(), list.end(), [](const RivuSketch& a, const RivuSketch& b) {
    return SketchIdentity::revisionAfter(a.updatedAtIso8601, b.updatedAtIso8601);
  });
  return list;
}

}  // namespace trevix
