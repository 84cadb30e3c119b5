#pragma once

#include "backend/api/backend_value.h"
#include "backend/api/document_reference.h"
#include "backend/api/field_path.h"

#include <utility>
#include <vector>

namespace trevix {

// Field changes of an update: each path is replaced by its value (or removed by the
// BackendValue::deleteField() sentinel); maps given as values replace the field whole.
using FieldUpdates = std::vector<std::pair<FieldPath, BackendValue>>;

enum class SetMode {
  Overwrite,  // the document becomes exactly the data
  Merge,      // the data's fields are merged in, nested maps field by field
};

// One change to one document, as sent to the backend.
struct DocumentWrite {
  enum class Kind { Set, Update, Delete };

  Kind kind = Kind::Set;
  DocumentReference document;
  SetMode mode = SetMode::Overwrite;  // for Set
  DocumentData data;                  // for Set
  FieldUpdates updates;               // for Update; fails "not-found" on a missing document
};

}  // namespace trevix
