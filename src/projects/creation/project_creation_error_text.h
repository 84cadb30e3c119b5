#pragma once

// The new-project sheet's error line: the text of a validation or icon error, else the failure
// text of a folder choice's or a start's failure kind (never the raw message), else none.

#include "projects/creation/new_project_provider.h"
#include "quilm/text/string_value.h"

#include <exception>
#include <optional>

namespace trevix {

struct ProjectCreationErrorText {
  static std::optional<StringValue> resolve(const std::optional<ProjectCreationError>& error,
                                            const std::exception_ptr& failure);
};

}  // namespace trevix
