#pragma once

// The stored document of a sketch, built straight as backend values: a sketch of many strokes
// would otherwise be built as a map of text values and converted once more on every save. It
// holds exactly what `documentDataFromValue(sketch.toMap())` holds; a stored document is read back
// as `RivuSketch::fromMap(toValue(data))` reads it, without the map of text values in between.

#include "backend/api/backend_value.h"

namespace trevix {

struct RivuSketch;

struct RivuSketchDocument {
  static DocumentData dataOf(const RivuSketch& sketch);
  // Throws what that decode throws (RecordDecodeError, RecordUnsupportedValueError).
  static RivuSketch sketchOf(const DocumentData& data);
};

}  // namespace trevix
