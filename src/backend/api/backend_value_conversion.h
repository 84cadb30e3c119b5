#pragma once

// The one place where backend values and the JSON-shaped Value meet. Toward Value: timestamps
// become ISO-8601 UTC text, bytes base64 text, references their path, geo points a map of
// "latitude" and "longitude", and a pending server timestamp null. From Value: the JSON kinds
// map to null, booleans, integers, reals, text, lists and maps.

#include "backend/api/backend_value.h"
#include "base/value.h"

namespace trevix {

Value toValue(const BackendValue& value);
Value toValue(const DocumentData& data);

// Throws BackendError "invalid-argument" for an integer beyond 64 bits.
BackendValue fromValue(const Value& value);
// Throws BackendError "invalid-argument" unless `value` is a map.
DocumentData documentDataFromValue(const Value& value);

}  // namespace trevix
