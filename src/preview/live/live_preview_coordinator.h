#pragma once

// Serves this machine's live preview requests while it hosts: watches the backend's feed of the
// host's requests, claims each new one, opens or reuses a host session for its surface (the
// primary preview runtime behind a gateway of its own, published through a quick-tunnel relay),
// reports progress, readiness and failures, follows new source revisions, and retires requests
// that were stopped, failed, expired or left the feed. A 60 s sweep fails sessions whose relay or
// runtime stopped and closes idle or old ones.
//
// Lifetime: held by std::shared_ptr (create) by the preview host from hosting's start to its end;
// dispose() closes every session, waits for the starts in progress, and is awaited. Feed events,
// timers and runtime notifications hold only a weak guard and do nothing once it is disposed;
// the operations they launch are tasks that keep the coordinator until they end. Runs on the
// engine's event loop.

#include "base/async/future.h"
#include "base/async/listenable.h"
#include "base/async/stream.h"
#include "base/clock.h"
#include "gateway/preview/rivu_live_preview_gateway.h"
#include "platform/host/rivu_host_launch_identity.h"
#include "preview/gateway/io_local_preview_gateway.h"
#include "preview/live/live_preview_host_session.h"
#include "preview/primary/preview_runtime_session.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class DebugLog;
class LivePreviewPrimary;
class RivuFoundationGateway;
struct LivePreviewDeclaredSource;
struct RivuFoundationProject;
struct RivuRepository;

class LivePreviewCoordinator : public std::enable_shared_from_this<LivePreviewCoordinator> {
 public:
  static constexpr Duration kObserverRetry = std::chrono::seconds(5);
  static constexpr Duration kSweepInterval = std::chrono::seconds(60);
  static constexpr Duration kIdleLimit = std::chrono::seconds(900);
  static constexpr Duration kSessionLifetime = std::chrono::seconds(28800);
  static constexpr std::size_t kMaximumFailureLength = 500;
  static constexpr const char* kPlaceholderUpstream = "http://127.0.0.1:1";

  struct Collaborators {
    Clock* clock = nullptr;  // must outlive the coordinator
    std::shared_ptr<RivuFoundationGateway> foundation;
    std::optional<RivuHostLaunchIdentity> identity;
    std::shared_ptr<RivuLivePreviewGateway> livePreviews;
    std::shared_ptr<LivePreviewPrimary> primary;
    // A new relay connector for each session.
    std::function<std::shared_ptr<PreviewRelayConnector>()> connectors;
    // What each session's gateway is made with (no browser profile, no local access).
    LocalPreviewGatewayServices gateways{};
    std::shared_ptr<DebugLog> log;
  };

  static std::shared_ptr<LivePreviewCoordinator> create(Collaborators collaborators);
  ~LivePreviewCoordinator();

  void start();
  QCoro::Task<void> dispose();
  bool isDisposed() const { return m_disposed; }

  // The one-line text a failed start reports, at most 500 characters.
  static std::string userFacingFailure(const std::exception_ptr& error);
  static std::string sessionKey(const RivuLivePreviewRequest& request);

  // The sweep and a runtime synchronisation pass, as their timers and notifications run them.
  QCoro::Task<void> expireIdleSessions();
  QCoro::Task<void> synchronizeActiveRuntimes();

  // What the coordinator holds, for the program's inspection and tests.
  std::vector<std::shared_ptr<const LivePreviewHostSession>> sessions() const;
  bool isFeedConnected() const { return m_feedConnected; }
  // Sweeps that ran to their end.
  std::uint64_t completedSweeps() const { return m_completedSweeps; }
  // Some request's start, stop or retirement is running.
  bool hasWorkInProgress() const { return !m_inWork.empty() || !m_starting.empty(); }

 private:
  using SessionPointer = std::shared_ptr<LivePreviewHostSession>;
  enum class Operation { start, stop, retire };

  explicit LivePreviewCoordinator(Collaborators collaborators);
  const RivuHostLaunchIdentity& identity() const { return *m_c.identity; }

  // The feed.
  void subscribe();
  void onSnapshot(std::uint64_t generation, const std::vector<RivuLivePreviewRequest>& snapshot);
  void onFeedEnded(std::uint64_t generation, std::exception_ptr error);
  void scheduleObserverRetry();
  void synchronize(const std::vector<RivuLivePreviewRequest>& snapshot);
  void synchronizeRequest(const RivuLivePreviewRequest& request);
  void launchOperation(Operation operation, RivuLivePreviewRequest request);
  QCoro::Task<void> runOperation(Operation operation, RivuLivePreviewRequest request);
  void retireRemovedRequests();

  // Requests.
  QCoro::Task<void> startRequest(RivuLivePreviewRequest request);
  QCoro::Task<void> stopRequest(RivuLivePreviewRequest request, bool confirm);
  QCoro::Task<RivuLivePreviewRequest> discoverSurface(RivuLivePreviewRequest request);
  QCoro::Task<RivuFoundationProject> resolveProject(RivuLivePreviewRequest request);
  QCoro::Task<RivuRepository> resolveRepository(RivuFoundationProject project);
  QCoro::Task<void> reportProgress(std::string requestId, std::string phase);
  QCoro::Task<void> reportReady(RivuLivePreviewReady ready);
  bool feedShowsReady(const RivuLivePreviewReady& ready) const;
  PreviewStartupReporter startupReporter(std::string requestId);

  // Host sessions.
  QCoro::Task<SessionPointer> openOrReuseSession(RivuLivePreviewRequest request);
  QCoro::Task<SessionPointer> reconcileSession(RivuLivePreviewRequest request);
  QCoro::Task<bool> canReuse(SessionPointer session, RivuLivePreviewRequest request);
  QCoro::Task<SessionPointer> createSession(RivuLivePreviewRequest request);
  QCoro::Task<SessionPointer> connectSession(RivuLivePreviewRequest request,
                                             RivuFoundationProject project,
                                             LivePreviewDeclaredSource source);
  QCoro::Task<void> closeSession(SessionPointer session, bool retire);
  QCoro::Task<void> failSession(SessionPointer session, std::string code, std::string message);
  QCoro::Task<void> synchronizeSourceRevision(SessionPointer session);
  QCoro::Task<bool> isRuntimeHealthy(SessionPointer session);
  bool unregister(const SessionPointer& session);
  void ensureRuntimeObservation();

  Collaborators m_c;
  std::map<std::string, SessionPointer> m_sessions;
  std::map<std::string, Future<SessionPointer>> m_starting;
  std::set<std::string> m_inWork;
  std::optional<std::set<std::string>> m_lastObservedIds;
  // The requests of the last snapshot, as the server holds them.
  std::map<std::string, RivuLivePreviewRequest> m_observed;
  std::set<std::string> m_removedPending;
  std::map<std::string, std::string> m_reportedRevisions;
  std::optional<StreamSubscription> m_subscription;
  std::uint64_t m_generation = 0;
  bool m_feedConnected = false;
  std::unique_ptr<Timer> m_retryTimer;
  std::unique_ptr<Timer> m_sweepTimer;
  bool m_sweeping = false;
  std::uint64_t m_completedSweeps = 0;
  std::optional<Listenable::ListenerId> m_runtimeListener;
  bool m_synchronizing = false;
  bool m_synchronizeAgain = false;
  bool m_disposed = false;
};

}  // namespace trevix
