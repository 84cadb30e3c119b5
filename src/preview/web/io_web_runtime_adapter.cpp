/*
 * Passes each adapter operation to one of three helpers that work on one shared core: the starter
 * prepares and starts a run, the readiness helper waits for it and reloads it, and the presenter
 * configures and stops it. Restart is composed here from the starter's and the presenter's steps,
 * and carries the open window's options over to the new session. The free factory and the static
 * one both end in the same create function, which fills in missing services.
 */
#include "preview/web/io_web_runtime_adapter.h"

#include "base/async/copied.h"
#include "platform/process/process_table.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "preview/web/web_runtime_core_p.h"
#include "preview/web/web_runtime_presenter_p.h"
#include "preview/web/web_runtime_readiness_p.h"
#include "preview/web/web_runtime_starter_p.h"

#include <utility>

namespace trevix {

std::shared_ptr<IoWebRuntimeAdapter> IoWebRuntimeAdapter::create(std::string adapterKey,
                                                                  WebRuntimeServices services) {
  // The table comes first because the default runner is built over it. The clock is dereferenced
  // for either default, so it must be set.
  if (!services.processTable) services.processTable = std::make_shared<PsProcessTable>(*services.clock);
  if (!services.runner) {
    services.runner =
        std::make_shared<RivuProcessCommandRunner>(*services.clock, *services.processTable);
  }
  auto core = std::make_shared<internal::WebRuntimeCore>(std::move(adapterKey), std::move(services));
  // The constructor is private, which std::make_shared can't reach.
  return std::shared_ptr<IoWebRuntimeAdapter>(new IoWebRuntimeAdapter(std::move(core)));
}

// The helpers are built over a reference to the core. `m_core` is declared before them, so it is
// set first and released last.
IoWebRuntimeAdapter::IoWebRuntimeAdapter(std::shared_ptr<internal::WebRuntimeCore> core)
    : m_core(std::move(core)),
      m_starter(std::make_unique<internal::WebRuntimeStarter>(*m_core)),
      m_readiness(std::make_unique<internal::WebRuntimeReadiness>(*m_core)),
      m_presenter(std::make_unique<internal::WebRuntimePresenter>(*m_core)) {}

// Defined here, where the helper types are complete, as std::unique_ptr needs that to delete them.
IoWebRuntimeAdapter::~IoWebRuntimeAdapter() = default;

std::string IoWebRuntimeAdapter::adapterKey() const {
  return m_core->adapterKey;
}

QCoro::Task<void> IoWebRuntimeAdapter::prepare(RuntimeAdapterContext context) {
  co_await m_starter->prepare(std::move(context));
}

QCoro::Task<RuntimeHandle> IoWebRuntimeAdapter::start(RuntimeAdapterContext context) {
  co_return co_await m_starter->start(std::move(context));
}

QCoro::Task<void> IoWebRuntimeAdapter::waitUntilReady(RuntimeHandle handle, Duration timeout) {
  co_await m_readiness->waitUntilReady(std::move(handle), timeout);
}

QCoro::Task<void> IoWebRuntimeAdapter::configure(RuntimeHandle handle, Value options) {
  co_await m_presenter->configure(std::move(handle), std::move(options));
}

QCoro::Task<void> IoWebRuntimeAdapter::reload(RuntimeHandle handle) {
  co_await m_readiness->reload(std::move(handle));
}

QCoro::Task<RuntimeHandle> IoWebRuntimeAdapter::restart(RuntimeAdapterContext context,
                                                        RuntimeHandle handle) {
  m_core->requireSession(handle);
  // Read before the stop, while the old run and its window still exist. If preparing or starting
  // fails afterwards, the exception leaves with the old run already stopped.
  const std::optional<Value> carried = co_await m_presenter->openWindowOptions(handle);
  co_await m_presenter->stop(handle);
  co_await m_starter->prepare(context);
  const RuntimeHandle restarted = co_await m_starter->start(context);
  // Looked up by the new handle, since the old session isn't the one to receive the options. If
  // the core no longer has the session, they are dropped and the handle is still returned.
  const auto session = m_core->sessions.find(restarted.instanceId);
  if (session != m_core->sessions.end()) session->second->restoredWindowOptions = carried;
  co_return restarted;
}

QCoro::Task<void> IoWebRuntimeAdapter::stop(RuntimeHandle handle) {
  co_await m_presenter->stop(std::move(handle));
}

std::shared_ptr<RuntimeAdapter> createTrevixRivuWebRuntimeAdapter(std::string adapterKey,
                                                                  WebRuntimeServices services) {
  return IoWebRuntimeAdapter::create(std::move(adapterKey), std::move(services));
}

std::shared_ptr<RuntimeAdapter> WebRuntimeAdapter::create(WebRuntimeServices services,
                                                          std::string adapterKey) {
  return createTrevixRivuWebRuntimeAdapter(std::move(adapterKey), std::move(services));
}

}  // namespace trevix
