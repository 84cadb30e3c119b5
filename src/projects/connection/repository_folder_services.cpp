/*
 * Builds the error for folder work without a connected host, ready for callers to rethrow or
 * store.
 */
#include "projects/connection/repository_folder_services.h"

#include "gateway/core/rivu_foundation_exception.h"

namespace trevix {

std::exception_ptr noHostConnectedError() {
  return std::make_exception_ptr(
      RivuFoundationException("host-unavailable", "configure-folder", "No host connected."));
}

}  // namespace trevix
