#pragma once

// The runtime inside one resident preview engine: it reads the configuration it was started
// with, brings up this engine's backend and gateways, mounts the preview's view (the project's
// own interface in a phone or a desktop frame), reports "ready" to the native window on its
// engine's "velmora/preview_window_service" once its frames are drawn and its data is prepared,
// answers the native side's failure commands there, and answers the inspection hook
// "ext.rivu.previewInstance". Nothing of it is shared with another engine.
//
// The ready report goes out within kReadyReportLimit of the start, below the native side's 7 s
// readiness limit: a preparation that takes longer (a conversation that does not load) is
// reported as the preview's failure rather than missing the limit.
//
// Lifetime: held by std::shared_ptr by the PreviewEngine that made it, for the engine's life. Its
// view and the app's content borrow it and go first (in its destructor), then its gateways. The
// ready report and the channel's handler keep a weak guard and end quietly once it is gone; the
// hook's and the native side's commands are awaited by their callers. The clock, the log, the
// frames and the engine's hub must outlive it. Runs on the preview engine's loop.

#include "base/async/future.h"
#include "base/async/launch.h"
#include "base/time.h"
#include "shell/preview_entry/preview_entrypoint.h"
#include "shell/startup/failure_presentation.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QObject;

namespace trevix {

class Backend;
class Clock;
class DebugLog;
class GatewayBackendApp;
class GatewayScope;
class PreferencesStore;
class PreviewEngineFrames;

class PreviewInstanceRuntimeImpl final
    : public PreviewInstanceRuntime,
      public std::enable_shared_from_this<PreviewInstanceRuntimeImpl> {
 public:
  static constexpr const char* kHookName = "ext.rivu.previewInstance";
  static constexpr const char* kBoundaryKey = "trevix-code-preview-instance-viewport";
  static constexpr const char* kSurfaceKind = "integrated-project-app";
  static constexpr int kPhoneWidth = 433;
  static constexpr int kPhoneHeight = 904;
  static constexpr int kDesktopWidth = 1280;
  static constexpr int kDesktopHeight = 720;
  static constexpr Duration kFrameLimit = std::chrono::seconds(5);
  // Below the native side's readiness limit of 7 s, with room for the last frame and the call.
  static constexpr Duration kReadyReportLimit = std::chrono::seconds(6);
  static constexpr Duration kLastFrameReserve = std::chrono::seconds(1);
  static constexpr const char* kConfigurationUnavailable = "Preview configuration is unavailable.";
  static constexpr const char* kConfigurationInvalid = "Preview configuration is invalid.";
  static constexpr const char* kDefaultInspectionFailure =
      "Configuration could not be applied. Retry is available.";
  static constexpr const char* kUnknownCommand = "Unknown preview instance command.";

  struct Services {
    PreviewEngine::RuntimeSettings settings;
    std::shared_ptr<InspectionExtensions> extensions;
    Clock* clock = nullptr;
    std::shared_ptr<DebugLog> log;
    // This engine's backend app (its own client of the shared backend) and its preferences.
    std::shared_ptr<GatewayBackendApp> backendApp;
    std::shared_ptr<PreferencesStore> preferences;
    std::shared_ptr<PreviewEngineFrames> frames;
    // Mounts the engine's view of the runtime; none shows nothing (the content is still made).
    std::function<std::unique_ptr<QObject>(PreviewInstanceRuntimeImpl& runtime)> mountView{};
    // What the engine's inspection service calls this engine, when it names it.
    std::optional<std::string> isolateId{};
  };

  static std::shared_ptr<PreviewInstanceRuntimeImpl> create(Services services);
  ~PreviewInstanceRuntimeImpl() override;

  // Fails with the entry argument's failures or the configuration's decode failure; backend and
  // gateway failures are recorded and do not stop it. The ready report runs on its own after.
  QCoro::Task<void> start(std::vector<std::string> arguments) override;
  const std::optional<PreviewInstanceConfiguration>& configuration() const override {
    return m_configuration;
  }
  std::shared_ptr<RivuGateway> ensureTrevixRivuGateway() override;
  void deferReadyUntil(Future<void> future) override;
  std::shared_ptr<InspectionExtensions> inspectionExtensions() const override {
    return m_services.extensions;
  }

  // An already completed future when nothing deferred readiness.
  Future<void> readyBarrier() const;
  // Completes once the ready report has run, however it ended.
  Future<void> readyReported() const { return m_reported.future(); }
  std::int64_t revision() const { return m_revision; }
  bool isReady() const { return m_ready; }
  const std::optional<std::string>& failure() const { return m_failure; }
  // The runtime's description; fails with kConfigurationUnavailable without a configuration.
  Value describe() const;
  // Its presentation's viewport.
  int viewportWidth() const;
  int viewportHeight() const;

  // The first render failure of the engine's views is kept; later ones are not.
  void reportRenderError(const std::string& text);
  // The native side's calls on the engine's channel.
  QCoro::Task<Value> handleNativeCall(std::string method, Value arguments);
  // The inspection hook's answer for one call.
  QCoro::Task<Value> inspect(InspectionParameters parameters);

  // The app's project content (made at the start), and the view mounted over it.
  QObject* projectContent() const { return m_content.get(); }
  QObject* view() const { return m_view.get(); }
  // This engine's gateways; none before the backend started.
  GatewayScope* gateways() const { return m_gateways.get(); }
  Clock& clock() const { return *m_services.clock; }
  const Services& services() const { return m_services; }

 private:
  explicit PreviewInstanceRuntimeImpl(Services services);
  QCoro::Task<void> startBackend();
  static QCoro::Task<void> reportReady(WeakGuard<PreviewInstanceRuntimeImpl> guard,
                                       Instant deadline);
  void recordFailure(std::optional<std::string> failure);
  Value readyArguments() const;
  void registerHook();

  Services m_services;
  FailurePresentation m_failures;
  std::optional<PreviewInstanceConfiguration> m_configuration;
  std::int64_t m_revision = 1;
  bool m_ready = false;
  std::optional<std::string> m_failure;
  std::optional<Future<void>> m_barrier;
  Completer<void> m_reported;
  std::shared_ptr<Backend> m_backend;
  std::unique_ptr<GatewayScope> m_gateways;
  std::shared_ptr<RivuGateway> m_gateway;
  std::unique_ptr<QObject> m_content;
  std::unique_ptr<QObject> m_view;
  bool m_hookRegistered = false;
};

}  // namespace trevix
