#include "program_preview_runtime.h"

#include "base/async/launch.h"

#include <QtCore/QObject>

namespace trevix {

ProgramPreviewRuntime::ProgramPreviewRuntime(PreviewEngine::RuntimeSettings settings,
                                             std::shared_ptr<InspectionExtensions> extensions)
    : m_settings(std::move(settings)), m_extensions(std::move(extensions)) {}

// The view borrows this runtime: it goes first.
ProgramPreviewRuntime::~ProgramPreviewRuntime() {
  m_content.reset();
}

QCoro::Task<void> ProgramPreviewRuntime::start(std::vector<std::string> arguments) {
  m_failures.install();
  const PreviewEntryArguments parsed = PreviewEntryArguments::parse(arguments);
  m_configuration = PreviewInstanceConfiguration::fromMap(parsed.configuration);
  m_revision = parsed.revision;
  m_content = m_settings.appAdapter->projectContent(shared_from_this());
  // Started means ready: every deferral has settled. A failed one does not stop the preview.
  const auto guard = weakGuard(this);
  std::vector<Future<void>> deferred = m_deferred;
  for (Future<void>& future : deferred) {
    try {
      co_await future;
    } catch (...) {
      // The view shows the conversation's own failure.
    }
    if (!guard.lock()) co_return;
  }
}

void ProgramPreviewRuntime::deferReadyUntil(Future<void> future) {
  m_deferred.push_back(std::move(future));
}

}  // namespace trevix
