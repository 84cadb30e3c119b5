#pragma once

// What a project creation or deletion leaves behind: the creation's result for the catalog, and
// the failure records that the project list shows as notices.

#include "models/rivu_project.h"

#include <exception>
#include <optional>
#include <string>

namespace trevix {

struct ProjectCreationFailure {
  std::string projectName;
  std::string message;
  std::exception_ptr error;
  // The project exists in the backend and only a later step failed.
  bool projectCreated = false;
};

struct ProjectDeletionFailure {
  std::string projectName;
  std::string message;
  std::exception_ptr error;
};

struct ProjectCreationResult {
  // The project as the catalog shows it.
  RivuProject project;
  // A later step that failed while the project exists.
  std::optional<ProjectCreationFailure> failure{};
  // The settings asked for and not confirmed; only with a failure of the settings step.
  std::optional<RivuProject> requestedProject{};
};

// The message of a failure: a gateway's or the host layer's sentence, else the error's text.
std::string projectFailureMessage(const std::exception_ptr& error);

}  // namespace trevix
