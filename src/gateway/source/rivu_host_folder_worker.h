#pragma once

// The host side of folder operations: listens to the pending folder requests addressed to this
// launch, carries each out (list, create, inspect, attach, read) and reports the answer through
// "completeHostFolderOperation".
//
// Lifetime: held by std::shared_ptr by the host coordinator, one per launch session; dispose()
// stops the intake. A request in flight finishes its work but reports nothing once the worker is
// disposed or gone: its coroutine keeps only a weak guard and copies of the services. The clock
// must outlive the worker's requests. Runs on the engine's event loop.

#include "base/value.h"
#include "platform/host/rivu_host_launch_identity.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace trevix {

class CallableFunctions;
class Clock;
class DocumentStore;
class ListenerRegistration;
class QuerySnapshot;
class RivuPlatformCommandRunner;
class RivuRepositoryAttachmentsImpl;

class RivuHostFolderWorker : public std::enable_shared_from_this<RivuHostFolderWorker> {
 public:
  static constexpr int kCompletionAttempts = 3;
  static constexpr auto kCompletionTimeout = std::chrono::seconds(60);

  // Told after an attach was recorded, so the host can report the repositories it serves.
  using AttachmentCallback =
      std::function<QCoro::Task<void>(std::string organizationId, std::string repositoryId)>;

  struct Services {
    std::shared_ptr<DocumentStore> documents;
    std::shared_ptr<CallableFunctions> functions;
    std::shared_ptr<RivuPlatformCommandRunner> runner;
  };

  RivuHostFolderWorker(std::string hostAccountId, RivuHostLaunchIdentity identity,
                       AttachmentCallback repositoryFolderAttached, Services services,
                       Clock& clock);
  ~RivuHostFolderWorker();

  // Starts listening unless disposed or already listening.
  void start();
  QCoro::Task<void> dispose();
  bool isDisposed() const { return m_disposed; }
  bool isListening() const { return m_subscription != nullptr; }

 private:
  void onRequests(const QuerySnapshot& snapshot);
  QCoro::Task<void> carryOut(std::string requestId, Value request);

  std::string m_hostAccountId;
  RivuHostLaunchIdentity m_identity;
  AttachmentCallback m_repositoryFolderAttached;
  Services m_services;
  Clock& m_clock;
  std::shared_ptr<RivuRepositoryAttachmentsImpl> m_registry;
  std::unique_ptr<ListenerRegistration> m_subscription;
  std::set<std::string> m_inFlight;
  bool m_disposed = false;
};

}  // namespace trevix
