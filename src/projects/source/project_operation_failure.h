#pragma once

// What the project list shows of a failed creation or deletion.

#include <exception>
#include <string>

namespace trevix {

struct ProjectOperationFailure {
  std::string projectName;
  std::string message;
  // Preferred over `message` when a notice builds its text.
  std::exception_ptr error;
  // For a creation: the project exists and only a later step failed. False for a deletion.
  bool projectCreated = false;
};

}  // namespace trevix
