/*
 * Builds the texts of the project list, mostly by looking up a localized string and filling its
 * named placeholders. Both failure notices take their error text from readableFailure(), so the
 * same error reads alike in each. The functions keep no state.
 */
#include "projects/source/project_list_texts.h"

#include "base/error.h"
#include "base/text.h"
#include "shell/texts/actionable_error_text.h"
#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

// The readable text of the failure's error, else of its message.
StringValue readableFailure(const ProjectOperationFailure& failure) {
  if (failure.error) return ActionableErrorText::readable(failure.error);
  // readable() takes an exception pointer, so a bare message is wrapped in an Error and goes
  // through the same conversion.
  return ActionableErrorText::readable(std::make_exception_ptr(Error("unknown", failure.message)));
}

}  // namespace

StringValue ProjectListTexts::heading() {
  return StringValue::string("Projects");
}

StringValue ProjectListTexts::newProject() {
  return localized(ModalString::newProject);
}

StringValue ProjectListTexts::status(bool loading) {
  return StringValue::string(loading ? "Syncing projects..." : "No projects available");
}

std::string ProjectListTexts::rowPath(const RivuProject& project, bool showsPath) {
  if (!showsPath) return {};
  // Trimmed before the test, so a subtitle of only spaces gives way to the path: "  " with the
  // path " app " gives "app".
  const std::string subtitle = text::trim(project.subtitle);
  return subtitle.empty() ? text::trim(project.repoPath) : subtitle;
}

StringValue ProjectListTexts::creationFailureTitle() {
  return localized(FoundationString::repositoryConnectionFailed);
}

StringValue ProjectListTexts::creationFailure(const ProjectOperationFailure& failure) {
  // The keys must match the placeholder names in the localized strings. Both variants get the same
  // two values, so only the string differs.
  return localized(failure.projectCreated ? ModalString::projectCreatedSetupIncomplete
                                          : ModalString::projectCreationFailed,
                   {{"projectName", failure.projectName}, {"error", readableFailure(failure)}});
}

StringValue ProjectListTexts::deletionFailure(const ProjectOperationFailure& failure) {
  return localized(ModalString::projectDeleteFailed, {{"error", readableFailure(failure)}});
}

StringValue ProjectListTexts::deliveryFailed(const std::string& projectName) {
  return localized(FailureString::deliveryFailed, {{"projectName", projectName}});
}

StringValue ProjectListTexts::dismiss() {
  return localized(FoundationString::dismiss);
}

StringValue ProjectListTexts::dismissDeliveryFailure() {
  return localized(FailureString::dismiss);
}

StringValue ProjectListTexts::workspaceDataUnavailable() {
  return localized(FoundationString::workspaceDataUnavailable);
}

}  // namespace trevix
