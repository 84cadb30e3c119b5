/*
 * Assembles one preview instance: the engine makes a channel and an adapter, hands both to the
 * injected runtime factory and awaits the start of the runtime it gets back. The adapter shares
 * the engine's hook with the view it builds.
 */
#include "shell/preview_entry/preview_entrypoint.h"

#include "base/channels/method_channel.h"

namespace trevix {

std::unique_ptr<QObject> PreviewAppAdapter::projectContent(
    std::shared_ptr<PreviewInstanceRuntime> runtime) {
  return std::make_unique<AppPreview>(*runtime, m_hook, m_factories);
}

PreviewEngine::PreviewEngine(const ChannelHub& hub, RuntimeFactory makeRuntime,
                             AppPreviewFactories factories)
    : m_hub(hub), m_makeRuntime(std::move(makeRuntime)), m_factories(std::move(factories)) {}

QCoro::Task<void> PreviewEngine::runTrevixRivuPreviewInstance(std::vector<std::string> arguments) {
  std::shared_ptr<PreviewInstanceRuntime> runtime = m_makeRuntime(RuntimeSettings{
      .channel = std::make_shared<MethodChannel>(m_hub, kPreviewWindowServiceChannel),
      .appAdapter = std::make_shared<PreviewAppAdapter>(m_hook, m_factories)});
  // Stored before the start is awaited, so runtime() answers during the start and after a failed
  // one; another call replaces it.
  m_runtime = runtime;
  co_await runtime->start(std::move(arguments));
}

QCoro::Task<void> trevixRivuPreviewEntrypoint(PreviewEngine& engine,
                                              std::vector<std::string> arguments) {
  co_return co_await engine.runTrevixRivuPreviewInstance(std::move(arguments));
}

}  // namespace trevix
