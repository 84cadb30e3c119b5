#pragma once

// One upload in flight. Progress snapshots arrive on the event loop as bytes reach the backend;
// the stream ends after the final snapshot. The upload keeps running when the caller drops the
// task; only cancel() stops it.
//
// Lifetime: shared between the storage client's upload coroutine and the caller; each keeps it
// alive as long as it needs it, and the upload ends on its own either way.

#include "backend/api/storage_metadata.h"
#include "base/async/future.h"
#include "base/async/stream.h"

#include <cstdint>

namespace trevix {

enum class UploadState { Running, Success, Cancelled, Error };

struct UploadProgress {
  std::int64_t bytesTransferred = 0;
  std::int64_t totalBytes = 0;
  UploadState state = UploadState::Running;
};

class UploadTask {
 public:
  virtual ~UploadTask() = default;

  // A listener receives the latest snapshot at once, then every later one.
  virtual Stream<UploadProgress> progress() const = 0;
  virtual UploadProgress snapshot() const = 0;

  // The stored object's metadata, or a BackendError with the storage service's code and
  // message ("cancelled" after cancel()).
  virtual Future<StorageMetadata> completion() const = 0;

  // Stops an upload that has not finished; false when it already had.
  virtual bool cancel() = 0;
};

}  // namespace trevix
