#pragma once

// The preview engine's entry point: the native program starts each resident preview window's
// engine with `trevixRivuPreviewEntrypoint` and one argument (a JSON object text). It creates
// exactly one preview-instance runtime, over the method channel "velmora/preview_window_service"
// of the engine's hub and the application's preview adapter, and starts it. It never runs the
// main engine's start-up sequence.
//
// Lifetime: the engine keeps its PreviewEngine (and through it the runtime) for its life; the
// entry's task must be awaited while the engine lives. Runs on the preview engine's loop.

#include "shell/preview_entry/app_preview.h"
#include "shell/preview_entry/preview_instance_runtime.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace trevix {

class ChannelHub;
class MethodChannel;

inline constexpr const char* kPreviewWindowServiceChannel = "velmora/preview_window_service";

// The application's adapter for the runtime: AppPreview over the runtime, sharing the engine's
// preview-control hook.
class PreviewAppAdapter final : public PreviewAppIntegrations {
 public:
  PreviewAppAdapter(std::shared_ptr<PreviewControlHook> hook, AppPreviewFactories factories)
      : m_hook(std::move(hook)), m_factories(std::move(factories)) {}
  std::unique_ptr<QObject> projectContent(std::shared_ptr<PreviewInstanceRuntime> runtime) override;

 private:
  std::shared_ptr<PreviewControlHook> m_hook;
  AppPreviewFactories m_factories;
};

// What one preview engine holds: its channel hub, how it makes its runtime, and what it made.
class PreviewEngine {
 public:
  struct RuntimeSettings {
    std::shared_ptr<MethodChannel> channel;
    std::shared_ptr<PreviewAppIntegrations> appAdapter;
  };
  using RuntimeFactory =
      std::function<std::shared_ptr<PreviewInstanceRuntime>(RuntimeSettings settings)>;

  PreviewEngine(const ChannelHub& hub, RuntimeFactory makeRuntime, AppPreviewFactories factories);

  const ChannelHub& hub() const { return m_hub; }
  const std::shared_ptr<PreviewInstanceRuntime>& runtime() const { return m_runtime; }
  const std::shared_ptr<PreviewControlHook>& controlHook() const { return m_hook; }

  // One runtime per call, started with the arguments; its start's failure is this one's.
  QCoro::Task<void> runTrevixRivuPreviewInstance(std::vector<std::string> arguments);

 private:
  const ChannelHub& m_hub;
  RuntimeFactory m_makeRuntime;
  AppPreviewFactories m_factories;
  std::shared_ptr<PreviewControlHook> m_hook = std::make_shared<PreviewControlHook>();
  std::shared_ptr<PreviewInstanceRuntime> m_runtime;
};

QCoro::Task<void> trevixRivuPreviewEntrypoint(PreviewEngine& engine,
                                              std::vector<std::string> arguments);

}  // namespace trevix
