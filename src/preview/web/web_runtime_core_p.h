#pragma once

// What the families of the web runtime adapter share: its key and services, the source,
// preparation and command helpers, the session table and the per-instance state that lives from
// a preparation to a stop (the resolved executable, the saved generated inputs, the stop signal
// that ends the instance's waits in flight).
//
// Lifetime: held by std::shared_ptr by the adapter's front; the process callbacks of its
// sessions hold it weakly. Runs on the main loop.

#include "platform/process/rivu_host_toolchain.h"
#include "preview/web/web_runtime_commands.h"
#include "preview/web/web_runtime_main_source.h"
#include "preview/web/web_runtime_preparation.h"
#include "preview/web/web_runtime_services.h"
#include "preview/web/web_runtime_session.h"
#include "preview/web/web_runtime_source_snapshot.h"

#include <qcoro/qcorotask.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace trevix {

class Clock;

namespace internal {

class WebRuntimeCore : public std::enable_shared_from_this<WebRuntimeCore> {
 public:
  WebRuntimeCore(std::string adapterKey, WebRuntimeServices services);

  const std::string adapterKey;
  const WebRuntimeServices services;
  Clock& clock;
  const RivuHostToolchain toolchain;
  const WebRuntimeCommands commands;
  const WebRuntimeSourceSnapshot snapshot;
  const WebRuntimeMainSource mainSource;
  const WebRuntimePreparation preparation;

  std::map<std::string, std::shared_ptr<WebRuntimeSession>> sessions;
  std::map<std::string, std::string> resolvedExecutables;
  std::map<std::string, WebGeneratedInputs> mainGeneratedInputs;

  bool isAppWeb() const;

  // The session of the handle's instance, or "web_instance_not_running".
  std::shared_ptr<WebRuntimeSession> requireSession(const RuntimeHandle& handle) const;
  // The session of `instanceId` when it is still `session` (a later run is another).
  bool holds(const std::string& instanceId, const WebRuntimeSession* session) const;

  // Completes when the instance is stopped; a new one after each stop.
  WebRuntimeStopSignal stopSignal(const std::string& instanceId);
  void cancelInFlight(const std::string& instanceId);

  // Puts the saved generated inputs back; `forget` drops them afterwards.
  void restoreGeneratedInputs(const std::string& instanceId, bool forget);

  // The launch settings that need the host's tools or the snapshot (the rest are pure).
  QCoro::Task<std::string> resolveNamedExecutable(std::string name, std::string folder,
                                                  WebRuntimeStopSignal stop) const;
  QCoro::Task<std::string> resolveWorkingDirectory(RuntimeAdapterContext context,
                                                   WebRuntimeStopSignal stop) const;
  QCoro::Task<std::string> resolveExecutable(RuntimeAdapterContext context,
                                             WebRuntimeStopSignal stop) const;
  // The child's environment over this application's.
  EnvironmentMap childEnvironment(const RuntimeAdapterContext& context,
                                  const std::string& executable,
                                  const EnvironmentMap& additions) const;

 private:
  std::map<std::string, Completer<void>> m_stopSignals;
};

}  // namespace internal
}  // namespace trevix
