#pragma once

// The catalog's part of the client cache: one entry, "sketches", a list of sketch maps.

#include "base/value_fwd.h"
#include "models/rivu_sketch.h"

#include <string>
#include <string_view>
#include <vector>

namespace trevix {

struct SketchCache {
  static constexpr std::string_view kKey = "sketches";

  // The project's sketches of the cache map, in stored order: entries that are not maps, do not
  // decode or belong to another project are left out; an absent entry gives none.
  static std::vector<RivuSketch> decode(const Value& cache, const std::string& projectId);
  // {"sketches": [...]}.
  static Value encode(const std::vector<RivuSketch>& sketches);
};

}  // namespace trevix
