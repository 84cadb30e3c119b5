#pragma once

// What kind of process this is, read from the environment on every call (several engines share
// one process, and a value cached by one would hide a change from the others).

#include <qcoro/qcorotask.h>

#include <string>
#include <string_view>

namespace trevix {

class Platform {
 public:
  static constexpr const char* kAgentPreviewSessionVariable = "TREVIX_RIVU_AGENT_PREVIEW_SESSION";
  static constexpr const char* kPreviewRuntimeVariable = "TREVIX_RIVU_PREVIEW_RUNTIME";

  // Set to something other than white space.
  static bool isIsolatedAgentPreview();
  // Local work runs in an ordinary process only: neither an agent preview nor a preview runtime.
  static bool canRunLocalWorker();
  // Where a platform would recolour its native window; this one keeps its own and completes.
  static QCoro::Task<void> synchronizeAppearance(std::string backgroundColor, bool dark);
};

}  // namespace trevix
