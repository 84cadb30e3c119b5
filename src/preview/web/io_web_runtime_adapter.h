#pragma once

// The runtime adapter that serves browser surfaces on this machine: for the key "web" the
// project's declared development server on its loopback address, for "flutterWeb" the
// UI-toolkit web build that the adapter builds and serves itself with the build tool in machine
// mode. For each preview instance it prepares the source and the dependencies, starts the
// runtime as a child that dies with the application, puts a loopback gateway in front of it when
// the run needs one, waits until it serves its page, opens the native web preview window on
// request, follows new revisions, and ends the run with a log of its output.
//
// Lifetime: held by std::shared_ptr (create); the caller keeps it alive until the tasks it
// awaits end. The runtime processes' output and exit callbacks
// hold it weakly and do nothing once it is gone; a runtime still running then dies with its
// watching wrapper when the application ends. stop() of an instance also ends that instance's
// waits in flight (a hung copy of its source, its preparation, a readiness wait). Runs on the
// main loop.

#include "preview/adapters/runtime_adapter.h"
#include "preview/web/web_runtime_services.h"

#include <memory>
#include <string>

namespace trevix {

namespace internal {
class WebRuntimeCore;
class WebRuntimePresenter;
class WebRuntimeReadiness;
class WebRuntimeStarter;
}  // namespace internal

class IoWebRuntimeAdapter final : public RuntimeAdapter {
 public:
  // `services` needs the clock and the window bridge; the process table and the command runner
  // are made over the clock when unset.
  static std::shared_ptr<IoWebRuntimeAdapter> create(std::string adapterKey,
                                                     WebRuntimeServices services);
  ~IoWebRuntimeAdapter() override;

  std::string adapterKey() const override;
  QCoro::Task<void> prepare(RuntimeAdapterContext context) override;
  QCoro::Task<RuntimeHandle> start(RuntimeAdapterContext context) override;
  QCoro::Task<void> waitUntilReady(RuntimeHandle handle, Duration timeout) override;
  QCoro::Task<void> configure(RuntimeHandle handle, Value options) override;
  QCoro::Task<void> reload(RuntimeHandle handle) override;
  QCoro::Task<RuntimeHandle> restart(RuntimeAdapterContext context, RuntimeHandle handle) override;
  QCoro::Task<void> stop(RuntimeHandle handle) override;

 private:
  explicit IoWebRuntimeAdapter(std::shared_ptr<internal::WebRuntimeCore> core);

  std::shared_ptr<internal::WebRuntimeCore> m_core;
  std::unique_ptr<internal::WebRuntimeStarter> m_starter;
  std::unique_ptr<internal::WebRuntimeReadiness> m_readiness;
  std::unique_ptr<internal::WebRuntimePresenter> m_presenter;
};

// The platform's web runtime adapter for `adapterKey`: "web", or "flutterWeb" for the toolkit's
// web build.
std::shared_ptr<RuntimeAdapter> createTrevixRivuWebRuntimeAdapter(std::string adapterKey,
                                                                  WebRuntimeServices services);

class WebRuntimeAdapter {
 public:
  static std::shared_ptr<RuntimeAdapter> create(WebRuntimeServices services,
                                                std::string adapterKey = "web");
};

}  // namespace trevix
