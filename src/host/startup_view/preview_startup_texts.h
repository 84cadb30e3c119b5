#pragma once

// The startup view's user texts, from the application's text tables (keyed by their English text,
// shown in English without a translation).

#include <optional>
#include <string>
#include <string_view>

namespace trevix {

struct PreviewStartupTexts {
  // The status of a start-up phase; names compare exactly, and an unknown one opens Preview.
  static std::string statusText(std::string_view phase, bool phone);
  static std::string title(bool phone);
  static std::string reassurance();
  static std::string failureLabel();
  static std::string failureTitle();
  static std::string failureRecovery();
  static std::string screenshot();
  static std::string screenshotFailed();
  static std::string screenshotSaved(const std::string& fileName, const std::string& folderLabel,
                                     bool copied);
  static std::string closePreview();
  static std::string dragPreview();

  // The project icon's accessibility label and tooltip for a project name.
  struct ProjectIdentity {
    std::string accessibilityLabel;
    std::optional<std::string> tooltip;
    friend bool operator==(const ProjectIdentity&, const ProjectIdentity&) = default;
  };
  static ProjectIdentity projectIdentity(std::string_view projectName);
};

}  // namespace trevix
