#pragma once

// The client side of the embedded object storage, one per engine. An upload sends its bytes in
// chunks, reporting progress after each, and carries the engine's session token. Runs on the
// event loop.
//
// Lifetime: an upload is launched work that owns its transport reference and its task, so it
// runs to its end (or cancel) even when the client or the task is dropped.

#include "backend/api/object_storage.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class ServiceTransport;

using SessionTokenProvider = std::function<std::optional<std::string>()>;

class EmbeddedObjectStorage final : public ObjectStorage {
 public:
  static constexpr std::size_t kDefaultChunkSize = 256 * 1024;

  EmbeddedObjectStorage(std::shared_ptr<ServiceTransport> transport, SessionTokenProvider session,
                        std::size_t chunkSize = kDefaultChunkSize);
  ~EmbeddedObjectStorage() override;

  std::shared_ptr<UploadTask> putData(std::string path, std::string bytes,
                                      UploadMetadata metadata) override;
  QCoro::Task<std::string> downloadUrl(std::string path) override;
  QCoro::Task<void> deleteObject(std::string path) override;

 private:
  std::shared_ptr<ServiceTransport> m_transport;
  SessionTokenProvider m_session;
  std::size_t m_chunkSize;
};

}  // namespace trevix
