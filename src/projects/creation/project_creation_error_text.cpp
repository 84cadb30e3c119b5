/*
 * Picks one error line from the two error fields of the sheet's view, which can both be set at
 * once. The validation or icon error wins, so a leftover failure shows only when no such error is
 * set.
 */
#include "projects/creation/project_creation_error_text.h"

#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

namespace trevix {

std::optional<StringValue> ProjectCreationErrorText::resolve(
    const std::optional<ProjectCreationError>& error, const std::exception_ptr& failure) {
  if (error) {
    // Each case returns, so the failure below is reached only without a listed error.
    switch (*error) {
      case ProjectCreationError::nameRequired:
        return localized(ModalString::projectNameRequired);
      case ProjectCreationError::prefixInvalid:
        return localized(ModalString::ticketShorthandInvalid);
      case ProjectCreationError::iconImportFailed:
        return localized(ModalString::customIconImportFailed);
    }
  }
  if (failure) return localized(ActionableErrorText::reference(failure));
  return std::nullopt;
}

}  // namespace trevix
