/*
 * Converts projects between their map form and a struct, and derives two small answers: the sort
 * order for a stored name and whether a completion is still unseen. Decoding fills gaps with
 * defaults, and a missing colour key is computed from the id and name. Encoding writes the same
 * keys back, so a key added to one direction has to be added to the other. Timestamps stay as text
 * in the struct and are parsed only when they are compared.
 */
#include "models/rivu_project.h"

#include "base/field_reader.h"
#include "base/field_writer.h"
#include "base/time.h"
#include "models/rivu_project_defaults.h"

namespace trevix {

// Absent and unknown text both end at `name`, so a stored setting cannot make this fail. The match
// is exact: "LastMessaged" is unknown and sorts by name.
RivuProjectSortOrder projectSortOrderFromName(const std::optional<std::string>& name) {
  if (!name) return RivuProjectSortOrder::name;
  return enumFromName<RivuProjectSortOrder>(*name).value_or(RivuProjectSortOrder::name);
}

RivuProject RivuProject::fromMap(const Value& map, const ValuePath& path) {
  const FieldReader r(map, path);
  // Used for the keys where blank text should count as absent, so that the fallbacks below apply
  // to it as well. It holds the reader by reference and must not outlive this call.
  const auto trimmed = [&r](const char* key) {
    return RivuProjectDefaults::nullableString(r.value(key));
  };
  // These three values have no field in the struct and are not written back by `toMap()`; they are
  // read only so that the reader sees them.
  r.optionalText("previewUrl");
  r.optionalFlag("supportsMobilePortraitPreview");
  r.optionalFlag("supportsDesktopWidePreview");
  // websiteUrl, websiteSourcePath and websiteFirebaseProject are trimmed texts: they never fail.

  std::string id = r.text("id");
  std::string name = r.text("name");
  std::string colorKey = trimmed("colorKey").value_or("");
  // This has to run before id and name are moved into the result below, or the key would be
  // derived from emptied strings. With id "p1" and name "Shop" the input is "p1-Shop", so a
  // project without a stored key changes colour key input when it is renamed.
  if (colorKey.empty()) colorKey = RivuProjectDefaults::colorKey(id + "-" + name);
  return RivuProject{
      .id = std::move(id),
      .name = std::move(name),
      .repoPath = r.text("repoPath"),
      .baseBranch = r.text("baseBranch"),
      .branchPrefix = r.text("branchPrefix"),
      .designUrl = r.text("designUrl"),
      .ticketPrefix = r.text("ticketPrefix", "RIVU"),
      .subtitle = r.text("subtitle"),
      .description = r.text("description"),
      .iconKey = trimmed("iconKey").value_or(std::string(RivuProjectDefaults::kIconKey)),
      .colorKey = std::move(colorKey),
      .technology = r.text("technology"),
      .createdAtIso8601 = r.time("createdAtIso8601"),
      .executionMode = r.enumByName("executionMode", RivuExecutionMode::running),
      .workModel = trimmed("workModel"),
      .workReasoningEffort = trimmed("workReasoningEffort"),
      .workServiceTier = trimmed("workServiceTier"),
      .agentBackend = trimmed("agentBackend"),
      .codexBackendEnabled = r.optionalFlag("codexBackendEnabled"),
      .claudeBackendEnabled = r.optionalFlag("claudeBackendEnabled"),
      .agentBackendReservePercent = r.optionalNumber("agentBackendReservePercent"),
      .skipReviews = r.flag("skipReviews"),
      .autoUpdatePreviews = r.flag("autoUpdatePreviews", true),
      .notificationsEnabled = r.optionalFlag("notificationsEnabled"),
      .activityState = r.enumByName("activityState", RivuProjectActivityState::idle),
      .activityUpdatedAtIso8601 = r.time("activityUpdatedAtIso8601"),
      .completedAtIso8601 = r.time("completedAtIso8601"),
      .completionSeenAtIso8601 = r.time("completionSeenAtIso8601"),
      .notificationPreference =
          r.enumByName("notificationPreference", RivuNotificationPreference::perTicket),
      .updatedAtIso8601 = r.time("updatedAtIso8601"),
      .recentActivityAtIso8601 = trimmed("recentActivityAtIso8601"),
      .latestNotification = r.nested<RivuProjectNotification>("latestNotification"),
  };
}

// The derived colour key and the default icon key are written like stored ones. After one round
// trip the colour key is therefore fixed and no longer follows a change of name.
Value RivuProject::toMap() const {
  return FieldWriter(34)
      .text("id", id)
      .text("name", name)
      .text("repoPath", repoPath)
      .text("baseBranch", baseBranch)
      .text("branchPrefix", branchPrefix)
      .text("designUrl", designUrl)
      .text("ticketPrefix", ticketPrefix)
      .text("subtitle", subtitle)
      .text("description", description)
      .text("iconKey", iconKey)
      .text("colorKey", colorKey)
      .text("technology", technology)
      .text("createdAtIso8601", createdAtIso8601)
      .enumName("executionMode", executionMode)
      .optionalText("workModel", workModel)
      .optionalText("workReasoningEffort", workReasoningEffort)
      .optionalText("workServiceTier", workServiceTier)
      .optionalText("agentBackend", agentBackend)
      .optionalFlag("codexBackendEnabled", codexBackendEnabled)
      .optionalFlag("claudeBackendEnabled", claudeBackendEnabled)
      .optionalInteger("agentBackendReservePercent", agentBackendReservePercent)
      .flag("skipReviews", skipReviews)
      .flag("autoUpdatePreviews", autoUpdatePreviews)
      .flag("notificationsEnabled", notificationsEnabled.value_or(true))
      .enumName("activityState", activityState)
      .text("activityUpdatedAtIso8601", activityUpdatedAtIso8601)
      .text("completedAtIso8601", completedAtIso8601)
      .text("completionSeenAtIso8601", completionSeenAtIso8601)
      .enumName("notificationPreference", notificationPreference)
      .text("updatedAtIso8601", updatedAtIso8601)
      .textIfPresent("recentActivityAtIso8601", recentActivityAtIso8601)
      .nestedIfPresent("latestNotification", latestNotification)
      .take();
}

// Compares parsed times, not texts. A completion text that does not parse means there is nothing
// to show, while an unparsable seen time means the user has not seen it.
bool RivuProject::hasUnseenCompletion() const {
  const auto completed = parseIso8601(completedAtIso8601);
  if (!completed) return false;
  const auto seen = parseIso8601(completionSeenAtIso8601);
  if (!seen) return true;
  // Equal times count as seen: completed at 10:00 and seen at 10:00 gives false, seen at 09:59
  // gives true.
  return *completed > *seen;
}

}  // namespace trevix
