#pragma once

// Values nested deeper than the backend allows, built one level at a time so that making them
// never recurses.

#include "backend/api/backend_value.h"

#include <cstddef>
#include <utility>

namespace trevix::test {

// {"n": {"n": ... 1}}, `depth` maps deep.
inline BackendValue nestedMaps(std::size_t depth) {
  BackendValue value = 1;
  for (std::size_t level = 0; level < depth; ++level) {
    BackendValue::Map map;
    map.emplace("n", std::move(value));
    value = BackendValue(std::move(map));
  }
  return value;
}

// A document whose field "n" holds nestedMaps(depth). Built by moving: a braced list would copy
// the value, and copying recurses.
inline DocumentData nestedDocument(std::size_t depth) {
  DocumentData data;
  data.emplace("n", nestedMaps(depth));
  return data;
}

}  // namespace trevix::test
