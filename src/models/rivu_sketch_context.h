#pragma once

#include "base/value_fwd.h"

#include <string>

namespace trevix {

class FieldPath;

// The sketch (and the revision and stored path of its JSON document) that a design message
// refers to.
struct RivuSketchContext {
  const std::string projectId{};
  const std::string sketchId{};
  const std::string sketchName{};
  const std::string revision{};
  const std::string jsonPath{};

  static RivuSketchContext fromMap(const Value& map);
  static RivuSketchContext fromMap(const Value& map, const FieldPath& path);
  Value toMap() const;
};

}  // namespace trevix
