/*
 * Turns start-up phases, outcomes and button names into the localized texts of the view. The
 * public functions pick a `PreviewStartupString` and pass it through `shown`, which resolves it to
 * a plain string. Nothing is kept between calls, so a caller that stores a text has to ask again
 * for a fresh one.
 */
#include "host/startup_view/preview_startup_texts.h"

#include "base/text.h"
#include "shell/texts/app_string_resolver.h"
#include "shell/texts/user_texts.h"

namespace trevix {

namespace {

// Makes a resolver for each call, so the text is resolved at that moment and not cached.
std::string shown(PreviewStartupString value, StringParams params = {}) {
  return localized(value, std::move(params)).resolve(AppStringResolver());
}

}  // namespace

std::string PreviewStartupTexts::statusText(std::string_view phase, bool phone) {
  if (phase == "preparingWorkspace") return shown(PreviewStartupString::preparingWorkspace);
  if (phase == "preparingRuntime") return shown(PreviewStartupString::preparingRuntime);
  if (phase == "startingRuntime") return shown(PreviewStartupString::startingRuntime);
  if (phase == "waitingForApp") return shown(PreviewStartupString::waitingForApp);
  // The one phase whose text depends on `phone`.
  if (phase == "configuringSurface") {
    return shown(phone ? PreviewStartupString::configuringMobile
                       : PreviewStartupString::configuringDesktop);
  }
  if (phase == "ready") return shown(PreviewStartupString::ready);
  // Reached by an empty or unknown phase, and by one that differs only in case, such as "Ready".
  return shown(PreviewStartupString::opening);
}

std::string PreviewStartupTexts::title(bool phone) {
  return shown(phone ? PreviewStartupString::titleMobile : PreviewStartupString::titleDesktop);
}

std::string PreviewStartupTexts::reassurance() {
  return shown(PreviewStartupString::reassurance);
}

std::string PreviewStartupTexts::failureLabel() {
  return shown(PreviewStartupString::failedLabel);
}

std::string PreviewStartupTexts::failureTitle() {
  return shown(PreviewStartupString::failedTitle);
}

std::string PreviewStartupTexts::failureRecovery() {
  return shown(PreviewStartupString::failedRecovery);
}

std::string PreviewStartupTexts::screenshot() {
  return shown(PreviewStartupString::screenshot);
}

std::string PreviewStartupTexts::screenshotFailed() {
  return shown(PreviewStartupString::screenshotFailed);
}

std::string PreviewStartupTexts::screenshotSaved(const std::string& fileName,
                                                 const std::string& folderLabel, bool copied) {
  // Both variants take the same two parameters, so the choice changes only the text.
  return shown(copied ? PreviewStartupString::screenshotSavedAndCopied
                      : PreviewStartupString::screenshotSaved,
               {{"fileName", fileName}, {"folderLabel", folderLabel}});
}

std::string PreviewStartupTexts::closePreview() {
  return shown(PreviewStartupString::closePreview);
}

std::string PreviewStartupTexts::dragPreview() {
  return shown(PreviewStartupString::dragPreview);
}

PreviewStartupTexts::ProjectIdentity PreviewStartupTexts::projectIdentity(
    std::string_view projectName) {
  // Trimmed before the test, so a name of blanks counts as none: it gets the generic label and no
  // tooltip, while " Demo " gives "Demo" for both.
  std::string name = text::trim(projectName);
  if (name.empty()) return {.accessibilityLabel = shown(PreviewStartupString::project)};
  return {.accessibilityLabel = name, .tooltip = name};
}

}  // namespace trevix
