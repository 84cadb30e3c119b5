#pragma once

// Objects addressed by slash-separated paths in the backend's bucket: uploads with a content type
// and custom metadata, and download addresses. Runs on the engine's event loop.
// Failures are BackendError with the storage service's code: "object-not-found",
// "unauthenticated", "unauthorized", "invalid-argument", "cancelled", "unknown".
//
// Lifetime: held by Backend with the other services; the caller keeps the service alive until
// downloadUrl() has answered. An upload belongs to its UploadTask and runs to its end even when the
// service and the task are dropped.

#include "backend/api/storage_metadata.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>
#include <string_view>

namespace trevix {

class UploadTask;

namespace storage_code {
inline constexpr std::string_view kObjectNotFound = "object-not-found";
inline constexpr std::string_view kUnauthenticated = "unauthenticated";
inline constexpr std::string_view kUnauthorized = "unauthorized";
}  // namespace storage_code

class ObjectStorage {
 public:
  virtual ~ObjectStorage() = default;

  // Starts uploading; nothing is sent before the call returns, so the caller can listen first.
  virtual std::shared_ptr<UploadTask> putData(std::string path, std::string bytes,
                                              UploadMetadata metadata) = 0;

  // An address from which the object's current bytes can be read.
  virtual QCoro::Task<std::string> downloadUrl(std::string path) = 0;

  // Removes the object; "object-not-found" when there is none.
  virtual QCoro::Task<void> deleteObject(std::string path) = 0;
};

}  // namespace trevix
