#pragma once

// A stand-in for the preview subsystem's runtime: it reads its argument, mounts the app's view,
// and reports ready to the native preview window service once every deferral has completed. Its
// workspace gateway is whatever the test's `gateway` gives (none without one).

#include "base/async/future.h"
#include "base/channels/method_channel.h"
#include "shell/inspection/inspection_extensions.h"
#include "shell/preview_entry/preview_entrypoint.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trevix::test {

class ScriptedPreviewRuntime final : public PreviewInstanceRuntime,
                                     public std::enable_shared_from_this<ScriptedPreviewRuntime> {
 public:
  explicit ScriptedPreviewRuntime(PreviewEngine::RuntimeSettings settings)
      : m_settings(std::move(settings)) {}

  QCoro::Task<void> start(std::vector<std::string> arguments) override {
    const PreviewEntryArguments parsed = PreviewEntryArguments::parse(arguments);
    m_configuration = PreviewInstanceConfiguration::fromMap(parsed.configuration);
    content = m_settings.appAdapter->projectContent(shared_from_this());
    for (Future<void>& deferred : m_deferred) {
      try {
        co_await deferred;
      } catch (...) {
        // The preview still reports ready; the native side shows the conversation's failure.
      }
    }
    Value ready = Value::object();
    ready["revision"] = parsed.revision;
    co_await m_settings.channel->invokeMethod("previewReady", std::move(ready));
  }
  const std::optional<PreviewInstanceConfiguration>& configuration() const override {
    return m_configuration;
  }
  std::shared_ptr<RivuGateway> ensureTrevixRivuGateway() override {
    return gateway ? gateway() : nullptr;
  }
  void deferReadyUntil(Future<void> future) override { m_deferred.push_back(std::move(future)); }
  std::shared_ptr<InspectionExtensions> inspectionExtensions() const override { return extensions; }

  std::function<std::shared_ptr<RivuGateway>()> gateway;
  std::shared_ptr<InspectionExtensions> extensions = std::make_shared<InspectionExtensions>();
  std::unique_ptr<QObject> content;

 private:
  PreviewEngine::RuntimeSettings m_settings;
  std::optional<PreviewInstanceConfiguration> m_configuration;
  std::vector<Future<void>> m_deferred;
};

}  // namespace trevix::test
