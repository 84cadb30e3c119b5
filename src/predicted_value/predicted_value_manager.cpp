/*
 * Builds the invalid_state error that a disposed PredictedValueManager throws.
 */
#include "predicted_value/predicted_value_manager.h"

namespace trevix::internal {

Error predictedValueDisposedError() {
  return Error("invalid_state", "PredictedValueManager has been disposed.");
}

}  // namespace trevix::internal
