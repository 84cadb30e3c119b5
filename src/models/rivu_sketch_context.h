#pragma once

#include "base/value_fwd.h"

#include <string>

namespace trevix {

class ValuePath;

// The sketch (and the revision and stored path of its JSON document) that a design message
// refers to.
struct RivuSketchContext {
  std::string projectId{};
  std::string sketchId{};
  std::string sketchName{};
  std::string revision{};
  std::string jsonPath{};

  static RivuSketchContext fromMap(const Value& map);
  static RivuSketchContext fromMap(const Value& map, const ValuePath& path);
  Value toMap() const;
};

}  // namespace trevix
