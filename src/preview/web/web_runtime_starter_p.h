#pragma once

// The web runtime adapter's preparation and start: the source, the executables, the addresses
// and the dependencies before every start, then the runtime process under the parent-watching
// wrapper, the loopback gateway in front of it, its output and its exit.
//
// Lifetime: a member of the adapter's front, over its core; its tasks are awaited by the
// adapter's caller. The process callbacks it connects hold the core and the session weakly.

#include "preview/adapters/runtime_adapter_context.h"
#include "preview/adapters/runtime_handle.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <string>

namespace trevix {

class IoLocalPreviewGateway;
struct WebRuntimeSession;

namespace internal {

class WebRuntimeCore;

class WebRuntimeStarter {
 public:
  explicit WebRuntimeStarter(WebRuntimeCore& core) : m_core(core) {}

  QCoro::Task<void> prepare(RuntimeAdapterContext context);
  QCoro::Task<RuntimeHandle> start(RuntimeAdapterContext context);

 private:
  QCoro::Task<void> prepareSource(RuntimeAdapterContext context);
  QCoro::Task<void> prepareLaunch(RuntimeAdapterContext context);
  QCoro::Task<std::shared_ptr<IoLocalPreviewGateway>> startGateway(
      RuntimeAdapterContext context, std::string runtimeUri);
  // Feeds the session's output from its process and watches its exit.
  void watch(const std::shared_ptr<WebRuntimeSession>& session);

  WebRuntimeCore& m_core;
};

}  // namespace internal
}  // namespace trevix
