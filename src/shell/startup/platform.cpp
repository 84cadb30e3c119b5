/*
 * Judges the process by two environment variables; the appearance task completes at once, ignoring
 * its arguments.
 */
#include "shell/startup/platform.h"

#include "base/text.h"

#include <QtCore/QtGlobal>

namespace trevix {

namespace {

bool platformVariablePresent(const char* name) {
  // An unset variable reads as empty, so unset, "" and "  " all count as absent.
  return !text::trim(qEnvironmentVariable(name).toStdString()).empty();
}

}  // namespace

bool Platform::isIsolatedAgentPreview() {
  return platformVariablePresent(kAgentPreviewSessionVariable);
}

bool Platform::canRunLocalWorker() {
  if (isIsolatedAgentPreview()) return false;
  return !platformVariablePresent(kPreviewRuntimeVariable);
}

QCoro::Task<void> Platform::synchronizeAppearance(std::string /*backgroundColor*/, bool /*dark*/) {
  co_return;
}

}  // namespace trevix
