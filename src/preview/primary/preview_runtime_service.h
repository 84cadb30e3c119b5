#pragma once

// Supervises the web preview runtimes of this machine: one session per preview identity
// (organization, project, surface), all work on one identity strictly in call order. Starts a
// runtime or reuses a matching one, moves it to new source by hot reload or restart,
// reconfigures and stops it, holds a cache activity lease on its folder while it exists, and
// notices a runtime process that ends by itself.
//
// Lifetime: held by std::shared_ptr (create) by the primary preview coordinator of an account's
// host side. start, configure, updateSource, stop, runExclusive and shutdown are tasks their
// caller awaits; each keeps the service until it ends. The termination watches hold it weakly.
// shutdown() ends readiness waits in flight and then every runtime, once; afterwards every operation fails with
// "preview_runtime_disposed" and nobody is notified. Runs on the engine's event loop.

#include "base/async/cancellation.h"
#include "base/async/future.h"
#include "base/async/listenable.h"
#include "preview/primary/preview_runtime_session.h"
#include "preview/primary/runtime_adapter_registry.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace trevix {

class Clock;
class RivuCacheActivityLease;

class PreviewRuntimeService : public Listenable,
                              public std::enable_shared_from_this<PreviewRuntimeService> {
 public:
  // The clock must outlive the service.
  static std::shared_ptr<PreviewRuntimeService> create(Clock& clock,
                                                       RuntimeAdapterRegistry registry);
  ~PreviewRuntimeService() override;

  const RuntimeAdapterRegistry& registry() const { return m_registry; }

  // The ready session of the request's key: the running one when it still matches, else a
  // fresh start.
  QCoro::Task<PreviewRuntimeSession> start(PreviewRuntimeStartRequest request,
                                           PreviewStartupReporter reporter = {});
  QCoro::Task<PreviewRuntimeSession> configure(Value configuration, std::string key);
  QCoro::Task<PreviewRuntimeSession> updateSource(PreviewRuntimeStartRequest request);
  QCoro::Task<void> stop(std::string key);
  // `action` runs alone for the key, after every earlier action of the key. It must not call
  // the operations above for the same key: that would wait on itself.
  QCoro::Task<void> runExclusive(std::string key, std::function<QCoro::Task<void>()> action);

  std::optional<PreviewRuntimeSession> sessionFor(std::string_view organizationId,
                                                  std::string_view projectId,
                                                  std::string_view surfaceId) const;
  // Every state, in the order the keys were first stored.
  std::vector<PreviewRuntimeSession> sessionsForProject(std::string_view organizationId,
                                                        std::string_view projectId) const;
  // Only from inside runExclusive for the session's key.
  void storeExclusively(PreviewRuntimeSession session) { store(std::move(session)); }

  QCoro::Task<void> shutdown();
  void dispose();

 private:
  struct Turn {
    std::string key;
    Completer<void> signal;
    Future<void> tail;
  };
  class TurnEnd;

  PreviewRuntimeService(Clock& clock, RuntimeAdapterRegistry registry);

  QCoro::Task<Turn> beginTurn(std::string key);
  void endTurn(const Turn& turn);
  template <typename T>
  QCoro::Task<T> exclusively(std::string key, std::function<QCoro::Task<T>()> action);

  QCoro::Task<PreviewRuntimeSession> startLocked(PreviewRuntimeStartRequest request,
                                                 PreviewStartupReporter reporter);
  QCoro::Task<std::optional<PreviewRuntimeSession>> reuseLocked(
      PreviewRuntimeSession existing, PreviewRuntimeStartRequest request,
      PreviewStartupReporter reporter);
  QCoro::Task<PreviewRuntimeSession> freshStartLocked(PreviewRuntimeStartRequest request,
                                                      PreviewStartupReporter reporter);
  QCoro::Task<PreviewRuntimeSession> configureLocked(Value configuration, std::string key);
  QCoro::Task<PreviewRuntimeSession> updateLocked(PreviewRuntimeStartRequest request);
  QCoro::Task<PreviewRuntimeSession> restartLocked(PreviewRuntimeSession current,
                                                   PreviewRuntimeStartRequest request);
  QCoro::Task<void> stopLocked(std::string key);
  QCoro::Task<void> releaseLease(std::string key);
  QCoro::Task<void> onRuntimeExited(std::string key, std::string processId);
  QCoro::Task<void> shutdownNow();

  std::optional<PreviewRuntimeSession> find(const std::string& key) const;
  void store(PreviewRuntimeSession session);
  void forget(const std::string& key);
  PreviewRuntimeSession ready(const PreviewRuntimeSession& base, RuntimeAdapterContext context,
                              RuntimeHandle handle);
  void watchTermination(const std::string& key, const RuntimeHandle& handle);
  void checkOpen() const;
  // The adapter's readiness wait, which shutdown ends at once.
  QCoro::Task<void> waitUntilReady(std::shared_ptr<RuntimeAdapter> adapter, RuntimeHandle handle,
                                   Duration timeout);

  Clock& m_clock;
  const RuntimeAdapterRegistry m_registry;
  std::vector<PreviewRuntimeSession> m_sessions;
  std::map<std::string, Future<void>> m_tails;
  std::map<std::string, std::shared_ptr<RivuCacheActivityLease>> m_leases;
  std::set<std::string> m_watches;
  bool m_disposed = false;
  std::optional<Future<void>> m_shutdown;
  CancellationSource m_closing;
};

}  // namespace trevix
