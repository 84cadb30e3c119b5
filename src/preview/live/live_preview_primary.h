#pragma once

// What the live preview coordinator needs of this machine's primary previews: the declared
// browser source of a project's managed main checkout, openings without any local window, and
// the runtime service whose sessions and notifications it follows.
//
// Lifetime: held by std::shared_ptr by the coordinator; its tasks keep it until they end.

#include "models/rivu_preview_surface.h"
#include "preview/primary/preview_runtime_session.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

namespace trevix {

class PreviewRuntimeService;
struct RivuFoundationProject;
struct RivuRepository;

struct LivePreviewDeclaredSource {
  std::string hostId;
  std::string projectDirectory;
  std::string revision;
  std::string runtimeDirectory;
  RivuPreviewSurface surface;
};

class LivePreviewPrimary {
 public:
  virtual ~LivePreviewPrimary() = default;

  virtual std::shared_ptr<PreviewRuntimeService> runtime() const = 0;
  virtual QCoro::Task<bool> primaryPreviewUndeclared(RivuFoundationProject project,
                                                     RivuRepository repository) = 0;
  virtual QCoro::Task<LivePreviewDeclaredSource> resolveDeclaredPrimarySource(
      RivuFoundationProject project, RivuRepository repository) = 0;
  // The running preview of the current main revision, shown again; none when none serves it.
  virtual QCoro::Task<std::optional<PreviewRuntimeSession>> openReusableDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository repository,
      PreviewStartupReporter reporter) = 0;
  virtual QCoro::Task<PreviewRuntimeSession> openDeclaredPrimaryPreview(
      RivuFoundationProject project, RivuRepository repository,
      PreviewStartupReporter reporter) = 0;
  // The source's runtime opened for `publicUri`: no local window, no startup window.
  virtual QCoro::Task<PreviewRuntimeSession> openPublicPrimaryPreview(
      RivuFoundationProject project, LivePreviewDeclaredSource source, std::string publicUri,
      PreviewStartupReporter reporter) = 0;
};

}  // namespace trevix
