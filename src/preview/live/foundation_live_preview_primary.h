#pragma once

// The live preview coordinator's view of the account's primary preview coordinator: declared
// openings without a local window, and openings for a public address.
//
// Lifetime: held by std::shared_ptr by the coordinator; it keeps the primary preview
// coordinator, whose owner (the preview host) shuts it down after the live previews ended.

#include "preview/live/live_preview_primary.h"

#include <memory>

namespace trevix {

class FoundationPrimaryPreviewCoordinator;

class FoundationLivePreviewPrimary final : public LivePreviewPrimary {
 public:
  explicit FoundationLivePreviewPrimary(
      std::shared_ptr<FoundationPrimaryPreviewCoordinator> primary);

  std::shared_ptr<PreviewRuntimeService> runtime() const override;
  QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                             RivuRepository repository) override;
  QCoro::Task<LivePreviewDeclaredSource> resolveDeclaredPrimarySource(
      RivuFoundationProject project, RivuRepository repository) override;
  QCoro::Task<std::optional<PreviewRuntimeSession>> openReusableDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository repository,
      PreviewStartupReporter reporter) override;
  QCoro::Task<PreviewRuntimeSession> openDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository repository,
      PreviewStartupReporter reporter) override;
  QCoro::Task<PreviewRuntimeSession> openPublicPrimaryPreview(
      RivuFoundationProject project, LivePreviewDeclaredSource source, std::string publicUri,
      PreviewStartupReporter reporter) override;

 private:
  std::shared_ptr<FoundationPrimaryPreviewCoordinator> m_primary;
};

}  // namespace trevix
