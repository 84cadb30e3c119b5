/*
 * Converts sketches to and from the cache's map one entry at a time, so a malformed entry costs
 * only itself and not the rest of the list.
 */
#include "sketches/catalog/sketch_cache.h"

#include "base/error.h"
#include "base/value.h"

namespace trevix {

std::vector<RivuSketch> SketchCache::decode(const Value& cache, const std::string& projectId) {
  std::vector<RivuSketch> sketches;
  if (!cache.is_object()) return sketches;
  const auto entry = cache.find(kKey);
  if (entry == cache.end() || !entry->is_array()) return sketches;
  for (const Value& map : *entry) {
    if (!map.is_object()) continue;
    try {
      RivuSketch sketch = RivuSketch::fromMap(map);
      if (sketch.projectId == projectId) sketches.push_back(std::move(sketch));
    } catch (const Error&) {
      // A cached entry of another shape is skipped; the backend's list replaces the rest.
    }
  }
  return sketches;
}

// With no sketches the key is still written, holding an empty array, so the entry says "none"
// instead of being absent.
Value SketchCache::encode(const std::vector<RivuSketch>& sketches) {
  Value list = Value::array();
  for (const RivuSketch& sketch : sketches) list.push_back(sketch.toMap());
  Value map = Value::object();
  map[std::string(kKey)] = std::move(list);
  return map;
}

}  // namespace trevix
