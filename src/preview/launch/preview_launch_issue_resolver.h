#pragma once

// Sorts what went wrong while opening a project's Preview into the four problems a user can act
// on, and names one failure of one project at one revision by a stable attempt id, so that a
// report of the same failure is recorded once.

#include "base/enum_names.h"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace trevix {

enum class PreviewLaunchIssue { hostUnavailable, launchFailed, preparationFailed, setupRequired };

template <>
struct EnumNames<PreviewLaunchIssue> {
  static constexpr std::string_view type = "PreviewLaunchIssue";
  static constexpr std::array<std::string_view, 4> names = {
      "hostUnavailable", "launchFailed", "preparationFailed", "setupRequired"};
};

struct PreviewLaunchFailure {
  PreviewLaunchIssue issue = PreviewLaunchIssue::hostUnavailable;
  std::optional<std::string> failureCode{};
  std::optional<std::string> message{};
};

class PreviewLaunchIssueResolver {
 public:
  static constexpr std::string_view kConfigurationInvalid = "preview_configuration_invalid";

  // A declaration's format error needs setup; a runtime failure by its code; anything else
  // means the host is unavailable.
  static PreviewLaunchIssue resolve(const std::exception_ptr& error);
  static PreviewLaunchIssue resolveCode(std::string_view code);
  // The issue with the runtime failure's code and message, or the format error's message.
  static PreviewLaunchFailure failure(const std::exception_ptr& error);

  // "preview-" and the SHA-256 of the project, the issue, the code (or the issue), the message
  // (or "no-failure-message"), "no-surface" and the revision (or "unknown-revision"), joined by
  // NUL characters.
  static std::string attemptId(std::string_view projectId, const PreviewLaunchFailure& failure,
                               const std::optional<std::string>& revision);
};

}  // namespace trevix
