#pragma once

// One project's sketches as the catalog holds them (a value): the list, newest change first once
// the catalog has put a sketch in, and how many observed lists it has taken.

#include "models/rivu_sketch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

struct SketchCollectionState {
  std::string projectId;
  std::vector<RivuSketch> sketches{};
  // 0 for a fresh collection; each list observed from the backend raises it by one.
  std::int64_t sourceRevision = 0;

  SketchCollectionState withSketches(std::vector<RivuSketch> list,
                                     std::optional<std::int64_t> revision = std::nullopt) const;
  // The first listed sketch with the id, or null.
  const RivuSketch* find(const std::string& sketchId) const;

  // The list with `sketch` in place of the one of its id (or appended), sorted by revision,
  // newest first.
  static std::vector<RivuSketch> replaceSketch(std::vector<RivuSketch> list, RivuSketch sketch);
};

}  // namespace trevix
