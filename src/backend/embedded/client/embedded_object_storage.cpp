/*
 * Uploads objects in chunks as launched work, and passes download and delete requests on to the
 * transport. putData() hands the caller a task at once; runUpload() shares that task and drives it
 * through begin, append and finish. The task settles once: the first of success, error or cancel
 * wins, and what comes later is ignored. A cancel settles the task immediately, while the loop
 * notices it between chunks and then tells the transport.
 */
#include "backend/embedded/client/embedded_object_storage.h"

#include "backend/api/backend_error.h"
#include "backend/api/upload_task.h"
#include "backend/embedded/shared/service_transport.h"
#include "base/async/launch.h"
#include "base/async/post.h"

#include <algorithm>
#include <utility>

namespace trevix {

namespace {

class EmbeddedUploadTask final : public UploadTask {
 public:
  explicit EmbeddedUploadTask(std::int64_t total) { m_snapshot.totalBytes = total; }

  Stream<UploadProgress> progress() const override { return m_progress.stream(); }
  UploadProgress snapshot() const override { return m_snapshot; }
  Future<StorageMetadata> completion() const override { return m_outcome.future(); }

  bool cancel() override {
    if (isSettled()) return false;
    m_cancelled = true;
    fail(UploadState::Cancelled, std::make_exception_ptr(backendError(
                                     backend_code::kCancelled, "The upload was cancelled.")));
    return true;
  }

  // The completer is the single record of being settled. report(), succeed() and fail() check it
  // first, so a late answer from the transport cannot overwrite the result.
  bool isSettled() const { return m_outcome.future().isDone(); }
  bool isCancelled() const { return m_cancelled; }

  void report(std::int64_t transferred) {
    if (isSettled()) return;
    m_snapshot.bytesTransferred = transferred;
    m_progress.add(m_snapshot);
  }
  void succeed(StorageMetadata stored) {
    if (isSettled()) return;
    m_snapshot.bytesTransferred = m_snapshot.totalBytes;
    m_snapshot.state = UploadState::Success;
    m_progress.add(m_snapshot);
    m_progress.close();
    m_outcome.tryComplete(std::move(stored));
  }
  void fail(UploadState state, std::exception_ptr error) {
    if (isSettled()) return;
    m_snapshot.state = state;
    m_progress.add(m_snapshot);
    m_progress.close();
    m_outcome.tryCompleteError(std::move(error));
  }

 private:
  UploadProgress m_snapshot;
  StreamController<UploadProgress> m_progress{StreamKind::ReplayLast};
  Completer<StorageMetadata> m_outcome;
  bool m_cancelled = false;
};

QCoro::Task<void> runUpload(std::shared_ptr<ServiceTransport> transport,
                            std::shared_ptr<EmbeddedUploadTask> task,
                            std::optional<std::string> session, std::string path, std::string bytes,
                            UploadMetadata metadata, std::size_t chunkSize) {
  // Yielding here lets the caller cancel the returned task before the transport has been asked for
  // anything.
  co_await afterCurrentEvent();
  if (task->isSettled()) co_return;
  std::optional<std::string> upload;
  try {
    QCoro::Task<std::string> beginning =
        transport->beginUpload(std::move(path), std::move(metadata), std::move(session));
    upload = co_await std::move(beginning);
    task->report(0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (task->isCancelled()) break;
      // With a chunk size of 262144, 600000 bytes go out as 262144, 262144 and 75712, reported as
      // 262144, 524288 and 600000. Empty data skips the loop and goes straight to finishUpload().
      const std::size_t size = std::min(chunkSize, bytes.size() - sent);
      QCoro::Task<void> appending = transport->appendUpload(*upload, bytes.substr(sent, size));
      co_await std::move(appending);
      sent += size;
      task->report(static_cast<std::int64_t>(sent));
    }
    // A cancel made while an append was awaited is seen once that append returns. The task is
    // already settled by then, so an error from cancelUpload() ends in a fail() that does nothing.
    if (task->isCancelled()) {
      QCoro::Task<void> cancelling = transport->cancelUpload(*upload);
      co_await std::move(cancelling);
      co_return;
    }
    QCoro::Task<StorageMetadata> finishing = transport->finishUpload(*upload);
    StorageMetadata stored = co_await std::move(finishing);
    task->succeed(std::move(stored));
  } catch (...) {
    task->fail(UploadState::Error, std::current_exception());
  }
}

}  // namespace

// A chunk size of 0 is raised to 1, because runUpload() would otherwise append empty pieces
// without ever advancing.
EmbeddedObjectStorage::EmbeddedObjectStorage(std::shared_ptr<ServiceTransport> transport,
                                             SessionTokenProvider session, std::size_t chunkSize)
    : m_transport(std::move(transport)),
      m_session(std::move(session)),
      m_chunkSize(std::max<std::size_t>(chunkSize, 1)) {}

EmbeddedObjectStorage::~EmbeddedObjectStorage() = default;

std::shared_ptr<UploadTask> EmbeddedObjectStorage::putData(std::string path, std::string bytes,
                                                           UploadMetadata metadata) {
  auto task = std::make_shared<EmbeddedUploadTask>(static_cast<std::int64_t>(bytes.size()));
  // The session token is fetched once, now, so the whole upload belongs to the session in force
  // when putData() was called.
  launch(runUpload(m_transport, task, m_session(), std::move(path), std::move(bytes),
                   std::move(metadata), m_chunkSize),
         "upload an object");
  return task;
}

QCoro::Task<std::string> EmbeddedObjectStorage::downloadUrl(std::string path) {
  // The local reference keeps the transport alive across the wait, even if this object is
  // destroyed meanwhile.
  auto transport = m_transport;
  QCoro::Task<std::string> asking = transport->downloadUrl(std::move(path), m_session());
  co_return co_await std::move(asking);
}

QCoro::Task<void> EmbeddedObjectStorage::deleteObject(std::string path) {
  auto transport = m_transport;
  QCoro::Task<void> deleting = transport->deleteObject(std::move(path), m_session());
  co_await std::move(deleting);
}

}  // namespace trevix
