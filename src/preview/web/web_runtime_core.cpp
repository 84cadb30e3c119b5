/*
 * Works out what a web preview launch needs, from the folder to the executable looked up for that
 * folder and the child's environment, and keeps per-instance state in maps keyed by instance id.
 * The resolving coroutines take a stop signal such as stopSignal hands out. cancelInFlight
 * completes that signal and drops it, so a later run of the same instance starts with a fresh one.
 */
#include "preview/web/web_runtime_core_p.h"

#include "base/log.h"
#include "platform/paths/rivu_managed_paths.h"
#include "platform/process/rivu_platform_command_runner.h"
#include "platform/rivu_platform_foundation_exception.h"
#include "preview/adapters/runtime_adapter_exception.h"

#include <exception>
#include <utility>

namespace trevix::internal {

// Members are initialised in the order the header declares them, and later ones read earlier ones:
// services comes before clock and toolchain, commands before snapshot and mainSource. The
// initialisers read services because given has been moved from by then. Its clock, runner and
// processTable are dereferenced here, so none may be null.
WebRuntimeCore::WebRuntimeCore(std::string key, WebRuntimeServices given)
    : adapterKey(std::move(key)),
      services(std::move(given)),
      clock(*services.clock),
      toolchain(*services.runner),
      commands(*services.runner, services.tools),
      snapshot(commands, clock),
      mainSource(commands),
      preparation(clock, *services.processTable) {}

bool WebRuntimeCore::isAppWeb() const {
  return adapterKey == WebRuntimeLaunchSettings::kAppWebKey;
}

std::shared_ptr<WebRuntimeSession> WebRuntimeCore::requireSession(
    const RuntimeHandle& handle) const {
  const auto found = sessions.find(handle.instanceId);
  if (found == sessions.end()) {
    throw RuntimeAdapterException("web_instance_not_running",
                                  "The web preview instance is not running.");
  }
  return found->second;
}

bool WebRuntimeCore::holds(const std::string& instanceId, const WebRuntimeSession* session) const {
  const auto found = sessions.find(instanceId);
  return found != sessions.end() && found->second.get() == session;
}

// The first request for an id creates the completer through operator[]; further requests share it
// until cancelInFlight erases it.
WebRuntimeStopSignal WebRuntimeCore::stopSignal(const std::string& instanceId) {
  return m_stopSignals[instanceId].future();
}

void WebRuntimeCore::cancelInFlight(const std::string& instanceId) {
  const auto found = m_stopSignals.find(instanceId);
  if (found == m_stopSignals.end()) return;
  // The completer is copied and its entry erased before completion, so code that completion sets
  // running and that asks for a signal gets a new one, not the finished one.
  const Completer<void> signal = found->second;
  m_stopSignals.erase(found);
  signal.tryComplete();
}

void WebRuntimeCore::restoreGeneratedInputs(const std::string& instanceId, bool forget) {
  const auto found = mainGeneratedInputs.find(instanceId);
  if (found == mainGeneratedInputs.end()) return;
  // A copy, because erasing the entry would leave a reference dangling before the restore below
  // uses it.
  const WebGeneratedInputs inputs = found->second;
  if (forget) mainGeneratedInputs.erase(found);
  WebRuntimeMainSource::restoreGeneratedInputs(inputs);
}

// A platform failure leaves here as a RuntimeAdapterException with the same code and message;
// exceptions of other types pass through unchanged.
QCoro::Task<std::string> WebRuntimeCore::resolveNamedExecutable(std::string name,
                                                                std::string folder,
                                                                WebRuntimeStopSignal stop) const {
  std::exception_ptr failure;
  try {
    co_return co_await toolchain.resolve(std::move(stop), name, folder);
  } catch (const RivuPlatformFoundationException& error) {
    failure = std::make_exception_ptr(RuntimeAdapterException(error.code(), error.message()));
  }
  std::rethrow_exception(failure);
}

// The context is taken by value so that it stays alive in the coroutine frame across the wait. The
// main checkout needs no snapshot and therefore no wait.
QCoro::Task<std::string> WebRuntimeCore::resolveWorkingDirectory(RuntimeAdapterContext context,
                                                                 WebRuntimeStopSignal stop) const {
  const std::string base = context.usesMainCheckout
                               ? context.sourceDirectory
                               : co_await snapshot.projectDirectory(context, std::move(stop));
  co_return WebRuntimeLaunchSettings::resolveWorkingDirectoryIn(base, context.surface);
}

QCoro::Task<std::string> WebRuntimeCore::resolveExecutable(RuntimeAdapterContext context,
                                                           WebRuntimeStopSignal stop) const {
  const std::string command = WebRuntimeLaunchSettings::developmentCommand(context.surface);
  // The signal is copied here because the lookup below still needs it.
  const std::string folder = co_await resolveWorkingDirectory(context, stop);
  co_return co_await resolveNamedExecutable(command, folder, std::move(stop));
}

EnvironmentMap WebRuntimeCore::childEnvironment(const RuntimeAdapterContext& context,
                                                const std::string& executable,
                                                const EnvironmentMap& additions) const {
  const EnvironmentLookup application =
      services.environment ? services.environment
                           : EnvironmentLookup([](const std::string& name) {
                               return hostEnvironmentVariable(name.c_str());
                             });
  return WebRuntimeLaunchSettings::childEnvironment(
      context.environment, toolchain.commandEnvironment(executable), additions, application);
}

}  // namespace trevix::internal
