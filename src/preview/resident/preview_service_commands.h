#pragma once

// The commands of the inspection hook "ext.rivu.previewService": each names an exact preview
// identity in its parameters (texts), runs against the service and answers the service's
// snapshot, with the command's result where it has one. A failed command is written to the
// debug log ("Resident preview command failed: ...") and answered as an error whose sentence is
// the readable failure.
//
// Lifetime: stateless; a command is awaited by the hook's caller and holds the service until it
// ends. Runs on the main engine's loop.

#include "base/value.h"
#include "shell/inspection/app_inspection_service.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace trevix {

class PreviewService;

class PreviewServiceCommands {
 public:
  static constexpr const char* kIdentityRequired =
      "Preview commands require exact project, ticket, owner, and session identity.";
  static constexpr const char* kUnknownCommand = "Unknown command.";
  static constexpr const char* kFailedLead = "Resident preview command failed";
  // The error an inspection hook answers a failed command with.
  static constexpr const char* kCommandFailed = "extension_failed";

  static QCoro::Task<Value> answer(std::shared_ptr<PreviewService> service,
                                   InspectionParameters parameters);
};

}  // namespace trevix
