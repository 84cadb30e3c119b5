#pragma once

// The stored document of a sketch, built straight as backend values: a sketch of many strokes
// would otherwise be built as a map of text values and converted once more on every save. It
// holds exactly what `documentDataFromValue(sketch.toMap())` holds.

#include "backend/api/backend_value.h"

namespace trevix {

struct RivuSketch;

struct RivuSketchDocument {
  static DocumentData dataOf(const RivuSketch& sketch);
};

}  // namespace trevix
