#pragma once

// The runtime of a preview engine that the program starts on its own (`--entrypoint
// trevixRivuPreviewEntrypoint JSON`): it installs the engine's error view, reads the entry
// argument (with the entry's exact failures), takes its configuration and mounts the app preview
// over the engine's inspection extensions. The program has no workspace backend for a preview
// engine yet, so the preview has no gateway and shows its empty surface.
//
// Lifetime: held by std::shared_ptr by the PreviewEngine that made it, for the engine's life; the
// app preview it mounts borrows it and goes first (reset in the destructor). `start` is awaited by
// the entry point while the engine lives. Runs on the preview engine's loop.

#include "shell/preview_entry/preview_entrypoint.h"
#include "shell/startup/failure_presentation.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trevix {

class ProgramPreviewRuntime final : public PreviewInstanceRuntime,
                                    public std::enable_shared_from_this<ProgramPreviewRuntime> {
 public:
  ProgramPreviewRuntime(PreviewEngine::RuntimeSettings settings,
                        std::shared_ptr<InspectionExtensions> extensions);
  ~ProgramPreviewRuntime() override;

  // Fails with the entry argument's failures, or the configuration's decode failure.
  QCoro::Task<void> start(std::vector<std::string> arguments) override;
  const std::optional<PreviewInstanceConfiguration>& configuration() const override {
    return m_configuration;
  }
  std::shared_ptr<RivuGateway> ensureTrevixRivuGateway() override { return nullptr; }
  void deferReadyUntil(Future<void> future) override;
  std::shared_ptr<InspectionExtensions> inspectionExtensions() const override {
    return m_extensions;
  }

  std::int64_t revision() const { return m_revision; }

 private:
  PreviewEngine::RuntimeSettings m_settings;
  std::shared_ptr<InspectionExtensions> m_extensions;
  FailurePresentation m_failures;
  std::optional<PreviewInstanceConfiguration> m_configuration;
  std::int64_t m_revision = 1;
  std::vector<Future<void>> m_deferred;
  std::unique_ptr<QObject> m_content;
};

}  // namespace trevix
